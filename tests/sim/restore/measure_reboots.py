#!/usr/bin/python3
"""Recovery of rebooted sources, per configuration, from the runs of a reboot
campaign (tools/campaigns) after rpl-eval analysed them: from
each reboot (t0) to the first datagram the sink received and to the first
datagram sent with a preferred parent; the frames neighbours dropped as
repeats because the rebooted node's sequence numbers started over (its random
generator starts from the same seed at every boot); and the longest flash
waits of the restore builds, at start-up and in the main loop.

    tests/sim/restore/measure_reboots.py out/campaigns/grid-random-reboots
"""

import argparse
import csv
import math
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

from scipy import stats

# A receiver's duplicate filter holds the last sequence number heard from a
# sender for this long.
DUPLICATE_WINDOW_S = 20.0
# Flash waits that end this soon after a boot belong to the start-up (the boot
# check in the TCP/IP process's start), later ones to the main loop.
START_UP_S = 2.0
CONFIGS = ("uid", "restore", "baseline", "legacy")


def read_csv(path: Path) -> list[dict]:
    with open(path) as f:
        return list(csv.DictReader(f))


def number(text: str) -> float | None:
    return float(text) if text not in ("", None) else None


def interval(values: list[float]) -> str:
    if not values:
        return "-"
    mean = sum(values) / len(values)
    if len(values) < 2:
        return f"{mean:.1f}"
    half = stats.t.ppf(0.975, len(values) - 1) * stats.tstd(values) / math.sqrt(len(values))
    return f"{mean:.1f} +- {half:.1f}"


def median(values: list[float]) -> str:
    return f"{sorted(values)[len(values) // 2]:.1f}" if values else "-"


def frames(run: Path) -> list[tuple]:
    """Every data frame on the air: time, sender, receiver (None: broadcast),
    sequence number, and the IPv6 source and UDP port it carries."""
    out = subprocess.run(
        ["tshark", "-r", str(run / "radio.pcap"), "-o", "6lowpan.context0:fd00::/64", "-Y", "wpan.frame_type == 1",
         "-T", "fields", "-E", "separator=|", "-E", "occurrence=f", "-e", "frame.time_epoch", "-e", "wpan.src64",
         "-e", "wpan.dst64", "-e", "wpan.seq_no", "-e", "ipv6.src", "-e", "udp.dstport"],
        capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        t, src, dst, seq, ip_src, port = line.split("|")
        rows.append((float(t), src, dst or None, int(seq), ip_src, port))
    return rows


def node_of(lladdr: str) -> str:
    return f"m3-{int(lladdr.replace(':', '')[-4:], 16)}"


def repeats(run: Path, reboots: list[dict]) -> list[dict]:
    """Frames a rebooted node sent after its reboot with the sequence number a
    receiver last heard from it less than 20 s before: the receiver
    acknowledges and drops them as repeats."""
    by_sender = defaultdict(list)
    for f in frames(run):
        by_sender[node_of(f[1])].append(f)
    out = []
    for r in reboots:
        t0 = float(r["t0"])
        sent = by_sender.get(r["node"], [])
        # What each receiver last heard before the reboot (a broadcast: all of them).
        last_heard: dict[str | None, tuple[float, int]] = {}
        for t, _, dst, seq, _, _ in sent:
            if t < t0:
                last_heard[dst] = (t, seq)
        def held(receiver):
            # The later of its last unicast and the last broadcast.
            heard = [h for h in (last_heard.get(receiver), last_heard.get(None)) if h is not None]
            return max(heard) if heard else None

        receivers = [key for key in last_heard if key is not None] or [None]
        seen = set()
        for t, _, dst, seq, ip_src, port in sent:
            if t < t0 or (dst, seq) in seen:
                continue  # the copies of one strobe share their number
            seen.add((dst, seq))
            holding = [held(dst)] if dst is not None else [held(rx) for rx in receivers]
            if any(h is not None and h[1] == seq and t - h[0] <= DUPLICATE_WINDOW_S for h in holding):
                own = port == "5678" and ip_src.endswith(f"::{int(r['node'][3:]):x}")
                out.append({"node": r["node"], "t0": t0, "after_s": t - t0, "own_datagram": own})
    return out


def flash_waits(run: Path) -> tuple[float, float]:
    """The longest flash wait of any node at start-up and in the main loop (ms)."""
    boots = defaultdict(list)
    for line in (run / "events.log").read_text().splitlines():
        t, node, what = line.split(";", 2)
        if what == "boot" or what.startswith("reset"):
            boots[node].append(float(t))
    start_up = main_loop = 0.0
    for row in read_csv(run / "flash.csv"):
        wait = number(row["longest_busy_wait_ms"]) or 0.0
        end = number(row["longest_busy_wait_end_s"])
        if end is None:
            continue
        if any(0 <= end - b <= START_UP_S for b in boots[row["node"]]):
            start_up = max(start_up, wait)
        else:
            main_loop = max(main_loop, wait)
    return start_up, main_loop


def measure(run: Path, pcap: bool) -> dict:
    reboots = [r for r in read_csv(run / "reboots.csv") if r["restore_marker"] == "1"]
    sends = defaultdict(list)
    for d in read_csv(run / "datagrams.csv"):
        sends[d["source"]].append(float(d["t_send"]))
    out = {"data": [], "data_never": 0, "via_parent": [], "via_parent_never": 0, "n": len(reboots)}
    for r in reboots:
        t0 = float(r["t0"])
        if r["data_status"] == "recovered":
            out["data"].append(float(r["data_s"]))
        else:
            out["data_never"] += 1
        parent = number(r["parent_s"])
        later = [t for t in sends[r["node"]] if parent is not None and t >= t0 + parent]
        if later:
            out["via_parent"].append(min(later) - t0)
        else:
            out["via_parent_never"] += 1
    out["repeats"] = repeats(run, reboots) if pcap else []
    out["flash"] = flash_waits(run)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("campaign", type=Path, help="the campaign's folder (with runs/)")
    parser.add_argument("--no-pcap", action="store_true", help="skip the capture (sequence number repeats)")
    args = parser.parse_args()
    runs = sorted(p.parent for p in args.campaign.glob("runs/*/*/*/seed-*/reboots.csv"))
    if not runs:
        print(f"no analysed runs under {args.campaign}/runs", file=sys.stderr)
        return 1
    groups = defaultdict(list)
    for i, run in enumerate(runs):
        scenario, schedule, config, seed = run.parts[-4:]
        print(f"[{i + 1}/{len(runs)}] {scenario}/{schedule}/{config}/{seed}", file=sys.stderr)
        groups[(scenario, schedule, config)].append(measure(run, not args.no_pcap))
    for (scenario, schedule, config), ms in sorted(groups.items(), key=lambda kv: (kv[0][0], kv[0][1],
                                                                                   CONFIGS.index(kv[0][2]))):
        data = [v for m in ms for v in m["data"]]
        via = [v for m in ms for v in m["via_parent"]]
        n = sum(m["n"] for m in ms)
        reps = [x for m in ms for x in m["repeats"]]
        own = [x for x in reps if x["own_datagram"]]
        start_up = max(m["flash"][0] for m in ms)
        main_loop = max(m["flash"][1] for m in ms)
        print(f"{scenario}/{schedule} {config:8s} {len(ms)} runs, {n} reboots with the marker")
        print(f"  to the first datagram the sink received: mean {interval(data)} s (95% t), "
              f"median {median(data)} s, never {sum(m['data_never'] for m in ms)}")
        print(f"  to the first datagram sent with a parent: mean {interval(via)} s, median {median(via)} s, "
              f"never {sum(m['via_parent_never'] for m in ms)}")
        if not args.no_pcap:
            when = ", ".join(f"{x['after_s']:.1f}" for x in own)
            print(f"  frames dropped as repeats of a number heard before the reboot: {len(reps)} "
                  f"in {len({(x['node'], x['t0']) for x in reps})} reboots, {len(own)} of them the node's "
                  f"own datagrams" + (f" (at {when} s after the reboot)" if own else ""))
        print(f"  longest flash wait: {start_up:.1f} ms at start-up, {main_loop:.1f} ms in the main loop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
