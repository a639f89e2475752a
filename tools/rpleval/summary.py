"""summary.json and the CSV tables of one analysed run."""

from __future__ import annotations

import csv
import json
import math
from pathlib import Path

from . import records as rec
from .analysis import Analysis, Boot
from .stats import describe, ratio

FORMAT = "rpl-eval run summary 1"
CONTROL_KINDS = rec.CONTROL_KINDS
# Per-node flash figures taken from flash.csv.
FLASH_COUNTS = ("bytes_programmed", "pages_programmed", "subsectors_erased", "sectors_erased", "bulk_erases")

# Recovery figures of a reboot: name, Boot attribute, what it is.
RECOVERY_FIGURES = (
    ("data", "data_t", "first datagram sent after the boot that the sink received"),
    ("parent", "parent_t", "first status report with a preferred parent"),
    ("route", "route_t", "sink's first route to the node learnt after the boot (new, other next hop or renewed)"),
    ("route_listed", "route_listed_t", "sink's first ROUTE record towards the node after the boot"),
)


def _r(x, nd=6):
    return None if x is None else round(float(x), nd)


def _computable(a: Analysis, figure: str) -> bool:
    if figure == "data":
        if a.style == rec.LEGACY:
            return a.capture is not None and bool(a.sinks())
        return bool(a.sinks())
    if figure in ("route", "route_listed"):
        return bool(a.sinks())
    return True


def recovery_entry(a: Analysis, b: Boot) -> dict:
    out = {"node": b.node, "t0": _r(b.t0), "kind": b.kind, "restore_marker": b.restore_marker,
           "off_s": _r(b.off_s), "boot_from": "events.log" if b.from_events else "console",
           "censor_s": _r(a.t_end - b.t0), "recovery": {}}
    source = a.nodes[b.node].role == "source"
    for name, attr, _ in RECOVERY_FIGURES:
        t = getattr(b, attr)
        if not source:
            out["recovery"][name] = {"s": None, "status": "not applicable"}
        elif t is not None:
            out["recovery"][name] = {"s": _r(t - b.t0), "status": "recovered"}
        elif name in ("route", "route_listed") and b.route_before is False:
            # The sink held no route to the node before (its table may be full):
            # nothing to recover, so this reboot says nothing about the route.
            out["recovery"][name] = {"s": None, "status": "no route before"}
        elif _computable(a, name):
            out["recovery"][name] = {"s": None, "status": "never"}
        else:
            out["recovery"][name] = {"s": None, "status": "not computable"}
        if name == "data" and b.data_from:
            out["recovery"][name]["from"] = b.data_from
    return out


def recovery_stats(entries: list[dict], figure: str) -> dict:
    """Over reboots: never-recovered ones count at their censoring time (a
    lower bound); those with no route to recover are left out and counted."""
    vals, never, no_route = [], 0, 0
    for e in entries:
        r = e["recovery"][figure]
        if r["status"] == "recovered":
            vals.append(r["s"])
        elif r["status"] == "never":
            never += 1
            vals.append(e["censor_s"])
        elif r["status"] == "no route before":
            no_route += 1
    d = describe(vals)
    d["never"] = never
    d["recovered"] = len(vals) - never
    if figure in ("route", "route_listed"):
        d["no_route_before"] = no_route
    return d


def _control_counts(a: Analysis, n, times: dict, source: str | None) -> dict:
    counts = {k: len(times.get(k, [])) for k in CONTROL_KINDS}
    total = sum(counts.values())
    minutes = n.observed_s(a.t_end) / 60.0
    counts["total"] = total
    counts["per_minute"] = _r(total / minutes) if minutes > 0 and source else None
    counts["from"] = source
    return counts


def _control_totals(nodes: dict, key: str) -> dict:
    ctrl = {k: sum(nodes[n][key][k] for n in nodes) for k in CONTROL_KINDS}
    ctrl["total"] = sum(ctrl.values())
    per_min = [nodes[n][key]["per_minute"] for n in nodes if nodes[n][key]["per_minute"] is not None]
    ctrl["per_node_per_minute"] = _r(sum(per_min) / len(per_min)) if per_min else None
    return ctrl


def node_summary(a: Analysis, n) -> dict:
    counted = [d for d in n.sends if not d.tail]
    delivered = [d for d in counted if d.delivered]
    first = n.boots[0] if n.boots else None
    out = {
        "id": n.id, "role": n.role, "position": list(n.position) if n.position else None, "image": n.image,
        "boots": len(n.boots), "reboots": max(len(n.boots) - 1, 0),
        "sent": len(counted), "tail": len(n.sends) - len(counted),
    }
    if n.role == "source" and a.style == rec.LEGACY:
        out.update({"delivered": None, "lost": None, "delivery_ratio": None, "latency_s": None})
    elif n.role == "source" and a.sinks():
        out.update({
            "delivered": len(delivered), "lost": len(counted) - len(delivered),
            "delivery_ratio": _r(ratio(len(delivered), len(counted))),
            "duplicates": sum(d.duplicates for d in n.sends), "late": sum(d.late for d in n.sends),
            "latency_s": describe(d.t_recv - d.t_send for d in delivered),
        })
    if n.role == "sink" and n.legacy_received is not None:
        out["received"] = n.legacy_received
    if n.role == "source" and first is not None:
        out["join_s"] = _r(first.parent_t - first.t0) if first.parent_t is not None else None
        out["first_delivery_s"] = _r(first.data_t - first.t0) if first.data_t is not None else None
        out["first_route_s"] = _r(first.route_t - first.t0) if first.route_t is not None else None
    out["control"] = _control_counts(a, n, n.control, n.control_from)
    if n.control_air is not None:
        out["control_air"] = _control_counts(a, n, n.control_air, "capture")
    if n.energy is not None:
        out["duty_cycle"] = _r(n.energy.get("duty_cycle"))
        out["energy_mj"] = _r(n.energy.get("energy_mj"), 3)
        out["radio_s"] = {k[:-2]: _r(v) for k, v in n.energy.items() if k.endswith("_s")}
    if n.flash is not None:
        out["flash"] = {k: (int(n.flash[k]) if k in n.flash else None) for k in FLASH_COUNTS}
    return out


def build(a: Analysis) -> dict:
    nodes = {name: node_summary(a, n) for name, n in a.nodes.items()}
    sources = a.sources()
    reboots = [recovery_entry(a, b) for b in a.reboots()]
    source_reboots = [e for e in reboots if a.nodes[e["node"]].role == "source"]

    counted = [d for d in a.datagrams if not d.tail]
    net: dict = {"sources": len(sources), "sinks": [s.name for s in a.sinks()]}
    if a.style == rec.LEGACY:
        sent = len(a.datagrams)
        got = a.legacy_received
        net["delivery"] = {
            "method": "counts (legacy style: the sink logs no sender)", "sent": sent, "received": got,
            "lost": max(sent - got, 0) if got is not None else None,
            "delivery_ratio": _r(ratio(got, sent)) if got is not None else None,
        }
    elif a.sinks():
        delivered = [d for d in counted if d.delivered]
        net["delivery"] = {
            "method": f"matched by source and sequence number within {a.options.horizon:g} s",
            "sent": len(counted), "received": len(delivered), "lost": len(counted) - len(delivered),
            "delivery_ratio": _r(ratio(len(delivered), len(counted))),
            "tail_excluded": len(a.datagrams) - len(counted),
            "duplicates": sum(d.duplicates for d in a.datagrams), "late": sum(d.late for d in a.datagrams),
            "unmatched_receptions": a.unmatched_receptions, "unknown_senders": a.unknown_senders,
        }
        net["latency_s"] = describe(d.t_recv - d.t_send for d in delivered)
    joins = [nodes[s.name].get("join_s") for s in sources if s.boots]
    net["join_s"] = describe(joins)
    net["join_s"]["never"] = sorted(s.name for s in sources if s.boots and nodes[s.name].get("join_s") is None)
    net["first_delivery_s"] = describe(nodes[s.name].get("first_delivery_s") for s in sources if s.boots)
    net["first_route_s"] = describe(nodes[s.name].get("first_route_s") for s in sources if s.boots)

    ctrl = _control_totals(nodes, "control")
    ctrl["from"] = sorted({n.control_from for n in a.nodes.values() if n.control_from})
    net["control"] = ctrl
    if a.capture is not None:
        net["control_air"] = _control_totals(nodes, "control_air")

    duty = [nodes[n].get("duty_cycle") for n in nodes if nodes[n].get("duty_cycle") is not None]
    net["duty_cycle"] = describe(duty)
    energy = [nodes[n].get("energy_mj") for n in nodes if nodes[n].get("energy_mj") is not None]
    net["energy_mj"] = describe(energy)
    if energy:
        net["energy_mj"]["total"] = _r(sum(energy), 3)
    flash = [nodes[n]["flash"] for n in nodes if nodes[n].get("flash")]
    if flash:
        net["flash"] = {k: sum(f[k] or 0 for f in flash) for k in FLASH_COUNTS}
        net["flash"]["bytes_programmed_per_node"] = describe(f["bytes_programmed"] for f in flash)
    net["recovery_s"] = {name: recovery_stats(source_reboots, name) for name, _, _ in RECOVERY_FIGURES}
    if not source_reboots:
        a.missing("recovery after reboots", "no source was rebooted or power-cycled in this run")

    return {
        "format": FORMAT,
        "run": {
            "dir": str(a.dir), "source": a.source, "style": a.style, "seed": a.info.seed,
            "config": a.info.config, "scenario": a.info.scenario, "command": a.info.command,
            "build": a.info.build, "facts_from": a.info.sources,
            "t_start": _r(a.t_start), "t_end": _r(a.t_end), "duration_s": _r(a.t_end - a.t_start),
            "horizon_s": a.options.horizon, "bin_s": a.bin_s,
        },
        "input": a.input,
        "network": net,
        "nodes": nodes,
        "reboots": reboots,
        "not_computed": a.not_computed,
        "warnings": a.warnings,
        "tables": {name: f"{name}.csv" for name in TABLES},
    }


TABLES = ("nodes", "datagrams", "reboots", "delivery", "control", "dodag")


def _fmt(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return f"{v:.6f}".rstrip("0").rstrip(".") if math.isfinite(v) else ""
    return v


def _write_csv(path: Path, header: list[str], rows) -> None:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        for row in rows:
            w.writerow([_fmt(v) for v in row])


def _erases(flash: dict | None) -> int | None:
    if not flash:
        return None
    return sum(flash[k] or 0 for k in ("subsectors_erased", "sectors_erased", "bulk_erases"))


def delivery_bins(a: Analysis) -> list[tuple]:
    """(bin start, sent, delivered or received) per time bin of the send (receive) time."""
    width = a.bin_s
    nbins = max(1, int(math.ceil((a.t_end - a.t_start) / width)))
    sent = [0] * nbins
    got = [0] * nbins

    def idx(t):
        return min(max(int((t - a.t_start) // width), 0), nbins - 1)

    if a.style == rec.LEGACY:
        for d in a.datagrams:
            sent[idx(d.t_send)] += 1
        for s in a.sinks():
            for p in s.records:
                if p.record.kind == rec.RECV:
                    got[idx(p.line.t)] += 1
    else:
        for d in a.datagrams:
            if d.tail:
                continue
            sent[idx(d.t_send)] += 1
            if d.delivered:
                got[idx(d.t_send)] += 1
    return [(a.t_start + i * width, sent[i], got[i]) for i in range(nbins)]


CONTROL_BIN_S = 60.0


def control_bins(a: Analysis) -> list[tuple]:
    """(bin start, node, DIS, DIO, DAO, UID) per minute (per longer bins past 2000 minutes) and node."""
    span = a.t_end - a.t_start
    width = max(CONTROL_BIN_S, math.ceil(span / 2000 / CONTROL_BIN_S) * CONTROL_BIN_S)
    nbins = max(1, int(math.ceil(span / width)))
    out = []
    for n in a.nodes.values():
        if not n.control_from:
            continue
        counts = {k: [0] * nbins for k in CONTROL_KINDS}
        for k, ts in n.control.items():
            for t in ts:
                counts[k][min(max(int((t - a.t_start) // width), 0), nbins - 1)] += 1
        for i in range(nbins):
            out.append((a.t_start + i * width, n.name) + tuple(counts[k][i] for k in CONTROL_KINDS))
    return out


def write(a: Analysis, out_dir=None) -> dict:
    out_dir = Path(out_dir or a.dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    s = build(a)
    (out_dir / "summary.json").write_text(json.dumps(s, indent=1, sort_keys=False) + "\n")

    rows = []
    for name, ns in s["nodes"].items():
        pos = ns["position"] or [None, None, None]
        lat = ns.get("latency_s") or {}
        c = ns["control"]
        air = ns.get("control_air") or {}
        rows.append([name, ns["id"], ns["role"], *pos, ns["boots"], ns["sent"], ns.get("delivered"), ns.get("lost"),
                     ns.get("delivery_ratio"), lat.get("mean"), lat.get("p95"), ns.get("join_s"),
                     ns.get("first_delivery_s"), ns.get("first_route_s"), *(c[k] for k in CONTROL_KINDS),
                     c["per_minute"], ns.get("duty_cycle"), ns.get("energy_mj"),
                     (ns.get("flash") or {}).get("bytes_programmed"), _erases(ns.get("flash")),
                     *(air.get(k) for k in CONTROL_KINDS), air.get("per_minute")])
    _write_csv(out_dir / "nodes.csv",
               ["node", "id", "role", "x", "y", "z", "boots", "sent", "delivered", "lost", "delivery_ratio",
                "latency_mean_s", "latency_p95_s", "join_s", "first_delivery_s", "first_route_s",
                *CONTROL_KINDS, "control_per_minute", "duty_cycle", "energy_mj", "flash_bytes_programmed",
                "flash_erases", *(f"{k}_air" for k in CONTROL_KINDS), "control_air_per_minute"], rows)

    _write_csv(out_dir / "datagrams.csv",
               ["source", "seq", "boot", "t_send", "t_recv", "latency_s", "status", "duplicates", "sink"],
               ([d.source, d.seq, d.boot, d.t_send, d.t_recv,
                 d.t_recv - d.t_send if d.t_recv is not None else None, d.status, d.duplicates, d.sink]
                for d in a.datagrams))

    _write_csv(out_dir / "reboots.csv",
               ["node", "t0", "kind", "restore_marker", "off_s", "censor_s",
                *(f"{name}_s" for name, _, _ in RECOVERY_FIGURES),
                *(f"{name}_status" for name, _, _ in RECOVERY_FIGURES)],
               ([e["node"], e["t0"], e["kind"], e["restore_marker"], e["off_s"], e["censor_s"],
                 *(e["recovery"][name]["s"] for name, _, _ in RECOVERY_FIGURES),
                 *(e["recovery"][name]["status"] for name, _, _ in RECOVERY_FIGURES)] for e in s["reboots"]))

    received = "received" if a.style == rec.LEGACY else "delivered"
    _write_csv(out_dir / "delivery.csv", ["t", "sent", received],
               delivery_bins(a))
    _write_csv(out_dir / "control.csv", ["t", "node", *CONTROL_KINDS], control_bins(a))
    _write_csv(out_dir / "dodag.csv", ["t", "node", "parent", "rank"],
               ([e["t"], e["node"], e["parent"], e["rank"]] for e in a.dodag))
    return s
