-- Wireshark/tshark dissector for the kiv camera agent's traffic.
--
--   tshark -X lua_script:tools/kiv_dissector.lua -r capture.pcap
--   wireshark -X lua_script:tools/kiv_dissector.lua capture.pcap
-- (or copy it into ~/.local/lib/wireshark/plugins/)
--
-- What it shows:
--   kivcloud  param messages on UDP (the cloud server's port 8765, and the
--             punching datagrams between camera and viewer): the byte
--             rotation undone, the text and its key=value table, with
--             credentials masked as kivtool masks them; keep-alives.
--   kivrelay  the relay handshake line that opens a relay connection.
--   kivframe  the tunnel's text frame headers on TCP (port 65432, the relay
--             connection, or any TCP stream that starts with one); HTTP and
--             RTSP payloads go on to Wireshark's own dissectors.
--   kivtcpou  TCP-over-UDP datagrams: the inner IPv4 packet goes to
--             Wireshark's IP dissector, the trailer is shown as such.

local CLOUD_PORT = 8765
local TUNNEL_PORT = 65432

local codes = {
    [1010] = "register", [1040] = "viewer request", [1050] = "punch",
    [1060] = "request ack", [1300] = "port announcement", [1400] = "port collision",
    [2020] = "viewer request v2", [2050] = "punch v2", [3000] = "hello",
}

-- Byte rotation ----------------------------------------------------------

local function lrotate(b, n)
    if n == 0 then return b end
    return (b * 2 ^ n) % 256 + math.floor(b / 2 ^ (8 - n))
end

-- Undoes the rotation of bytes [0, len) of tvb; returns the plain text and
-- the shift, or nil when the first byte is not '<' plus 0 to 7.
local function decode(tvb, offset, len)
    local first = tvb(offset, 1):uint()
    local shift = first - 60
    if shift < 0 or shift > 7 then return nil end
    local out = { string.char(first - shift) }
    local bytes = tvb:range(offset, len):bytes()
    for i = 1, len - 1 do
        out[#out + 1] = string.char(lrotate(bytes:get_index(i), shift))
    end
    return table.concat(out), shift
end

-- Credentials ----------------------------------------------------------------

local function is_secret_name(name)
    local l = name:lower()
    return l:find("pass", 1, true) or l:find("pwd", 1, true) or l:sub(-3) == "pas"
end

-- Masks password-like query parameters (pwd=, passwd=, loginpas=...).
local function mask_query(text)
    return (text:gsub("()([%w_%-]+)=([^&\"'<>#%s]*)", function(pos, name, value)
        local before = pos > 1 and text:sub(pos - 1, pos - 1) or ""
        local at_start = pos == 1 or before:match("[?&;\"'%s]")
        if at_start and is_secret_name(name) and #value > 0 then
            return name .. "=***"
        end
        return nil
    end))
end

local function has_auth(text)
    for after in text:gmatch("<auth(.?)") do
        if after == "" or not after:match("[%w_%-%.:]") then return true end
    end
    return false
end

local entities = { amp = "&", lt = "<", gt = ">", quot = "\"", apos = "'" }
local function unescape(v)
    return (v:gsub("&(#?x?)(%w+);", function(kind, name)
        if kind == "#" then return utf8 and utf8.char(tonumber(name)) or string.char(tonumber(name) % 256) end
        if kind == "#x" then return string.char(tonumber(name, 16) % 256) end
        return entities[name]
    end))
end

-- The param table: one "element.attribute" key per attribute, in document
-- order, at most 100 entries.
local function param_table(text)
    local entries = {}
    for name, attrs in text:gmatch("<([%a_][%w_%-%.:]*)([^<>]-)/?>") do
        for aname, q, value in attrs:gmatch("([%a_][%w_%-%.:]*)%s*=%s*([\"'])(.-)%2") do
            if #entries >= 100 then return entries end
            entries[#entries + 1] = { key = name .. "." .. aname, value = unescape(value), auth = name == "auth" }
        end
    end
    return entries
end

-- kivcloud ----------------------------------------------------------------

local cloud = Proto("kivcloud", "kiv cloud protocol")
local cf = {
    shift = ProtoField.uint8("kivcloud.shift", "Shift", base.DEC),
    text = ProtoField.string("kivcloud.text", "Text"),
    code = ProtoField.uint32("kivcloud.code", "Code", base.DEC, codes),
    param = ProtoField.string("kivcloud.param", "Param"),
    key = ProtoField.string("kivcloud.key", "Key"),
    value = ProtoField.string("kivcloud.value", "Value"),
    keepalive = ProtoField.bytes("kivcloud.keepalive", "Keep-alive"),
}
cloud.fields = { cf.shift, cf.text, cf.code, cf.param, cf.key, cf.value, cf.keepalive }

local KEEPALIVE = "\x22\x16\x45\x80"

local function is_param_text(text)
    return text ~= nil and text:sub(1, 6) == "<param"
end

local function show_cloud(tvb, pinfo, tree, text, shift)
    pinfo.cols.protocol = "KIV"
    local t = tree:add(cloud, tvb(), "kiv cloud param message")
    t:add(cf.shift, tvb(0, 1), shift)
    local shown = mask_query(text)
    if has_auth(text) then shown = "(holds credentials, not shown)" end
    t:add(cf.text, tvb(), shown)
    local summary
    for _, e in ipairs(param_table(text)) do
        local v = e.auth and "***" or mask_query(e.value)
        local p = t:add(cf.param, tvb(), e.key .. "=" .. v)
        p:add(cf.key, tvb(), e.key)
        p:add(cf.value, tvb(), v)
        if e.key == "code.value" and tonumber(e.value) then
            local c = tonumber(e.value)
            t:add(cf.code, tvb(), c)
            summary = summary or (c .. " " .. (codes[c] or "unknown"))
        end
    end
    pinfo.cols.info = "kiv " .. (summary or "param message") .. " (shift " .. shift .. ")"
end

function cloud.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    if len == 4 and tvb:raw() == KEEPALIVE then
        pinfo.cols.protocol = "KIV"
        pinfo.cols.info = "kiv keep-alive"
        tree:add(cloud, tvb(), "kiv keep-alive"):add(cf.keepalive, tvb())
        return len
    end
    local text, shift = decode(tvb, 0, len)
    if not text then return 0 end
    show_cloud(tvb, pinfo, tree, text, shift)
    return len
end

-- kivtcpou ------------------------------------------------------------------

local tcpou = Proto("kivtcpou", "kiv TCP over UDP")
local tf = {
    length = ProtoField.uint16("kivtcpou.ip_length", "IPv4 total length", base.DEC),
    trailer = ProtoField.bytes("kivtcpou.trailer", "Trailer and padding"),
    handoff = ProtoField.string("kivtcpou.handoff_error", "Hand-off failed"),
}
tcpou.fields = { tf.length, tf.trailer, tf.handoff }

-- Wireshark's own dissectors throw on bytes they find malformed (a segment
-- seen twice in an -i any capture, a short inner header), and
-- Dissector.call turns that into a Lua error that would end our dissection
-- of the packet: our part stays shown, the failure is one item of it.
local function hand_off(dissector, tvb, pinfo, tree, item, field)
    local ok, err = pcall(function() dissector:call(tvb, pinfo, tree) end)
    if not ok and item then item:add(field, tostring(err)) end
    return ok
end
local ip_dissector = Dissector.get("ip")

local function tcpou_total(tvb)
    local len = tvb:len()
    if len < 40 or tvb(0, 1):uint() ~= 0x45 or tvb(9, 1):uint() ~= 6 then return nil end
    local total = tvb(2, 2):uint()
    if total < 40 or total > len then return nil end
    return total
end

function tcpou.dissector(tvb, pinfo, tree)
    local total = tcpou_total(tvb)
    if not total then return 0 end
    local t = tree:add(tcpou, tvb(), "kiv TCP over UDP")
    t:add(tf.length, tvb(2, 2))
    if tvb:len() > total then t:add(tf.trailer, tvb(total)) end
    hand_off(ip_dissector, tvb(0, total):tvb(), pinfo, tree, t, tf.handoff)
    pinfo.cols.protocol = "KIV/TCP"
    return tvb:len()
end

local function udp_heuristic(tvb, pinfo, tree)
    if tcpou_total(tvb) then
        tcpou.dissector(tvb, pinfo, tree)
        return true
    end
    local len = tvb:len()
    if len < 7 then return false end
    local text, shift = decode(tvb, 0, len)
    if not is_param_text(text) then return false end
    show_cloud(tvb, pinfo, tree, text, shift)
    return true
end

-- kivrelay and kivframe (TCP) ----------------------------------------------

local relay = Proto("kivrelay", "kiv relay handshake")
local rf = {
    shift = ProtoField.uint8("kivrelay.shift", "Shift", base.DEC),
    camera = ProtoField.string("kivrelay.camera_id", "Camera ID"),
    relayid = ProtoField.string("kivrelay.relay_id", "Relay ID"),
}
relay.fields = { rf.shift, rf.camera, rf.relayid }

local frame = Proto("kivframe", "kiv tunnel frame")
local ff = {
    datalen = ProtoField.int32("kivframe.datalen", "KivDataLen", base.DEC),
    ptype = ProtoField.string("kivframe.type", "KivProtocolType"),
    control = ProtoField.string("kivframe.control", "KivControl"),
    session = ProtoField.string("kivframe.session_id", "KivSessionID"),
    line = ProtoField.string("kivframe.line", "Other line"),
    payload = ProtoField.bytes("kivframe.payload", "Payload"),
    handoff = ProtoField.string("kivframe.handoff_error", "Hand-off failed"),
}
frame.fields = { ff.datalen, ff.ptype, ff.control, ff.session, ff.line, ff.payload, ff.handoff }

local http_dissector = Dissector.get("http")
local rtsp_dissector = Dissector.get("rtsp")

-- Length of the relay line at offset (through its closing empty line) with
-- its fields, or nil when the bytes are not one. need > 0: more bytes needed.
local function relay_line(tvb, offset)
    local avail = tvb:len() - offset
    if avail < 3 then return nil end
    local head, shift = decode(tvb, offset, 3)
    if head ~= "<d&" then return nil end
    local text = decode(tvb, offset, avail)
    local stop = text:find("\r\n\r\n", 1, true)
    if not stop then return { need = 1 } end
    local id, rid = text:sub(1, stop - 1):match("^<d&([^&]*)&(.*)$")
    return { len = stop + 3, shift = shift, id = id or "", relayid = rid or "" }
end

-- Every header line begins "Kiv" (KivDataLen, KivProtocolType...).
local function header_start(tvb, offset)
    return tvb:len() - offset >= 3 and tvb(offset, 3):string() == "Kiv"
end

-- One frame at offset: its length, or -(bytes still needed), or nil.
local function dissect_frame(tvb, pinfo, tree, offset)
    local avail = tvb:len() - offset
    local text = tvb(offset, math.min(avail, 4096)):string()
    local stop = text:find("\r\n\r\n", 1, true)
    if not stop then
        if avail >= 4096 then return nil end -- no header is that long
        return -1
    end
    local header_len = stop + 3
    local datalen, ptype, control, session = 0, nil, nil, nil
    for line in text:sub(1, stop + 1):gmatch("(.-)\r\n") do
        local v = line:match("KivDataLen: (.*)")
        if v then datalen = tonumber(v:match("^%s*([+-]?%d+)")) or 0 end
    end
    local total = header_len + math.max(datalen, 0)
    if avail < total then return -(total - avail) end

    local t = tree:add(frame, tvb(offset, total), "kiv tunnel frame")
    local pos = offset
    for line in text:sub(1, stop + 1):gmatch("(.-)\r\n") do
        local r = tvb(pos, #line)
        local key, value = line:match("^(Kiv%a+): (.*)$")
        if key == "KivDataLen" then t:add(ff.datalen, r, datalen)
        elseif key == "KivProtocolType" then ptype = value; t:add(ff.ptype, r, value)
        elseif key == "KivControl" then control = value; t:add(ff.control, r, value)
        elseif key == "KivSessionID" then session = value; t:add(ff.session, r, value)
        else t:add(ff.line, r, line) end
        pos = pos + #line + 2
    end
    local info = "kiv " .. (ptype or "?") .. " " .. (control or "?") .. " len=" .. datalen
    if datalen > 0 then
        local body = tvb(offset + header_len, datalen)
        t:add(ff.payload, body)
        local sub = (ptype == "HTTP" and http_dissector) or (ptype == "RTSP" and rtsp_dissector)
        if sub then hand_off(sub, body:tvb(), pinfo, tree, t, ff.handoff) end
    end
    pinfo.cols.protocol = "KIV"
    local prev = tostring(pinfo.cols.info)
    pinfo.cols.info = (prev:sub(1, 4) == "kiv " and (prev .. "; ") or "") .. info
    return total
end

local function stream_dissector(tvb, pinfo, tree)
    local offset, len = 0, tvb:len()
    local any = false
    while offset < len do
        local r = relay_line(tvb, offset)
        if r and r.need then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return len
        elseif r then
            local t = tree:add(relay, tvb(offset, r.len), "kiv relay handshake line")
            t:add(rf.shift, tvb(offset, 1), r.shift)
            t:add(rf.camera, tvb(offset, r.len), r.id)
            t:add(rf.relayid, tvb(offset, r.len), r.relayid)
            pinfo.cols.protocol = "KIV"
            pinfo.cols.info = "kiv relay handshake " .. r.id .. " " .. r.relayid
            offset = offset + r.len
            any = true
        elseif header_start(tvb, offset) then
            local n = dissect_frame(tvb, pinfo, tree, offset)
            if n == nil then break end
            if n < 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = n == -1 and DESEGMENT_ONE_MORE_SEGMENT or -n
                return len
            end
            offset = offset + n
            any = true
        else
            break
        end
    end
    if not any then return 0 end
    if offset < len then
        tree:add(frame, tvb(offset), "kiv: bytes that start no frame")
    end
    return len
end

frame.dissector = stream_dissector

local function tcp_heuristic(tvb, pinfo, tree)
    if not (relay_line(tvb, 0) or header_start(tvb, 0)) then return false end
    if stream_dissector(tvb, pinfo, tree) == 0 then return false end
    -- The rest of the connection is framed traffic too.
    pinfo.conversation = frame
    return true
end

DissectorTable.get("udp.port"):add(CLOUD_PORT, cloud)
DissectorTable.get("tcp.port"):add(TUNNEL_PORT, frame)
cloud:register_heuristic("udp", udp_heuristic)
frame:register_heuristic("tcp", tcp_heuristic)
