"""Figures of one run of the experiment's grid, analysed by tools/rpl-eval.

Reads the run's summary.json, datagrams.csv and nodes.csv (the analysis),
serial.log (each node's last preferred parent, for its hop count),
radio.pcap (how much of the time frames were on the air) and rpl-sim's
closing line (speed), and prints them.
"""
import csv
import json
import re
import statistics
import struct
import sys
from pathlib import Path

import consolelog

SETTLED_S = 120  # the DODAG has formed and trickle has slowed down by then


def air_busy(pcap: Path, duration: float) -> tuple[int, float]:
    """Frames on the air and the share of the time they took, summed over
    frames (802.15.4 at 250 kb/s: 32 us per byte, 6 bytes of preamble, SFD
    and length before the PSDU)."""
    data = pcap.read_bytes()
    off, frames, airtime = 24, 0, 0.0
    while off + 16 <= len(data):
        incl = struct.unpack_from("<I", data, off + 8)[0]
        tap_len = struct.unpack_from("<H", data, off + 16 + 2)[0]
        frames += 1
        airtime += (incl - tap_len + 6) * 32e-6
        off += 16 + incl
    return frames, airtime / duration


def main():
    run, sim_out = Path(sys.argv[1]), Path(sys.argv[2]).read_text()
    s = json.loads((run / "summary.json").read_text())
    config, style, duration = s["run"]["config"], s["run"]["style"], s["run"]["duration_s"]
    speed = re.search(r"virtual in ([0-9.]+) s \((\d+)x real time\)", sim_out)
    d = s["network"]["delivery"]
    print(f"grid, {config}: {duration:.0f} s virtual in {speed.group(1)} s wall ({speed.group(2)}x real time)")
    print(f"  delivery             {d['received']}/{d['sent']} = {100 * d['delivery_ratio']:.1f} %"
          + (f" ({d['tail_excluded']} sent in the last {s['run']['horizon_s']:g} s left out,"
             f" {d['unmatched_receptions']} receptions unmatched)" if style == "current" else
             " (counts: the legacy sink logs no sender)"))
    if style == "current":
        rows = list(csv.DictReader(open(run / "datagrams.csv")))
        settled = [r for r in rows if float(r["t_send"]) >= SETTLED_S and r["status"] != "tail"]
        got = [r for r in settled if r["status"] == "delivered"]
        lat = sorted(float(r["latency_s"]) for r in got)
        print(f"  after {SETTLED_S} s          {len(got)}/{len(settled)} = {100 * len(got) / max(1, len(settled)):.1f} %,"
              f" latency median {1000 * statistics.median(lat):.0f} ms, 95th percentile"
              f" {1000 * lat[int(0.95 * (len(lat) - 1))]:.0f} ms" if lat else "  nothing delivered after settling")
        per_source = len(settled) / max(1, s["network"]["sources"]) / (duration - SETTLED_S - s["run"]["horizon_s"])
        print(f"  offered              {per_source:.2f} datagrams/s per source,"
              f" {per_source * s['network']['sources']:.1f} datagrams/s towards the sink")
        hops = consolelog.hop_counts(consolelog.preferred_parents(run, style))
        nodes = {int(r["id"]): r for r in csv.DictReader(open(run / "nodes.csv"))}
        by_hops = {}
        for node, h in hops.items():
            by_hops.setdefault(h, []).append(node)
        for h in sorted(by_hops, key=lambda x: (x is None, x)):
            ns = by_hops[h]
            ratios = [float(nodes[n]["delivery_ratio"] or 0) for n in ns]
            lats = [float(nodes[n]["latency_mean_s"]) for n in ns if nodes[n]["latency_mean_s"]]
            label = f"{h} hop{'s' if h != 1 else ''}" if h is not None else "no route"
            print(f"  {label:<20} {len(ns):2} nodes, delivery {100 * statistics.mean(ratios):5.1f} %"
                  + (f", latency {1000 * statistics.mean(lats):.0f} ms" if lats else ""))
    else:
        hops = consolelog.hop_counts(consolelog.preferred_parents(run, style))
        depth = sorted(h for h in hops.values() if h is not None)
        print(f"  hops                 {', '.join(f'{depth.count(h)} at {h}' for h in sorted(set(depth)))}")
    j = s["network"]["join_s"]
    print(f"  join                 mean {j['mean']:.1f} s, max {j['max']:.1f} s"
          + (f", never: {', '.join(j['never'])}" if j["never"] else ""))
    frames, busy = air_busy(run / "radio.pcap", duration)
    c = s["network"]["control"]
    print(f"  air                  {frames / duration:.0f} frames/s, on the air {100 * busy:.0f} % of the time"
          f" (summed over frames), duty cycle {100 * s['network']['duty_cycle']['mean']:.0f} %")
    print(f"  control              {c['DIO']} DIO, {c['DAO']} DAO, {c['DIS']} DIS"
          f" ({c['per_node_per_minute']:.1f} per node per minute, from {'/'.join(c['from'])})")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    main()
