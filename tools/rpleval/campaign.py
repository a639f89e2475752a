"""Campaigns: scenarios x reboot schedules x configurations x seeds.

A campaign file (TOML) is planned into a list of independent runs, each one
`rpl-sim run` process followed by its analysis, written as plan.json and as a
job list (jobs.txt, one command per line). The local runner starts those
commands on this machine's cores; GNU parallel (also across hosts) and Slurm
job arrays run the same lines. Aggregation reads only the runs' folders.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

import tomli_w

from . import analysis, summary

CONFIGS = ("uid", "restore", "baseline", "legacy")
PLAN_FORMAT = "rpl-eval campaign plan 1"

ROOT = Path(__file__).resolve().parents[2]
RPL_EVAL = ROOT / "tools" / "rpl-eval"
DEFAULT_RPL_SIM = ROOT / "build" / "host" / "sim" / "rpl-sim"

_TOP_KEYS = {"name", "description", "scenarios", "configs", "baseline", "seeds", "duration", "horizon",
             "reports", "capture", "schedule", "out"}
_SCHEDULE_KEYS = {"name", "action"}
# Actions of a schedule are the simulator's own (scenarios/README.md, "Actions"),
# checked here too so that a mistake stops the campaign before its runs start.
_ACTION_KEYS = {"at", "node", "type", "restore", "off_s", "within", "pick", "text", "offset", "bytes", "to",
                "loss_db", "both_ways"}
_ACTION_TYPES = {"reboot", "power_cycle", "power_off", "power_on", "flash", "console", "link"}


class CampaignError(Exception):
    pass


@dataclass
class Campaign:
    path: Path
    name: str
    description: str
    scenarios: list[Path]
    configs: list[str]
    baseline: str
    seeds: list[int]
    duration: float | None
    horizon: float
    reports: bool
    capture: bool
    schedules: list[dict]


def _check_keys(where: str, table: dict, allowed: set) -> None:
    extra = sorted(set(table) - allowed)
    if extra:
        raise CampaignError(f"{where}: unknown key '{extra[0]}' (allowed: {', '.join(sorted(allowed))})")


def _seeds(value) -> list[int]:
    if isinstance(value, list) and value and all(isinstance(s, int) and s >= 0 for s in value):
        if len(set(value)) != len(value):
            raise CampaignError("'seeds' lists a seed twice")
        return value
    if isinstance(value, dict) and set(value) <= {"first", "count"} and isinstance(value.get("count"), int):
        first = value.get("first", 1)
        if not isinstance(first, int) or first < 0 or value["count"] < 1:
            raise CampaignError("'seeds': first must be >= 0 and count >= 1")
        return list(range(first, first + value["count"]))
    raise CampaignError("'seeds' must be a list of seeds or { first = N, count = M }")


def _name_ok(name: str, what: str) -> str:
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_.+-]+", name):
        raise CampaignError(f"{what} {name!r}: use letters, digits and . _ + - only")
    return name


def load(path) -> Campaign:
    path = Path(path)
    try:
        doc = tomllib.loads(path.read_text())
    except OSError as e:
        raise CampaignError(f"cannot read {path}: {e}") from e
    except tomllib.TOMLDecodeError as e:
        raise CampaignError(f"{path}: {e}") from e
    _check_keys(str(path), doc, _TOP_KEYS)
    scen = doc.get("scenarios")
    if not isinstance(scen, list) or not scen or not all(isinstance(s, str) for s in scen):
        raise CampaignError("'scenarios' must be a list of scenario files")
    scenarios = [(path.parent / s).resolve() for s in scen]
    for s in scenarios:
        if not s.exists():
            raise CampaignError(f"scenario {s} not found")
    stems = [s.stem for s in scenarios]
    if len(set(stems)) != len(stems):
        raise CampaignError("two scenarios have the same file name")
    configs = doc.get("configs", ["baseline"])
    if not isinstance(configs, list) or not configs or any(c not in CONFIGS for c in configs):
        raise CampaignError(f"'configs' must list some of {', '.join(CONFIGS)}")
    if len(set(configs)) != len(configs):
        raise CampaignError("'configs' lists a configuration twice")
    baseline = doc.get("baseline", "baseline" if "baseline" in configs else configs[0])
    if baseline not in configs:
        raise CampaignError(f"baseline {baseline!r} is not among the configurations")
    seeds = _seeds(doc.get("seeds", [1]))
    duration = doc.get("duration")
    if duration is not None and (not isinstance(duration, (int, float)) or duration <= 0):
        raise CampaignError("'duration' must be a positive number of seconds")
    horizon = doc.get("horizon", analysis.DEFAULT_HORIZON_S)
    if not isinstance(horizon, (int, float)) or horizon <= 0:
        raise CampaignError("'horizon' must be a positive number of seconds")
    if not isinstance(doc.get("capture", False), bool):
        raise CampaignError("'capture' must be true or false")
    schedules = []
    for i, sch in enumerate(doc.get("schedule", []) or []):
        where = f"[[schedule]] {i + 1}"
        if not isinstance(sch, dict):
            raise CampaignError(f"{where} must be a table")
        _check_keys(where, sch, _SCHEDULE_KEYS)
        name = _name_ok(sch.get("name", f"schedule-{i + 1}"), "schedule name")
        actions = []
        for j, act in enumerate(sch.get("action", []) or []):
            aw = f"{where} ({name}), action {j + 1}"
            if not isinstance(act, dict):
                raise CampaignError(f"{aw} must be a table")
            _check_keys(aw, act, _ACTION_KEYS)
            if act.get("type") not in _ACTION_TYPES:
                raise CampaignError(f"{aw}: 'type' must be one of {', '.join(sorted(_ACTION_TYPES))}")
            if not isinstance(act.get("at"), (int, float)) or act["at"] < 0:
                raise CampaignError(f"{aw}: 'at' must be seconds >= 0")
            if "restore" in act and act["type"] not in ("reboot", "power_cycle"):
                raise CampaignError(f"{aw}: 'restore' goes with reboot or power_cycle")
            try:
                _nodes(act.get("node"))
            except CampaignError as e:
                raise CampaignError(f"{aw}: {e}") from e
            actions.append(act)
        schedules.append({"name": name, "action": actions})
    if len({s["name"] for s in schedules}) != len(schedules):
        raise CampaignError("two schedules have the same name")
    if not schedules:
        schedules = [{"name": "as-is", "action": []}]
    return Campaign(path.resolve(), _name_ok(doc.get("name", path.stem), "campaign name"),
                    str(doc.get("description", "")), scenarios, configs, baseline, seeds,
                    float(duration) if duration is not None else None, float(horizon),
                    bool(doc.get("reports", True)), doc.get("capture", False), schedules)


def _nodes(value) -> None:
    if value is None or value == "all" or isinstance(value, int):
        return
    if isinstance(value, list) and value and all(isinstance(v, int) for v in value):
        return
    raise CampaignError(f"action node {value!r}: a board id, a list of ids or \"all\"")


def expand_actions(actions: list[dict]) -> list[dict]:
    """The simulator's actions for a schedule's actions: they have the same form."""
    return [dict(act) for act in actions]


def derive_scenario(scenario: Path, actions: list[dict]) -> dict:
    """The scenario of a schedule: its actions appended, file paths made
    absolute (the copy lives in the campaign folder)."""
    doc = tomllib.loads(scenario.read_text())
    base = scenario.parent
    for node in doc.get("node", []) or []:
        for key in ("image", "flash"):
            value = node.get(key)
            if not isinstance(value, str):
                continue
            # Image names without a '/' are looked up in rpl-sim's image folder.
            if (key == "flash" or "/" in value) and not os.path.isabs(value):
                node[key] = str(base / value)
    doc["action"] = list(doc.get("action", [])) + actions
    return doc


def _uses_config(scenario: Path) -> bool:
    nodes = tomllib.loads(scenario.read_text()).get("node", []) or []
    return any("${config}" in str(n.get(k, "")) for n in nodes for k in ("image", "flash"))


def plan(c: Campaign, out: Path, rpl_sim: Path, images: Path | None = None) -> dict:
    """Every run of the campaign, with its command line. The configuration
    reaches the scenario as its variable `config` (`${config}` in image names)."""
    out = out.resolve()
    if not rpl_sim.exists():
        raise CampaignError(f"rpl-sim not found at {rpl_sim} (make build, or --rpl-sim)")
    runs = []
    notes = []
    scenarios = {}
    for scen in c.scenarios:
        if len(c.configs) > 1 and not _uses_config(scen):
            notes.append(f"{scen.name} names no image with ${{config}}, so every configuration runs the same images")
        for sch in c.schedules:
            derived = out / "scenarios" / f"{scen.stem}--{sch['name']}.toml"
            scenarios[str(derived)] = derive_scenario(scen, expand_actions(sch["action"]))
            for config in c.configs:
                for seed in c.seeds:
                    rid = f"{scen.stem}/{sch['name']}/{config}/seed-{seed}"
                    run_dir = out / "runs" / scen.stem / sch["name"] / config / f"seed-{seed}"
                    cmd = [str(rpl_sim), "run", str(derived), "--out", str(run_dir), "--seed", str(seed),
                           "--set", f"config={config}", "--quiet"]
                    if c.duration is not None:
                        cmd += ["--duration", f"{c.duration:g}"]
                    if images is not None:
                        cmd += ["--images", str(images.resolve())]
                    runs.append({"id": rid, "index": len(runs), "scenario": scen.stem, "scenario_file": str(scen),
                                 "run_scenario": str(derived), "schedule": sch["name"], "config": config,
                                 "seed": seed, "dir": str(run_dir), "command": cmd})
    return {"format": PLAN_FORMAT, "campaign": c.name, "description": c.description, "file": str(c.path),
            "out": str(out), "configs": c.configs, "baseline": c.baseline, "seeds": c.seeds,
            "scenarios": [s.stem for s in c.scenarios], "schedules": c.schedules, "horizon": c.horizon,
            "duration": c.duration, "reports": c.reports, "capture": c.capture, "rpl_sim": str(rpl_sim), "notes": notes,
            "runs": runs, "scenario_docs": scenarios}


def job_line(p: dict, index: int) -> str:
    return shlex.join([str(RPL_EVAL), "job", str(Path(p["out"]) / "plan.json"), str(index)])


def write_plan(p: dict) -> dict[str, Path]:
    """plan.json, each run's scenario, jobs.txt, and the scripts for GNU parallel and Slurm."""
    out = Path(p["out"])
    (out / "scenarios").mkdir(parents=True, exist_ok=True)
    for path, doc in p["scenario_docs"].items():
        Path(path).write_text(f"# Written by rpl-eval for campaign {p['campaign']}: a scenario of {p['file']}\n"
                              "# with a reboot schedule's actions appended.\n" + tomli_w.dumps(doc))
    stored = {k: v for k, v in p.items() if k != "scenario_docs"}
    (out / "plan.json").write_text(json.dumps(stored, indent=1) + "\n")
    jobs = out / "jobs.txt"
    jobs.write_text("".join(job_line(p, r["index"]) + "\n" for r in p["runs"]))
    agg = shlex.join([str(RPL_EVAL), "aggregate", str(out)])
    par = out / "run-parallel.sh"
    par.write_text(f"""#!/bin/sh
# Runs the {len(p['runs'])} runs of campaign {p['campaign']} with GNU parallel, then aggregates them.
#   {par}                              all cores of this machine
#   {par} -j 8 --sshloginfile hosts    also on the hosts listed (one ssh login a line; ":" is this one)
# Other hosts need this repository (built) and this folder at the same paths, e.g. on a shared file system.
# Options given are passed on to parallel; --joblog lets a rerun with --resume skip finished jobs.
set -e
parallel --joblog {shlex.quote(str(out / 'joblog.txt'))} --bar "$@" < {shlex.quote(str(jobs))}
{agg}
""")
    par.chmod(0o755)
    slurm = out / "slurm.sbatch"
    (out / "slurm").mkdir(exist_ok=True)
    slurm.write_text(f"""#!/bin/bash
# Slurm job array: one task per run of campaign {p['campaign']} (line N+1 of jobs.txt).
#   jid=$(sbatch --parsable {slurm})
#   sbatch --dependency=afterany:$jid {out / 'slurm-aggregate.sbatch'}
#SBATCH --job-name=rpl-{p['campaign']}
#SBATCH --array=0-{len(p['runs']) - 1}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={out / 'slurm'}/%A_%a.out
set -euo pipefail
line=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" {shlex.quote(str(jobs))})
eval "$line"
""")
    (out / "slurm-aggregate.sbatch").write_text(f"""#!/bin/bash
# Aggregates campaign {p['campaign']} once its job array has finished.
#SBATCH --job-name=rpl-{p['campaign']}-aggregate
#SBATCH --ntasks=1
#SBATCH --output={out / 'slurm'}/aggregate-%j.out
{agg}
""")
    return {"plan": out / "plan.json", "jobs": jobs, "parallel": par, "slurm": slurm}


def check_plan(p: dict) -> None:
    """Lets rpl-sim read every scenario of the plan in every configuration
    (a run of no virtual time), so that a scenario or schedule it refuses
    stops the campaign before any run starts."""
    seen = set()
    with tempfile.TemporaryDirectory(prefix="rpl-eval-check-") as tmp:
        for r in p["runs"]:
            key = (r["run_scenario"], r["config"])
            if key in seen:
                continue
            seen.add(key)
            cmd = list(r["command"])
            cmd[cmd.index("--out") + 1] = tmp
            if "--duration" in cmd:
                cmd[cmd.index("--duration") + 1] = "0"
            else:
                cmd += ["--duration", "0"]
            res = subprocess.run(cmd, capture_output=True, text=True, check=False)
            if res.returncode != 0:
                msg = (res.stderr or res.stdout).strip()
                raise CampaignError(f"rpl-sim refuses {r['run_scenario']} in configuration {r['config']}: {msg}")


def read_plan(path) -> dict:
    p = json.loads(Path(path).read_text())
    if p.get("format") != PLAN_FORMAT:
        raise CampaignError(f"{path} is not a campaign plan")
    return p


def run_job(plan_path, index: int) -> int:
    """One run: the simulator, then the analysis (and report) of its outputs."""
    p = read_plan(plan_path)
    if not 0 <= index < len(p["runs"]):
        raise CampaignError(f"no run {index} in {plan_path}")
    r = p["runs"][index]
    d = Path(r["dir"])
    d.mkdir(parents=True, exist_ok=True)
    status = {"id": r["id"], "index": index, "host": os.uname().nodename, "command": r["command"]}
    start = time.monotonic()
    with open(d / "rpl-sim.log", "w") as log:
        try:
            code = subprocess.run(r["command"], stdout=log, stderr=subprocess.STDOUT, check=False).returncode
        except OSError as e:           # the simulator could not be started (missing, being rebuilt)
            print(f"rpl-eval: cannot start {r['command'][0]}: {e}", file=log)
            code = None
    status["sim_wall_s"] = round(time.monotonic() - start, 3)
    status["sim_exit"] = code
    if code != 0:
        status["status"] = "failed"
        status["error"] = (d / "rpl-sim.log").read_text()[-500:].strip()
    else:
        try:
            a = analysis.analyze(d, analysis.Options(horizon=p["horizon"],
                                                     capture="always" if p.get("capture") else "auto"))
            s = summary.write(a)
            if p["reports"]:
                from . import report
                report.write(a, s, d)
            status["status"] = "done"
        except Exception as e:          # a broken run's outputs must not stop the campaign
            status["status"] = "failed"
            status["error"] = f"analysis: {type(e).__name__}: {e}"
    status["wall_s"] = round(time.monotonic() - start, 3)
    (d / "job.json").write_text(json.dumps(status, indent=1) + "\n")
    return 0 if status["status"] == "done" else 1


def job_status(r: dict) -> str | None:
    try:
        return json.loads((Path(r["dir"]) / "job.json").read_text()).get("status")
    except (OSError, ValueError):
        return None


def run_local(p: dict, jobs: int, force: bool = False, stream=sys.stderr) -> dict:
    """Runs the plan's jobs on this machine, `jobs` at a time, with progress."""
    todo = [r for r in p["runs"] if force or job_status(r) != "done"]
    skipped = len(p["runs"]) - len(todo)
    tty = stream.isatty()
    total = len(todo)
    running: dict[subprocess.Popen, dict] = {}
    done = failed = 0
    start = time.monotonic()
    plan_path = str(Path(p["out"]) / "plan.json")
    if skipped:
        print(f"rpl-eval: {skipped} runs already done, {total} to run", file=stream)

    def show(last: str | None = None):
        el = time.monotonic() - start
        left = ""
        if done + failed:
            left = f", about {el / (done + failed) * (total - done - failed):.0f} s left"
        line = (f"campaign {p['campaign']}: {done + failed}/{total} runs finished, {len(running)} running, "
                f"{failed} failed, {el:.0f} s{left}")
        if tty:
            stream.write("\r\033[K" + line)
            stream.flush()
        elif last:
            print(f"[{done + failed}/{total}] {last}", file=stream)

    queue = list(todo)
    while queue or running:
        while queue and len(running) < jobs:
            r = queue.pop(0)
            proc = subprocess.Popen([str(RPL_EVAL), "job", plan_path, str(r["index"])],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            running[proc] = r
        show()
        finished = None
        while finished is None:
            for proc in running:
                if proc.poll() is not None:
                    finished = proc
                    break
            else:
                time.sleep(0.05)
        r = running.pop(finished)
        if finished.returncode == 0:
            done += 1
            show(f"done {r['id']}")
        else:
            failed += 1
            show(f"FAILED {r['id']} (see {r['dir']}/job.json)")
    if tty:
        stream.write("\n")
    res = {"ran": total, "done": done, "failed": failed, "skipped": skipped, "jobs": jobs,
           "wall_s": round(time.monotonic() - start, 3), "host": os.uname().nodename, "cores": os.cpu_count(),
           "finished": time.strftime("%Y-%m-%d %H:%M:%S %Z")}
    if total:      # a rerun with nothing left to run keeps the record of the one that ran
        (Path(p["out"]) / "local-run.json").write_text(json.dumps(res, indent=1) + "\n")
    return res
