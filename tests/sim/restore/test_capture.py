"""The persistence additions on the air, decoded by tshark from the line's
radio.pcap: the UID messages are ICMPv6 type 155 with codes 144 and 145 (which
tshark alone takes for secured RPL messages, by the code's high bit), and
with tools/wireshark/rpl-eval.lua the restore builds' DIOs decode with their
state clock and no frame is malformed."""

import subprocess

import pytest

from conftest import ROOT, run_line

PLUGIN = ROOT / "tools" / "wireshark" / "rpl-eval.lua"
ACTIONS = """
[[action]]
at = 60
node = 3
type = "reboot"
restore = true
"""


@pytest.fixture(scope="module", params=["uid", "restore"])
def run(request, tmp_path_factory):
    return run_line(tmp_path_factory.mktemp(request.param), request.param, ACTIONS, 80)


def decode(run, fields, display_filter, plugin=True):
    """One row per frame matching the filter: the fields' first values."""
    cmd = ["tshark", "-r", str(run.dir / "radio.pcap"), "-o", "6lowpan.context0:fd00::/64",
           "-Y", display_filter, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"]
    if plugin:
        cmd[1:1] = ["-X", f"lua_script:{PLUGIN}"]
    for f in fields:
        cmd += ["-e", f]
    res = subprocess.run(cmd, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    return [line.split("|") for line in res.stdout.splitlines()]


def test_tshark_alone_shows_the_uid_messages_as_rpl_control_codes(run):
    if run.config != "uid":
        pytest.skip("no UID exchange in this configuration")
    codes = {row[0] for row in decode(run, ["icmpv6.code"], "icmpv6.type == 155", plugin=False)}
    assert {"144", "145"} <= codes


def test_no_frame_is_malformed_and_every_dio_carries_its_clock(run):
    assert decode(run, ["frame.number"], "_ws.malformed") == []
    dios = decode(run, ["wpan.src64", "rpleval.clock", "icmpv6.rpl.dio.instance", "icmpv6.checksum.status",
                        "frame.time_epoch"], "icmpv6.type == 155 && icmpv6.code == 1")
    assert len(dios) > 20
    last = {}
    for src, clock, instance, checksum, t in dios:
        assert instance == "30" and checksum == "1" and clock != ""
        # Each sender's clock only moves on, except across its reboot.
        rebooted = src.endswith(":03") and last.get(src, (0, 0))[1] < 60 <= float(t)
        assert rebooted or int(clock) >= last.get(src, (0, 0))[0], (src, clock, t)
        last[src] = (int(clock), float(t))


def test_the_uid_messages_decode(run):
    if run.config != "uid":
        pytest.skip("no UID exchange in this configuration")
    requests = decode(run, ["ipv6.src", "ipv6.dst"], "rpleval.code == 0x91")
    assert requests and all(row == ["fe80::3", "ff02::1a"] for row in requests)
    answers = decode(run, ["ipv6.src", "ipv6.dst", "rpleval.uid.dagid", "rpleval.uid.instance",
                           "rpleval.uid.version", "rpleval.uid.clock"], "rpleval.code == 0x90")
    assert {row[0] for row in answers} == {"fe80::2", "fe80::4"}
    for src, dst, dagid, instance, version, clock in answers:
        assert (dst, dagid, instance, version) == ("fe80::3", "fd00::ff:fe00:1", "30", "240")
        assert int(clock) > 0
