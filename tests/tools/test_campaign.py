"""Campaign files, their plans and job lists, and the aggregation over seeds."""

import csv
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from scipy import stats

from conftest import ROOT
from rpleval import aggregate, campaign

RPL_SIM = Path(os.environ.get("RPL_SIM", ROOT / "build/host/sim/rpl-sim"))
IMAGES = Path(os.environ.get("RPL_SIM_IMAGES", ROOT / "build/host/images"))


# The evaluation images on a short line: the sink and three sources 2 m
# apart, each hearing only its neighbours in the default builds (the legacy
# builds reach them all).
LINE = """duration = 40
[variables]
config = "baseline"
[[node]]
image = "rpl-eval-sink-${config}"
id = 1
position = [0.0, 0.0]
[[node]]
image = "rpl-eval-source-${config}"
id = 2
count = 3
position = [2.0, 0.0]
spacing = [2.0, 0.0]
"""


def write_campaign(tmp_path, body: str) -> Path:
    (tmp_path / "net.toml").write_text(LINE)
    f = tmp_path / "c.toml"
    f.write_text('scenarios = ["net.toml"]\n' + body)
    return f


BAD = [
    ('configs = ["baseline"]\nfoo = 1\n', "unknown key 'foo'"),
    ('configs = ["fast"]\n', "'configs' must list"),
    ('configs = ["uid", "restore"]\nbaseline = "baseline"\n', "baseline 'baseline' is not among"),
    ('seeds = [1, 1]\n', "seed twice"),
    ('seeds = { first = 1 }\n', "'seeds'"),
    ('[[schedule]]\nname = "x"\n[[schedule.action]]\nat = 3\ntype = "explode"\n', "'type' must be one of"),
    ('[[schedule]]\n[[schedule.action]]\nat = 3\ntype = "console"\nrestore = true\n', "'restore' goes with"),
    ('[[schedule]]\n[[schedule.action]]\ntype = "reboot"\n', "'at' must be"),
    ('[[schedule]]\n[[schedule.action]]\nat = 3\ntype = "reboot"\nnode = "some"\n', "a board id, a list"),
    ('[[schedule]]\nname = "a/b"\n', "schedule name"),
]


@pytest.mark.parametrize("body,message", BAD)
def test_bad_campaign_files_are_refused_with_the_reason(tmp_path, body, message):
    with pytest.raises(campaign.CampaignError, match=message):
        campaign.load(write_campaign(tmp_path, body))


def test_schedules_are_the_simulators_actions():
    actions = [
        {"at": 10, "node": [3, 4], "type": "reboot", "restore": True},
        {"at": 20, "node": 5, "type": "power_cycle", "off_s": 2.5},
        {"at": 30, "type": "power_cycle", "restore": True, "node": "all", "pick": 2, "within": 60},
        {"at": 40, "node": 2, "type": "link", "to": 1, "loss_db": 90},
    ]
    assert campaign.expand_actions(actions) == actions


def test_schedule_scenarios_keep_their_meaning_outside_their_folder(tmp_path):
    scen = tmp_path / "s.toml"
    scen.write_text('[[node]]\nimage = "rpl-eval-sink-${config}"\nid = 1\nflash = "sink.flash"\n'
                    '[[node]]\nimage = "img/source.so"\nid = 2\n'
                    '[[action]]\nat = 1\ntype = "console"\ntext = "x\\n"\n')
    before = scen.read_text()
    doc = campaign.derive_scenario(scen, [{"at": 5, "node": 2, "type": "reboot"}])
    assert [n["image"] for n in doc["node"]] == ["rpl-eval-sink-${config}", str(tmp_path / "img/source.so")]
    assert doc["node"][0]["flash"] == str(tmp_path / "sink.flash")
    assert [a["type"] for a in doc["action"]] == ["console", "reboot"]
    assert scen.read_text() == before


def _fake_plan(tmp_path, values):
    """A plan whose runs already hold a summary with the given recovery means (None: run failed)."""
    runs = []
    for i, ((config, seed), v) in enumerate(values.items()):
        d = tmp_path / "runs" / config / f"seed-{seed}"
        d.mkdir(parents=True)
        runs.append({"id": f"s/x/{config}/seed-{seed}", "index": i, "scenario": "s", "schedule": "x",
                     "config": config, "seed": seed, "dir": str(d)})
        if v is None:
            (d / "job.json").write_text('{"status": "failed"}')
            continue
        reboots = [{"censor_s": 100.0, "recovery": {
            "data": {"s": v, "status": "recovered"}, "parent": {"s": None, "status": "never"},
            "route": {"s": 1.0, "status": "recovered"}}}]
        (d / "summary.json").write_text(json.dumps({"network": {
            "recovery_s": {"data": {"n": 1, "mean": v, "never": 0}},
            "delivery": {"delivery_ratio": 0.9}}, "reboots": reboots}))
        (d / "job.json").write_text('{"status": "done", "wall_s": 1.5}')
    p = {"format": campaign.PLAN_FORMAT, "campaign": "t", "description": "", "file": "c.toml",
         "out": str(tmp_path), "configs": ["baseline", "restore"], "baseline": "baseline", "seeds": [1, 2, 3, 4],
         "scenarios": ["s"], "schedules": [{"name": "x", "action": []}], "runs": runs}
    (tmp_path / "plan.json").write_text(json.dumps(p))
    return p


def test_aggregate_gives_t_intervals_and_differences_paired_by_seed(tmp_path):
    _fake_plan(tmp_path, {("baseline", 1): 10.0, ("baseline", 2): 12.0, ("baseline", 3): 14.0,
                          ("baseline", 4): None, ("restore", 1): 6.0, ("restore", 2): 9.0,
                          ("restore", 3): 9.0, ("restore", 4): 3.0})
    agg, path = aggregate.write(tmp_path / "plan.json")
    g = agg["groups"][0]["metrics"]["recovery_data_s"]
    t2 = stats.t.ppf(0.975, 2)
    assert g["baseline"]["mean"] == pytest.approx(12.0)
    assert g["baseline"]["ci_high"] - 12.0 == pytest.approx(t2 * 2.0 / 3 ** 0.5)
    assert g["baseline"]["runs"] == ["s/x/baseline/seed-1", "s/x/baseline/seed-2", "s/x/baseline/seed-3"]
    assert g["restore"]["n"] == 4 and g["restore"]["mean"] == pytest.approx(6.75)
    d = g["restore"]["paired_difference"]      # seed 4 has no baseline run to pair with
    assert d["seeds"] == [1, 2, 3] and d["mean"] == pytest.approx(-4.0)
    assert d["ci_low"] == pytest.approx(-4.0 - t2 * 1.0 / 3 ** 0.5)
    assert agg["runs_by_status"] == {"done": 7, "failed": 1}
    # Per-reboot values for the distributions, never-recovered ones at their censoring time.
    assert agg["groups"][0]["reboots"]["parent"]["restore"] == [(100.0, False)] * 4
    rows = {(r["figure"], r["config"]): r for r in csv.DictReader(open(tmp_path / "aggregate.csv"))}
    assert rows[("recovery_data_s", "restore")]["runs"].split() == [f"s/x/restore/seed-{i}" for i in (1, 2, 3, 4)]
    assert float(rows[("recovery_data_s", "restore")]["diff_mean"]) == pytest.approx(-4.0)
    html = path.read_text()
    assert "comparison" in html and "runs: s/x/baseline/seed-1, s/x/baseline/seed-2" in html


def test_aggregate_tables_print_tiny_differences_as_plain_decimals_that_read_back_exactly(tmp_path):
    _fake_plan(tmp_path, {(c, seed): 0.01 + seed * 1e-6 + (3e-7 if c == "restore" else 0.0)
                          for c in ("baseline", "restore") for seed in (1, 2, 3, 4)})
    agg, _ = aggregate.write(tmp_path / "plan.json")
    st = agg["groups"][0]["metrics"]["recovery_data_s"]["restore"]
    rows = {(r["figure"], r["config"]): r for r in csv.DictReader(open(tmp_path / "aggregate.csv"))}
    row = rows[("recovery_data_s", "restore")]
    for key, value in (("mean", st["mean"]), ("ci_low", st["ci_low"]), ("diff_mean", st["paired_difference"]["mean"]),
                       ("diff_ci_high", st["paired_difference"]["ci_high"])):
        assert "e" not in row[key].lower() and float(row[key]) == value, (key, row[key])
    assert abs(float(row["diff_mean"]) - 3e-7) < 1e-12
    runs = list(csv.DictReader(open(tmp_path / "runs.csv")))
    assert all("e" not in r["recovery_data_s"].lower() for r in runs)


def test_a_simulator_that_cannot_start_fails_its_run_with_the_reason(tmp_path):
    run_dir = tmp_path / "runs" / "seed-1"
    p = {"format": campaign.PLAN_FORMAT, "horizon": 5, "reports": False, "runs": [
        {"id": "s/x/baseline/seed-1", "dir": str(run_dir), "command": [str(tmp_path / "no-rpl-sim"), "run"]}]}
    (tmp_path / "plan.json").write_text(json.dumps(p))
    assert campaign.run_job(tmp_path / "plan.json", 0) == 1
    job = json.loads((run_dir / "job.json").read_text())
    assert job["status"] == "failed" and job["sim_exit"] is None
    assert "cannot start" in job["error"] and "no-rpl-sim" in job["error"]


def _needs_simulator():
    if not RPL_SIM.exists() or not (IMAGES / "rpl-eval-sink-baseline.so").exists():
        pytest.fail(f"build the simulator and its images first (make build): {RPL_SIM}")



# Two configurations (both log styles) over three seeds, a source rebooted
# with the restore marker.
SMALL = """configs = ["baseline", "legacy"]
seeds = [1, 2, 3]
horizon = 5
[[schedule]]
name = "reboot"
[[schedule.action]]
at = 20
node = 3
type = "reboot"
restore = true
"""


def _check_against_runs(out: Path):
    """The comparison holds exactly what the runs' own summaries say."""
    agg = json.loads((out / "campaign.json").read_text())
    assert agg["runs_by_status"] == {"done": 6}
    metrics = agg["groups"][0]["metrics"]
    summaries = {(r["config"], r["seed"]): json.loads((Path(r["dir"]) / "summary.json").read_text())
                 for r in agg["runs"]}
    for key, _, get in aggregate.METRICS:
        for config in ("baseline", "legacy"):
            st = metrics[key][config]
            vals = {seed: get(summaries[(config, seed)]) for seed in (1, 2, 3)}
            vals = {seed: v for seed, v in vals.items() if v is not None}
            assert st["n"] == len(vals), key
            if not vals:
                continue
            assert st["mean"] == pytest.approx(sum(vals.values()) / len(vals)), key
            assert st["values"] == [vals[seed] for seed in sorted(vals)], key
            if config == "legacy":
                base = {seed: get(summaries[("baseline", seed)]) for seed in vals}
                diffs = [vals[seed] - b for seed, b in base.items() if b is not None]
                assert st["paired_difference"]["n"] == len(diffs), key
                if diffs:
                    assert st["paired_difference"]["mean"] == pytest.approx(sum(diffs) / len(diffs)), key
    # Both styles read: matched datagrams and latency in the baseline, counts in the legacy.
    for key in ("delivery_ratio", "recovery_parent_s", "join_mean_s", "duty_cycle"):
        assert metrics[key]["baseline"]["n"] == 3 and metrics[key]["legacy"]["n"] == 3, key
    assert metrics["latency_mean_s"]["baseline"]["n"] == 3 and metrics["latency_mean_s"]["legacy"]["n"] == 0
    for (config, seed), s in summaries.items():
        assert (s["run"]["config"], s["run"]["seed"]) == (config, seed)
        assert s["network"]["delivery"]["received"] > 0, (config, seed)
        assert s["nodes"]["m3-3"]["position"] == [4.0, 0.0, 0.0]
        (reboot,) = s["reboots"]
        assert (reboot["node"], reboot["t0"], reboot["kind"], reboot["restore_marker"]) == ("m3-3", 20.0, "reboot", True)
    for r in agg["runs"]:
        d = Path(r["dir"])
        assert json.loads((d / "job.json").read_text())["status"] == "done"
        assert (d / "report.html").exists() and (d / "serial.log").exists()
        events = (d / "events.log").read_text()
        assert "m3-3;flash written from outside at offset 0" in events and "m3-3;reset (reboot)" in events
    return agg


def test_small_campaign_runs_on_local_cores_and_aggregates(tmp_path):
    _needs_simulator()
    f = write_campaign(tmp_path, SMALL)
    out = tmp_path / "out"
    res = subprocess.run([str(ROOT / "tools/rpl-eval"), "campaign", str(f), "--out", str(out), "-j", "2",
                          "--rpl-sim", str(RPL_SIM), "--images", str(IMAGES)], capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "6 runs done, 0 failed" in res.stdout
    assert res.stderr.count("] done ") == 6        # progress, one line per run when not on a terminal
    agg = _check_against_runs(out)
    assert {k: agg["local_run"][k] for k in ("ran", "done", "failed", "jobs")} == {"ran": 6, "done": 6, "failed": 0,
                                                                                  "jobs": 2}
    # Again: nothing left to run.
    res = subprocess.run([str(ROOT / "tools/rpl-eval"), "campaign", str(f), "--out", str(out),
                          "--rpl-sim", str(RPL_SIM), "--images", str(IMAGES)], capture_output=True, text=True)
    assert "6 runs already done, 0 to run" in res.stderr
    again = json.loads((out / "campaign.json").read_text())
    assert again["groups"] == agg["groups"] and again["local_run"] == agg["local_run"]


def test_a_schedule_the_simulator_refuses_stops_the_campaign_before_any_run(tmp_path):
    _needs_simulator()
    f = write_campaign(tmp_path, SMALL.replace("node = 3", "node = 9"))
    out = tmp_path / "out"
    res = subprocess.run([str(ROOT / "tools/rpl-eval"), "campaign", str(f), "--out", str(out), "-j", "2",
                          "--rpl-sim", str(RPL_SIM), "--images", str(IMAGES)], capture_output=True, text=True)
    assert res.returncode == 2
    assert "no node with board id 9" in res.stderr and "configuration baseline" in res.stderr
    assert not (out / "runs").exists()


def test_job_lists_run_under_gnu_parallel_and_as_a_slurm_array(tmp_path):
    _needs_simulator()
    f = write_campaign(tmp_path, SMALL)
    out = tmp_path / "out"
    res = subprocess.run([str(ROOT / "tools/rpl-eval"), "campaign", str(f), "--out", str(out), "--write-jobs",
                          "--rpl-sim", str(RPL_SIM), "--images", str(IMAGES)], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert len((out / "jobs.txt").read_text().splitlines()) == 6
    assert not list(out.glob("runs/*/*/*/*/job.json"))
    assert shutil.which("parallel"), "GNU parallel missing (scripts/setup.sh)"
    res = subprocess.run([str(out / "run-parallel.sh"), "-j", "2"], capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    _check_against_runs(out)

    slurm = (out / "slurm.sbatch").read_text()
    assert "#SBATCH --array=0-5" in slurm
    # One array task by hand, as Slurm would start it.
    job = Path(json.loads((out / "plan.json").read_text())["runs"][4]["dir"]) / "job.json"
    job.unlink()
    res = subprocess.run(["bash", str(out / "slurm.sbatch")], env={**os.environ, "SLURM_ARRAY_TASK_ID": "4"},
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert json.loads(job.read_text())["status"] == "done"
