"""A run's serial.log by node, and the evaluation records' exact shapes in
both styles, for the tests of the applications on the simulated air."""

import re
from dataclasses import dataclass
from pathlib import Path

ADDR = r"[0-9a-f:]+"
MAYBE_ADDR = rf"(?:{ADDR}|\(NULL IP addr\))"
NUM = r"\d+"
INT = r"-?\d+"

# Each record kind: its full line in the current and in the legacy style.
CURRENT = {
    "ADDR": rf"ADDR;{ADDR}",
    "NEIGHBOR": rf"NEIGHBOR;{ADDR};[01];{NUM}",
    "DEFAULT": rf"DEFAULT;(?:0;0;0|{ADDR};{NUM};[01])",
    "ROUTE": rf"ROUTE;{ADDR};{MAYBE_ADDR};{NUM};{NUM};{NUM}",
    "DAG": rf"DAG;{NUM};{NUM};{NUM};{NUM};{NUM}",
    "PARENT": rf"PARENT;{MAYBE_ADDR};{NUM};{NUM};{NUM};{NUM};[01];[01];{NUM}",
    "SEND": rf"DATA;send;{ADDR};{NUM}",
    "RECV": rf"DATA;recv;{ADDR};.*",
}
LEGACY = {
    "ADDR": r"ADDR,",
    "NEIGHBOR": rf"NEIGHBOR,{NUM},[01],{NUM}",
    "DEFAULT": rf"ROUTE,default,(?:0|{NUM},{NUM},[01])",
    "ROUTE": rf"ROUTE,\d\d+,\d\d+,{NUM},{NUM},{NUM}",
    "DAG": rf"RPL,dag,{NUM},{NUM},{NUM},{NUM},{NUM}",
    "PARENT": rf"RPL,parent,{NUM},{NUM},{NUM},{NUM},{NUM},[f ],[p ],{NUM}",
    "SEND": rf"DATA,send,{NUM},{NUM}'",
    "RECV": rf"DATA,recv,{NUM}",
}
COMPILED = {style: {k: re.compile(v) for k, v in table.items()} for style, table in
            (("current", CURRENT), ("legacy", LEGACY))}
# What a line of either style starts with when it is meant as a record.
HEADS = {"current": re.compile(r"^(ADDR|NEIGHBOR|DEFAULT|ROUTE|DAG|PARENT|DATA);"),
         "legacy": re.compile(r"^(ADDR|NEIGHBOR|ROUTE|RPL|DATA),")}
REPORT_KINDS = ("NEIGHBOR", "DEFAULT", "ROUTE", "DAG", "PARENT")


@dataclass(frozen=True)
class Line:
    t: float
    text: str


def read(run: Path) -> dict[int, list[Line]]:
    """serial.log: each node's lines by board id."""
    out: dict[int, list[Line]] = {}
    for raw in (run / "serial.log").read_text().splitlines():
        t, node, text = raw.split(";", 2)
        out.setdefault(int(node.removeprefix("m3-")), []).append(Line(float(t), text))
    return out


def kind(style: str, text: str) -> str | None:
    """The record kind of a line that reads whole as one of the style, else None."""
    for k, pattern in COMPILED[style].items():
        if pattern.fullmatch(text):
            return k
    return None


def reports(style: str, lines: list[Line]) -> list[list[tuple[str, str]]]:
    """A node's status reports, each the kinds of its records in the order
    printed. A report is printed in one go, reports a period apart (0.5 s at
    least), so records less than REPORT_GAP_S apart belong to one report."""
    out: list[list[str]] = []
    last = None
    for line in lines:
        k = kind(style, line.text)
        if k not in REPORT_KINDS:
            continue
        if last is None or line.t - last > REPORT_GAP_S:
            out.append([])
        out[-1].append((k, line.text))
        last = line.t
    return out


REPORT_GAP_S = 0.2
# The order of a report's records.
REPORT_ORDER = re.compile(r"(N )*D (R )*(G (P )*)?")
LETTER = {"NEIGHBOR": "N", "DEFAULT": "D", "ROUTE": "R", "DAG": "G", "PARENT": "P"}


def in_order(report: list[tuple[str, str]]) -> bool:
    return REPORT_ORDER.fullmatch("".join(LETTER[k] + " " for k, _ in report)) is not None


SINK = 1


def preferred_parents(run: Path, style: str) -> dict[int, int]:
    """Each node's preferred parent (board id, from the last byte of its
    address) in its last status report that had one."""
    parents = {}
    for node, lines in read(run).items():
        for line in lines:
            if kind(style, line.text) != "PARENT":
                continue
            if style == "current":
                f = line.text.split(";")
                if f[7] == "1":
                    parents[node] = int(f[1].rsplit(":", 1)[1], 16)
            else:
                f = line.text.split(",")
                if f[8] == "p":
                    parents[node] = int(f[2])
    return parents


def hop_counts(parents: dict[int, int]) -> dict[int, int | None]:
    """Hops from each node to the sink along preferred parents; None where
    the chain ends elsewhere or loops."""
    hops = {}
    for node in parents:
        n, at = 0, node
        while at != SINK and at in parents and n <= len(parents):
            at, n = parents[at], n + 1
        hops[node] = n if at == SINK else None
    return hops
