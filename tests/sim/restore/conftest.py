"""Runs of the line of four (line.toml) with reboot actions, and what the
restore tests read from them: consoles by node, status reports with their
times, events and the flash audit."""

import csv
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
RPL_SIM = Path(os.environ.get("RPL_SIM", ROOT / "build/host/sim/rpl-sim"))
IMAGES = Path(os.environ.get("RPL_SIM_IMAGES", ROOT / "build/host/images"))
sys.path.insert(0, str(HERE.parent / "apps"))

import consolelog  # noqa: E402  (the record shapes, shared with the applications' tests)

SINK = 1
STYLE = {"uid": "current", "restore": "current", "baseline": "current", "legacy": "legacy"}


@dataclass
class Report:
    t: float
    records: list[tuple[str, str]]

    def texts(self, kind: str) -> list[str]:
        return [text for k, text in self.records if k == kind]


class Run:
    def __init__(self, config: str, out: Path):
        self.config = config
        self.style = STYLE[config]
        self.dir = out
        self.lines = consolelog.read(out)
        self.events = [line.split(";", 2) for line in (out / "events.log").read_text().splitlines()]
        with open(out / "flash.csv") as f:
            self.flash = {row["node"]: row for row in csv.DictReader(f)}

    def said(self, node: int, text: str, start: float = 0.0, end: float = float("inf")) -> list[float]:
        """When node printed exactly this line, between start and end."""
        return [line.t for line in self.lines.get(node, []) if line.text == text and start <= line.t < end]

    def reports(self, node: int, start: float = 0.0) -> list[Report]:
        """The node's status reports from start on: records printed together."""
        out: list[Report] = []
        last = None
        for line in self.lines.get(node, []):
            if line.t < start:
                continue
            kind = consolelog.kind(self.style, line.text)
            if kind not in consolelog.REPORT_KINDS:
                continue
            if last is None or line.t - last > consolelog.REPORT_GAP_S:
                out.append(Report(line.t, []))
            out[-1].records.append((kind, line.text))
            last = line.t
        return out

    def boots(self, node: int) -> list[float]:
        """When the node was reset or powered on, from events.log."""
        return [float(t) for t, n, what in self.events
                if n == f"m3-{node}" and (what.startswith("reset") or what == "boot")]


def run_line(tmp_path: Path, config: str, actions: str, duration: float) -> Run:
    """line.toml with these actions appended, run in one configuration."""
    scenario = tmp_path / "line.toml"
    scenario.write_text((HERE / "line.toml").read_text() + "\n" + actions)
    if not RPL_SIM.exists():
        pytest.fail(f"build the simulator and the images first (make build): {RPL_SIM}")
    out = tmp_path / "run"
    res = subprocess.run([str(RPL_SIM), "run", str(scenario), "--out", str(out), "--images", str(IMAGES),
                          "--config", config, "--duration", f"{duration:g}", "--quiet"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr + res.stdout
    return Run(config, out)
