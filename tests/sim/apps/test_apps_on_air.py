"""The source and sink images on the simulated air (small.toml), in the
baseline and the legacy configuration: what their consoles show."""

import json
from pathlib import Path

import pytest

import consolelog
from conftest import HERE, run_sim

SCENARIO = HERE / "small.toml"
SINK, NEAR, FAR, ALONE = 1, 2, 3, 4
SOURCES = (NEAR, FAR, ALONE)
DURATION = 30.0
STYLE = {"baseline": "current", "legacy": "legacy"}
PERIOD = {"baseline": 0.5, "legacy": 5.0}
SERVER = "fd00::ff:fe00:1"


class Run:
    def __init__(self, config: str, out: Path):
        self.config = config
        self.style = STYLE[config]
        self.period = PERIOD[config]
        self.dir = out
        self.lines = consolelog.read(out)

    def texts(self, node: int) -> list[str]:
        return [line.text for line in self.lines[node]]

    def records(self, node: int, kind: str) -> list[consolelog.Line]:
        return [line for line in self.lines[node] if consolelog.kind(self.style, line.text) == kind]


@pytest.fixture(scope="module", params=["baseline", "legacy"])
def run(request, tmp_path_factory) -> Run:
    out = tmp_path_factory.mktemp(request.param) / "run"
    # The baseline from the scenario's own variable, the legacy one chosen on
    # the command line, with a seed of its own.
    args = [] if request.param == "baseline" else ["--config", "legacy", "--seed", "3"]
    return Run(request.param, run_sim(SCENARIO, out, *args))


def test_the_run_records_its_configuration_and_seed(run):
    info = json.loads((run.dir / "run.json").read_text())
    assert info["config"] == run.config
    assert info["seed"] == (1 if run.config == "baseline" else 3)
    assert {n["image"] for n in info["nodes"]} == {f"rpl-eval-sink-{run.config}", f"rpl-eval-source-{run.config}"}


def test_every_record_is_of_the_builds_own_style(run):
    other = "legacy" if run.style == "current" else "current"
    for node, lines in run.lines.items():
        for line in lines:
            assert not consolelog.HEADS[other].match(line.text), f"m3-{node}: {line.text!r}"
            if consolelog.HEADS[run.style].match(line.text):
                assert consolelog.kind(run.style, line.text), f"m3-{node}: not a whole record: {line.text!r}"


def test_start_up_lines(run):
    legacy = run.style == "legacy"
    dag_messages = ("created a new RPL dag", "failed to create a new RPL DAG",
                    "Failed to look up root interface address")
    sink = [t for t in run.texts(SINK) if t.startswith("ADDR") or t in dag_messages]
    own = ["ADDR,"] * 3 if legacy else [f"ADDR;{SERVER}", "ADDR;fd00::1", "ADDR;fe80::1"]
    # Legacy sinks print their addresses once and no message about the DAG.
    assert sink == (own if legacy else ["created a new RPL dag"] + own + own)

    source = [t for t in run.texts(NEAR) if t.startswith(("ADDR", "RPL print", "RPL_CONF"))]
    own = ["ADDR,"] * 2 if legacy else ["ADDR;fd00::2", "ADDR;fe80::2"]
    tables = "RPL print process started nbr:10 routes:10" if legacy else \
        "RPL print process started nbr:8 routes:20"
    assert source == own + [tables, "RPL_CONF_STATS is 1"] + ([] if legacy else own)
    assert run.texts(NEAR)[run.texts(NEAR).index(tables) - len(own) - 1] == " Starting 'RPL print process'"
    assert " Starting 'RPL eval process'" in run.texts(SINK)


def test_each_source_numbers_its_datagrams_from_one(run):
    first = "DATA,send,1,1'" if run.style == "legacy" else f"DATA;send;{SERVER};1"
    for node in SOURCES:
        sends = run.records(node, "SEND")
        assert sends and sends[0].text == first, f"m3-{node}"
        seqs = [int(s.text.rstrip("'").rsplit(";" if run.style == "current" else ",", 1)[1]) for s in sends]
        assert seqs == list(range(1, len(seqs) + 1)), f"m3-{node}"


def test_a_source_that_never_joins_still_reports_and_sends_every_period(run):
    none = "ROUTE,default,0" if run.style == "legacy" else "DEFAULT;0;0;0"
    reports = run.records(ALONE, "DEFAULT")
    assert all(r.text == none for r in reports)
    assert [k for rep in consolelog.reports(run.style, run.lines[ALONE]) for k, _ in rep] == ["DEFAULT"] * len(reports)
    expected = (DURATION - reports[0].t) / run.period + 1
    assert abs(len(reports) - expected) <= 1
    # A period apart, without drift.
    for a, b in zip(reports, reports[1:]):
        assert b.t - a.t == pytest.approx(run.period, abs=0.002)
    # One datagram in each period, after its report.
    sends = run.records(ALONE, "SEND")
    assert len(reports) - 1 <= len(sends) <= len(reports)
    for report, send in zip(reports, sends):
        assert report.t < send.t < report.t + run.period


def test_status_reports_are_in_order_with_one_preferred_parent_once_joined(run):
    preferred = ";1;" if run.style == "current" else ",p,"
    for node in (SINK, NEAR, FAR, ALONE):
        reports = consolelog.reports(run.style, run.lines[node])
        assert reports, f"m3-{node}"
        joined = False
        for report in reports:
            assert consolelog.in_order(report), f"m3-{node}: {report}"
            marked = sum(1 for k, text in report if k == "PARENT" and preferred in text)
            assert marked <= 1, f"m3-{node}: {report}"
            joined = joined or marked == 1
            if joined:
                assert marked == 1, f"m3-{node} lost its preferred parent in a stable network: {report}"
        assert joined == (node in (NEAR, FAR)), f"m3-{node}"
    # The root has a DAG record of rank 128 and no parents.
    sink = [k for rep in consolelog.reports(run.style, run.lines[SINK]) for k, _ in rep]
    assert "PARENT" not in sink and "DAG" in sink
    assert all(r.text.split(";" if run.style == "current" else ",")[-3] == "128"
               for r in run.records(SINK, "DAG"))


def test_the_sink_logs_each_datagram_with_its_sender_and_text(run):
    if run.style == "legacy":
        pytest.skip("legacy sinks log counts only")
    sent = {}
    for node in (NEAR, FAR):
        for s in run.records(node, "SEND"):
            sent[(f"fd00::{node}", s.text.rsplit(";", 1)[1])] = s.t
    received = run.records(SINK, "RECV")
    seen = set()
    for r in received:
        _, _, source, text = r.text.split(";", 3)
        assert (source, text) in sent, f"not sent: {r.text!r}"
        assert sent[(source, text)] < r.t
        assert (source, text) not in seen, f"twice: {r.text!r}"
        seen.add((source, text))
    for node in (NEAR, FAR):
        # Every datagram from a joined source arrives on these perfect links.
        joined = run.records(node, "PARENT")[0].t
        late = [k for k, t in sent.items() if k[0] == f"fd00::{node}" and joined < t < DURATION - 1]
        assert late and all(k in seen for k in late), f"m3-{node}"


def test_legacy_sink_counts_receptions_and_sources_say_hello(run):
    pcap = (run.dir / "radio.pcap").read_bytes()
    if run.style == "current":
        assert b"Hello" not in pcap
        return
    counts = [int(r.text.rsplit(",", 1)[1]) for r in run.records(SINK, "RECV")]
    assert counts == list(range(1, len(counts) + 1)) and len(counts) >= 4
    assert pcap.count(b"Hello") >= len(counts)
