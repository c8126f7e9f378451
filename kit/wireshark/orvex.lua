-- Dissector for Orvex wire captures (pcapng, link type USER0 = 147): the
-- physical frames in each direction's byte stream, and the session frames
-- carried in their payloads, reassembled per direction and peer address.
--
-- A packet is one transport block: a write of the stack, or a read, which
-- may hold part of a frame or several frames. Both streams are followed on
-- the first pass; each frame is shown on the packet that holds its last byte.
--
-- Install: copy this file into the personal Lua plugins folder
-- (%APPDATA%\Wireshark\plugins on Windows, ~/.local/lib/wireshark/plugins
-- on Linux), or run tshark -X lua_script:orvex.lua.

local orvex = Proto("orvex", "Orvex link")

local frame_types = { [0] = "Ctrl", [1] = "Respone", [2] = "Event", [3] = "Data" }
local device_tids = {
    [0] = "INIT", [1] = "SETTING", [2] = "CON", [3] = "PIN", [4] = "QUERY", [5] = "QUERY_BASE_MAC",
    [6] = "QUERY_BT_VERSION", [9] = "CRADLE_SETTING", [16] = "INFO", [17] = "LOCAL_MAC", [18] = "CUSTUM",
    [19] = "LINK_EVENT", [20] = "LOCAL_WARNNING", [21] = "VERSION",
}
local session_tids = { [16] = "RESPONE", [17] = "RX_RECV_FAIL", [18] = "RX_RECV_SUCCESS", [19] = "TX_STANDBY",
                       [20] = "RX_STANDBY" }
local remote_status = { [0] = "RECV_SUCCESS", [1] = "RECV_READY", [2] = "SEND_COMPLETE" }
local crc_status = { [0] = "Bad", [1] = "Good" }
local directions = { [0] = "in", [1] = "out" }

local F = {
    dir = ProtoField.uint8("orvex.dir", "Direction", base.DEC, directions),
    p1 = ProtoField.none("orvex.p1", "Physical frame"),
    p1_magic = ProtoField.uint16("orvex.p1.magic", "Start magic", base.HEX),
    p1_version = ProtoField.uint8("orvex.p1.version", "Version", base.DEC, nil, 0x07),
    p1_type = ProtoField.uint8("orvex.p1.type", "Frame type", base.DEC, frame_types, 0xF8),
    p1_length = ProtoField.uint8("orvex.p1.length", "Payload length", base.DEC),
    p1_tid = ProtoField.uint8("orvex.p1.tid", "Device frame type", base.DEC, device_tids),
    p1_addr = ProtoField.ether("orvex.p1.addr", "Address"),
    p1_tag_high = ProtoField.uint16("orvex.p1.tag_high", "Tag bytes 10-11", base.HEX),
    p1_record = ProtoField.bytes("orvex.p1.record", "Record"),
    p1_warn_id = ProtoField.uint8("orvex.p1.record.warn_id", "Warning / flow control mode", base.DEC),
    p1_rec_state = ProtoField.uint8("orvex.p1.record.state", "State / parameter 0", base.DEC),
    p1_target = ProtoField.ether("orvex.p1.record.mac", "Record address"),
    p1_cradle = ProtoField.uint8("orvex.p1.record.cradle_connect", "Cradle connect", base.DEC),
    p1_payload = ProtoField.bytes("orvex.p1.payload", "Payload"),
    p1_crc = ProtoField.uint16("orvex.p1.crc", "Header checksum", base.HEX),
    p1_crc_calc = ProtoField.uint16("orvex.p1.crc.computed", "Computed checksum", base.HEX),
    p1_crc_status = ProtoField.uint8("orvex.p1.crc.status", "Checksum status", base.DEC, crc_status),
    p1_end = ProtoField.uint16("orvex.p1.end_magic", "End magic", base.HEX),
    p1_packets = ProtoField.string("orvex.p1.packets", "Carried in packets"),
    p1_stray = ProtoField.uint32("orvex.p1.stray", "Stray bytes", base.DEC),

    p2 = ProtoField.none("orvex.p2", "Session frame"),
    p2_addr = ProtoField.string("orvex.p2.addr", "Peer address"),
    p2_magic = ProtoField.uint16("orvex.p2.magic", "Start magic", base.HEX),
    p2_version = ProtoField.uint8("orvex.p2.version", "Version", base.DEC, nil, 0x07),
    p2_type = ProtoField.uint8("orvex.p2.type", "Frame type", base.DEC, frame_types, 0xF8),
    p2_dd_offset = ProtoField.uint8("orvex.p2.dd_offset", "Payload / record offset", base.DEC),
    p2_data_length = ProtoField.uint16("orvex.p2.data_length", "Data length", base.DEC),
    p2_ctrl_tid = ProtoField.uint16("orvex.p2.ctrl_tid", "Control frame number", base.DEC, session_tids),
    p2_packet_id = ProtoField.uint16("orvex.p2.packet_id", "Packet id", base.DEC),
    p2_packet_count = ProtoField.uint16("orvex.p2.packet_count", "Packet count", base.DEC),
    p2_task_id = ProtoField.uint16("orvex.p2.task_id", "Task id", base.DEC),
    p2_task_size = ProtoField.uint32("orvex.p2.task_size", "Task size", base.DEC),
    p2_status = ProtoField.uint8("orvex.p2.status", "Status", base.DEC, remote_status),
    p2_reason = ProtoField.uint8("orvex.p2.reason", "Reason", base.DEC),
    p2_param0 = ProtoField.uint8("orvex.p2.param0", "Parameter 0", base.DEC),
    p2_param1 = ProtoField.uint8("orvex.p2.param1", "Parameter 1", base.DEC),
    p2_notice_addr = ProtoField.string("orvex.p2.notice_addr", "Window notice sender"),
    p2_payload = ProtoField.bytes("orvex.p2.payload", "Payload"),
    p2_crc = ProtoField.uint16("orvex.p2.crc", "Checksum", base.HEX),
    p2_crc_calc = ProtoField.uint16("orvex.p2.crc.computed", "Computed checksum", base.HEX),
    p2_crc_status = ProtoField.uint8("orvex.p2.crc.status", "Checksum status", base.DEC, crc_status),
    p2_end = ProtoField.uint16("orvex.p2.end_magic", "End magic", base.HEX),
    p2_resend = ProtoField.bool("orvex.p2.resend", "Resent packet"),
    p2_stray = ProtoField.uint32("orvex.p2.stray", "Stray bytes", base.DEC),
    -- Why the stack's parser passes a frame over (the words `orvex decode` uses).
    p1_rejected = ProtoField.string("orvex.p1.rejected", "Rejected for"),
    p2_rejected = ProtoField.string("orvex.p2.rejected", "Rejected for"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
orvex.fields = field_list

local E = {
    p1_crc = ProtoExpert.new("orvex.p1.crc.bad", "Physical header checksum mismatch", expert.group.CHECKSUM,
                             expert.severity.ERROR),
    p2_crc = ProtoExpert.new("orvex.p2.crc.bad", "Session checksum mismatch", expert.group.CHECKSUM,
                             expert.severity.ERROR),
    p2_offset = ProtoExpert.new("orvex.p2.offset.bad", "Session payload offset reaches past the payload",
                                expert.group.MALFORMED, expert.severity.ERROR),
    resend = ProtoExpert.new("orvex.p2.resend.expert", "Packet sent again", expert.group.SEQUENCE,
                             expert.severity.NOTE),
}
orvex.experts = { E.p1_crc, E.p2_crc, E.p2_offset, E.resend }

orvex.prefs.session_packet_size = Pref.uint("Session packet size", 1024,
    "Longest session data frame accepted, as configured in the stack that made the capture")

-- CRC-16 with polynomial 0x1021, most significant bit first: initial value
-- 0 for physical frames, 0x1D0F for session frames.
local crc_table = {}
for i = 0, 255 do
    local c = bit32.lshift(i, 8)
    for _ = 1, 8 do
        if bit32.btest(c, 0x8000) then
            c = bit32.band(bit32.bxor(bit32.lshift(c, 1), 0x1021), 0xFFFF)
        else
            c = bit32.band(bit32.lshift(c, 1), 0xFFFF)
        end
    end
    crc_table[i] = c
end

local function crc16(s, from, count, init)
    local c = init
    local band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift
    for i = from, from + count - 1 do
        c = bxor(band(lshift(c, 8), 0xFFFF), crc_table[band(bxor(rshift(c, 8), s:byte(i)), 0xFF)])
    end
    return c
end

local function le16(s, i) return s:byte(i) + s:byte(i + 1) * 256 end
local function le32(s, i) return le16(s, i) + le16(s, i + 2) * 65536 end

-- ---- Stream state, built on the first pass.

local state

-- A byte stream: the bytes from `base` (absolute offset) on, and which
-- packet brought each run of bytes.
local function new_stream(dir, addr)
    return { dir = dir, addr = addr, buf = "", base = 0, len = 0, pos = 0, gap = 0, check = 0, origins = {},
             good = {}, dirty = false }
end

local function stream_append(s, bytes, packet)
    if #bytes == 0 then return end
    local o = s.origins
    if #o == 0 or o[#o].packet ~= packet then o[#o + 1] = { at = s.len, packet = packet } end
    s.buf = s.buf .. bytes
    s.len = s.len + #bytes
end

local function origin_entry(s, at)
    local o = s.origins
    for i = #o, 1, -1 do
        if o[i].at <= at then return o[i] end
    end
    return o[1] or { at = 0, packet = 0 }
end

local function origin_of(s, at) return origin_entry(s, at).packet end

-- Drops bytes and origins below `keep` (absolute).
local function stream_trim(s, keep)
    if keep > s.base then
        s.buf = s.buf:sub(keep - s.base + 1)
        s.base = keep
    end
    local o = s.origins
    local first = 1
    while first < #o and o[first + 1].at <= keep do first = first + 1 end
    if first > 1 then
        local kept = {}
        for i = first, #o do kept[#kept + 1] = o[i] end
        s.origins = kept
    end
end

local function reset_state()
    state = { p1 = { [0] = new_stream(0), [1] = new_stream(1) }, p2 = {}, results = {}, done = {},
              tasks = {} }
end
reset_state()
function orvex.init() reset_state() end

local function add_result(packet, entry)
    local r = state.results[packet]
    if not r then
        r = {}
        state.results[packet] = r
    end
    r[#r + 1] = entry
end

-- ---- Session frames

local function session_record(s, at, good)
    local b = s.buf
    local i = at - s.base + 1
    local sd = b:byte(i + 2)
    local ftype = bit32.rshift(sd, 3)
    local length = ftype == 3 and le16(b, i + 4) or 0
    local size = length + 20
    local e = { layer = 2, dir = s.dir, addr = s.addr, at = at, bytes = b:sub(i, i + size - 1), type = ftype,
                length = length, good = good, packets = {} }
    e.crc = le16(b, i + 16 + length)
    e.crc_calc = crc16(b, i + 2, length + 14, 0x1D0F)
    e.packet_id, e.packet_count, e.task_id = le16(b, i + 6), le16(b, i + 8), le16(b, i + 10)
    local last = origin_of(s, at + size - 1)
    if ftype == 3 and good then
        local key = s.dir .. s.addr .. ":" .. e.task_id
        local t = state.tasks[key]
        if not t or t.count ~= e.packet_count or (t.complete and not t.seen[e.packet_id]) then
            t = { count = e.packet_count, seen = {}, n = 0 }
            state.tasks[key] = t
        end
        if t.seen[e.packet_id] then e.resend = true else
            t.seen[e.packet_id] = true
            t.n = t.n + 1
            if t.n >= t.count then t.complete = true end
        end
    end
    add_result(last, e)
    return size
end

-- The stack's session classifier at `i` (index into s.buf): "wait", "undef",
-- "bad" or "frame" with the frame's size.
local function session_classify(s, i)
    local b = s.buf
    local present = #b - i + 1
    if b:byte(i) ~= 0xCC or (present > 1 and b:byte(i + 1) ~= 0xAA) then return "undef" end
    if present < 3 then return "wait" end
    local sd = b:byte(i + 2)
    if bit32.band(sd, 7) ~= 1 then return "undef" end
    if present < 20 then return "wait" end
    local ftype = bit32.rshift(sd, 3)
    if ftype <= 2 then
        if crc16(b, i + 2, 14, 0x1D0F) == le16(b, i + 16) and le16(b, i + 18) == 0xEEFF then return "frame", 20 end
        return "undef"
    elseif ftype == 3 then
        local length = le16(b, i + 4)
        if length > orvex.prefs.session_packet_size then return "undef" end
        if present < length + 20 then return "wait" end
        if le16(b, i + 18 + length) ~= 0xEEFF then return "undef" end
        if crc16(b, i + 2, length + 14, 0x1D0F) ~= le16(b, i + 16 + length) then return "bad" end
        if b:byte(i + 3) > 16 then return "bad" end
        return "frame", length + 20
    end
    return "undef"
end

-- Well-delimited session frames with a checksum that does not match, among
-- the bytes the parser has passed over (below `limit`), skipping good frames.
local function session_check(s, limit)
    local b = s.buf
    while s.check < limit do
        local g = s.good[1]
        if g and g.at <= s.check then
            if g.at + g.size > s.check then s.check = g.at + g.size end
            table.remove(s.good, 1)
        else
            local i = s.check - s.base + 1
            local present = #b - i + 1
            if b:byte(i) ~= 0xCC then
                local nxt = b:find("\204", i + 1, true)
                local stop = nxt and (s.base + nxt - 1) or s.len
                if g and g.at < stop then stop = g.at end
                if stop > limit then stop = limit end
                if stop <= s.check then stop = s.check + 1 end
                s.check = stop
            else
                if present < 3 then return end
                local sd = b:byte(i + 2)
                local ftype = bit32.rshift(sd, 3)
                if b:byte(i + 1) ~= 0xAA or bit32.band(sd, 7) ~= 1 or ftype > 3 then
                    s.check = s.check + 1
                else
                    if present < 20 then return end
                    local length = ftype == 3 and le16(b, i + 4) or 0
                    if length > orvex.prefs.session_packet_size then
                        s.check = s.check + 1
                    else
                        if present < length + 20 then return end
                        local delimited = le16(b, i + 18 + length) == 0xEEFF
                        local crc_ok = crc16(b, i + 2, length + 14, 0x1D0F) == le16(b, i + 16 + length)
                        if not delimited or (crc_ok and not (ftype == 3 and b:byte(i + 3) > 16)) then
                            s.check = s.check + 1
                        else
                            s.check = s.check + session_record(s, s.check, false)
                        end
                    end
                end
            end
        end
    end
end

local function session_scan(s)
    s.dirty = false
    local b = s.buf
    local limit = s.len
    while s.pos < s.len do
        local idx = b:find("\204", s.pos - s.base + 1, true)
        if not idx then
            s.pos = s.len
            break
        end
        local verdict, size = session_classify(s, idx)
        local at = s.base + idx - 1
        if verdict == "wait" then
            s.pos = at
            limit = at
            break
        elseif verdict == "frame" then
            s.good[#s.good + 1] = { at = at, size = size }
            session_record(s, at, true)
            s.pos = at + size
        else
            s.pos = at + 1
        end
    end
    session_check(s, limit)
    local keep = math.min(s.pos, s.check)
    stream_trim(s, keep)
end

-- ---- Physical frames

local function physical_record(s, i, good)
    local b = s.buf
    local at = s.base + i - 1
    local ftype = bit32.rshift(b:byte(i + 2), 3)
    local length = ftype == 3 and b:byte(i + 3) or 0
    local size = length + 16
    local e = { layer = 1, dir = s.dir, at = at, bytes = b:sub(i, i + size - 1), type = ftype, length = length,
                good = good, crc = le16(b, i + 12 + length), crc_calc = crc16(b, i + 2, 10, 0) }
    local start = origin_entry(s, at)
    local first, last = start.packet, origin_of(s, at + size - 1)
    e.packets = first == last and tostring(first) or (first .. "-" .. last)
    -- A frame inside one packet is shown on that packet's bytes.
    if first == last then e.offset = at - start.at end
    add_result(last, e)
    return e, size
end

-- Bytes outside any frame, shown on the packet of their last byte.
local function physical_stray(s, from, to)
    if to <= from then return end
    local last = origin_of(s, to - 1)
    local list = state.results[last]
    local tail = list and list[#list]
    if tail and tail.stray and tail.at + tail.stray == from then
        tail.stray = tail.stray + (to - from)
    else
        add_result(last, { layer = 1, dir = s.dir, at = from, stray = to - from })
    end
end

-- Physical frames with a bad header checksum among stray bytes [check, to):
-- the parser hands them up as stray bytes without a word. With `final`
-- (a good frame starts at `to`) no candidate may reach past `to`.
local function physical_check(s, to, final)
    local b = s.buf
    local run = s.check
    while s.check < to do
        local i = s.check - s.base + 1
        local nxt = b:find("\171\254", i, true)
        if not nxt or s.base + nxt - 1 >= to then
            s.check = to
            break
        end
        s.check = s.base + nxt - 1
        i = nxt
        local sd = b:byte(i + 2)
        local ftype = sd and bit32.rshift(sd, 3) or 7
        local length = ftype == 3 and (b:byte(i + 3) or 0) or 0
        if not sd or bit32.band(sd, 7) ~= 1 or ftype > 3 then
            s.check = s.check + 1
        elseif s.check + length + 16 > to then
            if not final then break end
            s.check = s.check + 1
        elseif le16(b, i + 14 + length) == 0xCFEF and crc16(b, i + 2, 10, 0) ~= le16(b, i + 12 + length) then
            physical_stray(s, run, s.check)
            local _, size = physical_record(s, i, false)
            s.check = s.check + size
            run = s.check
        else
            s.check = s.check + 1
        end
    end
    physical_stray(s, run, s.check)
end

local function session_stream(dir, addr)
    local key = dir .. addr
    local s = state.p2[key]
    if not s then
        s = new_stream(dir, addr)
        state.p2[key] = s
    end
    return s
end

local function physical_scan(s)
    local b = s.buf
    while true do
        local idx = b:find("\171", s.pos - s.base + 1, true)
        if not idx then
            s.pos = s.len
            physical_check(s, s.len, false)
            break
        end
        local at = s.base + idx - 1
        if at + 16 > s.len then
            s.pos = at
            physical_check(s, at, false)
            break
        end
        local verdict = "undef"
        local size = 16
        if le16(b, idx) == 0xFEAB and bit32.band(b:byte(idx + 2), 7) == 1 then
            local ftype = bit32.rshift(b:byte(idx + 2), 3)
            local crc = crc16(b, idx + 2, 10, 0)
            if ftype <= 2 then
                if crc == le16(b, idx + 12) and le16(b, idx + 14) == 0xCFEF then verdict = "frame" end
            elseif ftype == 3 then
                local length = b:byte(idx + 3)
                size = length + 16
                if at + size > s.len then
                    verdict = "wait"
                elseif crc == le16(b, idx + 12 + length) and le16(b, idx + 14 + length) == 0xCFEF then
                    verdict = "frame"
                end
            end
        end
        if verdict == "wait" then
            s.pos = at
            physical_check(s, at, false)
            break
        elseif verdict == "frame" then
            physical_check(s, at, true)
            local e = physical_record(s, idx, true)
            if e.type == 3 then
                local p2 = session_stream(s.dir, e.bytes:sub(5, 10))
                stream_append(p2, e.bytes:sub(13, 12 + e.length), origin_of(s, at + size - 1))
                p2.dirty = true
            end
            s.pos = at + size
            s.check = s.pos
        else
            s.pos = at + 1
        end
    end
    stream_trim(s, math.min(s.pos, s.check))
end

local function first_pass(number, dir, bytes)
    if state.done[number] then return end
    state.done[number] = true
    local s = state.p1[dir]
    stream_append(s, bytes, number)
    physical_scan(s)
    for _, p2 in pairs(state.p2) do
        if p2.dirty then session_scan(p2) end
    end
end

-- ---- The tree

local function show_physical(e, tree, packet_tvb)
    local tvb
    if e.offset then
        tvb = packet_tvb(e.offset, #e.bytes):tvb()
    else
        tvb = ByteArray.new(e.bytes, true):tvb(e.good and "Physical frame" or "Physical frame (bad)")
    end
    local t = tree:add(F.p1, tvb())
    t:add(F.dir, e.dir):set_generated()
    t:add_le(F.p1_magic, tvb(0, 2))
    t:add(F.p1_version, tvb(2, 1))
    t:add(F.p1_type, tvb(2, 1))
    local summary
    if e.type == 3 then
        t:add(F.p1_length, tvb(3, 1))
        t:add(F.p1_addr, tvb(4, 6))
        t:add_le(F.p1_tag_high, tvb(10, 2))
        if e.length > 0 then t:add(F.p1_payload, tvb(12, e.length)) end
        summary = string.format("P1 data len=%d", e.length)
    else
        local tid = e.bytes:byte(4)
        t:add(F.p1_tid, tvb(3, 1))
        local r = t:add(F.p1_record, tvb(4, 8))
        if tid == 20 then
            r:add(F.p1_warn_id, tvb(4, 1))
            r:add(F.p1_rec_state, tvb(5, 1))
            r:add(F.p1_target, tvb(6, 6))
        elseif tid == 9 then
            r:add(F.p1_cradle, tvb(4, 1))
        elseif tid == 2 or tid == 3 or tid == 4 or tid == 17 or tid == 19 then
            r:add(F.p1_warn_id, tvb(4, 1))
            r:add(F.p1_rec_state, tvb(5, 1))
            r:add(F.p1_target, tvb(6, 6))
        end
        summary = string.format("P1 ctrl %d", tid)
    end
    t:add_le(F.p1_crc, tvb(12 + e.length, 2))
    t:add(F.p1_crc_calc, e.crc_calc):set_generated()
    t:add(F.p1_crc_status, e.good and 1 or 0):set_generated()
    t:add_le(F.p1_end, tvb(14 + e.length, 2))
    t:add(F.p1_packets, e.packets):set_generated()
    if not e.good then
        t:add(F.p1_rejected, "header checksum"):set_generated()
        t:add_proto_expert_info(E.p1_crc, string.format("Rejected: physical header checksum 0x%04x, computed 0x%04x",
                                                        e.crc, e.crc_calc))
        summary = summary .. " BAD"
    end
    t:append_text(": " .. summary)
    return summary
end

local function show_session(e, tree)
    local tvb = ByteArray.new(e.bytes, true):tvb(e.good and "Session frame" or "Session frame (bad)")
    local t = tree:add(F.p2, tvb())
    t:add(F.dir, e.dir):set_generated()
    t:add(F.p2_addr, string.format("%02x:%02x:%02x:%02x:%02x:%02x", e.addr:byte(1, 6))):set_generated()
    t:add_le(F.p2_magic, tvb(0, 2))
    t:add(F.p2_version, tvb(2, 1))
    t:add(F.p2_type, tvb(2, 1))
    t:add(F.p2_dd_offset, tvb(3, 1))
    local summary
    if e.type == 3 then
        t:add_le(F.p2_data_length, tvb(4, 2))
    else
        t:add_le(F.p2_ctrl_tid, tvb(4, 2))
    end
    t:add_le(F.p2_packet_id, tvb(6, 2))
    t:add_le(F.p2_packet_count, tvb(8, 2))
    t:add_le(F.p2_task_id, tvb(10, 2))
    if e.type == 3 then
        t:add_le(F.p2_task_size, tvb(12, 4))
        if e.length > 0 then t:add(F.p2_payload, tvb(16, e.length)) end
        summary = string.format("P2 data task=%d pkt=%d/%d len=%d", e.task_id, e.packet_id, e.packet_count,
                                e.length)
    else
        t:add(F.p2_status, tvb(12, 1))
        t:add(F.p2_reason, tvb(13, 1))
        t:add(F.p2_param0, tvb(14, 1))
        t:add(F.p2_param1, tvb(15, 1))
        -- A window notice carries its sender's address in the descriptor.
        if e.type == 0 and le16(e.bytes, 5) == 16 and e.bytes:byte(13) == 2 then
            t:add(F.p2_notice_addr, string.format("%02x:%02x:%02x:%02x:%02x:%02x", e.bytes:byte(7, 12)))
                :set_generated()
        end
        summary = string.format("P2 ctrl %d type=%d task=%d pkt=%d/%d status=%d", le16(e.bytes, 5), e.type,
                                e.task_id, e.packet_id, e.packet_count, e.bytes:byte(13))
    end
    t:add_le(F.p2_crc, tvb(16 + e.length, 2))
    t:add(F.p2_crc_calc, e.crc_calc):set_generated()
    t:add(F.p2_crc_status, e.crc == e.crc_calc and 1 or 0):set_generated()
    t:add_le(F.p2_end, tvb(18 + e.length, 2))
    if e.resend then
        t:add(F.p2_resend, true):set_generated()
        t:add_proto_expert_info(E.resend)
        summary = summary .. " RESEND"
    end
    if not e.good and e.crc == e.crc_calc then
        -- Delimited, with a good checksum: only the payload offset fails.
        t:add(F.p2_rejected, "offset"):set_generated()
        t:add_proto_expert_info(E.p2_offset, string.format("Rejected: payload offset %d", e.bytes:byte(4)))
        summary = summary .. " BAD"
    elseif not e.good then
        t:add(F.p2_rejected, "checksum"):set_generated()
        t:add_proto_expert_info(E.p2_crc, string.format("Rejected: session checksum 0x%04x, computed 0x%04x", e.crc,
                                                        e.crc_calc))
        summary = summary .. " BAD"
    end
    t:append_text(": " .. summary)
    return summary
end

-- Frames of one packet in stream order: physical first, then session
-- frames by peer address and position.
local function ordered(list)
    local copy = {}
    for i, e in ipairs(list) do copy[i] = e end
    table.sort(copy, function(a, b)
        if a.layer ~= b.layer then return a.layer < b.layer end
        if (a.addr or "") ~= (b.addr or "") then return (a.addr or "") < (b.addr or "") end
        return a.at < b.at
    end)
    return copy
end

function orvex.dissector(tvb, pinfo, tree)
    -- The packet block's direction flag: sent is outbound, anything else
    -- is taken as inbound.
    local dir = pinfo.p2p_dir == 0 and 1 or 0
    if not pinfo.visited then first_pass(pinfo.number, dir, tvb:raw()) end
    pinfo.cols.protocol = "ORVEX"
    local root = tree:add(orvex, tvb(), "Orvex link, " .. (dir == 1 and "outbound" or "inbound") .. ", " ..
                                        tvb:len() .. " bytes")
    root:add(F.dir, dir):set_generated()
    local list = state.results[pinfo.number]
    if not list then
        pinfo.cols.info = string.format("%s %d bytes (no frame ends here)", directions[dir], tvb:len())
        return
    end
    local parts = {}
    local p1_count = 0
    for _, e in ipairs(ordered(list)) do
        if e.stray then
            root:add(F.p1_stray, e.stray):set_generated()
            parts[#parts + 1] = "stray " .. e.stray
        elseif e.layer == 1 then
            local s = show_physical(e, root, tvb)
            if e.type ~= 3 or not e.good then parts[#parts + 1] = s end
            p1_count = p1_count + 1
        else
            parts[#parts + 1] = show_session(e, root)
        end
    end
    pinfo.cols.info = string.format("%s P1 x%d %s", directions[dir], p1_count, table.concat(parts, "; "))
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, orvex)
