"""Console records of both styles, and lines that are cut short or garbled."""

import ipaddress

import pytest

from rpleval import records as rec

A = ipaddress.IPv6Address

READ = [
    ("ADDR;fd00::2", rec.ADDR, {"addr": rec.Addr(full=A("fd00::2"))}),
    ("NEIGHBOR;fe80::3;1;2", rec.NEIGHBOR, {"addr": rec.Addr(full=A("fe80::3")), "isrouter": 1, "state": 2}),
    ("DEFAULT;0;0;0", rec.DEFAULT, {"addr": None}),
    ("DEFAULT;fe80::1;4294967290;0", rec.DEFAULT, {"lifetime": 4294967290}),
    ("ROUTE;fd00::5;(NULL IP addr);1800;3;4", rec.ROUTE,
     {"dest": rec.Addr(full=A("fd00::5")), "nexthop": rec.Addr(), "seq_out": 3, "seq_in": 4}),
    ("DAG;2;1;384;12;3", rec.DAG, {"rank": 384, "neighbors": 3}),
    ("PARENT;fe80::1;128;128;256;3;1;1;450", rec.PARENT, {"preferred": True, "fresh": True, "rank_via": 256}),
    ("PARENT;fe80::1;128;128;256;0;0;0;0", rec.PARENT, {"preferred": False, "fresh": False}),
    ("DATA;send;fd00::ff:fe00:1;65535", rec.SEND, {"dest": rec.Addr(full=rec.SERVER_ADDRESS), "seq": 65535}),
    ("DATA;recv;fd00::2;17", rec.RECV, {"source": rec.Addr(full=A("fd00::2")), "payload": "17"}),
    ("DATA;recv;fd00::2;", rec.RECV, {"payload": ""}),
    ("DIO", rec.CONTROL, {"kind": "DIO"}),
    ("UID", rec.CONTROL, {"kind": "UID"}),
    ("ADDR,", rec.ADDR, {"addr": rec.Addr()}),
    ("NEIGHBOR,3,1,2", rec.NEIGHBOR, {"addr": rec.Addr(last_byte=3)}),
    ("ROUTE,default,0", rec.DEFAULT, {"addr": None}),
    ("ROUTE,default,1,1800,0", rec.DEFAULT, {"addr": rec.Addr(last_byte=1), "lifetime": 1800}),
    ("ROUTE,05,02,1800,0,0", rec.ROUTE, {"dest": rec.Addr(last_byte=5), "nexthop": rec.Addr(last_byte=2)}),
    ("RPL,dag,2,1,384,12,3", rec.DAG, {"rank": 384}),
    ("RPL,parent,1,128,128,256,3,f,p,450", rec.PARENT, {"addr": rec.Addr(last_byte=1), "preferred": True}),
    ("RPL,parent,1,128,128,256,0, , ,0", rec.PARENT, {"preferred": False, "fresh": False}),
    ("DATA,send,1,42'", rec.SEND, {"seq": 42}),
    ("DATA,recv,7", rec.RECV, {"count": 7}),
]


@pytest.mark.parametrize("text,kind,fields", READ)
def test_records_read_in_both_styles(text, kind, fields):
    r = rec.parse_record(text)
    assert r.kind == kind
    for k, v in fields.items():
        assert r.fields[k] == v


MALFORMED = [
    "DATA;send;fd00::ff:fe00:1",            # cut before the sequence number
    "DATA;send;fd00::ff:fe00:1;1x",
    "DATA;recv;fd00::2",                    # no payload
    "DATA;recv;fd00:zz::2;1",               # garbled address
    "PARENT;fe80::1;128;128",
    "PARENT;fe80::1;128;128;256;3;1;2;450",  # preferred flag neither 0 nor 1
    "ROUTE;fd00::5;fe80::2;18",
    "DAG;2;1;384",
    "DATA,send,1,42",                       # the legacy send record ends in an apostrophe
    "DATA,recv,",
    "RPL,parent,1,128,128,256,3,x,p,450",
    "ROUTE,300,02,1800,0,0",                # not a byte
    "RPL,dodag,1",
]


@pytest.mark.parametrize("text", MALFORMED)
def test_cut_or_garbled_records_are_reported(text):
    with pytest.raises(rec.Malformed):
        rec.parse_record(text)


@pytest.mark.parametrize("text", ["", "GO!", " Starting 'RPL print process'", "DIOX", "DATAsend", "RPL_CONF_STATS is 1"])
def test_other_lines_are_not_records(text):
    assert rec.parse_record(text) is None


def test_log_lines_without_time_or_node_are_counted_not_fatal(tmp_path):
    p = tmp_path / "serial.log"
    p.write_bytes(b"1.5;m3-1;DIO\r\nno separators\nnan;m3-1;DIO\nx;m3-1;DIO\n2.0;;DIO\n2.5;m3-2;\xff\xfe;text\n3;m3-1\n")
    log = rec.read_log(p)
    assert [(l.t, l.node, l.text) for l in log.lines] == [(1.5, "m3-1", "DIO"), (2.5, "m3-2", "\ufffd\ufffd;text")]
    assert log.unreadable == 5


def _reports(lines):
    items = [rec.Parsed(rec.Line(t, "m3-2", text, i), rec.parse_record(text)) for i, (t, text) in enumerate(lines)]
    return list(rec.status_reports(items))


def test_status_reports_split_on_record_order_and_pauses():
    reports = _reports([
        (1.0, "NEIGHBOR;fe80::1;1;1"), (1.0, "DEFAULT;fe80::1;1800;0"), (1.0, "DAG;0;1;256;12;1"),
        (1.0, "PARENT;fe80::1;128;128;256;3;1;1;450"),
        (1.5, "DEFAULT;0;0;0"),                       # next period: no neighbours left
        (2.0, "PARENT;fe80::9;128;128;256;3;1;0;450"),  # after a pause: a report of its own
    ])
    assert [r.t for r in reports] == [1.0, 1.5, 2.0]
    assert reports[0].preferred()["addr"].full == ipaddress.IPv6Address("fe80::1")
    assert reports[1].preferred() is None and reports[1].default == {"addr": None}


def test_a_garbled_time_stamp_does_not_stretch_the_log(tmp_path):
    p = tmp_path / "serial.log"
    p.write_text("9e15;m3-1;DIO\n1.0;m3-1;DIO\n1.5;m3-2;DIS\n2.0;m3-1;DIO\n7e9;m3-2;DIO\n2.5;m3-1;DIO\n"
                 "-40;m3-1;DIO\n3.0;m3-2;DIO\n30.0;m3-1;DIO\n3e9;m3-2;DIO\n")
    log = rec.read_log(p)
    assert [l.t for l in log.lines] == [1.0, 1.5, 2.0, 2.5, 3.0, 30.0]
    assert log.unreadable == 4
