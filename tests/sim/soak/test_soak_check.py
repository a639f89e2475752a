"""scripts/soak-check on a small run with a reboot, a marker reboot and a power
cycle: the run passes as it is, and each fault written into a copy of its
outputs fails the check that is about it."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
CHECK = ROOT / "scripts" / "soak-check"
# Stretches scaled to a run of five and a half minutes.
SHORT = ["--warmup", "60", "--final", "60", "--window", "10", "--quiet", "60", "--settle", "30", "--grace", "30"]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    out = tmp_path_factory.mktemp("soak") / "run"
    done = subprocess.run([os.environ["RPL_SIM"], "run", str(HERE / "small-soak.toml"), "--images",
                           os.environ["RPL_SIM_IMAGES"], "--out", str(out), "--quiet"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    (out / "rpl-sim.status").write_text("0\n")
    return out


@pytest.fixture
def copy(run, tmp_path):
    dst = tmp_path / "run"
    shutil.copytree(run, dst)
    return dst


def check(run_dir):
    done = subprocess.run(["/usr/bin/python3", str(CHECK), str(run_dir)] + SHORT, capture_output=True, text=True)
    lines = {m.group(2): (m.group(1), m.group(3))
             for m in re.finditer(r"^(PASS|FAIL|SKIP) (\w+): (.*)$", done.stdout, re.M)}
    return done.returncode, lines


def edit_log(path, keep=lambda t, node, text: True, add=()):
    """Rewrites a <time>;<node>;<text> log: drops the lines keep() refuses,
    adds (time, node, text) lines, and keeps time order."""
    rows = []
    for raw in path.read_text().splitlines():
        t, node, text = raw.split(";", 2)
        if keep(float(t), node, text):
            rows.append((float(t), node, text))
    rows += list(add)
    rows.sort(key=lambda r: r[0])
    path.write_text("".join(f"{t:.6f};{node};{text}\n" for t, node, text in rows))


def edit_flash(path, node, **values):
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    out = [lines[0]]
    for line in lines[1:]:
        cells = line.split(",")
        if cells[0] == node:
            for k, v in values.items():
                cells[header.index(k)] = v
        out.append(",".join(cells))
    path.write_text("\n".join(out) + "\n")


def test_the_run_as_it_is_passes_every_check(run):
    status, lines = check(run)
    assert status == 0, lines
    assert {k for k, (word, _) in lines.items() if word == "PASS"} == {
        "run", "faults", "watchdog", "silence", "lines", "rejoin", "delivery", "flash", "tables"}
    assert "3 rebooted" in lines["rejoin"][1]


def add_to_reports(run_dir, node, after, lines, before_default=False, until=float("inf")):
    """More lines in each of a node's status reports after a time and up to
    another (right after its DEFAULT line, or right before it): entries that
    stay in a table."""
    log = run_dir / "serial.log"
    reports = [float(line.split(";", 1)[0]) for line in log.read_text().splitlines()
               if f";{node};DEFAULT;" in line and after < float(line.split(";", 1)[0]) <= until]
    assert reports
    step = -1e-7 if before_default else 1e-6
    extra = [(t + step * (len(lines) - k if before_default else k + 1), node, text)
             for t in reports for k, text in enumerate(lines)]
    edit_log(log, add=extra)


FAULTS = [
    ("run", lambda d: (d / "rpl-sim.status").write_text("1\n")),
    ("faults", lambda d: edit_log(d / "events.log", add=[(200.0, "m3-3", "fault: SIGSEGV at 0x10")])),
    ("watchdog", lambda d: edit_log(d / "events.log", add=[(200.0, "m3-2", "reset (watchdog)")])),
    ("silence", lambda d: edit_log(d / "serial.log", keep=lambda t, n, x: not (n == "m3-4" and 200 < t < 290))),
    ("lines", lambda d: edit_log(d / "serial.log", add=[(200.0, "m3-2", "radio-rf2xx: Failed to enter tx")])),
    ("lines", lambda d: edit_log(d / "serial.log", add=[(200.0, "m3-2", "PARENT;fe80::2;x")])),
    ("lines", lambda d: edit_log(d / "serial.log", add=[(200.0, "m3-2", "\x01\x02 garbage")])),
    ("rejoin", lambda d: edit_log(d / "serial.log",
                                  keep=lambda t, n, x: not (n == "m3-3" and t > 150 and x.startswith("PARENT;")))),
    ("delivery", lambda d: edit_log(d / "serial.log",
                                    keep=lambda t, n, x: not (t > 240 and x.startswith("DATA;recv;")))),
    ("flash", lambda d: edit_flash(d / "flash.csv", "m3-2", writes_outside_allowed="2")),
    ("flash", lambda d: edit_flash(d / "flash.csv", "m3-3", programmed_ranges="0x10000-0x10100 0x1a000-0x1a100")),
    ("tables", lambda d: add_to_reports(d, "m3-2", 270.0, [f"NEIGHBOR;fe80::{0x10 + k:x};0;1" for k in range(6)],
                                        before_default=True)),
    ("tables", lambda d: add_to_reports(d, "m3-1", 270.0, ["ROUTE;fd00::9;fe80::2;0;1;1"])),
    ("tables", lambda d: add_to_reports(d, "m3-1", 270.0, ["ROUTE;fd00::9;fe80::2;4294967290;1;1"])),
]


@pytest.mark.parametrize("cut", ["ROUTE;fd00::b;fe80", "ROU"])
def test_a_record_cut_by_its_nodes_reset_is_no_fault(copy, cut):
    # m3-3 is rebooted at 150 s: the line it was printing ends there.
    edit_log(copy / "serial.log", add=[(150.0004, "m3-3", cut)])
    status, lines = check(copy)
    assert status == 0, lines
    assert "1 cut short by their node's reset" in lines["lines"][1]


# Expired routes (lifetime 0) listed in m3-1's reports over stretches of a
# few seconds: each purge, once a second, removes one of them, so n expired
# routes may be listed for n seconds (reports come every half second).
@pytest.mark.parametrize("routes,stretches,verdict", [
    (1, [(280, 0.9)], "PASS"),
    (1, [(280, 0.9), (290, 0.9)], "PASS"),    # refreshed in between, then expired again
    (3, [(280, 3.4)], "PASS"),
    (1, [(280, 2.5)], "FAIL"),
    (3, [(280, 4.5)], "FAIL"),
])
def test_an_expired_route_may_wait_for_its_purges(copy, routes, stretches, verdict):
    expired = [f"ROUTE;fd00::{0x20 + k:x};fe80::2;0;1;1" for k in range(routes)]
    for start, length in stretches:
        add_to_reports(copy, "m3-1", start, expired, until=start + length)
    status, lines = check(copy)
    assert lines["tables"][0] == verdict, lines["tables"]
    assert status == (0 if verdict == "PASS" else 1)


@pytest.mark.parametrize("name,fault", FAULTS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(FAULTS)])
def test_each_fault_fails_its_check(copy, name, fault):
    fault(copy)
    status, lines = check(copy)
    assert status == 1, lines
    assert lines[name][0] == "FAIL", lines[name]


SOAK_SCENARIO = ROOT / "scripts" / "soak-scenario"


def test_soak_scenario_runs_in_every_configuration(tmp_path):
    """The written scenario is one rpl-sim takes in each configuration, with
    every kind of disturbance, and the same for the same seed."""
    path = tmp_path / "soak.toml"
    write = ["/usr/bin/python3", str(SOAK_SCENARIO), "--hours", "3", "-o", str(path)]
    subprocess.run(write, check=True)
    text = path.read_text()
    subprocess.run(write, check=True)
    assert path.read_text() == text
    for kind in ('"reboot"', '"power_cycle"', '"link"', '"power_off"', '"power_on"', '"flash"'):
        assert f"type = {kind}" in text, kind
    assert "restore = true" in text and "flip = true" in text and "bytes = [0xff" in text
    for config in ("uid", "restore", "baseline", "legacy"):
        done = subprocess.run([os.environ["RPL_SIM"], "run", str(path), "--config", config, "--duration", "0",
                               "--images", os.environ["RPL_SIM_IMAGES"], "--out", str(tmp_path / config), "--quiet"],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
