"""Console lines and the records the nodes print, in both log styles.

A log line is `<seconds>;<node>;<text>` (the simulator's serial.log and the
testbed's serial aggregator alike). The text is one record of the current
style (fields separated by ';', full IPv6 addresses), one of the legacy style
(',' and only the last byte of each address), a control-message line ("DIS",
"DIO", "DAO", "UID"), a start-up line, or anything else. Lines that cannot be
read are reported, never guessed at.
"""

from __future__ import annotations

import functools
import ipaddress
import re
from dataclasses import dataclass, field
from typing import Iterable, Iterator

CURRENT = "current"
LEGACY = "legacy"

CONTROL_KINDS = ("DIS", "DIO", "DAO", "UID")

# The sink's fixed address, destination of every datagram.
SERVER_ADDRESS = ipaddress.IPv6Address("fd00::ff:fe00:1")

# First line of every boot's console output with text on it (the board
# bring-up prints "\n\nPlatform starting in 1... " and waits a second).
BOOT_BANNER = "Platform starting in"
SOURCE_BANNER = " Starting 'RPL print process'"
SINK_BANNER = " Starting 'RPL eval process'"
SINK_DAG_CREATED = "created a new RPL dag"


@dataclass(frozen=True)
class Line:
    t: float
    node: str
    text: str
    lineno: int


@dataclass
class LogInput:
    """Lines of one log file, with what could not be read."""

    lines: list[Line] = field(default_factory=list)
    unreadable: int = 0           # lines without a time stamp and a node
    examples: list[str] = field(default_factory=list)

    def note_unreadable(self, lineno: int, raw: str) -> None:
        self.unreadable += 1
        if len(self.examples) < 10:
            self.examples.append(f"line {lineno}: {raw[:80]!r}")


def read_log(path) -> LogInput:
    """Reads a `<seconds>;<node>;<text>` file; missing file: empty input."""
    out = LogInput()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return out
    for lineno, raw in enumerate(data.decode("utf-8", errors="replace").split("\n"), start=1):
        raw = raw.rstrip("\r")
        if raw == "":
            continue
        parts = raw.split(";", 2)
        if len(parts) < 3 or parts[1] == "":
            out.note_unreadable(lineno, raw)
            continue
        try:
            t = float(parts[0])
        except ValueError:
            out.note_unreadable(lineno, raw)
            continue
        if t != t or t in (float("inf"), float("-inf")):
            out.note_unreadable(lineno, raw)
            continue
        out.lines.append(Line(t, parts[1], parts[2], lineno))
    _drop_stray_times(out)
    return out


# Logs are written in time order; a line whose time stamp lies this far from
# both its neighbours' (the same way) while they agree has a garbled time stamp.
STRAY_TIME_S = 1.0
# The first and last lines have one neighbour, and a log may fall silent
# before its end: there only a jump longer than a day, and ten times longer
# than the rest of the log, is taken for a garbled time stamp.
STRAY_END_S = 86400.0


def _drop_stray_times(log: LogInput) -> None:
    lines = log.lines
    if len(lines) < 3:
        return
    span = lines[-2].t - lines[1].t
    keep = []
    for i, line in enumerate(lines):
        if i in (0, len(lines) - 1):
            near = lines[1].t if i == 0 else lines[-2].t
            stray = abs(line.t - near) > max(STRAY_END_S, 10 * abs(span))
        else:
            t1, t2 = sorted((lines[i - 1].t, lines[i + 1].t))
            stray = t2 - t1 <= STRAY_TIME_S and (t1 - line.t > STRAY_TIME_S or line.t - t2 > STRAY_TIME_S)
        if stray:
            log.note_unreadable(line.lineno, f"{line.t};{line.node};{line.text}  (time stamp out of order)")
            continue
        keep.append(line)
    log.lines = keep


# Record kinds.
ADDR = "ADDR"
NEIGHBOR = "NEIGHBOR"
DEFAULT = "DEFAULT"
ROUTE = "ROUTE"
DAG = "DAG"
PARENT = "PARENT"
SEND = "SEND"
RECV = "RECV"
CONTROL = "CONTROL"


@dataclass(frozen=True)
class Addr:
    """An address as a record shows it: a full IPv6 address (current style),
    only its last byte (legacy style), or missing ("(NULL IP addr)")."""

    full: ipaddress.IPv6Address | None = None
    last_byte: int | None = None

    @property
    def missing(self) -> bool:
        return self.full is None and self.last_byte is None

    def low_byte(self) -> int | None:
        if self.full is not None:
            return int(self.full) & 0xFF
        return self.last_byte


@dataclass(frozen=True)
class Record:
    kind: str
    style: str | None            # None for lines both styles print alike
    fields: dict


class Malformed(Exception):
    pass


@functools.lru_cache(maxsize=4096)
def _addr(text: str) -> Addr:
    # A run prints few distinct addresses, each many times.
    if text == "(NULL IP addr)":
        return Addr()
    try:
        return Addr(full=ipaddress.IPv6Address(text))
    except ValueError as e:
        raise Malformed(f"bad address {text!r}") from e


def _uint(text: str) -> int:
    if not (text.isascii() and text.isdigit()):
        raise Malformed(f"bad number {text!r}")
    return int(text)


def _int(text: str) -> int:
    digits = text[1:] if text.startswith("-") else text
    if not (digits.isascii() and digits.isdigit()):
        raise Malformed(f"bad number {text!r}")
    return int(text)


def _byte(text: str) -> Addr:
    v = _int(text)
    if not 0 <= v <= 255:
        raise Malformed(f"bad address byte {text!r}")
    return Addr(last_byte=v)


def _fields(parts: list[str], n: int) -> list[str]:
    if len(parts) != n:
        raise Malformed(f"{len(parts)} fields, {n} expected")
    return parts


def _current(head: str, parts: list[str]) -> Record:
    if head == "ADDR":
        (a,) = _fields(parts, 1)
        return Record(ADDR, CURRENT, {"addr": _addr(a)})
    if head == "NEIGHBOR":
        a, isrouter, state = _fields(parts, 3)
        return Record(NEIGHBOR, CURRENT, {"addr": _addr(a), "isrouter": _int(isrouter), "state": _int(state)})
    if head == "DEFAULT":
        if parts == ["0", "0", "0"]:
            return Record(DEFAULT, CURRENT, {"addr": None})
        a, lifetime, infinite = _fields(parts, 3)
        return Record(DEFAULT, CURRENT, {"addr": _addr(a), "lifetime": _uint(lifetime), "infinite": _int(infinite)})
    if head == "ROUTE":
        dest, nexthop, lifetime, out, inn = _fields(parts, 5)
        return Record(ROUTE, CURRENT, {"dest": _addr(dest), "nexthop": _addr(nexthop), "lifetime": _uint(lifetime),
                                       "seq_out": _uint(out), "seq_in": _uint(inn)})
    if head == "DAG":
        mop, ocp, rank, intcurrent, nbrs = _fields(parts, 5)
        return Record(DAG, CURRENT, {"mop": _uint(mop), "ocp": _uint(ocp), "rank": _uint(rank),
                                     "intcurrent": _uint(intcurrent), "neighbors": _uint(nbrs)})
    if head == "PARENT":
        a, rank, metric, via, freshness, fresh, pref, last_tx = _fields(parts, 8)
        if pref not in ("0", "1") or fresh not in ("0", "1"):
            raise Malformed("flags must be 0 or 1")
        return Record(PARENT, CURRENT, {"addr": _addr(a), "rank": _uint(rank), "metric": _uint(metric),
                                        "rank_via": _uint(via), "freshness": _int(freshness),
                                        "fresh": fresh == "1", "preferred": pref == "1",
                                        "last_tx": _uint(last_tx)})
    if head == "DATA":
        if not parts:
            raise Malformed("DATA without direction")
        if parts[0] == "send":
            _, dest, seq = _fields(parts, 3)
            return Record(SEND, CURRENT, {"dest": _addr(dest), "seq": _uint(seq) & 0xFFFF})
        if parts[0] == "recv":
            if len(parts) < 3:
                raise Malformed("DATA;recv needs a source and a payload")
            # The payload is the datagram's text and may itself hold ';'.
            return Record(RECV, CURRENT, {"source": _addr(parts[1]), "payload": ";".join(parts[2:])})
        raise Malformed(f"DATA direction {parts[0]!r}")
    raise Malformed(f"unknown record {head!r}")


def _legacy(head: str, parts: list[str]) -> Record:
    if head == "ADDR":
        _fields(parts, 1)
        if parts[0] != "":
            raise Malformed("legacy ADDR carries no address")
        return Record(ADDR, LEGACY, {"addr": Addr()})
    if head == "NEIGHBOR":
        a, isrouter, state = _fields(parts, 3)
        return Record(NEIGHBOR, LEGACY, {"addr": _byte(a), "isrouter": _int(isrouter), "state": _int(state)})
    if head == "ROUTE":
        if parts and parts[0] == "default":
            if parts == ["default", "0"]:
                return Record(DEFAULT, LEGACY, {"addr": None})
            _, a, lifetime, infinite = _fields(parts, 4)
            return Record(DEFAULT, LEGACY, {"addr": _byte(a), "lifetime": _uint(lifetime), "infinite": _int(infinite)})
        dest, nexthop, lifetime, out, inn = _fields(parts, 5)
        return Record(ROUTE, LEGACY, {"dest": _byte(dest), "nexthop": _byte(nexthop), "lifetime": _uint(lifetime),
                                      "seq_out": _uint(out), "seq_in": _uint(inn)})
    if head == "RPL":
        if parts and parts[0] == "dag":
            _, mop, ocp, rank, intcurrent, nbrs = _fields(parts, 6)
            return Record(DAG, LEGACY, {"mop": _uint(mop), "ocp": _uint(ocp), "rank": _uint(rank),
                                        "intcurrent": _uint(intcurrent), "neighbors": _uint(nbrs)})
        if parts and parts[0] == "parent":
            _, a, rank, metric, via, freshness, fresh, pref, last_tx = _fields(parts, 9)
            if fresh not in ("f", " ") or pref not in ("p", " "):
                raise Malformed("flags must be f/p or a space")
            return Record(PARENT, LEGACY, {"addr": _byte(a), "rank": _uint(rank), "metric": _uint(metric),
                                           "rank_via": _uint(via), "freshness": _uint(freshness),
                                           "fresh": fresh == "f", "preferred": pref == "p",
                                           "last_tx": _uint(last_tx)})
        raise Malformed("unknown RPL record")
    if head == "DATA":
        if parts and parts[0] == "send":
            _, dest, seq = _fields(parts, 3)
            if not seq.endswith("'"):
                raise Malformed("legacy send record ends in an apostrophe")
            return Record(SEND, LEGACY, {"dest": _byte(dest), "seq": _uint(seq[:-1]) & 0xFFFF})
        if parts and parts[0] == "recv":
            _, count = _fields(parts, 2)
            return Record(RECV, LEGACY, {"count": _uint(count)})
        raise Malformed("unknown DATA record")
    raise Malformed(f"unknown record {head!r}")


_CURRENT_HEADS = ("ADDR", "NEIGHBOR", "DEFAULT", "ROUTE", "DAG", "PARENT", "DATA")
_LEGACY_HEADS = ("ADDR", "NEIGHBOR", "ROUTE", "RPL", "DATA")


def looks_like_record(text: str) -> bool:
    """True for a line that starts like an evaluation record of either style."""
    for sep, heads in ((";", _CURRENT_HEADS), (",", _LEGACY_HEADS)):
        head, found, _ = text.partition(sep)
        if found and head in heads:
            return True
    return text in CONTROL_KINDS


def parse_record(text: str) -> Record | None:
    """The record on a console line; None for lines that are not records.

    Raises Malformed for a line that starts like a record but does not read
    as one (cut short, garbled).
    """
    if text in CONTROL_KINDS:
        return Record(CONTROL, None, {"kind": text})
    head, sep, rest = text.partition(";")
    if sep and head in _CURRENT_HEADS:
        return _current(head, rest.split(";"))
    head, sep, rest = text.partition(",")
    if sep and head in _LEGACY_HEADS:
        return _legacy(head, rest.split(","))
    return None


@dataclass(frozen=True)
class Parsed:
    line: Line
    record: Record


@dataclass
class ParsedLog:
    records: list[Parsed] = field(default_factory=list)
    other: list[Line] = field(default_factory=list)     # start-up lines, messages
    malformed: dict[str, int] = field(default_factory=dict)
    malformed_examples: list[str] = field(default_factory=list)
    styles: dict[str, int] = field(default_factory=dict)


def parse_lines(lines: Iterable[Line]) -> ParsedLog:
    out = ParsedLog()
    for line in lines:
        try:
            rec = parse_record(line.text)
        except Malformed as e:
            head = re.split("[;,]", line.text, maxsplit=1)[0]
            out.malformed[head] = out.malformed.get(head, 0) + 1
            if len(out.malformed_examples) < 10:
                out.malformed_examples.append(f"line {line.lineno} ({line.node}): {line.text[:80]!r}: {e}")
            continue
        if rec is None:
            out.other.append(line)
            continue
        if rec.style is not None:
            out.styles[rec.style] = out.styles.get(rec.style, 0) + 1
        out.records.append(Parsed(line, rec))
    return out


def by_node(items: Iterable[Parsed]) -> dict[str, list[Parsed]]:
    out: dict[str, list[Parsed]] = {}
    for p in items:
        out.setdefault(p.line.node, []).append(p)
    return out


# Status-report grouping: each report prints neighbours, the default route,
# routes, the DAG and parents in that order, so a record of an earlier phase
# (or a second default-route or DAG record) begins the next report.
_PHASE = {NEIGHBOR: 0, DEFAULT: 1, ROUTE: 2, DAG: 3, PARENT: 4}

# A report is printed in one go; a pause this long between two of its
# records means the second belongs to the next one (periods are 0.5 s or 5 s).
REPORT_GAP_S = 0.25


@dataclass
class StatusReport:
    t: float
    node: str
    neighbors: list[dict] = field(default_factory=list)
    default: dict | None = None
    routes: list[dict] = field(default_factory=list)
    dag: dict | None = None
    parents: list[dict] = field(default_factory=list)

    def preferred(self) -> dict | None:
        for p in self.parents:
            if p["preferred"]:
                return p
        return None


def status_reports(records: Iterable[Parsed], boots: Iterable[float] = ()) -> Iterator[StatusReport]:
    """Groups one node's records into status reports; a boot time ends the open one."""
    boot_times = sorted(boots)
    bi = 0
    current: StatusReport | None = None
    phase = -1
    last_t = None
    for p in records:
        kind = p.record.kind
        if kind not in _PHASE:
            continue
        while bi < len(boot_times) and boot_times[bi] <= p.line.t:
            bi += 1
            if current is not None:
                yield current
                current = None
        q = _PHASE[kind]
        if (current is None or q < phase or (q == phase and kind in (DEFAULT, DAG))
                or p.line.t - last_t > REPORT_GAP_S):
            if current is not None:
                yield current
            current = StatusReport(p.line.t, p.line.node)
        phase = q
        last_t = p.line.t
        f = p.record.fields
        if kind == NEIGHBOR:
            current.neighbors.append(f)
        elif kind == DEFAULT:
            current.default = f
        elif kind == ROUTE:
            current.routes.append(f)
        elif kind == DAG:
            current.dag = f
        else:
            current.parents.append(f)
    if current is not None:
        yield current
