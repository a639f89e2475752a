"""The figures of one run, computed from its output files.

Delivery and latency come from matching "DATA" send records against the
sink's receive records; join and recovery times from boots (events.log, or
the console's start-up lines on the testbed), status reports and the sink's
routes; control traffic from the console's "DIS"/"DIO"/"DAO"/"UID" lines (or
the capture where the log style prints none); duty cycle and energy from
energy.csv. Whatever cannot be computed from the files at hand is listed
with the reason, never estimated.
"""

from __future__ import annotations

import bisect
import ipaddress
import math
import re
from dataclasses import dataclass, field
from pathlib import Path

from . import capture as capture_mod
from . import records as rec
from . import runinfo

DEFAULT_HORIZON_S = 30.0

# The console's "\n\n" before a boot's banner comes at most this long before it.
_BOOT_LEAD_S = 2.0


class AnalysisError(Exception):
    pass


@dataclass
class Options:
    horizon: float = DEFAULT_HORIZON_S
    bin_s: float | None = None          # delivery/control time bins; None: chosen from the run's length
    scenario: str | None = None
    nodes_csv: str | None = None
    capture: str = "auto"               # auto: only where the console lacks control lines; always; never
    serial: str | None = None           # another console log than <run>/serial.log


@dataclass
class Boot:
    node: str
    index: int
    t0: float
    kind: str                   # first, reboot, watchdog, power-cycle, power-on, restart
    restore_marker: bool = False
    off_s: float | None = None  # power cycles: how long the node was off
    end: float = math.inf       # next boot or power off or the end of the log
    from_events: bool = True
    parent_t: float | None = None
    data_t: float | None = None
    data_from: str | None = None
    route_t: float | None = None
    route_listed_t: float | None = None
    route_before: bool | None = None    # the sink's last report before the boot listed a route to the node


@dataclass
class Datagram:
    source: str
    seq: int
    t_send: float
    boot: int
    lineno: int
    t_recv: float | None = None
    sink: str | None = None
    duplicates: int = 0
    late: bool = False          # received, but after the horizon
    tail: bool = False          # sent within the horizon of the log's end: not counted

    @property
    def delivered(self) -> bool:
        return self.t_recv is not None and not self.late

    @property
    def status(self) -> str:
        if self.tail:
            return "tail"
        return "delivered" if self.delivered else "lost"


@dataclass
class Node:
    name: str
    id: int | None = None
    role: str = "other"
    position: tuple | None = None
    image: str | None = None
    boots: list[Boot] = field(default_factory=list)
    records: list[rec.Parsed] = field(default_factory=list)
    reports: list[rec.StatusReport] = field(default_factory=list)
    control: dict[str, list[float]] = field(default_factory=dict)
    control_from: str | None = None
    # Control messages that went on the air (from the capture, when it is read):
    # the console prints one line per message handed to the stack, and under
    # load some of those never leave the node (full queues, no next hop).
    control_air: dict[str, list[float]] | None = None
    energy: dict | None = None
    flash: dict | None = None
    sends: list[Datagram] = field(default_factory=list)
    legacy_received: int | None = None
    first_line_t: float | None = None

    def boot_at(self, t: float) -> Boot | None:
        found = None
        for b in self.boots:
            if b.t0 <= t:
                found = b
            else:
                break
        if found is not None and t < found.end:
            return found
        return None

    def observed_s(self, t_end: float) -> float:
        if self.boots:
            return sum(min(b.end, t_end) - b.t0 for b in self.boots)
        if self.first_line_t is not None:
            return t_end - self.first_line_t
        return 0.0


@dataclass
class Analysis:
    dir: Path
    info: runinfo.RunInfo
    options: Options
    source: str                          # simulator or testbed
    style: str | None
    t_start: float
    t_end: float
    nodes: dict[str, Node]
    datagrams: list[Datagram]
    input: dict
    not_computed: list[dict]
    warnings: list[str]
    unmatched_receptions: int = 0
    unknown_senders: list[str] = field(default_factory=list)
    legacy_received: int | None = None
    dodag: list[dict] = field(default_factory=list)
    capture: capture_mod.Capture | None = None
    bin_s: float = 10.0

    def sources(self) -> list[Node]:
        return [n for n in self.nodes.values() if n.role == "source"]

    def sinks(self) -> list[Node]:
        return [n for n in self.nodes.values() if n.role == "sink"]

    def reboots(self) -> list[Boot]:
        out = [b for n in self.nodes.values() for b in n.boots if b.index > 0]
        return sorted(out, key=lambda b: (b.t0, b.node))

    def missing(self, figure: str, reason: str) -> None:
        if not any(m["figure"] == figure for m in self.not_computed):
            self.not_computed.append({"figure": figure, "reason": reason})


class AddressBook:
    """Which node an address in a record belongs to."""

    def __init__(self):
        self._full: dict[int, str | None] = {}
        self._low: dict[int, str | None] = {}

    def claim(self, addr: ipaddress.IPv6Address, node: str) -> None:
        key = int(addr)
        if key in self._full and self._full[key] != node:
            self._full[key] = None          # two nodes claim it: ambiguous
        else:
            self._full[key] = node

    def claim_id(self, node_id: int, node: str) -> None:
        # Link-local and global address from the link address 02:00:...:hi:lo.
        for prefix in ("fe80::", "fd00::"):
            self.claim(ipaddress.IPv6Address(int(ipaddress.IPv6Address(prefix)) | (node_id & 0xFFFF)), node)
        low = node_id & 0xFF
        if low in self._low and self._low[low] != node:
            self._low[low] = None
        else:
            self._low[low] = node

    def node_of(self, addr: rec.Addr | None) -> str | None:
        if addr is None:
            return None
        if addr.full is not None:
            return self._full.get(int(addr.full))
        if addr.last_byte is not None:
            return self._low.get(addr.last_byte)
        return None


def _min_or_none(*vals):
    v = [x for x in vals if x is not None]
    return min(v) if v else None


def _boots_from_events(events: list[runinfo.Event]) -> dict[str, list[Boot]]:
    out: dict[str, list[Boot]] = {}
    marker: dict[str, bool] = {}
    off_at: dict[str, float] = {}
    for e in sorted(events, key=lambda e: e.t):
        boots = out.setdefault(e.node, [])
        if e.kind == "flash":
            if e.offset == 0:
                marker[e.node] = True
            continue
        if e.kind == "power_off":
            if boots and boots[-1].end == math.inf:
                boots[-1].end = e.t
            off_at[e.node] = e.t
            continue
        if e.kind not in ("boot", "reset"):
            continue
        if boots and boots[-1].end == math.inf:
            boots[-1].end = e.t
        if not boots:
            kind = "first"
        elif e.kind == "boot":
            kind = "power-cycle" if e.node in off_at else "boot"
        else:
            kind = {"reboot": "reboot", "watchdog": "watchdog", "power-on": "power-on"}.get(e.reason or "", "reset")
        off = e.t - off_at.pop(e.node) if e.node in off_at and e.kind == "boot" else None
        boots.append(Boot(e.node, len(boots), e.t, kind, marker.pop(e.node, False), off))
    return out


def _boots_from_console(lines_by_node: dict[str, list[rec.Line]]) -> dict[str, list[Boot]]:
    out: dict[str, list[Boot]] = {}
    for node, lines in lines_by_node.items():
        boots: list[Boot] = []
        for i, line in enumerate(lines):
            if not line.text.startswith(rec.BOOT_BANNER):
                continue
            t0 = line.t
            j = i - 1
            # The bring-up's empty lines just before the banner are the boot's first.
            while j >= 0 and lines[j].text == "" and line.t - lines[j].t <= _BOOT_LEAD_S:
                t0 = lines[j].t
                j -= 1
            if boots:
                boots[-1].end = t0
            boots.append(Boot(node, len(boots), t0, "first" if not boots else "restart", from_events=False))
        out[node] = boots
    return out


def _roles(nodes: dict[str, Node], parsed: rec.ParsedLog) -> None:
    for p in parsed.records:
        n = nodes[p.line.node]
        if p.record.kind == rec.RECV:
            n.role = "sink"
        elif p.record.kind == rec.SEND and n.role != "sink":
            n.role = "source"
    for line in parsed.other:
        n = nodes[line.node]
        if line.text in (rec.SINK_BANNER, rec.SINK_DAG_CREATED):
            n.role = "sink"
        elif line.text == rec.SOURCE_BANNER and n.role == "other":
            n.role = "source"
    for n in nodes.values():
        if n.role == "other" and n.image:
            base = Path(n.image).name
            if "sink" in base:
                n.role = "sink"
            elif "source" in base:
                n.role = "source"


def _match_current(a: Analysis, book: AddressBook) -> None:
    horizon = a.options.horizon
    index: dict[tuple[str, int], list[Datagram]] = {}
    for n in a.nodes.values():
        for d in n.sends:
            index.setdefault((d.source, d.seq), []).append(d)
    unknown = set()
    for sink in a.sinks():
        for p in sink.records:
            if p.record.kind != rec.RECV or p.record.style != rec.CURRENT:
                continue
            src = book.node_of(p.record.fields["source"])
            payload = p.record.fields["payload"]
            if src is None:
                unknown.add(str(p.record.fields["source"].full))
                a.unmatched_receptions += 1
                continue
            if not payload.isdigit():
                a.unmatched_receptions += 1
                continue
            t = p.line.t
            cands = [d for d in index.get((src, int(payload) & 0xFFFF), []) if d.t_send <= t]
            if not cands:
                a.unmatched_receptions += 1
                continue
            d = max(cands, key=lambda d: d.t_send)
            if d.t_recv is not None:
                d.duplicates += 1
                continue
            d.t_recv = t
            d.sink = sink.name
            d.late = t - d.t_send > horizon
    a.unknown_senders = sorted(unknown)


def _sink_routes(a: Analysis, book: AddressBook) -> tuple[dict[str, tuple[list[float], list[float]]],
                                                            list[tuple[float, set[str]]]]:
    """Per destination node: times the sink lists a route to it, and times the
    route was (re)learnt: new, through another next hop, or renewed lifetime.
    Also every sink report's time with the nodes it lists routes to."""
    out: dict[str, tuple[list[float], list[float]]] = {}
    reports: list[tuple[float, set[str]]] = []
    for sink in a.sinks():
        prev: dict[str, tuple] = {}
        last_boot = None
        for r in sink.reports:
            b = sink.boot_at(r.t)
            if b is not last_boot:
                prev = {}
                last_boot = b
            cur = {}
            for route in r.routes:
                dest = book.node_of(route["dest"])
                if dest is None:
                    continue
                cur[dest] = (route["nexthop"], route["lifetime"], route["seq_out"], route["seq_in"])
            reports.append((r.t, set(cur)))
            for dest, val in cur.items():
                listed, learnt = out.setdefault(dest, ([], []))
                listed.append(r.t)
                old = prev.get(dest)
                if old is None or old[0] != val[0] or val[1] > old[1] or old[2:] != val[2:]:
                    learnt.append(r.t)
            prev = cur
    for listed, learnt in out.values():
        listed.sort()
        learnt.sort()
    reports.sort(key=lambda x: x[0])
    return out, reports


def _listed_before(reports: list[tuple[float, set[str]]], node: str, t0: float) -> bool | None:
    """Whether the sink's last report before t0 listed a route to the node
    (None: no report before t0)."""
    i = bisect.bisect_left([t for t, _ in reports], t0)
    return node in reports[i - 1][1] if i else None


def _first_after(times: list[float], t0: float, end: float = math.inf) -> float | None:
    for t in times:
        if t0 <= t < end:
            return t
        if t >= end:
            break
    return None


def analyze(run_dir, options: Options | None = None) -> Analysis:
    options = options or Options()
    run_dir = Path(run_dir)
    serial_path = Path(options.serial) if options.serial else run_dir / "serial.log"
    if not serial_path.exists():
        raise AnalysisError(f"no console log: {serial_path}")
    info = runinfo.load(run_dir, options.scenario, options.nodes_csv)
    serial = rec.read_log(serial_path)
    ev = runinfo.read_events(run_dir / "events.log")
    energy = runinfo.read_node_table(run_dir / "energy.csv")
    flash = runinfo.read_node_table(run_dir / "flash.csv")
    pcap = capture_mod.available(run_dir)
    simulator = ev is not None or energy is not None or flash is not None or "run.json" in info.sources
    parsed = rec.parse_lines(serial.lines)

    styles = parsed.styles
    style = max(styles, key=styles.get) if styles else None
    warnings = list(info.problems)
    if len(styles) > 1:
        warnings.append("records of both styles: " + ", ".join(f"{k} {v}" for k, v in sorted(styles.items())))

    times = [l.t for l in serial.lines]
    if ev is not None:
        times += [e.t for e in ev[0]]
    t_start = 0.0 if simulator else (min(times) if times else 0.0)
    t_end = max(times) if times else 0.0
    if info.duration is not None and "run.json" in info.sources:
        t_end = max(t_end, info.duration)
    if energy:
        # Each node's radio states add up to the run's length (to the rounding of the file's microseconds).
        spans = [round(sum(v for k, v in row.items() if k.endswith("_s")), 3) for row in energy.values()]
        t_end = max([t_end] + spans)

    a = Analysis(run_dir, info, options, "simulator" if simulator else "testbed", style, t_start, t_end,
                 {}, [], {}, [], warnings)

    names = {l.node for l in serial.lines} | set(info.nodes)
    if ev is not None:
        names |= {e.node for e in ev[0]}
    if energy:
        names |= set(energy)
    for name in sorted(names, key=_name_order):
        ni = info.nodes.get(name)
        n = Node(name)
        if ni is not None:
            n.id, n.position, n.image = ni.id, ni.position, ni.image
        if n.id is None and simulator:
            n.id = runinfo.name_id(name)
        a.nodes[name] = n
    for l in serial.lines:
        n = a.nodes[l.node]
        if n.first_line_t is None:
            n.first_line_t = l.t

    _roles(a.nodes, parsed)

    # Boots.
    lines_by_node: dict[str, list[rec.Line]] = {}
    for l in serial.lines:
        lines_by_node.setdefault(l.node, []).append(l)
    if ev is not None:
        boots = _boots_from_events(ev[0])
        for line in ev[1].lines:
            low = line.text.lower()
            if low.startswith("fault") or low.startswith("main returned"):
                warnings.append(f"{line.node} at {line.t:.3f} s: {line.text}")
    else:
        boots = _boots_from_console(lines_by_node)
    for name, bl in boots.items():
        if name in a.nodes:
            a.nodes[name].boots = bl
    for n in a.nodes.values():
        for b in n.boots:
            b.end = min(b.end, t_end)

    a.input = {
        "serial_lines": len(serial.lines) + serial.unreadable,
        "unreadable_lines": serial.unreadable,
        "unreadable_examples": serial.examples,
        "malformed_records": dict(sorted(parsed.malformed.items())),
        "malformed_examples": parsed.malformed_examples,
        "records": len(parsed.records),
        "files": sorted(p.name for p in run_dir.iterdir() if p.is_file()) if run_dir.is_dir() else [],
    }
    if ev is not None:
        a.input["events_lines"] = len(ev[1].lines) + ev[1].unreadable
        a.input["unreadable_event_lines"] = ev[1].unreadable

    for name, items in rec.by_node(parsed.records).items():
        n = a.nodes[name]
        n.records = items
        n.reports = list(rec.status_reports(items, [b.t0 for b in n.boots]))

    # Addresses.
    book = AddressBook()
    for n in a.nodes.values():
        for p in n.records:
            if p.record.kind == rec.ADDR and p.record.fields["addr"].full is not None:
                if p.record.fields["addr"].full == rec.SERVER_ADDRESS:
                    continue
                book.claim(p.record.fields["addr"].full, n.name)
        if n.id is not None:
            book.claim_id(n.id, n.name)
    sinks = a.sinks()
    if len(sinks) == 1:
        book.claim(rec.SERVER_ADDRESS, sinks[0].name)

    # Datagrams sent.
    for n in a.nodes.values():
        for p in n.records:
            if p.record.kind != rec.SEND:
                continue
            b = n.boot_at(p.line.t)
            d = Datagram(n.name, p.record.fields["seq"], p.line.t, b.index if b else -1, p.line.lineno)
            d.tail = p.line.t + options.horizon > t_end
            n.sends.append(d)
            a.datagrams.append(d)
    a.datagrams.sort(key=lambda d: (d.t_send, d.source))

    if style == rec.LEGACY:
        total = 0
        for sink in sinks:
            counts_by_boot: dict[int, list[int]] = {}
            for p in sink.records:
                if p.record.kind == rec.RECV and p.record.style == rec.LEGACY:
                    b = sink.boot_at(p.line.t)
                    counts_by_boot.setdefault(b.index if b else -1, []).append(p.record.fields["count"])
            got = sum(max(c) - min(c) + 1 for c in counts_by_boot.values())
            sink.legacy_received = got
            total += got
        a.legacy_received = total if sinks else None
        a.missing("delivery per node", "legacy-style log: the sink logs no sender, so only network-wide counts")
        a.missing("latency", "legacy-style log: the sink logs no sender or sequence number")
    elif sinks:
        _match_current(a, book)
    if not sinks:
        a.missing("delivery", "no sink in the log (no receive records, sink banner or sink image)")
        a.missing("latency", "no sink in the log")
    if not a.datagrams:
        a.missing("delivery", "no datagram send records in the log")

    # Capture.
    want_capture = options.capture == "always" or (options.capture == "auto" and style == rec.LEGACY)
    no_capture = "capture not read (--capture never)"
    if want_capture:
        if pcap is None:
            no_capture = "no radio.pcap in the run folder"
        elif capture_mod.tshark_path() is None:
            no_capture = "tshark is not installed"
        else:
            try:
                a.capture = capture_mod.read(pcap)
            except capture_mod.CaptureError as e:
                no_capture = str(e)

    # Control traffic.
    if a.capture is not None:
        air = _control_on_air(a.capture, a.nodes)
        for n in a.nodes.values():
            n.control_air = air.get(n.name, {})
    console_control = any(p.record.kind == rec.CONTROL for p in parsed.records)
    if style is None and not console_control:
        a.missing("control traffic", "the log holds no evaluation records nor control lines")
    elif style != rec.LEGACY or console_control:
        for n in a.nodes.values():
            for p in n.records:
                if p.record.kind == rec.CONTROL:
                    n.control.setdefault(p.record.fields["kind"], []).append(p.line.t)
            n.control_from = "console"
    elif a.capture is not None:
        for n in a.nodes.values():
            n.control = dict(n.control_air)
            n.control_from = "capture"
    else:
        a.missing("control traffic", f"legacy-style log prints no control lines, and {no_capture}")

    # Energy.
    if energy is None:
        a.missing("radio duty cycle", "no energy.csv (simulator only)")
        a.missing("energy", "no energy.csv (simulator only)")
    else:
        for name, row in energy.items():
            if name in a.nodes:
                a.nodes[name].energy = row
    if flash is None:
        a.missing("flash activity", "no flash.csv (simulator only)")
    else:
        for name, row in flash.items():
            if name in a.nodes:
                a.nodes[name].flash = row

    # Boots: join, first delivery, recovery.
    routes, route_reports = _sink_routes(a, book) if sinks else ({}, [])
    if not sinks:
        a.missing("recovery to a downward route", "no sink in the log")
    legacy_data = None
    if style == rec.LEGACY:
        legacy_data = _legacy_data_frames(a, sinks)
    for n in a.nodes.values():
        if n.role != "source":
            continue
        for b in n.boots:
            b.parent_t = _first_preferred_line(n, b)
            if style != rec.LEGACY:
                firsts = [d.t_recv for d in n.sends if d.boot == b.index and d.delivered]
                b.data_t = min(firsts) if firsts else None
                b.data_from = "console"
            elif legacy_data is not None:
                b.data_t = _first_after(legacy_data.get(n.name, []), b.t0)
                b.data_from = "capture"
            if b.index > 0 and sinks:
                b.route_before = _listed_before(route_reports, n.name, b.t0)
            if n.name in routes:
                listed, learnt = routes[n.name]
                b.route_listed_t = _first_after(listed, b.t0)
                b.route_t = _first_after(learnt, b.t0)
    if style == rec.LEGACY and legacy_data is None:
        a.missing("time to first delivered datagram",
                  f"legacy-style log: the sink logs no sender, and {no_capture}")
    if not any(n.boots for n in a.nodes.values()):
        a.missing("join and recovery times", "no boot in the log (no events.log and no start-up lines)")
    elif ev is None:
        warnings.append("no events.log: boots taken from the console's start-up lines")
    if style == rec.LEGACY and any(n.id is None for n in a.sources()):
        a.missing("DODAG and routes of nodes without a board id",
                  "legacy-style records carry only an address's last byte; give board ids with --nodes")

    a.bin_s = options.bin_s or _bin_for(t_end - t_start)
    a.dodag = _dodag_changes(a, book)
    return a


def _control_on_air(cap: capture_mod.Capture, nodes: dict[str, Node]) -> dict[str, dict[str, list[float]]]:
    """Per node, the times of the control messages it put on the air. A
    node's DAO counts when it carries the node's own address as target:
    forwarded ones do not, as the console's DAO lines count only a node's own."""
    by_id = {n.id: n.name for n in nodes.values() if n.id is not None}
    out: dict[str, dict[str, list[float]]] = {}
    for f in cap.frames:
        if f.kind == "DATA" or f.src not in by_id:
            continue
        if f.kind == "DAO":
            own = ipaddress.IPv6Address(int(ipaddress.IPv6Address("fd00::")) | (f.src & 0xFFFF))
            if not any(_same_addr(t, own) for t in f.targets):
                continue
        out.setdefault(by_id[f.src], {}).setdefault(f.kind, []).append(f.t)
    return out


def _name_order(name: str) -> tuple:
    """Node names in the order of their numbers (m3-2 before m3-10)."""
    return tuple((0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name) if part)


def _same_addr(text: str, addr: ipaddress.IPv6Address) -> bool:
    try:
        return ipaddress.IPv6Address(text) == addr
    except ValueError:
        return False


def _first_preferred_line(n: Node, b: Boot) -> float | None:
    for p in n.records:
        if p.line.t < b.t0:
            continue
        if p.line.t >= b.end:
            break
        if p.record.kind == rec.PARENT and p.record.fields["preferred"]:
            return p.line.t
    return None


def _legacy_data_frames(a: Analysis, sinks: list[Node]) -> dict[str, list[float]] | None:
    """Legacy: when each source's datagrams reached the sink on the air."""
    if a.capture is None:
        return None
    sink_ids = {s.id for s in sinks if s.id is not None}
    if not sink_ids:
        return None
    by_addr = {}
    for n in a.nodes.values():
        if n.id is not None:
            by_addr[ipaddress.IPv6Address(int(ipaddress.IPv6Address("fd00::")) | (n.id & 0xFFFF))] = n.name
    out: dict[str, list[float]] = {}
    for f in a.capture.frames:
        if f.kind != "DATA" or f.dst not in sink_ids or f.ip_src is None:
            continue
        try:
            src = by_addr.get(ipaddress.IPv6Address(f.ip_src))
        except ValueError:
            continue
        if src is not None:
            out.setdefault(src, []).append(f.t)
    return out


def _bin_for(span: float) -> float:
    for b in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600):
        if span / b <= 120:
            return float(b)
    return float(math.ceil(span / 120 / 600) * 600)


def _dodag_changes(a: Analysis, book: AddressBook) -> list[dict]:
    """Each node's preferred parent and rank, one entry per change; a node
    that reboots or is switched off has none until it reports one again."""
    out = []
    for n in a.nodes.values():
        steps = []
        for r in n.reports:
            pref = r.preferred()
            parent = None
            if pref is not None:
                parent = book.node_of(pref["addr"]) or _addr_text(pref["addr"])
            steps.append((r.t, 1, parent, r.dag["rank"] if r.dag else None))
        steps += [(b.end, 0, None, None) for b in n.boots if b.end < a.t_end]
        last = ("start",)
        for t, _, parent, rank in sorted(steps, key=lambda x: (x[0], x[1])):
            if (parent, rank) != last:
                out.append({"t": t, "node": n.name, "parent": parent, "rank": rank})
                last = (parent, rank)
    out.sort(key=lambda e: (e["t"], e["node"]))
    return out


def _addr_text(addr: rec.Addr) -> str:
    if addr.full is not None:
        return str(addr.full)
    if addr.last_byte is not None:
        return f"..:{addr.last_byte:02x}"
    return "?"


def dodag_at(a: Analysis, t: float) -> dict[str, dict]:
    """Preferred parent and rank of every node at time t (from the changes)."""
    state: dict[str, dict] = {}
    for e in a.dodag:
        if e["t"] > t:
            break
        state[e["node"]] = e
    return {k: v for k, v in state.items()}
