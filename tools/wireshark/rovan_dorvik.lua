-- Wireshark dissector for the line captures of Rovan and Dorvik.
--
-- Link type 147 (USER0): first-generation radio frames (Rovan's lines).
-- Link type 148 (USER1): second-generation station frames (Dorvik's line).
--
-- Each captured packet is one chunk as the program read or wrote it, so a
-- frame may begin in one packet and end in a later one of the same line and
-- direction; frames are put back together on the first pass and shown in the
-- packet where their last byte arrived. Text is code page 936.
--
-- Install: copy into Wireshark's plugin folder (cmake --install does), or
-- tshark -X lua_script:rovan_dorvik.lua -r capture.pcapng

local rovan = Proto("rovan", "Rovan radio link (first generation)")
local dorvik = Proto("dorvik", "Dorvik station link (second generation)")

local f_iface = Field.new("frame.interface_id")

------------------------------------------------------------------------
-- Reassembly shared by both: per line and direction, the bytes of a frame
-- in progress; per packet, what it completed.

local function new_state() return { carry = {}, results = {} } end
local rovan_state = new_state()
local dorvik_state = new_state()
function rovan.init() rovan_state = new_state() end
function dorvik.init() dorvik_state = new_state() end

local function stream_key(pinfo)
  local iface = f_iface()
  return tostring(iface and iface.value or 0) .. "/" .. tostring(pinfo.p2p_dir)
end

local function direction_text(pinfo)
  if pinfo.p2p_dir == P2P_DIR_SENT then return "->" end
  if pinfo.p2p_dir == P2P_DIR_RECV then return "<-" end
  return "--"
end

-- Item: { shape = "whole" | "cut" | "unframed" | "open", bytes = string,
--         offset = start in this packet, or nil when it began earlier }
local function reassemble(state, pinfo, tvb, split)
  local cached = state.results[pinfo.number]
  if cached and pinfo.visited then return cached end
  local key = stream_key(pinfo)
  local carry = state.carry[key] or { frame = nil, start = nil, zeros = 0 }
  local items = split(carry, tvb:raw(), pinfo.p2p_dir == P2P_DIR_SENT)
  state.carry[key] = carry
  state.results[pinfo.number] = items
  return items
end

------------------------------------------------------------------------
-- First generation. A 0x00 starts a frame, the first 0xFF ends it.

local LONGEST_FIRST = 300

local function split_first(carry, bytes, sent)
  local items = {}
  local stray_from = nil
  local function flush_stray(upto)
    if stray_from and upto > stray_from then
      items[#items + 1] = { shape = "unframed", bytes = bytes:sub(stray_from + 1, upto), offset = stray_from }
    end
    stray_from = nil
  end
  for i = 1, #bytes do
    local b = bytes:byte(i)
    local pos = i - 1
    if b == 0x00 then
      flush_stray(pos)
      if carry.frame then
        items[#items + 1] = { shape = "cut", bytes = carry.frame, offset = carry.start }
      end
      carry.frame = "\0"
      carry.start = pos
    elseif carry.frame == nil then
      if stray_from == nil then stray_from = pos end
    else
      carry.frame = carry.frame .. string.char(b)
      if b == 0xFF then
        items[#items + 1] = { shape = "whole", bytes = carry.frame, offset = carry.start }
        carry.frame = nil
      elseif #carry.frame > LONGEST_FIRST then
        items[#items + 1] = { shape = "cut", bytes = carry.frame, offset = carry.start }
        carry.frame = nil
      end
    end
  end
  flush_stray(#bytes)
  if carry.frame then
    items[#items + 1] = { shape = "open", bytes = carry.frame, offset = carry.start }
    carry.start = nil  -- it began in this packet; later packets see it as carried
  end
  return items
end

------------------------------------------------------------------------
-- Second generation. Three 0x00 start a frame wherever they stand; its
-- length follows from the lead, type and length bytes.

local function second_length(f, sent)
  if #f < 4 then return nil end
  local lead = f:byte(4)
  if sent then
    if lead == 0x01 then return 5 end  -- direct poll form
    if #f < 5 then return nil end
    local t = f:byte(5)
    if t == 0x01 then return 6 end
    if t >= 0x03 and t <= 0x05 then return 5 end
    if t == 0x02 then
      if #f < 6 then return nil end
      return 6 + f:byte(6)
    end
    return nil
  end
  for i = 5, #f do
    local b = f:byte(i)
    if not (b == 0x00 or (b >= 0x02 and b <= 0x06)) then
      if b == 0x01 then return nil end  -- ignored frame: runs to the next preamble
      return i + b
    end
  end
  return nil
end

local function split_second(carry, bytes, sent)
  local items = {}
  local stray = ""
  local stray_from = nil
  for i = 1, #bytes do
    local b = bytes:byte(i)
    local pos = i - 1
    carry.zeros = (b == 0) and carry.zeros + 1 or 0
    if carry.zeros == 3 then
      if carry.frame then
        local before = carry.frame:sub(1, #carry.frame - 2)
        if #before > 0 then items[#items + 1] = { shape = "cut", bytes = before, offset = carry.start } end
      else
        local before = stray:sub(1, math.max(0, #stray - 2))
        if #before > 0 then items[#items + 1] = { shape = "unframed", bytes = before, offset = stray_from } end
      end
      stray, stray_from = "", nil
      carry.frame = "\0\0\0"
      carry.start = (pos >= 2) and pos - 2 or nil
    elseif carry.frame == nil then
      if stray_from == nil then stray_from = pos end
      stray = stray .. string.char(b)
    elseif not (b == 0 and #carry.frame == 3) then
      carry.frame = carry.frame .. string.char(b)
      local whole = second_length(carry.frame, sent)
      if whole and #carry.frame >= whole then
        items[#items + 1] = { shape = "whole", bytes = carry.frame, offset = carry.start }
        carry.frame = nil
        carry.zeros = 0
      end
    end
  end
  -- Bytes outside frames end with their packet, but trailing zeros may be
  -- the start of a preamble.
  local keep = #stray
  while keep > 0 and stray:byte(keep) == 0 do keep = keep - 1 end
  if keep > 0 then items[#items + 1] = { shape = "unframed", bytes = stray:sub(1, keep), offset = stray_from } end
  if carry.frame then
    items[#items + 1] = { shape = "open", bytes = carry.frame, offset = carry.start }
    carry.start = nil
  end
  return items
end

-- The frame's bytes as a tvb: the packet's own range when it lies inside
-- the packet, else a reassembled one of its own.
local function frame_tvb(tvb, item)
  if item.offset and item.offset + #item.bytes <= tvb:len() then
    return tvb(item.offset, #item.bytes):tvb(), tvb(item.offset, #item.bytes)
  end
  local whole = ByteArray.new(item.bytes, true):tvb("Reassembled frame")
  return whole, whole()
end

------------------------------------------------------------------------
-- First-generation fields.

local commands = { [1] = "next packet", [2] = "send again", [3] = "messages waiting", [4] = "end of download",
                   [35] = "download notice" }

local rf = {
  kind = ProtoField.string("rovan.kind", "Frame kind"),
  -- No value table: Wireshark would call every terminal but 254 "Unknown".
  terminal = ProtoField.uint8("rovan.terminal", "Terminal", base.DEC),
  address_check = ProtoField.uint8("rovan.address_check", "Address check", base.HEX),
  type = ProtoField.uint8("rovan.type", "Type", base.DEC),
  command = ProtoField.uint8("rovan.command", "Command", base.DEC, commands),
  type_check = ProtoField.uint8("rovan.type_check", "Type check", base.HEX),
  length = ProtoField.uint8("rovan.length", "Length", base.DEC),
  count = ProtoField.uint8("rovan.count", "Packet count", base.DEC),
  packet = ProtoField.uint8("rovan.packet", "Packet number", base.DEC),
  data = ProtoField.bytes("rovan.data", "Data"),
  text = ProtoField.string("rovan.text", "Text"),
  checksum = ProtoField.uint8("rovan.checksum", "Checksum", base.HEX),
  checksum_ok = ProtoField.bool("rovan.checksum_ok", "Checksum correct"),
  sequence = ProtoField.uint8("rovan.test_sequence", "Test sequence number", base.DEC),
  table = ProtoField.uint8("rovan.table", "Table", base.DEC),
  records = ProtoField.uint16("rovan.records", "Records in table", base.DEC),
  record = ProtoField.uint16("rovan.record", "Record number", base.DEC),
  bytes = ProtoField.bytes("rovan.bytes", "Bytes outside frames"),
}
rovan.fields = rf

local re = {
  bad_checksum = ProtoExpert.new("rovan.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR),
  bad_check = ProtoExpert.new("rovan.check.bad", "Check byte is not the complement", expert.group.MALFORMED,
                              expert.severity.ERROR),
  bad_length = ProtoExpert.new("rovan.length.bad", "Length byte disagrees with the frame", expert.group.MALFORMED,
                               expert.severity.ERROR),
  cut = ProtoExpert.new("rovan.cut", "Frame cut short: a new frame began or it grew too long", expert.group.MALFORMED,
                        expert.severity.WARN),
  stray = ProtoExpert.new("rovan.stray", "Bytes outside any frame", expert.group.PROTOCOL, expert.severity.NOTE),
}
rovan.experts = { re.bad_checksum, re.bad_check, re.bad_length, re.cut, re.stray }

local function checksum_of(range, from, count)
  local sum = 0
  for i = from, from + count - 1 do sum = sum + range(i, 1):uint() end
  return sum % 128 + 1
end

-- The terminal byte; 254 addresses every terminal at once.
local function add_terminal(tree, range)
  local item = tree:add(rf.terminal, range)
  if range:uint() == 254 then item:append_text(" (all terminals)") end
end

-- Returns a one-line summary for the Info column.
local function dissect_first(r, tree, sent, shape)
  local n = r:len()
  local t = tree
  if shape == "unframed" then
    t:add(rf.bytes, r)
    t:add_proto_expert_info(re.stray)
    return "stray bytes"
  end
  if shape == "cut" or n < 4 or r(n - 1, 1):uint() ~= 0xFF then
    t:add_proto_expert_info(re.cut)
    if n >= 2 then add_terminal(t, r(1, 1)) end
    return "frame cut short"
  end
  local term = r(1, 1):uint()
  add_terminal(t, r(1, 1))
  local item = t:add(rf.address_check, r(2, 1))
  if r(2, 1):uint() ~= 255 - term then item:add_proto_expert_info(re.bad_check) end
  local who = (term == 254) and "all" or ("T" .. term)
  if n == 4 then
    local kind = sent and "poll" or "empty reply"
    t:add(rf.kind, kind)
    return kind .. " " .. who
  end
  local c = r(3, 1):uint()
  if n == 5 then
    -- Too short to hold the length byte.
    t:add(rf.type, r(3, 1))
    t:add_proto_expert_info(re.bad_length)
    return "short frame " .. who
  end
  if n == 6 and sent then t:add(rf.command, r(3, 1)) else t:add(rf.type, r(3, 1)) end
  item = t:add(rf.type_check, r(4, 1))
  if r(4, 1):uint() ~= 255 - c then item:add_proto_expert_info(re.bad_check) end
  if n == 6 then
    if sent then
      t:add(rf.kind, "command")
      return "command " .. c .. (commands[c] and (" (" .. commands[c] .. ")") or "") .. " " .. who
    end
    t:add(rf.kind, "command-only reply")
    return "command-only type " .. c .. " " .. who
  end
  local len = r(5, 1):uint()
  item = t:add(rf.length, r(5, 1))
  -- Every data frame carries its packet count and number; a download record
  -- carries its two record counters there.
  local least = (term == 254 and sent) and 4 or 2
  if n ~= len + 8 or len < least then
    item:add_proto_expert_info(re.bad_length)
    return "data " .. who .. " type " .. c .. ": bad length"
  end
  local want = checksum_of(r, 6, len)
  local got = r(6 + len, 1):uint()
  -- The time frame's checksum covers its first 35 data bytes only.
  if got ~= want and c == 5 and len > 35 then want = checksum_of(r, 6, 35) end
  local summary
  if term == 254 and sent then
    t:add(rf.kind, "download record")
    t:add(rf.table, r(3, 1), c - 1)
    local records = (r(6, 1):uint() - 1) + (r(7, 1):uint() - 1) * 200
    local record = (r(8, 1):uint() - 1) + (r(9, 1):uint() - 1) * 200
    t:add(rf.records, r(6, 2), records)
    t:add(rf.record, r(8, 2), record)
    if len > 4 then t:add_packet_field(rf.text, r(10, len - 4), ENC_GB18030) end
    summary = "download record table " .. (c - 1) .. " record " .. record .. "/" .. records
  elseif c == 0x55 then
    t:add(rf.kind, "test frame")
    t:add(rf.sequence, r(6, 1))
    t:add(rf.data, r(7, len - 1))
    summary = "test frame " .. who .. " S=" .. r(6, 1):uint()
  else
    t:add(rf.kind, sent and "answer packet" or "request packet")
    t:add(rf.count, r(6, 1))
    t:add(rf.packet, r(7, 1))
    if len > 2 then
      t:add(rf.data, r(8, len - 2))
      t:add_packet_field(rf.text, r(8, len - 2), ENC_GB18030)
    end
    summary = (sent and "answer " or "data ") .. who .. " type " .. c .. " packet " .. r(7, 1):uint() .. "/" ..
              r(6, 1):uint()
  end
  item = t:add(rf.checksum, r(6 + len, 1))
  t:add(rf.checksum_ok, r(6 + len, 1), got == want):set_generated()
  if got ~= want then
    item:add_proto_expert_info(re.bad_checksum, string.format("Bad checksum 0x%02X (should be 0x%02X)", got, want))
    summary = summary .. " [BAD CHECKSUM]"
  end
  return summary
end

------------------------------------------------------------------------
-- Second-generation fields.

local frame_types = { [1] = "poll", [2] = "data", [3] = "station query", [4] = "query begin", [5] = "query end" }

local df = {
  kind = ProtoField.string("dorvik.kind", "Frame kind"),
  preamble = ProtoField.bytes("dorvik.preamble", "Preamble"),
  lead = ProtoField.uint8("dorvik.lead", "Lead byte", base.HEX),
  station = ProtoField.int8("dorvik.station", "Station", base.DEC),
  type = ProtoField.uint8("dorvik.type", "Type", base.HEX, frame_types),
  length = ProtoField.uint8("dorvik.length", "Length", base.DEC),
  address = ProtoField.uint8("dorvik.address", "Address", base.DEC),
  terminal = ProtoField.uint8("dorvik.terminal", "Terminal", base.DEC),
  packet = ProtoField.uint8("dorvik.packet", "Packet number", base.DEC),
  more = ProtoField.bool("dorvik.more", "Another packet follows"),
  code = ProtoField.string("dorvik.code", "Code"),
  content = ProtoField.bytes("dorvik.content", "Content"),
  text = ProtoField.string("dorvik.text", "Text"),
  channel = ProtoField.uint8("dorvik.channel", "Channel", base.DEC),
  skipped = ProtoField.bytes("dorvik.skipped", "Bytes before the length"),
  bytes = ProtoField.bytes("dorvik.bytes", "Bytes"),
}
dorvik.fields = df

local de = {
  cut = ProtoExpert.new("dorvik.cut", "Frame cut short by the next preamble", expert.group.MALFORMED,
                        expert.severity.WARN),
  unknown = ProtoExpert.new("dorvik.unknown", "Frame of unknown form", expert.group.PROTOCOL, expert.severity.NOTE),
  address = ProtoExpert.new("dorvik.address.unused", "The station's frames Dorvik uses carry address 255",
                            expert.group.PROTOCOL, expert.severity.NOTE),
}
dorvik.experts = { de.cut, de.unknown, de.address }

local function dissect_second(r, tree, sent, shape)
  local n = r:len()
  local t = tree
  if shape == "unframed" then
    t:add(df.bytes, r)
    local raw = r:bytes():raw()
    if raw:sub(1, 5) == "\255\035\220\085\170" then t:add(df.kind, "enter configuration mode"); return "configuration mode, enter" end
    if raw:sub(1, 5) == "\255\170\085\050\205" then t:add(df.kind, "configuration acknowledged"); return "configuration mode acknowledged" end
    if sent and n == 4 and raw:byte(1) == 0x03 and raw:byte(2) == 0x50 then
      t:add(df.kind, "data-station record")
      t:add(df.channel, r(2, 1), math.floor(bit.band(r(2, 1):uint(), 0x1E) / 2))
      t:add(df.station, r(3, 1), r(3, 1):uint() - 0xC0)
      return "data-station record"
    end
    return "unframed bytes"
  end
  if shape == "cut" then t:add_proto_expert_info(de.cut) end
  if n < 5 then t:add(df.bytes, r); return "short frame" end
  t:add(df.preamble, r(0, 3))
  local lead = r(3, 1):uint()
  if sent then
    if lead == 0x01 then
      t:add(df.kind, "direct poll")
      t:add(df.terminal, r(4, 1))
      return "direct poll T" .. r(4, 1):uint()
    end
    t:add(df.lead, r(3, 1))
    t:add(df.station, r(3, 1), lead - 0xC0)
    local ty = r(4, 1):uint()
    t:add(df.type, r(4, 1))
    if ty == 1 and n >= 6 then
      t:add(df.kind, "poll")
      t:add(df.terminal, r(5, 1))
      return "poll T" .. r(5, 1):uint()
    elseif ty == 3 then t:add(df.kind, "station query"); return "station query " .. (lead - 0xC0)
    elseif ty == 4 then t:add(df.kind, "query begin"); return "station query begin"
    elseif ty == 5 then t:add(df.kind, "query end"); return "station query end"
    elseif ty == 2 and n >= 13 then
      t:add(df.kind, "data")
      t:add(df.length, r(5, 1))
      t:add(df.address, r(6, 1))
      t:add(df.terminal, r(6, 1))
      t:add(df.packet, r(7, 1))
      t:add(df.more, r(8, 1), r(8, 1):uint() ~= 0)
      t:add(df.code, r(9, 4))
      if n > 13 then
        t:add(df.content, r(13))
        t:add_packet_field(df.text, r(13), ENC_GB18030)
      end
      return "data to T" .. r(6, 1):uint() .. " code '" .. r(9, 4):string() .. "' packet " .. r(7, 1):uint() ..
             (r(8, 1):uint() ~= 0 and " more" or " last")
    end
    t:add_proto_expert_info(de.unknown)
    return "frame of unknown form"
  end
  t:add(df.lead, r(3, 1))
  t:add(df.station, r(3, 1), lead - 0xC0)
  local i = 4
  while i < n and (r(i, 1):uint() == 0 or (r(i, 1):uint() >= 2 and r(i, 1):uint() <= 6)) do i = i + 1 end
  if i > 4 then t:add(df.skipped, r(4, i - 4)) end
  if i < n and r(i, 1):uint() == 1 then
    t:add(df.kind, "ignored frame")
    return "ignored frame"
  end
  if i + 8 > n then t:add_proto_expert_info(de.cut); return "short frame" end
  t:add(df.kind, "data")
  t:add(df.length, r(i, 1))
  local item = t:add(df.address, r(i + 1, 1))
  if r(i + 1, 1):uint() ~= 255 then item:add_proto_expert_info(de.address) end
  local packet = r(i + 2, 1):uint()
  t:add(df.packet, r(i + 2, 1))
  t:add(df.more, r(i + 3, 1), r(i + 3, 1):uint() ~= 0)
  t:add(df.code, r(i + 4, 4))
  local code = r(i + 4, 4):string()
  local summary = "station " .. (lead - 0xC0) .. " code '" .. code .. "' packet " .. packet ..
                  (r(i + 3, 1):uint() ~= 0 and " more" or " last")
  local at = i + 8
  if at < n then
    t:add(df.content, r(at))
    if code == "DQPZ" and n - at >= 4 then
      t:add(df.channel, r(at + 1, 1), math.floor(bit.band(r(at + 1, 1):uint(), 0x1E) / 2))
      t:add(df.station, r(at + 2, 1), r(at + 2, 1):uint() - 0xC0)
    elseif code:sub(1, 3) ~= "CRC" then
      -- A terminal's message starts with its number as one byte.
      if packet == 1 then
        t:add(df.terminal, r(at, 1))
        summary = summary .. " from T" .. r(at, 1):uint()
        at = at + 1
      end
      if at < n then t:add_packet_field(df.text, r(at), ENC_GB18030) end
    end
  end
  return summary
end

------------------------------------------------------------------------

local function make_dissector(proto, state, split, dissect_one, name)
  return function(tvb, pinfo, root)
    pinfo.cols.protocol = name
    if tvb:len() == 0 then return 0 end  -- a note of the capture (see the packet comment)
    local items = reassemble(state, pinfo, tvb, split)
    local sent = pinfo.p2p_dir == P2P_DIR_SENT
    local summaries = {}
    for _, it in ipairs(items) do
      if it.shape == "open" then
        local tree = root:add(proto, it.offset and tvb(it.offset) or tvb())
        tree:append_text(": frame continues in a later packet (" .. #it.bytes .. " bytes so far)")
      else
        local ftvb, range = frame_tvb(tvb, it)
        local tree = root:add(proto, range)
        local summary = dissect_one(ftvb(), tree, sent, it.shape)
        tree:append_text(", " .. summary)
        summaries[#summaries + 1] = summary
      end
    end
    local info = direction_text(pinfo) .. " "
    if #summaries == 0 then info = info .. "(part of a frame)" else info = info .. table.concat(summaries, "; ") end
    pinfo.cols.info = info
    return tvb:len()
  end
end

rovan.dissector = make_dissector(rovan, rovan_state, split_first, dissect_first, "ROVAN")
dorvik.dissector = make_dissector(dorvik, dorvik_state, split_second, dissect_second, "DORVIK")

local encaps = wtap_encaps or wtap
local table_ = DissectorTable.get("wtap_encap")
table_:add(encaps.USER0, rovan)
table_:add(encaps.USER1, dorvik)
