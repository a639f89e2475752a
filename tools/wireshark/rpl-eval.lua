-- What rpl-eval adds to RPL on the air, for Wireshark and tshark: the state
-- clock that the restore and uid builds append to every DIO after its
-- options, and the UID exchange of the uid builds (ICMPv6 type 155, code
-- 0x90 UID and 0x91 UID request).
--
--   tshark -X lua_script:tools/wireshark/rpl-eval.lua -o 6lowpan.context0:fd00::/64 -r radio.pcap
--
-- Wireshark's own RPL decoder reads the clock as a further option and calls
-- such a DIO malformed; here it decodes the DIO without its last two bytes
-- (the checksum adjusted to that length) and the clock is shown apart. The
-- preference rpleval.dio_clock says whether the capture's DIOs carry the
-- clock: set it to FALSE for captures of the baseline and legacy builds.
-- Fields: rpleval.clock, rpleval.checksum (the DIO's checksum on the air),
-- rpleval.type, rpleval.code, rpleval.uid.dagid, rpleval.uid.instance,
-- rpleval.uid.version, rpleval.uid.clock.

local icmpv6 = DissectorTable.get("ip.proto"):get_dissector(58)
local proto = Proto("rpleval", "rpl-eval RPL state persistence")

local ICMP6_RPL = 155
local CODE_DIO, CODE_UID, CODE_UID_REQUEST = 0x01, 0x90, 0x91
local ICMP6_HEADER_LEN, DIO_BASE_LEN, CLOCK_LEN, UID_LEN = 4, 24, 2, 20

local fields = {
  clock = ProtoField.uint16("rpleval.clock", "Sender's state clock"),
  checksum = ProtoField.uint16("rpleval.checksum", "ICMPv6 checksum on the air", base.HEX),
  type = ProtoField.uint8("rpleval.type", "Type"),
  code = ProtoField.uint8("rpleval.code", "Code", base.HEX),
  dagid = ProtoField.ipv6("rpleval.uid.dagid", "DAG ID"),
  instance = ProtoField.uint8("rpleval.uid.instance", "RPL instance"),
  version = ProtoField.uint8("rpleval.uid.version", "DAG version"),
  uid_clock = ProtoField.uint16("rpleval.uid.clock", "State clock"),
  reserved = ProtoField.bytes("rpleval.uid.reserved", "Reserved"),
}
proto.fields = fields
proto.prefs.dio_clock = Pref.bool("DIOs carry the state clock", true,
  "The capture is of restore or uid builds, whose DIOs end in the sender's state clock")

-- One's complement arithmetic of the Internet checksum (RFC 1071).
local function ones_add(a, b)
  local s = a + b
  return bit32.band(s, 0xFFFF) + bit32.rshift(s, 16)
end
local function ones_sub(a, b) return ones_add(a, bit32.band(bit32.bnot(b), 0xFFFF)) end

-- The checksum of the message without its last two bytes: their word (at an
-- odd offset, each byte in the other half) and 2 of the pseudo-header's
-- length come out of the sum.
local function checksum_without_clock(tvb, len)
  local sum = bit32.band(bit32.bnot(tvb(2, 2):uint()), 0xFFFF)
  local hi, lo = tvb(len - 2, 1):uint(), tvb(len - 1, 1):uint()
  local word = (len % 2 == 0) and (hi * 256 + lo) or (hi + lo * 256)
  sum = ones_sub(ones_sub(sum, word), CLOCK_LEN)
  return bit32.band(bit32.bnot(sum), 0xFFFF)
end

local function dissect_dio(tvb, pinfo, tree, len)
  local bytes = tvb:bytes(0, len - CLOCK_LEN)
  local sum = checksum_without_clock(tvb, len)
  bytes:set_index(2, bit32.rshift(sum, 8))
  bytes:set_index(3, bit32.band(sum, 0xFF))
  icmpv6:call(bytes:tvb("DIO without the state clock"), pinfo, tree)
  local t = tree:add(proto, tvb(len - CLOCK_LEN, CLOCK_LEN))
  t:add(fields.clock, tvb(len - CLOCK_LEN, CLOCK_LEN))
  t:add(fields.checksum, tvb(2, 2))
  pinfo.cols.info:append(", clock " .. tvb(len - CLOCK_LEN, CLOCK_LEN):uint())
end

local function dissect_uid(tvb, pinfo, tree, len, code)
  pinfo.cols.protocol = "ICMPv6"
  local t = tree:add(proto, tvb(0, len))
  t:add(fields.type, tvb(0, 1))
  t:add(fields.code, tvb(1, 1))
  t:add(fields.checksum, tvb(2, 2))
  local body = tvb(ICMP6_HEADER_LEN, len - ICMP6_HEADER_LEN)
  if code == CODE_UID_REQUEST then
    pinfo.cols.info = "RPL Control (UID request)"
    t:add(fields.reserved, body)
    return
  end
  pinfo.cols.info = "RPL Control (UID)"
  if body:len() < UID_LEN then
    t:add_expert_info(PI_MALFORMED, PI_ERROR, "UID shorter than 20 bytes")
    return
  end
  -- The DAG ID in swapped pairs: each 16-bit word with its bytes exchanged.
  local id = ByteArray.new()
  id:set_size(16)
  for k = 0, 7 do
    id:set_index(2 * k, body(2 * k + 1, 1):uint())
    id:set_index(2 * k + 1, body(2 * k, 1):uint())
  end
  t:add(fields.dagid, body(0, 16), id:tvb("DAG ID"):range(0, 16):ipv6())
  t:add(fields.instance, body(16, 1))
  t:add(fields.version, body(17, 1))
  t:add(fields.uid_clock, body(18, 2))
end

function proto.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len >= ICMP6_HEADER_LEN and tvb(0, 1):uint() == ICMP6_RPL and len == tvb:reported_len() then
    local code = tvb(1, 1):uint()
    if code == CODE_DIO and proto.prefs.dio_clock and len >= ICMP6_HEADER_LEN + DIO_BASE_LEN + CLOCK_LEN then
      return dissect_dio(tvb, pinfo, tree, len)
    end
    if code == CODE_UID or code == CODE_UID_REQUEST then
      return dissect_uid(tvb, pinfo, tree, len, code)
    end
  end
  return icmpv6:call(tvb, pinfo, tree)
end

DissectorTable.get("ip.proto"):add(58, proto)
