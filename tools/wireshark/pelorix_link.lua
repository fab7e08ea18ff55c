-- Wireshark dissector for captures of the ORNEL Pad inter-chip link (pelorix-sim --capture, or
-- the console's `capture` command): link type USER0 (147).
--
-- Record layout, as the simulator writes it:
--   u8 direction   0 sent by the radio co-processor, 1 received from the other side
--   u8 kind        0 one handshake byte (a character of the version identifier), 1 one frame
--   then the byte, or the 1024-byte frame:
--     u8 channel_id  0..10 a channel, 11 a meta frame
--     u16le data_size  0..1019
--     data[1019]     payload, then filler not covered by the check
--     u16le check    CRC-16 (polynomial 0x0007, initial 0, MSB first) over bytes 0 .. 2+data_size
--
-- Channel payloads are dissected by the table CHANNELS below, keyed by channel id; each entry
-- names the channel and gives its payload dissector (nil: shown as bytes). Other Lua files can
-- also register on the "pelorix.channel" dissector table with the channel id.
--
-- Use: wireshark -X lua_script:tools/wireshark/pelorix_link.lua link.pcap, or copy the file to
-- ~/.local/lib/wireshark/plugins/ (tshark takes the same -X option).

local FRAME_SIZE = 1024
local DATA_MAX = 1019
local META_CHANNEL = 11

local link = Proto("pelorix", "ORNEL Pad inter-chip link")

local directions = { [0] = "radio co-processor -> other side", [1] = "other side -> radio co-processor" }
local kinds = { [0] = "Handshake byte", [1] = "Frame" }
local channel_names = {
    [0] = "Input", [1] = "Wifi", [2] = "WifiData", [3] = "StatusLights", [4] = "Cli", [5] = "Ble",
    [6] = "CryptoBackup", [7] = "TlsCrypto", [8] = "Matter", [9] = "SlInfo", [10] = "Debug",
    [11] = "Meta",
}

local f = {
    direction = ProtoField.uint8("pelorix.direction", "Direction", base.DEC, directions),
    kind = ProtoField.uint8("pelorix.kind", "Record", base.DEC, kinds),
    handshake = ProtoField.uint8("pelorix.handshake", "Handshake character", base.HEX),
    channel = ProtoField.uint8("pelorix.channel", "Channel", base.DEC, channel_names),
    data_size = ProtoField.uint16("pelorix.data_size", "Data size", base.DEC),
    payload = ProtoField.bytes("pelorix.payload", "Payload"),
    filler = ProtoField.bytes("pelorix.filler", "Filler (not checked)"),
    check = ProtoField.uint16("pelorix.check", "Check", base.HEX),
    check_ok = ProtoField.bool("pelorix.check_ok", "Check valid"),
}
link.fields = f

local e = {
    bad_check = ProtoExpert.new("pelorix.bad_check", "Check value does not match: a corrupt frame",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_size = ProtoExpert.new("pelorix.bad_size", "data_size above 1019: a corrupt frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    short_record = ProtoExpert.new("pelorix.short_record", "Record shorter than its kind",
        expert.group.MALFORMED, expert.severity.ERROR),
    payload_size = ProtoExpert.new("pelorix.payload_size", "Payload size breaks the channel's format",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown_value = ProtoExpert.new("pelorix.unknown_value", "Value outside the format's table",
        expert.group.PROTOCOL, expert.severity.WARN),
}
link.experts = { e.bad_check, e.bad_size, e.short_record, e.payload_size, e.unknown_value }

-- CRC-16, polynomial x^16 + x^2 + x + 1, byte-wise form.
local function crc16(tvb, length)
    local crc = 0
    for i = 0, length - 1 do
        local t = bit32.band(bit32.bxor(tvb(i, 1):uint(), bit32.rshift(crc, 8)), 0xFF)
        crc = bit32.band(bit32.bxor(bit32.lshift(t, 1), bit32.lshift(t, 2), t, bit32.lshift(crc, 8)),
            0xFFFF)
    end
    return crc
end

-- Adds item for a one-byte enumeration and flags values outside its table.
local function add_enum(tree, field, range, names, pinfo)
    local item = tree:add(field, range)
    if names[range:uint()] == nil then
        item:add_proto_expert_info(e.unknown_value)
    end
    return item
end

local function expect_size(tree, payload, size)
    if payload:len() ~= size then
        tree:add_proto_expert_info(e.payload_size,
            string.format("Payload of %d bytes, the format has %d", payload:len(), size))
        return false
    end
    return true
end

---------------------------------------------------------------------------------------------------
-- Meta frames: type, channel id.
local meta = Proto("pelorix.meta", "ORNEL Pad link meta frame")
local meta_types = { [0] = "ChannelReady", [1] = "Heartbeat" }
local mf = {
    type = ProtoField.uint8("pelorix.meta.type", "Type", base.DEC, meta_types),
    channel = ProtoField.uint8("pelorix.meta.channel", "Channel", base.DEC, channel_names),
}
meta.fields = mf

local function dissect_meta(payload, pinfo, tree)
    local t = tree:add(meta, payload())
    if not expect_size(t, payload, 2) then
        return ""
    end
    add_enum(t, mf.type, payload(0, 1), meta_types, pinfo)
    local kind = payload(0, 1):uint()
    if kind == 0 then
        t:add(mf.channel, payload(1, 1))
        return "ChannelReady " .. (channel_names[payload(1, 1):uint()] or payload(1, 1):uint())
    end
    return meta_types[kind] or string.format("meta type %d", kind)
end

---------------------------------------------------------------------------------------------------
-- Channel 0, Input: one 4-byte InputCommonEvent.
local input = Proto("pelorix.input", "ORNEL Pad Input event")
local input_devices = { [0] = "Button", [1] = "Switch", [2] = "Encoder" }
local input_buttons = { [0] = "Ok", [1] = "Back", [2] = "Start" }
local input_actions = { [0] = "Press", [1] = "Release" }
local input_positions = { [0] = "Busy", [1] = "Status", [2] = "Off", [3] = "Apps", [4] = "Settings" }
local inf = {
    device = ProtoField.uint8("pelorix.input.device", "Device", base.DEC, input_devices),
    reserved = ProtoField.uint8("pelorix.input.reserved", "Reserved", base.HEX),
    button = ProtoField.uint8("pelorix.input.button", "Button", base.DEC, input_buttons),
    action = ProtoField.uint8("pelorix.input.action", "Action", base.DEC, input_actions),
    position = ProtoField.uint8("pelorix.input.switch_position", "Switch position", base.DEC,
        input_positions),
    delta = ProtoField.int16("pelorix.input.encoder_delta", "Encoder delta", base.DEC),
}
input.fields = inf

local function dissect_input(payload, pinfo, tree)
    local t = tree:add(input, payload())
    if not expect_size(t, payload, 4) then
        return ""
    end
    add_enum(t, inf.device, payload(0, 1), input_devices, pinfo)
    t:add(inf.reserved, payload(1, 1))
    local device = payload(0, 1):uint()
    if device == 0 then
        add_enum(t, inf.button, payload(2, 1), input_buttons, pinfo)
        add_enum(t, inf.action, payload(3, 1), input_actions, pinfo)
        return string.format("Button %s %s", input_buttons[payload(2, 1):uint()] or "?",
            input_actions[payload(3, 1):uint()] or "?")
    elseif device == 1 then
        add_enum(t, inf.position, payload(2, 1), input_positions, pinfo)
        return "Switch " .. (input_positions[payload(2, 1):uint()] or "?")
    elseif device == 2 then
        t:add_le(inf.delta, payload(2, 2))
        return string.format("Encoder %+d", payload(2, 2):le_int())
    end
    return ""
end

---------------------------------------------------------------------------------------------------
-- Channel 3, StatusLights: one 6-byte command.
local lights = Proto("pelorix.status_lights", "ORNEL Pad StatusLights command")
local light_commands = { [0] = "RunPreset", [1] = "SetBrightness" }
local light_presets = {
    [0] = "Off", [1] = "StaticColor", [2] = "Fade", [3] = "RainbowGradient", [4] = "Blink",
    [5] = "Notification",
}
local lf = {
    id = ProtoField.uint8("pelorix.status_lights.id", "Command", base.DEC, light_commands),
    preset = ProtoField.uint8("pelorix.status_lights.preset", "Preset", base.DEC, light_presets),
    blue = ProtoField.uint8("pelorix.status_lights.blue", "Blue", base.DEC),
    green = ProtoField.uint8("pelorix.status_lights.green", "Green", base.DEC),
    red = ProtoField.uint8("pelorix.status_lights.red", "Red", base.DEC),
    alpha = ProtoField.uint8("pelorix.status_lights.alpha", "Alpha (unused)", base.DEC),
    brightness = ProtoField.uint8("pelorix.status_lights.brightness", "Brightness (%)", base.DEC),
}
lights.fields = lf

local function dissect_status_lights(payload, pinfo, tree)
    local t = tree:add(lights, payload())
    if not expect_size(t, payload, 6) then
        return ""
    end
    add_enum(t, lf.id, payload(0, 1), light_commands, pinfo)
    local id = payload(0, 1):uint()
    if id == 0 then
        add_enum(t, lf.preset, payload(1, 1), light_presets, pinfo)
        t:add(lf.blue, payload(2, 1))
        t:add(lf.green, payload(3, 1))
        t:add(lf.red, payload(4, 1))
        t:add(lf.alpha, payload(5, 1))
        return string.format("RunPreset %s #%02x%02x%02x", light_presets[payload(1, 1):uint()] or "?",
            payload(4, 1):uint(), payload(3, 1):uint(), payload(2, 1):uint())
    elseif id == 1 then
        local item = t:add(lf.brightness, payload(1, 1))
        if payload(1, 1):uint() > 100 then
            item:add_proto_expert_info(e.unknown_value)
        end
        return string.format("SetBrightness %d%%", payload(1, 1):uint())
    end
    return ""
end

---------------------------------------------------------------------------------------------------
-- Channel 4, Cli: status byte (type in bits 7..6, length in 5..0), then length terminal bytes.
local cli = Proto("pelorix.cli", "ORNEL Pad shell message")
local cli_types = { [0] = "Spawn", [1] = "Disconnect", [2] = "Data" }
local cf = {
    type = ProtoField.uint8("pelorix.cli.type", "Type", base.DEC, cli_types, 0xC0),
    length = ProtoField.uint8("pelorix.cli.length", "Length", base.DEC, nil, 0x3F),
    data = ProtoField.bytes("pelorix.cli.data", "Terminal bytes"),
    text = ProtoField.string("pelorix.cli.text", "Text"),
}
cli.fields = cf

local function dissect_cli(payload, pinfo, tree)
    local t = tree:add(cli, payload())
    if payload:len() < 1 then
        expect_size(t, payload, 1)
        return ""
    end
    local status = payload(0, 1):uint()
    local kind, length = bit32.rshift(status, 6), bit32.band(status, 0x3F)
    local type_item = t:add(cf.type, payload(0, 1))
    if cli_types[kind] == nil then
        type_item:add_proto_expert_info(e.unknown_value)
    end
    t:add(cf.length, payload(0, 1))
    if not expect_size(t, payload, 1 + length) then
        return ""
    end
    if length > 0 then
        t:add(cf.data, payload(1, length))
        t:add(cf.text, payload(1, length), payload(1, length):raw())
    end
    if kind == 2 then
        return string.format("Data, %d bytes", length)
    end
    return cli_types[kind] or "?"
end

---------------------------------------------------------------------------------------------------
-- Channel 9, SlInfo: key[129], value[129] (NUL-terminated), is_last.
local slinfo = Proto("pelorix.sl_info", "ORNEL Pad device information property")
local sf = {
    key = ProtoField.stringz("pelorix.sl_info.key", "Key"),
    value = ProtoField.stringz("pelorix.sl_info.value", "Value"),
    is_last = ProtoField.uint8("pelorix.sl_info.is_last", "Last of the report", base.DEC),
}
slinfo.fields = sf

local function dissect_sl_info(payload, pinfo, tree)
    local t = tree:add(slinfo, payload())
    if not expect_size(t, payload, 259) then
        return ""
    end
    local key, value = payload(0, 129):stringz(), payload(129, 129):stringz()
    t:add(sf.key, payload(0, 129), key)
    t:add(sf.value, payload(129, 129), value)
    t:add(sf.is_last, payload(258, 1))
    return key .. " = " .. value
end

---------------------------------------------------------------------------------------------------
-- Channel 2, WifiData: one Ethernet II frame without FCS (a longer one spans several frames).
local ethernet = Dissector.get("eth_withoutfcs")

local function dissect_wifi_data(payload, pinfo, tree)
    ethernet:call(payload:tvb(), pinfo, tree)
    return ""
end

-- The per-channel table: name (for the Info column) and payload dissector.
local CHANNELS = {
    [0] = { dissect = dissect_input },
    [2] = { dissect = dissect_wifi_data },
    [3] = { dissect = dissect_status_lights },
    [4] = { dissect = dissect_cli },
    [9] = { dissect = dissect_sl_info },
}

local channel_table = DissectorTable.new("pelorix.channel", "ORNEL Pad link channel", ftypes.UINT8,
    base.DEC, link)

---------------------------------------------------------------------------------------------------
local function dissect_frame(tvb, pinfo, tree, direction)
    local frame = tvb(2)
    if frame:len() < FRAME_SIZE then
        tree:add_proto_expert_info(e.short_record)
        return
    end
    local channel = frame(0, 1):uint()
    local size = frame(1, 2):le_uint()
    add_enum(tree, f.channel, frame(0, 1), channel_names, pinfo)
    local size_item = tree:add_le(f.data_size, frame(1, 2))
    local check = frame(FRAME_SIZE - 2, 2):le_uint()
    local name = channel_names[channel] or string.format("channel %d", channel)
    if size > DATA_MAX then
        size_item:add_proto_expert_info(e.bad_size)
        tree:add(f.payload, frame(3, DATA_MAX))
        tree:add_le(f.check, frame(FRAME_SIZE - 2, 2))
        pinfo.cols.info:set(string.format("%s, corrupt (data_size %d)", name, size))
        return
    end
    local valid = crc16(frame:tvb(), 3 + size) == check
    if size > 0 then
        tree:add(f.payload, frame(3, size))
    end
    if size < DATA_MAX then
        tree:add(f.filler, frame(3 + size, DATA_MAX - size))
    end
    local check_item = tree:add_le(f.check, frame(FRAME_SIZE - 2, 2))
    tree:add(f.check_ok, valid):set_generated()
    if not valid then
        check_item:add_proto_expert_info(e.bad_check)
        pinfo.cols.info:set(string.format("%s, corrupt (check 0x%04X)", name, check))
        return
    end

    local summary = ""
    local payload = frame(3, size)
    if channel == META_CHANNEL then
        summary = dissect_meta(payload, pinfo, tree)
    elseif size > 0 then
        local entry = CHANNELS[channel]
        if entry ~= nil and entry.dissect ~= nil then
            summary = entry.dissect(payload, pinfo, tree)
        elseif not channel_table:try(channel, payload:tvb(), pinfo, tree) then
            -- Payload shown as bytes: no dissector for this channel yet.
            summary = string.format("%d bytes", size)
        end
    end
    pinfo.cols.protocol:set(channel == META_CHANNEL and "Link meta" or name)
    pinfo.cols.info:set(summary ~= "" and (name .. ": " .. summary) or name)
end

function link.dissector(tvb, pinfo, root)
    pinfo.cols.protocol:set("Link")
    local tree = root:add(link, tvb())
    if tvb:len() < 3 then
        tree:add_proto_expert_info(e.short_record)
        return
    end
    local direction = tvb(0, 1):uint()
    add_enum(tree, f.direction, tvb(0, 1), directions, pinfo)
    add_enum(tree, f.kind, tvb(1, 1), kinds, pinfo)
    pinfo.cols.src:set(direction == 0 and "917" or "other side")
    pinfo.cols.dst:set(direction == 0 and "other side" or "917")
    if tvb(1, 1):uint() == 0 then
        local char = tvb(2, 1):uint()
        tree:add(f.handshake, tvb(2, 1))
        pinfo.cols.protocol:set("Handshake")
        pinfo.cols.info:set(string.format("'%s'", string.char(char)))
        return
    end
    dissect_frame(tvb, pinfo, tree, direction)
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, link)
