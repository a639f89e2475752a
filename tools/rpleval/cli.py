"""Command line of rpl-eval."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from . import analysis, summary


def _run_dir_and_serial(path: str) -> tuple[Path, str | None]:
    p = Path(path)
    if p.is_file():
        return p.parent, str(p)
    return p, None


def _add_analysis_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("run", help="a run's output folder, or a console log file (a testbed's serial aggregator log)")
    p.add_argument("--scenario", help="scenario file for node positions and ids when the run has no run.json")
    p.add_argument("--nodes", help="CSV file name,id,x,y[,z]: board ids and positions (testbed logs)")
    p.add_argument("--horizon", type=float, default=analysis.DEFAULT_HORIZON_S,
                   help="seconds within which a datagram must reach the sink to count as delivered (default %(default)s)")
    p.add_argument("--bin", type=float, help="seconds per bin of the delivery-over-time table (default: from the run's length)")
    p.add_argument("--capture", choices=("auto", "always", "never"), default="auto",
                   help="read radio.pcap with tshark: auto (where the log has no control lines), always, never")
    p.add_argument("--out", help="folder for summary.json and the tables (default: the run's folder)")


def _analyze(args) -> tuple[analysis.Analysis, dict]:
    run_dir, serial = _run_dir_and_serial(args.run)
    opts = analysis.Options(horizon=args.horizon, bin_s=args.bin, scenario=args.scenario, nodes_csv=args.nodes,
                            capture=args.capture, serial=serial)
    a = analysis.analyze(run_dir, opts)
    s = summary.write(a, args.out)
    return a, s


def _print_short(s: dict, out: Path) -> None:
    net = s["network"]
    d = net.get("delivery")
    parts = [f"{s['run']['source']} run, {s['run']['style'] or 'unknown'} style, {len(s['nodes'])} nodes"]
    if d:
        dr = d["delivery_ratio"]
        parts.append(f"delivery {d['received']}/{d['sent']}" + (f" ({dr:.1%})" if dr is not None else ""))
    lat = net.get("latency_s")
    if lat and lat["mean"] is not None:
        parts.append(f"latency mean {lat['mean'] * 1000:.0f} ms")
    if s["reboots"]:
        parts.append(f"{len(s['reboots'])} reboots")
    print("rpl-eval: " + ", ".join(parts))
    if s["not_computed"]:
        print("rpl-eval: not computed: " + "; ".join(f"{m['figure']} ({m['reason']})" for m in s["not_computed"]))
    print(f"rpl-eval: outputs in {out}/: summary.json " + " ".join(s["tables"].values()))


def cmd_analyze(args) -> int:
    a, s = _analyze(args)
    _print_short(s, Path(args.out or a.dir))
    return 0


def cmd_report(args) -> int:
    from . import report
    a, s = _analyze(args)
    out = Path(args.out or a.dir)
    path = report.write(a, s, out, moments=args.at)
    _print_short(s, out)
    print(f"rpl-eval: report {path}")
    return 0


def cmd_campaign(args) -> int:
    from . import aggregate, campaign
    c = campaign.load(args.file)
    out = Path(args.out) if args.out else Path("out") / "campaigns" / c.name
    rpl_sim = Path(args.rpl_sim or os.environ.get("RPL_SIM") or campaign.DEFAULT_RPL_SIM)
    images = args.images or os.environ.get("RPL_SIM_IMAGES")
    p = campaign.plan(c, out, rpl_sim, Path(images) if images else None)
    files = campaign.write_plan(p)
    campaign.check_plan(p)
    n = len(p["runs"])
    print(f"rpl-eval: campaign {c.name}: {len(c.scenarios)} scenarios x {len(c.schedules)} schedules x "
          f"{len(c.configs)} configurations x {len(c.seeds)} seeds = {n} runs, in {p['out']}/")
    for note in p["notes"]:
        print(f"rpl-eval: note: {note}")
    if args.write_jobs:
        print(f"rpl-eval: job list {files['jobs']} (one command per run); then: rpl-eval aggregate {p['out']}")
        print(f"rpl-eval: GNU parallel: {files['parallel']} [-j N] [--sshloginfile FILE]")
        print(f"rpl-eval: Slurm: jid=$(sbatch --parsable {files['slurm']}); "
              f"sbatch --dependency=afterany:$jid {Path(p['out']) / 'slurm-aggregate.sbatch'}")
        return 0
    jobs = args.jobs or os.cpu_count() or 1
    res = campaign.run_local(p, jobs, force=args.force)
    agg, path = aggregate.write(files["plan"])
    print(f"rpl-eval: {res['done']} runs done, {res['failed']} failed, {res['skipped']} already done; "
          f"{res['wall_s']:.0f} s on {jobs} cores")
    print(f"rpl-eval: comparison {path} (tables: campaign.json runs.csv aggregate.csv)")
    return 1 if res["failed"] else 0


def cmd_job(args) -> int:
    from . import campaign
    return campaign.run_job(args.plan, args.index)


def cmd_aggregate(args) -> int:
    from . import aggregate
    path = Path(args.campaign)
    if path.is_dir():
        path = path / "plan.json"
    agg, report_path = aggregate.write(path)
    print("rpl-eval: runs " + ", ".join(f"{v} {k}" for k, v in sorted(agg["runs_by_status"].items())))
    print(f"rpl-eval: comparison {report_path} (tables: campaign.json runs.csv aggregate.csv)")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="rpl-eval", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("analyze", help="figures of one run: summary.json and CSV tables beside its outputs")
    _add_analysis_options(p)
    p.set_defaults(func=cmd_analyze)

    p = sub.add_parser("report", help="analyze one run and write its report.html")
    _add_analysis_options(p)
    p.add_argument("--at", type=float, action="append",
                   help="a moment (seconds) at which to draw the DODAG; repeatable (default: around each reboot and at the end)")
    p.set_defaults(func=cmd_report)

    p = sub.add_parser("campaign", help="plan a campaign file's runs, run them on this machine's cores and "
                       "aggregate them (or write job lists for GNU parallel and Slurm)")
    p.add_argument("file", help="campaign file (TOML, see tools/README.md)")
    p.add_argument("--out", help="campaign folder (default out/campaigns/<name>)")
    p.add_argument("-j", "--jobs", type=int, help="runs at a time (default: the number of cores)")
    p.add_argument("--write-jobs", action="store_true",
                   help="only write the plan, jobs.txt and the GNU parallel and Slurm scripts")
    p.add_argument("--force", action="store_true", help="run again runs that are already done")
    p.add_argument("--rpl-sim", help="the simulator (default build/host/sim/rpl-sim, or $RPL_SIM)")
    p.add_argument("--images", help="image folder passed to rpl-sim (default: its own, or $RPL_SIM_IMAGES)")
    p.set_defaults(func=cmd_campaign)

    p = sub.add_parser("job", help="one run of a planned campaign: simulate, analyze, report (what jobs.txt runs)")
    p.add_argument("plan", help="the campaign's plan.json")
    p.add_argument("index", type=int, help="run number (0-based line of jobs.txt)")
    p.set_defaults(func=cmd_job)

    p = sub.add_parser("aggregate", help="compare a campaign's finished runs: campaign.json, CSV tables, report.html")
    p.add_argument("campaign", help="campaign folder (or its plan.json)")
    p.set_defaults(func=cmd_aggregate)

    args = parser.parse_args(argv)
    from .campaign import CampaignError
    try:
        return args.func(args)
    except (analysis.AnalysisError, CampaignError) as e:
        print(f"rpl-eval: {e}", file=sys.stderr)
        return 2
