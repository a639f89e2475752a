"""A campaign's comparison: run-level figures per configuration over seeds.

For each (scenario, schedule) group and each configuration: mean and 95%
Student's t interval over seeds, and the paired difference to the baseline
configuration over the seeds both have. Every figure names its runs.
"""

from __future__ import annotations

import csv
import json
import textwrap
from pathlib import Path

import numpy as np

from . import campaign as camp
from . import htmlpage as H
from .stats import t_interval

FORMAT = "rpl-eval campaign summary 1"


def _get(s: dict, *path):
    for k in path:
        if not isinstance(s, dict) or s.get(k) is None:
            return None
        s = s[k]
    return s


def _recovery(figure):
    def get(s):
        r = _get(s, "network", "recovery_s", figure)
        return r["mean"] if r and r["n"] else None
    return get


def _never(s):
    r = _get(s, "network", "recovery_s", "data")
    return r["never"] / r["n"] if r and r["n"] else None


# Run-level figures: key, label, how to read it from a run's summary.json.
METRICS = (
    ("recovery_data_s", "recovery to first datagram at the sink (s)", _recovery("data")),
    ("recovery_parent_s", "recovery to a preferred parent (s)", _recovery("parent")),
    ("recovery_route_s", "recovery to a downward route at the sink (s)", _recovery("route")),
    ("never_recovered", "share of reboots without a datagram delivered again", _never),
    ("delivery_ratio", "delivery ratio", lambda s: _get(s, "network", "delivery", "delivery_ratio")),
    ("latency_mean_s", "latency, mean (s)", lambda s: _get(s, "network", "latency_s", "mean")),
    ("join_mean_s", "join time, mean over sources (s)", lambda s: _get(s, "network", "join_s", "mean")),
    ("control_per_node_min", "control messages per node per minute (console; legacy: on the air)",
     lambda s: _get(s, "network", "control", "per_node_per_minute")),
    ("control_air_per_node_min", "control messages on the air per node per minute (capture)",
     lambda s: _get(s, "network", "control_air", "per_node_per_minute")),
    ("duty_cycle", "radio duty cycle, mean over nodes", lambda s: _get(s, "network", "duty_cycle", "mean")),
    ("energy_mj", "radio energy per node, mean (mJ)", lambda s: _get(s, "network", "energy_mj", "mean")),
    ("flash_bytes", "flash bytes programmed per node, mean",
     lambda s: _get(s, "network", "flash", "bytes_programmed_per_node", "mean")),
)

_RECOVERY = (("data", "to first datagram"), ("parent", "to a parent"), ("route", "to a route"))


def _load_runs(p: dict) -> list[dict]:
    out = []
    for r in p["runs"]:
        d = Path(r["dir"])
        entry = {k: r[k] for k in ("id", "index", "scenario", "schedule", "config", "seed", "dir")}
        entry["status"] = camp.job_status(r) or "not run"
        entry["summary"] = None
        if entry["status"] == "done":
            try:
                entry["summary"] = json.loads((d / "summary.json").read_text())
            except (OSError, ValueError):
                entry["status"] = "no summary"
        try:
            entry["wall_s"] = json.loads((d / "job.json").read_text()).get("wall_s")
        except (OSError, ValueError):
            entry["wall_s"] = None
        out.append(entry)
    return out


def _reboot_values(s: dict, figure: str) -> list[tuple[float, bool]]:
    """Per source reboot: (seconds, recovered) with never-recovered ones at their censoring time."""
    out = []
    for e in s.get("reboots", []):
        rec = e["recovery"][figure]
        if rec["status"] == "recovered":
            out.append((rec["s"], True))
        elif rec["status"] == "never":
            out.append((e["censor_s"], False))
    return out


def build(p: dict) -> dict:
    runs = _load_runs(p)
    for r in runs:
        r["metrics"] = {k: (get(r["summary"]) if r["summary"] else None) for k, _, get in METRICS}
    groups = []
    for scen in p["scenarios"]:
        for sch in p["schedules"]:
            members = [r for r in runs if r["scenario"] == scen and r["schedule"] == sch["name"]]
            g = {"scenario": scen, "schedule": sch["name"], "metrics": {}, "reboots": {}}
            for key, label, _ in METRICS:
                per = {}
                base = {r["seed"]: r["metrics"][key] for r in members
                        if r["config"] == p["baseline"] and r["metrics"][key] is not None}
                for config in p["configs"]:
                    rs = [r for r in members if r["config"] == config and r["metrics"][key] is not None]
                    st = t_interval([r["metrics"][key] for r in rs])
                    st["runs"] = [r["id"] for r in rs]
                    st["values"] = [r["metrics"][key] for r in rs]
                    if config != p["baseline"]:
                        pairs = [r for r in rs if r["seed"] in base]
                        diff = t_interval([r["metrics"][key] - base[r["seed"]] for r in pairs])
                        diff["seeds"] = [r["seed"] for r in pairs]
                        st["paired_difference"] = diff
                    per[config] = st
                g["metrics"][key] = per
            for fig, _ in _RECOVERY:
                g["reboots"][fig] = {
                    config: [v for r in members if r["config"] == config and r["summary"]
                             for v in _reboot_values(r["summary"], fig)]
                    for config in p["configs"]}
            groups.append(g)
    status = {}
    for r in runs:
        status[r["status"]] = status.get(r["status"], 0) + 1
    try:
        local = json.loads((Path(p["out"]) / "local-run.json").read_text())
    except (OSError, ValueError):
        local = None
    return {
        "format": FORMAT, "campaign": p["campaign"], "description": p["description"], "file": p["file"],
        "configs": p["configs"], "baseline": p["baseline"], "seeds": p["seeds"], "notes": p.get("notes", []),
        "runs_by_status": status,
        "wall_s": round(sum(r["wall_s"] or 0 for r in runs), 3),
        "local_run": local,
        "metrics": {k: label for k, label, _ in METRICS},
        "groups": groups,
        "runs": [{k: v for k, v in r.items() if k != "summary"} for r in runs],
    }


def _cell(st: dict, scale=1.0) -> str:
    if st["mean"] is None:
        return "–"
    text = H.fmt(st["mean"] * scale)
    if st["ci_low"] is not None:
        text += f" [{H.fmt(st['ci_low'] * scale)}, {H.fmt(st['ci_high'] * scale)}]"
    return text + f" (n={st['n']})"


def _comparison_table(agg: dict, g: dict) -> str:
    configs = agg["configs"]
    others = [c for c in configs if c != agg["baseline"]]
    header = ["figure", *configs, *(f"{c} − {agg['baseline']}" for c in others)]
    rows = []
    for key, label in agg["metrics"].items():
        per = g["metrics"][key]
        if not any(per[c]["n"] for c in configs):
            continue
        cells = [label]
        for c in configs:
            cells.append((_cell(per[c]), "runs: " + ", ".join(per[c]["runs"])))
        for c in others:
            d = per[c]["paired_difference"]
            cells.append((_cell(d), "paired over seeds " + ", ".join(map(str, d["seeds"]))))
        rows.append(cells)
    return H.table(header, rows, left=1, cls="comparison")


def _box_plots(agg: dict, g: dict) -> str | None:
    keys = [k for k in agg["metrics"] if any(g["metrics"][k][c]["n"] for c in agg["configs"])]
    if not keys:
        return None
    cols = 3
    rows = (len(keys) + cols - 1) // cols
    fig, axes = H.plt.subplots(rows, cols, figsize=(12, 3.2 * rows), squeeze=False)
    for ax, key in zip(axes.flat, keys):
        per = g["metrics"][key]
        data = [per[c]["values"] for c in agg["configs"]]
        ax.boxplot([d if d else [np.nan] for d in data], showmeans=True)
        ax.set_xticks(range(1, len(agg["configs"]) + 1), agg["configs"], fontsize=8)
        for i, d in enumerate(data, start=1):
            ax.plot(np.full(len(d), i) + np.linspace(-0.08, 0.08, len(d)) if d else [], d, ".", color="tab:gray",
                    alpha=0.6)
        ax.set_title(textwrap.fill(agg["metrics"][key], 48), fontsize=8)
        ax.grid(axis="y", alpha=0.3)
    for ax in list(axes.flat)[len(keys):]:
        ax.axis("off")
    fig.tight_layout()
    return H.figure(fig, "Run-level figures per configuration over seeds (box: quartiles, triangle: mean, "
                    "dots: runs)", f"box-{g['scenario']}-{g['schedule']}")


def _recovery_cdf(agg: dict, g: dict) -> str | None:
    if not any(g["reboots"][f][c] for f, _ in _RECOVERY for c in agg["configs"]):
        return None
    fig, axes = H.plt.subplots(1, 3, figsize=(12, 3.2))
    for ax, (fig_key, title) in zip(axes, _RECOVERY):
        for c in agg["configs"]:
            vals = g["reboots"][fig_key][c]
            if not vals:
                continue
            xs = np.sort([v for v, _ in vals])
            ok = sum(1 for _, r in vals if r)
            ys = np.arange(1, len(xs) + 1) / len(xs)
            ax.step(xs, ys, where="post", label=f"{c} ({ok}/{len(vals)} recovered)")
        ax.set_title(f"recovery {title}", fontsize=9)
        ax.set_xlabel("seconds after the boot")
        ax.set_ylim(0, 1.02)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7)
    axes[0].set_ylabel("share of reboots")
    return H.figure(fig, "Distribution of recovery times over every source reboot of every seed (reboots that "
                    "never recovered count at the end of their run)", f"cdf-{g['scenario']}-{g['schedule']}")


def _runs_table(agg: dict, out: Path) -> str:
    header = ["run", "status", "wall (s)", "delivery", "recovery data (s)", "control/node/min", "duty cycle", "report"]
    rows = []
    for r in agg["runs"]:
        m = r["metrics"]
        rep = Path(r["dir"]) / "report.html"
        link = H.link(str(rep.relative_to(out)) if rep.exists() else "", "report") if rep.exists() else "–"
        rows.append([r["id"], r["status"], r["wall_s"], m["delivery_ratio"], m["recovery_data_s"],
                     m["control_per_node_min"], m["duty_cycle"], link])
    return H.table(header, rows, left=2, cls="runs")


def _cell(v):
    """A CSV cell: empty for no value, floats as plain decimals with every
    digit that tells them apart (a duty-cycle difference of 3.2e-05 is
    0.000032), never in exponent form."""
    if v is None:
        return ""
    if isinstance(v, (float, np.floating)):
        return np.format_float_positional(v, trim="0")
    return v


def write(plan_path) -> tuple[dict, Path]:
    p = camp.read_plan(plan_path)
    out = Path(p["out"])
    agg = build(p)
    (out / "campaign.json").write_text(json.dumps(agg, indent=1) + "\n")
    with open(out / "runs.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["run", "scenario", "schedule", "config", "seed", "status", "wall_s", *agg["metrics"]])
        for r in agg["runs"]:
            w.writerow([r["id"], r["scenario"], r["schedule"], r["config"], r["seed"], r["status"], _cell(r["wall_s"]),
                        *(_cell(r["metrics"][k]) for k in agg["metrics"])])
    with open(out / "aggregate.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["scenario", "schedule", "figure", "config", "n", "mean", "ci_low", "ci_high",
                    "diff_mean", "diff_ci_low", "diff_ci_high", "diff_n", "runs"])
        for g in agg["groups"]:
            for key in agg["metrics"]:
                for c in agg["configs"]:
                    st = g["metrics"][key][c]
                    d = st.get("paired_difference") or {}
                    vals = [st["n"], st["mean"], st["ci_low"], st["ci_high"], d.get("mean"), d.get("ci_low"),
                            d.get("ci_high"), d.get("n")]
                    w.writerow([g["scenario"], g["schedule"], key, c, *(_cell(v) for v in vals),
                                " ".join(st["runs"])])

    sections = []
    intro = [f"<p>{H.esc(agg['description'])}</p>" if agg["description"] else "",
             f"<p>Campaign file {H.esc(agg['file'])}; configurations {H.esc(', '.join(agg['configs']))} "
             f"(baseline {H.esc(agg['baseline'])}); seeds {H.esc(', '.join(map(str, agg['seeds'])))}; runs: "
             + H.esc(", ".join(f"{v} {k}" for k, v in sorted(agg["runs_by_status"].items())))
             + f"; {agg['wall_s']:.0f} s of run time in all"
             + (f" (the last local run: {agg['local_run']['ran']} runs in {agg['local_run']['wall_s']:.0f} s, "
                f"{agg['local_run']['jobs']} at a time on {H.esc(agg['local_run']['host'])}, "
                f"{agg['local_run']['cores']} cores)" if agg.get("local_run") else "") + ".</p>",
             '<p class="note">Each cell: mean over seeds [95% confidence interval, Student\'s t] (number of runs); '
             "differences are paired by seed. Hover a cell for the runs behind it.</p>"]
    intro += [f'<p class="note">{H.esc(n)}</p>' for n in agg["notes"]]
    sections.append(("overview", "Overview", "".join(intro)))
    for g in agg["groups"]:
        sid = f"group-{g['scenario']}-{g['schedule']}"
        inner = _comparison_table(agg, g)
        for part in (_box_plots(agg, g), _recovery_cdf(agg, g)):
            if part:
                inner += part
        sections.append((sid, f"{g['scenario']}, schedule {g['schedule']}", inner))
    sections.append(("runs", "Runs", _runs_table(agg, out)))
    path = out / "report.html"
    path.write_text(H.page(f"rpl-eval campaign report: {agg['campaign']}", sections))
    return agg, path
