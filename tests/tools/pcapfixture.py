"""Hand-made radio captures: IEEE 802.15.4 frames (with FCS) carrying
uncompressed IPv6 (6LoWPAN dispatch 0x41) with RPL messages or datagrams."""

from __future__ import annotations

import ipaddress
import struct

PAN = 0xABCD
BROADCAST = None


def mac(node_id: int) -> bytes:
    return bytes([0x02, 0, 0, 0, 0, 0, node_id >> 8, node_id & 0xFF])


def fcs(data: bytes) -> int:
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def _addr(text: str) -> bytes:
    return ipaddress.IPv6Address(text).packed


def _checksum(src: bytes, dst: bytes, nh: int, payload: bytes) -> int:
    data = src + dst + struct.pack("!IxxxB", len(payload), nh) + payload
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv6(src: str, dst: str, nh: int, payload: bytes) -> bytes:
    s, d = _addr(src), _addr(dst)
    if nh == 58:
        payload = payload[:2] + struct.pack("!H", _checksum(s, d, nh, payload[:2] + b"\0\0" + payload[4:])) + payload[4:]
    elif nh == 17:
        payload = payload[:6] + struct.pack("!H", _checksum(s, d, nh, payload[:6] + b"\0\0" + payload[8:])) + payload[8:]
    return struct.pack("!IHBB", 0x60000000, len(payload), nh, 64) + s + d + payload


def rpl(code: int, body: bytes) -> bytes:
    return bytes([155, code, 0, 0]) + body


DODAG_ID = "fd00::ff:fe00:1"


def dis() -> bytes:
    return rpl(0, b"\0\0")


def dio(rank: int) -> bytes:
    return rpl(1, struct.pack("!BBHBBBB", 30, 240, rank, 0x90, 240, 0, 0) + _addr(DODAG_ID))


def dao(target: str, seq: int = 1) -> bytes:
    return rpl(2, struct.pack("!BBBB", 30, 0x40, 0, seq) + _addr(DODAG_ID)
               + bytes([5, 18, 0, 128]) + _addr(target) + bytes([6, 4, 0, 0, 0, 30]))


def udp(payload: bytes) -> bytes:
    return struct.pack("!HHHH", 8765, 5678, 8 + len(payload), 0) + payload


def frame(seq: int, src_id: int, dst_id: int | None, ip: bytes, good_fcs: bool = True) -> bytes:
    if dst_id is None:
        fcf = 0x0001 | 0x0040 | 0x0800 | 0xC000
        dst = struct.pack("<H", 0xFFFF)
    else:
        fcf = 0x0001 | 0x0020 | 0x0040 | 0x0C00 | 0xC000
        dst = mac(dst_id)[::-1]
    body = struct.pack("<HBH", fcf, seq, PAN) + dst + mac(src_id)[::-1] + b"\x41" + ip
    crc = fcs(body) ^ (0 if good_fcs else 0xFFFF)
    return body + struct.pack("<H", crc)


def write(path, frames: list[tuple[float, bytes]]) -> None:
    """A pcap with nanosecond stamps, link type 195 (802.15.4 with FCS)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 195))
        for t, data in frames:
            sec = int(t)
            ns = int(round((t - sec) * 1e9))
            f.write(struct.pack("<IIII", sec, ns, len(data), len(data)) + data)
