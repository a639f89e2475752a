"""Command line of rpl-eval."""

from __future__ import annotations

import argparse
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

    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except analysis.AnalysisError as e:
        print(f"rpl-eval: {e}", file=sys.stderr)
        return 2
