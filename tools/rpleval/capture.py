"""RPL control messages and datagrams seen on the air, read with tshark.

The duty-cycled MAC puts each frame on the air many times (strobes, and
retransmissions after a missing acknowledgement) under one MAC sequence
number; copies of one frame are counted once, at the first copy.
"""

from __future__ import annotations

import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

RPL_ICMP_TYPE = 155
# UID requests (0x91) count as UID messages: the exchange costs both, though
# the console prints a line only for the answers.
CODES = {0: "DIS", 1: "DIO", 2: "DAO", 0x90: "UID", 0x91: "UID"}
SINK_PORT = 5678

# Copies of one frame (same sender, sequence number and content) closer than
# this are one transmission; a node sends far fewer than 256 frames in it.
SAME_FRAME_WINDOW_S = 4.0

_FIELDS = ["frame.time_epoch", "wpan.fcs_ok", "wpan.seq_no", "wpan.src64", "wpan.src16", "wpan.dst64",
           "wpan.dst16", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.code", "icmpv6.rpl.opt.target.prefix",
           "udp.dstport"]


class CaptureError(Exception):
    pass


@dataclass(frozen=True)
class Frame:
    t: float
    seq: int | None
    src: int | None          # board id from the sender's link address
    dst: int | None          # board id of the receiver; None for broadcast
    ip_src: str | None
    kind: str                # DIS, DIO, DAO, UID, DATA
    targets: tuple[str, ...] = ()


@dataclass
class Capture:
    frames: list[Frame] = field(default_factory=list)   # one per transmission, in time order
    copies: int = 0                                      # frames on the air, copies included
    bad_fcs: int = 0


def tshark_path() -> str | None:
    return shutil.which("tshark")


def link_address_id(text: str) -> int | None:
    """Board id of a link address 02:00:00:00:00:00:hh:ll (or a short address)."""
    if not text:
        return None
    parts = text.replace("-", ":").split(":")
    try:
        if len(parts) == 8:
            b = [int(p, 16) for p in parts]
            if b[0] == 0x02 and not any(b[1:6]):
                return (b[6] << 8) | b[7]
            return None
        v = int(text, 0)
        return None if v == 0xFFFF else v
    except ValueError:
        return None


def _first(text: str) -> str:
    return text.split(",")[0] if text else ""


def read(path, tshark: str | None = None) -> Capture:
    tshark = tshark or tshark_path()
    if tshark is None:
        raise CaptureError("tshark not found")
    cmd = [tshark, "-n", "-r", str(path), "-o", "6lowpan.context0:fd00::/64",
           "-Y", f"icmpv6.type == {RPL_ICMP_TYPE} || udp.dstport == {SINK_PORT}",
           "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in _FIELDS:
        cmd += ["-e", f]
    try:
        res = subprocess.run(cmd, capture_output=True, text=True, check=False)
    except OSError as e:
        raise CaptureError(f"cannot run tshark: {e}") from e
    if res.returncode != 0:
        raise CaptureError(f"tshark failed: {res.stderr.strip()[:200]}")
    return parse_fields(res.stdout)


def parse_fields(text: str) -> Capture:
    cap = Capture()
    last_seen: dict[tuple, float] = {}
    for row in text.splitlines():
        cols = row.split("\t")
        if len(cols) < len(_FIELDS):
            cols += [""] * (len(_FIELDS) - len(cols))
        (t, fcs_ok, seq, src64, src16, dst64, dst16, ip_src, _ip_dst, itype, icode, targets, dport) = cols[:len(_FIELDS)]
        try:
            t = float(t)
        except ValueError:
            continue
        if fcs_ok.strip().lower() in ("0", "false"):
            cap.bad_fcs += 1
            continue
        kind = None
        if _first(itype) == str(RPL_ICMP_TYPE):
            try:
                kind = CODES.get(int(_first(icode), 0))
            except ValueError:
                kind = None
        elif _first(dport) == str(SINK_PORT):
            kind = "DATA"
        if kind is None:
            continue
        cap.copies += 1
        seqno = int(seq) if seq.isdigit() else None
        src = link_address_id(_first(src64)) if src64 else link_address_id(_first(src16))
        dst = link_address_id(_first(dst64)) if dst64 else link_address_id(_first(dst16))
        frame = Frame(t, seqno, src, dst, _first(ip_src) or None, kind,
                      tuple(x for x in targets.split(",") if x))
        key = (src, seqno, dst, kind, frame.ip_src, frame.targets)
        prev = last_seen.get(key)
        last_seen[key] = t
        if prev is not None and t - prev < SAME_FRAME_WINDOW_S:
            continue
        cap.frames.append(frame)
    cap.frames.sort(key=lambda f: f.t)
    return cap


def available(run_dir) -> Path | None:
    p = Path(run_dir) / "radio.pcap"
    return p if p.exists() else None
