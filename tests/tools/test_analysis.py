"""Figures of the hand-made runs under data/, whose answers are known.

current/ and legacy/: a sink m3-1 and sources m3-2..m3-4 for 100 s. m3-2
joins at 5 s, is rebooted at 20 s after the restore marker was written and
recovers a parent at 23.5 s, a datagram at 24.3 s and a renewed route at
the sink at 25 s. m3-3 joins through m3-2, has one datagram received twice
and one received only after the horizon, is powered off at 50 s and back on
at 60 s and never recovers. m3-4 never joins. testbed/: the same kind of
story in a serial aggregator's log, epoch time stamps, no other files.
"""

import json

import pytest

import pcapfixture as P
from rpleval import analysis, summary

approx = pytest.approx


def run(path, **opts):
    a = analysis.analyze(path, analysis.Options(**opts))
    return a, summary.write(a)


def get(s, path):
    for k in path.split("/"):
        s = s[int(k)] if isinstance(s, list) else s[k]
    return s


CURRENT = {
    "network/delivery/sent": 10,
    "network/delivery/received": 5,
    "network/delivery/delivery_ratio": 0.5,
    "network/delivery/tail_excluded": 1,
    "network/delivery/duplicates": 1,
    "network/delivery/late": 1,
    "network/latency_s/mean": 0.226,
    "network/latency_s/max": 0.5,
    "network/join_s/never": ["m3-4"],
    "nodes/m3-2/sent": 5,
    "nodes/m3-2/delivered": 3,
    "nodes/m3-2/join_s": 5.0002,
    "nodes/m3-2/first_delivery_s": 5.25,
    "nodes/m3-2/first_route_s": 10.0,
    "nodes/m3-3/delivery_ratio": approx(2 / 3, abs=1e-6),
    "nodes/m3-3/join_s": 6.0003,
    "nodes/m3-4/join_s": None,
    "nodes/m3-4/delivery_ratio": 0.0,
    "nodes/m3-2/control/DIS": 2,
    "nodes/m3-2/control/UID": 1,
    "nodes/m3-2/control/per_minute": 4.2,
    "nodes/m3-3/control/per_minute": 2.0,        # 3 messages in 90 powered seconds
    "network/control/DIO": 6,
    "nodes/m3-1/duty_cycle": 0.1,
    "network/energy_mj/total": 2550.0,
    "reboots/0/node": "m3-2",
    "reboots/0/kind": "reboot",
    "reboots/0/restore_marker": True,
    "reboots/0/recovery/data/s": 4.3,
    "reboots/0/recovery/parent/s": 3.5002,
    "reboots/0/recovery/route/s": 5.0,
    "reboots/0/recovery/route_listed/s": 1.0,
    "reboots/1/kind": "power-cycle",
    "reboots/1/off_s": 10.0,
    "reboots/1/recovery/data/status": "never",
    "reboots/1/recovery/parent/status": "never",
    "reboots/1/recovery/route/status": "never",
    "reboots/1/censor_s": 40.0,
    # A reboot that never recovers counts at its censoring time, not dropped.
    "network/recovery_s/data/mean": 22.15,
    "network/recovery_s/data/never": 1,
    "network/recovery_s/route/mean": 22.5,
    "input/unreadable_lines": 2,
    "input/malformed_records": {"DATA": 2, "PARENT": 1},
    "nodes/m3-2/flash/bytes_programmed": 300,
    "nodes/m3-2/flash/subsectors_erased": 1,
    "network/flash/bytes_programmed": 300,
    "network/flash/bytes_programmed_per_node/mean": 75.0,
}

LEGACY = {
    "run/style": "legacy",
    "network/delivery/sent": 11,
    "network/delivery/received": 7,        # counted by the sink, one count line missing from the log
    "network/delivery/delivery_ratio": approx(7 / 11, abs=1e-6),
    "nodes/m3-2/delivered": None,
    "nodes/m3-2/join_s": 5.0002,
    "nodes/m3-3/join_s": 6.0003,
    "nodes/m3-4/join_s": None,
    "reboots/0/recovery/parent/s": 3.5002,
    "reboots/0/recovery/route/s": 5.0,
    "reboots/0/recovery/data/status": "not computable",
    "reboots/1/recovery/parent/status": "never",
    "input/malformed_records": {"DATA": 2, "RPL": 1},
}

TESTBED = {
    "run/source": "testbed",
    "run/duration_s": approx(99.9),
    "network/delivery/sent": 4,
    "network/delivery/received": 3,
    "network/latency_s/mean": 0.15,
    "nodes/m3-102/join_s": 6.0002,
    "nodes/m3-102/first_delivery_s": 6.4,
    "nodes/m3-103/join_s": None,
    "reboots/0/node": "m3-102",
    "reboots/0/t0": 1700000030.0,
    "reboots/0/kind": "restart",
    "reboots/0/boot_from": "console",
    "reboots/0/recovery/data/s": 4.2,
    "reboots/0/recovery/parent/s": 3.0002,
    "reboots/0/recovery/route/s": 5.0,
    "input/unreadable_lines": 1,
    "input/malformed_records": {"PARENT": 1},
}


@pytest.mark.parametrize("name,expected,opts", [
    ("current", CURRENT, {"scenario": "scenario.toml"}),
    ("legacy", LEGACY, {}),
    ("testbed", TESTBED, {}),
], ids=["current", "legacy", "testbed"])
def test_known_figures(run_copy, name, expected, opts):
    d = run_copy(name)
    opts = {k: str(d / v) for k, v in opts.items()}
    _, s = run(d, **opts)
    for path, want in expected.items():
        got = get(s, path)
        assert got == (approx(want) if isinstance(want, float) else want), path
    on_disk = json.loads((d / "summary.json").read_text())
    assert on_disk["network"] == json.loads(json.dumps(s["network"]))


def _missing(s):
    return {m["figure"] for m in s["not_computed"]}


def test_what_cannot_be_computed_is_said(run_copy):
    _, s = run(run_copy("testbed"))
    assert {"radio duty cycle", "energy", "flash activity"} <= _missing(s)
    assert s["nodes"]["m3-102"].get("duty_cycle") is None
    assert any("console" in w for w in s["warnings"])

    _, s = run(run_copy("legacy"))
    assert {"latency", "delivery per node", "control traffic", "time to first delivered datagram"} <= _missing(s)
    assert "latency_s" not in s["network"]
    assert s["network"]["control"]["per_node_per_minute"] is None


def test_positions_and_ids_come_from_the_scenario(run_copy):
    d = run_copy("current")
    _, s = run(d, scenario=str(d / "scenario.toml"))
    assert s["nodes"]["m3-4"]["position"] == [6.0, 1.0, 0.0]
    assert s["run"]["seed"] == 7
    _, s = run(d)
    assert s["nodes"]["m3-4"]["position"] is None and s["nodes"]["m3-4"]["id"] == 4


def test_dodag_follows_preferred_parents_and_reboots(run_copy):
    a, _ = run(run_copy("current"))
    at = lambda t: {k: v["parent"] for k, v in analysis.dodag_at(a, t).items() if k != "m3-1"}
    assert at(7) == {"m3-2": "m3-1", "m3-3": "m3-2", "m3-4": None}
    assert at(21)["m3-2"] is None          # rebooted, not yet rejoined
    assert at(30)["m3-2"] == "m3-1"
    assert at(55)["m3-3"] is None          # switched off


def test_a_reboot_of_a_node_the_sink_held_no_route_to_leaves_the_route_figures_out(run_copy):
    # The sink's route table may be full: m3-4 never had a route, so its
    # reboot has none to recover and must not count as never recovered.
    d = run_copy("current")
    with open(d / "events.log", "a") as f:
        f.write("70.000000;m3-4;reset (reboot)\n")
    _, s = run(d)
    (r,) = [e for e in s["reboots"] if e["node"] == "m3-4"]
    assert r["recovery"]["route"]["status"] == r["recovery"]["route_listed"]["status"] == "no route before"
    assert r["recovery"]["parent"]["status"] == "never"
    route = s["network"]["recovery_s"]["route"]
    assert (route["n"], route["never"], route["no_route_before"], route["mean"]) == (2, 1, 1, approx(22.5))


def test_csv_tables_agree_with_the_summary(run_copy):
    d = run_copy("current")
    _, s = run(d)
    import csv
    rows = list(csv.DictReader(open(d / "datagrams.csv")))
    assert len(rows) == 11
    assert sum(r["status"] == "delivered" for r in rows) == s["network"]["delivery"]["received"]
    assert sum(r["status"] == "tail" for r in rows) == 1
    reboots = list(csv.DictReader(open(d / "reboots.csv")))
    assert [(r["node"], r["data_s"], r["data_status"]) for r in reboots] == [
        ("m3-2", "4.3", "recovered"), ("m3-3", "", "never")]
    delivery = list(csv.DictReader(open(d / "delivery.csv")))
    assert sum(int(r["sent"]) for r in delivery) == 10
    assert sum(int(r["delivered"]) for r in delivery) == 5


def _legacy_capture(path, extra=()):
    """Control messages and datagrams of the legacy run on the air."""
    ll = lambda i: f"fe80::{i:x}"
    bc = lambda seq, src, ip: P.frame(seq, src, None, P.ipv6(ll(src), "ff02::1a", 58, ip))
    uc = lambda seq, src, dst, ip: P.frame(seq, src, dst, P.ipv6(ll(src), ll(dst), 58, ip))
    data = lambda seq, src, dst, origin: P.frame(seq, src, dst, P.ipv6(f"fd00::{origin:x}", "fd00::ff:fe00:1", 17,
                                                                      P.udp(b"Hello")))
    frames = [
        (1.5, bc(10, 1, P.dio(128))), (1.5079, bc(10, 1, P.dio(128))), (1.5158, bc(10, 1, P.dio(128))),  # strobes
        (2.0, bc(20, 2, P.dis())), (2.0, bc(40, 4, P.dis())),
        (3.0, bc(11, 1, P.dio(128))), (5.5, bc(21, 2, P.dio(256))),
        (5.24, data(22, 2, 1, 2)), (5.6, uc(23, 2, 1, P.dao("fd00::2"))), (5.77, data(24, 2, 1, 2)),
        (6.0, bc(12, 1, P.dio(128))), (6.1, bc(30, 3, P.dis())), (6.3, bc(31, 3, P.dio(384))),
        (6.4, uc(32, 3, 2, P.dao("fd00::3"))),
        (6.45, uc(25, 2, 1, P.dao("fd00::3"))),            # m3-2 forwards m3-3's DAO: not m3-2's own
        (7.49, data(26, 2, 1, 3)), (8.29, data(27, 2, 1, 3)),
        (12.0, bc(41, 4, P.dis())), (12.2, bc(41, 4, P.dis())),   # a retransmission of the same frame
        (21.5, bc(200, 2, P.dis())), (22.0, bc(42, 4, P.dis())),
        (23.6, bc(201, 2, P.dio(256))), (23.7, uc(202, 2, 1, P.dao("fd00::2"))),
        (24.28, data(203, 2, 1, 2)),
        (30.0, P.frame(204, 2, None, P.ipv6(ll(2), "ff02::1a", 58, P.dis()), good_fcs=False)),
    ]
    frames += [(t, bc(seq, src, ip)) for t, seq, src, ip in extra]
    P.write(path, sorted(frames, key=lambda f: f[0]))


def test_legacy_control_traffic_and_recovery_come_from_the_capture(run_copy):
    d = run_copy("legacy")
    _legacy_capture(d / "radio.pcap")
    a, s = run(d)
    counts = {n: tuple(s["nodes"][n]["control"][k] for k in ("DIS", "DIO", "DAO", "UID")) for n in s["nodes"]}
    assert counts == {"m3-1": (0, 3, 0, 0), "m3-2": (2, 2, 2, 0), "m3-3": (1, 1, 1, 0), "m3-4": (3, 0, 0, 0)}
    assert s["nodes"]["m3-2"]["control"]["from"] == "capture"
    assert s["reboots"][0]["recovery"]["data"] == {"s": approx(4.28), "status": "recovered", "from": "capture"}
    assert s["nodes"]["m3-3"]["first_delivery_s"] == approx(7.49)
    assert "control traffic" not in _missing(s)
    assert a.capture.copies > len(a.capture.frames)


def test_control_on_the_air_is_counted_beside_the_console_lines(run_copy):
    # The console prints one line per message handed to the stack; the
    # capture has what left the node (m3-2 printed a UID that never went on
    # the air; m3-4's DIS retransmission is one message in both; m3-3's UID
    # request after its power cycle is on the air only, as the console
    # prints only the UID answers).
    d = run_copy("current")
    _legacy_capture(d / "radio.pcap", extra=[(60.5, 33, 3, P.rpl(0x91, b"\0\0"))])
    kinds = ("DIS", "DIO", "DAO", "UID")
    _, s = run(d, capture="always")
    console = {n: tuple(s["nodes"][n]["control"][k] for k in kinds) for n in s["nodes"]}
    air = {n: tuple(s["nodes"][n]["control_air"][k] for k in kinds) for n in s["nodes"]}
    assert console == {"m3-1": (0, 3, 0, 0), "m3-2": (2, 2, 2, 1), "m3-3": (1, 1, 1, 0), "m3-4": (3, 0, 0, 0)}
    assert air == {"m3-1": (0, 3, 0, 0), "m3-2": (2, 2, 2, 0), "m3-3": (1, 1, 1, 1), "m3-4": (3, 0, 0, 0)}
    assert s["network"]["control"]["from"] == ["console"]
    assert s["network"]["control_air"]["total"] == sum(map(sum, air.values())) == 16
    assert s["nodes"]["m3-3"]["control_air"]["per_minute"] == approx(4 / 1.5)     # 90 powered seconds
    _, s = run(d, capture="never")
    assert "control_air" not in s["network"] and "control_air" not in s["nodes"]["m3-2"]


def _mangle(text: str, how: str, rng) -> str:
    lines = text.splitlines(keepends=True)
    if how == "cut":            # the log ends in the middle of a line
        return text[: len(text) * 2 // 3]
    if how == "drop":           # the aggregator lost lines
        return "".join(l for i, l in enumerate(lines) if i % 5 != 2)
    if how == "bytes":          # noise on the serial lines
        out = bytearray(text.encode())
        for _ in range(len(out) // 40):
            out[rng.randrange(len(out))] = rng.randrange(256)
        return out.decode("latin-1")
    if how == "shuffle":        # records out of order
        rng.shuffle(lines)
        return "".join(lines)
    raise ValueError(how)


@pytest.mark.parametrize("name", ["current", "legacy", "testbed"])
@pytest.mark.parametrize("how", ["cut", "drop", "bytes", "shuffle"])
def test_damaged_logs_give_figures_or_reasons_never_a_crash(run_copy, name, how):
    import random
    from rpleval import report
    d = run_copy(name)
    log = d / "serial.log"
    log.write_bytes(_mangle(log.read_bytes().decode("latin-1"), how, random.Random(7)).encode("latin-1"))
    a, s = run(d)
    report.write(a, s, d)
    d_ = s["network"].get("delivery")
    if d_ and d_["delivery_ratio"] is not None:
        assert 0.0 <= d_["delivery_ratio"] <= 1.0
