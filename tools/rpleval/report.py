"""report.html of one run: summary tables and plots, images embedded."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from . import htmlpage as H
from . import records as rec
from .analysis import Analysis, dodag_at
from .summary import CONTROL_KINDS, RECOVERY_FIGURES, control_bins, delivery_bins

plt = H.plt

_KIND_COLOURS = {"DIS": "tab:orange", "DIO": "tab:blue", "DAO": "tab:green", "UID": "tab:purple"}
_RECOVERY_COLOURS = {"data": "tab:blue", "parent": "tab:green", "route": "tab:orange"}


def _rel(a: Analysis, t: float) -> float:
    return t - a.t_start


def _mark_reboots(ax, a: Analysis) -> None:
    for b in a.reboots():
        ax.axvline(_rel(a, b.t0), color="tab:red", lw=0.8, ls="--", alpha=0.6)


def _summary_table(a: Analysis, s: dict) -> str:
    net = s["network"]
    rows = [("run", f"{s['run']['source']}, {s['run']['style'] or 'unknown'} style, "
             f"{s['run']['duration_s']:g} s, {len(s['nodes'])} nodes")]
    for key in ("scenario", "config", "seed"):
        if s["run"].get(key) is not None:
            rows.append((key, s["run"][key]))
    d = net.get("delivery")
    if d:
        rows.append(("datagrams sent / received / lost", f"{d['sent']} / {d['received']} / {d['lost']}"))
        rows.append(("delivery ratio", H.fmt(d["delivery_ratio"])))
        rows.append(("delivery method", d["method"]))
    lat = net.get("latency_s")
    if lat and lat["n"]:
        rows.append(("latency mean / median / p95 / max (s)",
                     " / ".join(H.fmt(lat[k]) for k in ("mean", "median", "p95", "max"))))
    j = net["join_s"]
    rows.append(("sources joined", f"{j['n']} of {net['sources']}" + (f" (never: {', '.join(j['never'])})" if j["never"] else "")))
    if j["n"]:
        rows.append(("join time mean / max (s)", f"{H.fmt(j['mean'])} / {H.fmt(j['max'])}"))
    for name, _, what in RECOVERY_FIGURES[:3]:
        r = net["recovery_s"][name]
        if r["n"]:
            extra = f" ({r['no_route_before']} more had no route before)" if r.get("no_route_before") else ""
            rows.append((f"recovery to {name}: mean (s), never", f"{H.fmt(r['mean'])}, {r['never']} of {r['n']}{extra}"))
    c = net["control"]
    rows.append(("control messages " + "/".join(CONTROL_KINDS),
                 " / ".join(str(c[k]) for k in CONTROL_KINDS) + f" (from {', '.join(c['from']) or 'nowhere'})"))
    if c["per_node_per_minute"] is not None:
        rows.append(("control messages per node per minute", H.fmt(c["per_node_per_minute"])))
    air = net.get("control_air")
    if air is not None:
        rows.append(("control messages on the air " + "/".join(CONTROL_KINDS),
                     " / ".join(str(air[k]) for k in CONTROL_KINDS) + " (from the capture)"))
        if air["per_node_per_minute"] is not None:
            rows.append(("control messages on the air per node per minute", H.fmt(air["per_node_per_minute"])))
    if net["duty_cycle"]["n"]:
        rows.append(("radio duty cycle mean / max", f"{net['duty_cycle']['mean']:.2%} / {net['duty_cycle']['max']:.2%}"))
        rows.append(("radio energy total (mJ)", H.fmt(net["energy_mj"].get("total"))))
    if net.get("flash"):
        f = net["flash"]
        rows.append(("flash bytes programmed / subsectors, sectors, bulk erased (all nodes)",
                     f"{f['bytes_programmed']} / {f['subsectors_erased']}, {f['sectors_erased']}, {f['bulk_erases']}"))
    return H.table(["figure", "value"], rows, left=2, cls="summary")


def _node_table(s: dict) -> str:
    air = "control_air" in s["network"]
    header = ["node", "role", "boots", "sent", "delivered", "ratio", "latency mean (s)", "join (s)",
              "first delivery (s)", *CONTROL_KINDS, "ctrl/min", *(["on the air/min"] if air else []),
              "duty cycle", "energy (mJ)", "flash bytes"]
    rows = []
    for name, n in s["nodes"].items():
        lat = n.get("latency_s") or {}
        c = n["control"]
        rows.append([name, n["role"], n["boots"], n["sent"] if n["role"] == "source" else None, n.get("delivered"),
                     n.get("delivery_ratio"), lat.get("mean"), n.get("join_s"), n.get("first_delivery_s"),
                     *(c[k] if c["from"] else None for k in CONTROL_KINDS), c["per_minute"],
                     *([(n.get("control_air") or {}).get("per_minute")] if air else []),
                     f"{n['duty_cycle']:.2%}" if n.get("duty_cycle") is not None else None, n.get("energy_mj"),
                     (n.get("flash") or {}).get("bytes_programmed")])
    return H.table(header, rows, left=2, cls="nodes")


def _reboot_table(a: Analysis, s: dict) -> str:
    header = ["node", "t0 (s from the start)", "kind", "restore marker", *(f"{n} (s)" for n, _, _ in RECOVERY_FIGURES)]
    rows = []
    for e in s["reboots"]:
        cells = []
        for name, _, what in RECOVERY_FIGURES:
            r = e["recovery"][name]
            text = H.fmt(r["s"]) if r["status"] == "recovered" else r["status"]
            cells.append((text, what))
        rows.append([e["node"], _rel(a, e["t0"]), e["kind"], e["restore_marker"], *cells])
    return H.table(header, rows, left=1, cls="reboots")


def _delivery_plot(a: Analysis) -> str | None:
    bins = delivery_bins(a)
    if not any(sent for _, sent, _ in bins):
        return None
    t = np.array([_rel(a, b[0]) for b in bins])
    sent = np.array([b[1] for b in bins], dtype=float)
    got = np.array([b[2] for b in bins], dtype=float)
    fig, ax = plt.subplots(figsize=(10, 3.2))
    if a.style == rec.LEGACY:
        ax.step(t, sent, where="post", label="sent")
        ax.step(t, got, where="post", label="received at the sink")
        ax.set_ylabel(f"datagrams per {a.bin_s:g} s")
        caption = "Datagrams sent and received over time (legacy style: counts, by send and receive time)"
    else:
        with np.errstate(invalid="ignore", divide="ignore"):
            r = np.where(sent > 0, got / sent, np.nan)
        ax.step(t, r, where="post", color="tab:blue")
        ax.set_ylim(-0.02, 1.05)
        ax.set_ylabel("delivered share")
        caption = f"Delivery ratio over time, by send time ({a.bin_s:g} s bins; dashed: reboots)"
    _mark_reboots(ax, a)
    ax.set_xlabel("time (s)")
    ax.grid(alpha=0.3)
    if a.style == rec.LEGACY:
        ax.legend()
    return H.figure(fig, caption, "delivery")


def _latency_plot(a: Analysis) -> str | None:
    lat = np.array([d.t_recv - d.t_send for d in a.datagrams if d.delivered and not d.tail])
    if lat.size == 0:
        return None
    fig, (h, c) = plt.subplots(1, 2, figsize=(10, 3.2))
    h.hist(lat * 1000, bins=min(50, max(5, lat.size // 4)), color="tab:blue")
    h.set_xlabel("latency (ms)")
    h.set_ylabel("datagrams")
    xs = np.sort(lat) * 1000
    c.step(xs, np.arange(1, xs.size + 1) / xs.size, where="post")
    c.set_xlabel("latency (ms)")
    c.set_ylabel("share of delivered datagrams")
    c.set_xscale("log" if xs[0] > 0 and xs[-1] / xs[0] > 20 else "linear")
    for ax in (h, c):
        ax.grid(alpha=0.3)
    return H.figure(fig, f"End-to-end latency of the {lat.size} delivered datagrams: histogram and CDF", "latency")


def _recovery_plot(a: Analysis, s: dict) -> str | None:
    entries = [e for e in s["reboots"] if a.nodes[e["node"]].role == "source"]
    if not entries:
        return None
    fig, ax = plt.subplots(figsize=(10, 0.6 + 0.55 * len(entries) * 1.2))
    names = [n for n, _, _ in RECOVERY_FIGURES[:3]]
    height = 0.8 / len(names)
    for i, e in enumerate(entries):
        for k, name in enumerate(names):
            r = e["recovery"][name]
            y = i + (k - 1) * height
            colour = _RECOVERY_COLOURS[name]
            if r["status"] == "recovered":
                ax.barh(y, r["s"], height, color=colour, label=name if i == 0 else None)
                ax.text(r["s"], y, f" {r['s']:.2f}", va="center", fontsize=7)
            elif r["status"] == "never":
                ax.barh(y, e["censor_s"], height, color="none", edgecolor=colour, hatch="//",
                        label=name if i == 0 else None)
                ax.text(e["censor_s"], y, " never", va="center", fontsize=7)
            else:
                ax.text(0, y, f" {name}: {r['status']}", va="center", fontsize=7)
    labels = [f"{e['node']} at {_rel(a, e['t0']):g} s ({e['kind']}{', marker' if e['restore_marker'] else ''})"
              for e in entries]
    ax.set_yticks(range(len(entries)), labels)
    ax.invert_yaxis()
    longest = max([r["s"] if r["status"] == "recovered" else e["censor_s"]
                   for e in entries for r in (e["recovery"][n] for n in names) if r["status"] in ("recovered", "never")]
                  + [0.0])
    ax.set_xlim(0, longest * 1.12 or 1.0)
    ax.set_xlabel("seconds after the boot")
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8)
    ax.grid(axis="x", alpha=0.3)
    return H.figure(fig, "Recovery after each reboot or power cycle: to the first datagram received at the sink, "
                    "to a preferred parent, to a downward route at the sink (hatched: never, up to the end of the run)",
                    "recovery")


def _control_plot(a: Analysis) -> str | None:
    rows = control_bins(a)
    if not rows or not any(sum(r[2:]) for r in rows):
        return None
    starts = sorted({r[0] for r in rows})
    idx = {t: i for i, t in enumerate(starts)}
    per_kind = {k: np.zeros(len(starts)) for k in CONTROL_KINDS}
    for r in rows:
        for j, k in enumerate(CONTROL_KINDS):
            per_kind[k][idx[r[0]]] += r[2 + j]
    nodes = [n for n in a.nodes.values() if n.control_from]
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(11, 3.4), gridspec_kw={"width_ratios": [3, 2]})
    width = (starts[1] - starts[0]) if len(starts) > 1 else 60.0
    edges = np.array([_rel(a, t) / 60 for t in starts] + [_rel(a, starts[-1] + width) / 60])
    bottom = np.zeros(len(starts))
    for k in CONTROL_KINDS:
        if per_kind[k].any():
            ax.stairs(bottom + per_kind[k], edges, baseline=bottom.copy(), fill=True, label=k,
                      color=_KIND_COLOURS[k])
            bottom += per_kind[k]
    for b in a.reboots():
        ax.axvline(_rel(a, b.t0) / 60, color="tab:red", lw=0.8, ls="--", alpha=0.6)
    ax.set_xlabel("minute of the run")
    ax.set_ylabel(f"messages per {width / 60:g} min, all nodes")
    ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    bottom = np.zeros(len(nodes))
    for k in CONTROL_KINDS:
        vals = np.array([len(n.control.get(k, [])) for n in nodes], dtype=float)
        if vals.any():
            bx.bar(range(len(nodes)), vals, bottom=bottom, color=_KIND_COLOURS[k], label=k)
            bottom += vals
    bx.set_xticks(range(len(nodes)), [n.name for n in nodes], rotation=90, fontsize=7)
    bx.set_ylabel("messages in the run")
    bx.grid(axis="y", alpha=0.3)
    src = ", ".join(sorted({n.control_from for n in nodes}))
    return H.figure(fig, f"Control traffic (DIS, DIO, DAO, UID sent; from the {src}): per minute, and per node",
                    "control")


def _duty_plot(a: Analysis) -> str | None:
    nodes = [n for n in a.nodes.values() if n.energy and "duty_cycle" in n.energy]
    if not nodes:
        return None
    fig, ax = plt.subplots(figsize=(10, 3))
    vals = [100 * n.energy["duty_cycle"] for n in nodes]
    colours = ["tab:red" if n.role == "sink" else "tab:blue" for n in nodes]
    ax.bar(range(len(nodes)), vals, color=colours)
    ax.set_xticks(range(len(nodes)), [n.name for n in nodes], rotation=90, fontsize=7)
    ax.set_ylabel("radio duty cycle (%)")
    ax.grid(axis="y", alpha=0.3)
    return H.figure(fig, "Radio duty cycle per node (share of the powered time with receiver or transmitter on; "
                    "red: sink)", "duty")


def default_moments(a: Analysis) -> list[float]:
    reboots = a.reboots()
    end = a.t_end - 0.001
    if reboots:
        out = [max(a.t_start, reboots[0].t0 - 1.0)]
        out.append(min(end, reboots[-1].t0 + 30.0))
        out.append(end)
    else:
        out = [a.t_start + (a.t_end - a.t_start) / 2, end]
    return sorted(set(round(t, 3) for t in out))


def _layout(a: Analysis, state: dict) -> dict[str, tuple[float, float]]:
    pos = {n.name: n.position[:2] for n in a.nodes.values() if n.position is not None}
    if len(pos) == len(a.nodes):
        return pos
    # Without positions: layers by hop count to the sink.
    depth = {}
    for name in a.nodes:
        d, cur, seen = 0, name, set()
        while cur in state and state[cur].get("parent") in a.nodes and cur not in seen:
            seen.add(cur)
            cur = state[cur]["parent"]
            d += 1
        depth[name] = d if a.nodes[cur].role == "sink" else -1
    layers: dict[int, list[str]] = {}
    for name, d in sorted(depth.items()):
        layers.setdefault(d, []).append(name)
    out = {}
    for d, names in layers.items():
        for i, name in enumerate(names):
            out[name] = (i - (len(names) - 1) / 2, -d if d >= 0 else 1.5)
    return out


def _dodag_plot(a: Analysis, moments: list[float]) -> str | None:
    if not a.dodag or not moments:
        return None
    cols = min(len(moments), 2)
    rows = math.ceil(len(moments) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(5.5 * cols, 4.5 * rows), squeeze=False)
    for ax, t in zip(axes.flat, moments):
        state = dodag_at(a, t)
        pos = _layout(a, state)
        for name, (x, y) in pos.items():
            parent = state.get(name, {}).get("parent")
            if parent in pos:
                px, py = pos[parent]
                ax.annotate("", xy=(px, py), xytext=(x, y),
                            arrowprops={"arrowstyle": "->", "color": "tab:gray", "lw": 1.0, "shrinkA": 6, "shrinkB": 6})
        for name, (x, y) in pos.items():
            n = a.nodes[name]
            joined = state.get(name, {}).get("parent") is not None
            if n.role == "sink":
                ax.plot(x, y, "s", color="tab:red", ms=10)
            else:
                ax.plot(x, y, "o", ms=8, color="tab:blue" if joined else "white", mec="tab:blue")
            ax.annotate(name.removeprefix("m3-"), (x, y), textcoords="offset points", xytext=(5, 5), fontsize=7)
        ax.set_title(f"t = {_rel(a, t):g} s")
        ax.set_aspect("equal", adjustable="datalim")
        ax.grid(alpha=0.2)
    for ax in list(axes.flat)[len(moments):]:
        ax.axis("off")
    where = "node positions" if all(n.position for n in a.nodes.values()) else "hop layers (no positions known)"
    return H.figure(fig, f"DODAG: each node's preferred parent (arrow) on {where}; red square: sink, "
                    "hollow: no preferred parent", "dodag")


def _problems(a: Analysis, s: dict) -> str:
    parts = []
    if s["not_computed"]:
        parts.append('<ul class="missing">' + "".join(
            f"<li><b>{H.esc(m['figure'])}</b>: {H.esc(m['reason'])}</li>" for m in s["not_computed"]) + "</ul>")
    inp = s["input"]
    lines = [f"{inp['serial_lines']} console lines, {inp['records']} records read"]
    if inp["unreadable_lines"]:
        lines.append(f"{inp['unreadable_lines']} lines without time stamp and node: "
                     + "; ".join(inp["unreadable_examples"][:5]))
    if inp["malformed_records"]:
        lines.append("records cut short or garbled (ignored): "
                     + ", ".join(f"{k} {v}" for k, v in inp["malformed_records"].items()))
        lines += inp["malformed_examples"][:5]
    lines += s["warnings"]
    parts.append('<ul class="input">' + "".join(f"<li>{H.esc(x)}</li>" for x in lines) + "</ul>")
    return "".join(parts)


def write(a: Analysis, s: dict, out_dir, moments=None) -> Path:
    out_dir = Path(out_dir)
    moments = sorted(moments) if moments else default_moments(a)
    sections = [("summary", "Summary", _summary_table(a, s)),
                ("nodes", "Nodes", _node_table(s))]
    plots = [
        ("delivery", "Delivery over time", _delivery_plot(a), "no datagrams were sent"),
        ("latency", "Latency", _latency_plot(a), "no latency: " + _reason(s, "latency", "no datagram was delivered")),
        ("recovery", "Recovery after reboots", _recovery_plot(a, s), "no source was rebooted or power-cycled"),
        ("control", "Control traffic", _control_plot(a), _reason(s, "control traffic", "no control messages")),
        ("duty", "Radio duty cycle", _duty_plot(a), _reason(s, "radio duty cycle", "no energy figures")),
        ("dodag", "DODAG", _dodag_plot(a, moments), "no status reports with parents"),
    ]
    for sid, heading, html, empty in plots:
        inner = html if html else f'<p class="note">{H.esc(empty)}.</p>'
        if sid == "recovery" and s["reboots"]:
            inner += _reboot_table(a, s)
        sections.append((sid, heading, inner))
    sections.append(("problems", "Not computed and input problems", _problems(a, s)))
    run = s["run"]
    label = [Path(run["scenario"]).stem] if run.get("scenario") else [a.dir.name]
    if run.get("config"):
        label.append(run["config"])
    if run.get("seed") is not None:
        label.append(f"seed {run['seed']}")
    title = "rpl-eval run report: " + ", ".join(label)
    path = out_dir / "report.html"
    path.write_text(H.page(title, sections))
    return path


def _reason(s: dict, figure: str, default: str) -> str:
    for m in s["not_computed"]:
        if m["figure"] == figure:
            return m["reason"]
    return default
