"""What a run's folder says about the run besides the console log.

Simulator runs have events.log (boots, resets, power, flash writes),
energy.csv (radio states per node), radio.pcap and run.json (scenario copy,
seed, configuration, build, command line, node positions). A testbed log has
none of them; node positions and board ids may then come from a small CSV
file (`name,id,x,y[,z]`) given by the user.
"""

from __future__ import annotations

import csv
import json
import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from . import records


@dataclass
class NodeInfo:
    name: str
    id: int | None = None
    position: tuple[float, float, float] | None = None
    image: str | None = None


@dataclass
class RunInfo:
    dir: Path
    nodes: dict[str, NodeInfo] = field(default_factory=dict)
    seed: int | None = None
    config: str | None = None
    scenario: str | None = None
    duration: float | None = None
    command: str | None = None
    build: object | None = None
    sources: list[str] = field(default_factory=list)   # where the facts above came from
    problems: list[str] = field(default_factory=list)

    def node(self, name: str) -> NodeInfo:
        if name not in self.nodes:
            self.nodes[name] = NodeInfo(name)
        return self.nodes[name]


def _position(value) -> tuple[float, float, float] | None:
    if not isinstance(value, (list, tuple)) or not 2 <= len(value) <= 3:
        return None
    try:
        p = [float(v) for v in value]
    except (TypeError, ValueError):
        return None
    while len(p) < 3:
        p.append(0.0)
    return (p[0], p[1], p[2])


def scenario_nodes(doc: dict) -> list[NodeInfo]:
    """The nodes of a parsed scenario, expanded as rpl-sim expands `count`."""
    out = []
    for entry in doc.get("node", []) or []:
        if not isinstance(entry, dict) or not isinstance(entry.get("id"), int):
            continue
        base = _position(entry.get("position", [0.0, 0.0])) or (0.0, 0.0, 0.0)
        spacing = _position(entry.get("spacing", [0.0, 0.0])) or (0.0, 0.0, 0.0)
        count = entry.get("count", 1) if isinstance(entry.get("count", 1), int) else 1
        for i in range(max(count, 1)):
            nid = entry["id"] + i
            name = entry.get("name") if count == 1 and isinstance(entry.get("name"), str) else f"m3-{nid}"
            pos = tuple(base[k] + spacing[k] * i for k in range(3))
            out.append(NodeInfo(name, nid, pos, entry.get("image") if isinstance(entry.get("image"), str) else None))
    return out


def _merge(info: RunInfo, nodes: list[NodeInfo]) -> None:
    for n in nodes:
        cur = info.node(n.name)
        cur.id = cur.id if cur.id is not None else n.id
        cur.position = cur.position if cur.position is not None else n.position
        cur.image = cur.image if cur.image is not None else n.image


def _read_run_json(info: RunInfo, path: Path) -> None:
    try:
        doc = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        info.problems.append(f"run.json unreadable: {e}")
        return
    if not isinstance(doc, dict):
        info.problems.append("run.json is not an object")
        return
    info.sources.append("run.json")
    if isinstance(doc.get("seed"), int):
        info.seed = doc["seed"]
    if isinstance(doc.get("config"), str) and doc["config"]:
        info.config = doc["config"]
    for key in ("duration", "duration_s"):
        if isinstance(doc.get(key), (int, float)):
            info.duration = float(doc[key])
    cmd = doc.get("command_line", doc.get("command"))
    if isinstance(cmd, list):
        info.command = " ".join(str(c) for c in cmd)
    elif isinstance(cmd, str):
        info.command = cmd
    build = {k: doc[k] for k in ("simulator", "images") if k in doc}
    if build:
        info.build = build
    scen = doc.get("scenario")
    copy = None
    if isinstance(scen, dict):
        if isinstance(scen.get("file"), str):
            info.scenario = scen["file"]
        if isinstance(scen.get("copy"), str):
            copy = path.parent / scen["copy"]
    nodes = []
    for entry in doc.get("nodes", []) or []:
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
            continue
        nid = entry.get("id", entry.get("board_id"))
        nodes.append(NodeInfo(entry["name"], nid if isinstance(nid, int) else None,
                              _position(entry.get("position")),
                              entry.get("image") if isinstance(entry.get("image"), str) else None))
    _merge(info, nodes)
    if copy is not None and copy.exists():
        try:
            _merge(info, scenario_nodes(tomllib.loads(copy.read_text())))
        except (OSError, tomllib.TOMLDecodeError) as e:
            info.problems.append(f"scenario copy {copy.name} unreadable: {e}")


def read_scenario(info: RunInfo, path: Path) -> None:
    try:
        doc = tomllib.loads(Path(path).read_text())
    except (OSError, tomllib.TOMLDecodeError) as e:
        info.problems.append(f"scenario {path} unreadable: {e}")
        return
    info.sources.append(f"scenario {path}")
    info.scenario = info.scenario or str(path)
    if info.seed is None and isinstance(doc.get("seed"), int):
        info.seed = doc["seed"]
    if info.duration is None and isinstance(doc.get("duration"), (int, float)):
        info.duration = float(doc["duration"])
    _merge(info, scenario_nodes(doc))


def read_nodes_csv(info: RunInfo, path: Path) -> None:
    """`name,id,x,y[,z]` per line (a header line is allowed; id may be empty)."""
    try:
        rows = list(csv.reader(Path(path).read_text().splitlines()))
    except OSError as e:
        info.problems.append(f"nodes file {path} unreadable: {e}")
        return
    info.sources.append(f"nodes {path}")
    nodes = []
    for row in rows:
        if len(row) < 2 or row[0].strip() in ("", "name"):
            continue
        nid = row[1].strip()
        ident = int(nid, 0) if re.fullmatch(r"(0x[0-9a-fA-F]+|[0-9]+)", nid) else None
        pos = _position(row[2:5]) if len(row) >= 4 else None
        nodes.append(NodeInfo(row[0].strip(), ident, pos))
    # The file is the user's statement: it overrides what was guessed.
    for n in nodes:
        cur = info.node(n.name)
        cur.id = n.id if n.id is not None else cur.id
        cur.position = n.position or cur.position


def load(run_dir, scenario=None, nodes_csv=None) -> RunInfo:
    run_dir = Path(run_dir)
    info = RunInfo(run_dir)
    if (run_dir / "run.json").exists():
        _read_run_json(info, run_dir / "run.json")
    if scenario is not None:
        read_scenario(info, Path(scenario))
    if nodes_csv is not None:
        read_nodes_csv(info, Path(nodes_csv))
    return info


# events.log

@dataclass(frozen=True)
class Event:
    t: float
    node: str
    kind: str            # boot, reset, power_off, flash, other
    reason: str | None = None
    offset: int | None = None


_RESET = re.compile(r"reset\b\W*(\w[\w-]*)?")
_FLASH = re.compile(r"flash written.*offset\D*(\d+)")


def classify_event(text: str) -> tuple[str, str | None, int | None]:
    """Kind, reason and flash offset of an events.log line; tolerant of wording."""
    low = text.strip().lower()
    if low == "boot" or low.startswith("boot ") or re.match(r"power[ _-]?on\b", low):
        return "boot", None, None
    m = _RESET.match(low)
    if m:
        return "reset", m.group(1), None
    if re.match(r"power[ _-]?off\b", low):
        return "power_off", None, None
    m = _FLASH.search(low)
    if m:
        return "flash", None, int(m.group(1))
    return "other", None, None


def read_events(path) -> tuple[list[Event], records.LogInput] | None:
    """events.log as typed events; None when the file is absent."""
    path = Path(path)
    if not path.exists():
        return None
    log = records.read_log(path)
    out = []
    for line in log.lines:
        kind, reason, offset = classify_event(line.text)
        out.append(Event(line.t, line.node, kind, reason, offset))
    return out, log


# energy.csv and flash.csv: one line per node, numeric columns.

def read_node_table(path) -> dict[str, dict] | None:
    """Per node the file's numeric columns as floats; None when the file is absent."""
    path = Path(path)
    if not path.exists():
        return None
    out = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            name = row.get("node")
            if not name:
                continue
            vals = {}
            for k, v in row.items():
                if k == "node" or v is None:
                    continue
                try:
                    vals[k] = float(v)
                except ValueError:
                    pass
            out[name] = vals
    return out


def name_id(name: str) -> int | None:
    m = re.fullmatch(r"m3-(\d+)", name)
    return int(m.group(1)) if m else None
