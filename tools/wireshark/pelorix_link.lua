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
-- Channel payloads are dissected by the table CHANNELS below: channel id to payload dissector
-- (a channel without one is shown as bytes). Other Lua files can also register on the
-- "pelorix.channel" dissector table with the channel id.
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

-- The payload's subtree, or nil (and a mark) when the payload is not the format's size.
local function payload_tree(proto, payload, tree, size)
    local t = tree:add(proto, payload())
    return expect_size(t, payload, size) and t or nil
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
    local t = payload_tree(meta, payload, tree, 2)
    if t == nil then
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
    local t = payload_tree(input, payload, tree, 4)
    if t == nil then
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
    local t = payload_tree(lights, payload, tree, 6)
    if t == nil then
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
    local t = payload_tree(slinfo, payload, tree, 259)
    if t == nil then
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

---------------------------------------------------------------------------------------------------
-- Channel 1, Wifi: WifiRequest (100 bytes) from the other side, WifiResponse (1016) to it.
local wifi = Proto("pelorix.wifi", "ORNEL Pad Wi-Fi control")
local wifi_requests = {
    [0] = "Init", [1] = "Scan", [2] = "Connect", [3] = "Disconnect", [4] = "BackendInfo",
    [5] = "Forget", [6] = "Deinit",
}
local wifi_statuses = {
    [0] = "Ok", [1] = "Error", [2] = "Timeout", [3] = "AlreadyConnected", [4] = "AlreadyDisconnected",
    [5] = "ScanNotPossible", [6] = "AccessPointNotFound", [7] = "AuthenticationFailed",
    [8] = "ConfigurationFailed",
}
local wifi_security = {
    [0] = "Open", [1] = "Wpa", [2] = "Wpa2", [3] = "Wep", [4] = "WpaWpa2Mixed", [5] = "Wpa3",
    [6] = "Wpa3Transition", [7] = "Unsupported",
}
local wifi_states = { [0] = "Disconnected", [1] = "Connected", [2] = "Reconnecting" }
local wf = {
    type = ProtoField.uint8("pelorix.wifi.type", "Type", base.DEC, wifi_requests),
    status = ProtoField.uint8("pelorix.wifi.status", "Status", base.DEC, wifi_statuses),
    ssid = ProtoField.stringz("pelorix.wifi.ssid", "SSID"),
    passphrase = ProtoField.stringz("pelorix.wifi.passphrase", "Passphrase"),
    security = ProtoField.uint8("pelorix.wifi.security_mode", "Security mode", base.DEC, wifi_security),
    hw_address = ProtoField.ether("pelorix.wifi.hw_address", "Station MAC address"),
    scan_count = ProtoField.uint8("pelorix.wifi.scan_count", "Scan results", base.DEC),
    rssi8 = ProtoField.uint8("pelorix.wifi.scan_rssi", "RSSI (as reported)", base.DEC),
    state = ProtoField.uint8("pelorix.wifi.state", "Link state", base.DEC, wifi_states),
    bssid = ProtoField.ether("pelorix.wifi.bssid", "BSSID"),
    rssi = ProtoField.int32("pelorix.wifi.rssi", "RSSI", base.DEC),
    channel = ProtoField.uint16("pelorix.wifi.channel", "Channel", base.DEC),
}
wifi.fields = wf

local function dissect_wifi(payload, pinfo, tree, direction)
    local t = tree:add(wifi, payload())
    local kind = payload:len() > 0 and payload(0, 1):uint() or nil
    if direction == 1 then
        if not expect_size(t, payload, 100) then
            return ""
        end
        add_enum(t, wf.type, payload(0, 1), wifi_requests, pinfo)
        if kind == 2 then
            t:add(wf.ssid, payload(1, 34), payload(1, 34):stringz())
            t:add(wf.passphrase, payload(35, 64), payload(35, 64):stringz())
            add_enum(t, wf.security, payload(99, 1), wifi_security, pinfo)
            return "Connect " .. payload(1, 34):stringz()
        end
        return wifi_requests[kind] or "?"
    end
    if not expect_size(t, payload, 1016) then
        return ""
    end
    add_enum(t, wf.type, payload(0, 1), wifi_requests, pinfo)
    add_enum(t, wf.status, payload(1, 1), wifi_statuses, pinfo)
    local status = wifi_statuses[payload(1, 1):uint()] or "?"
    if kind == 0 then
        t:add(wf.hw_address, payload(4, 6))
    elseif kind == 1 then
        local count = payload(1012, 1):uint()
        t:add(wf.scan_count, payload(1012, 1))
        for i = 0, math.min(count, 28) - 1 do
            local entry = payload(4 + 36 * i, 36)
            local r = t:add(wf.ssid, entry(0, 34), entry(0, 34):stringz())
            add_enum(r, wf.security, entry(34, 1), wifi_security, pinfo)
            r:add(wf.rssi8, entry(35, 1))
        end
        if count > 28 then
            t:add_proto_expert_info(e.unknown_value, "More than 28 scan results")
        end
        return string.format("Scan %s, %d results", status, count)
    elseif kind == 4 then
        add_enum(t, wf.state, payload(4, 1), wifi_states, pinfo)
        t:add(wf.bssid, payload(5, 6))
        t:add_le(wf.rssi, payload(12, 4))
        t:add_le(wf.channel, payload(16, 2))
        return string.format("Link report %s", wifi_states[payload(4, 1):uint()] or "?")
    end
    return string.format("%s %s", wifi_requests[kind] or "?", status)
end

---------------------------------------------------------------------------------------------------
-- Channel 7, TlsCrypto: TlsCryptoRequest (812 bytes) from the other side, TlsCryptoResponse
-- (808) to it.
local tls = Proto("pelorix.tls_crypto", "ORNEL Pad TLS crypto")
local tls_requests = { [0] = "GetCertificate", [1] = "SignMessage" }
local tls_statuses = { [0] = "Ok", [1] = "ErrorTimeout", [2] = "ErrorInternal" }
local tls_keys = { [0] = "Intermediate", [1] = "Device" }
local tf = {
    type = ProtoField.uint8("pelorix.tls_crypto.type", "Type", base.DEC, tls_requests),
    status = ProtoField.uint8("pelorix.tls_crypto.status", "Status", base.DEC, tls_statuses),
    id = ProtoField.uint16("pelorix.tls_crypto.id", "Request id", base.DEC),
    key_id = ProtoField.uint8("pelorix.tls_crypto.key_id", "Key", base.DEC, tls_keys),
    length = ProtoField.uint32("pelorix.tls_crypto.length", "Length", base.DEC),
    message = ProtoField.bytes("pelorix.tls_crypto.message", "Message to sign"),
    certificate = ProtoField.bytes("pelorix.tls_crypto.certificate", "Certificate (DER)"),
    signature = ProtoField.bytes("pelorix.tls_crypto.signature", "Signature (DER)"),
}
tls.fields = tf

-- A length field followed by its bytes, at most max of them.
local function add_sized(t, field, payload, offset, length_offset, max)
    local length = payload(length_offset, 4):le_uint()
    local item = t:add_le(tf.length, payload(length_offset, 4))
    if length > max then
        item:add_proto_expert_info(e.unknown_value, string.format("Length above %d", max))
        return
    end
    if length > 0 then
        t:add(field, payload(offset, length))
    end
end

local function dissect_tls_crypto(payload, pinfo, tree, direction)
    local t = payload_tree(tls, payload, tree, direction == 1 and 812 or 808)
    if t == nil then
        return ""
    end
    add_enum(t, tf.type, payload(0, 1), tls_requests, pinfo)
    local kind = payload(0, 1):uint()
    local name = tls_requests[kind] or "?"
    if direction == 1 then
        t:add_le(tf.id, payload(2, 2))
        add_enum(t, tf.key_id, payload(4, 1), tls_keys, pinfo)
        if kind == 1 then
            add_sized(t, tf.message, payload, 8, 808, 800)
        end
        return string.format("%s #%d, key %s", name, payload(2, 2):le_uint(),
            tls_keys[payload(4, 1):uint()] or tostring(payload(4, 1):uint()))
    end
    add_enum(t, tf.status, payload(1, 1), tls_statuses, pinfo)
    t:add_le(tf.id, payload(2, 2))
    local status = payload(1, 1):uint()
    -- Only a successful response's lengths mean anything.
    if status == 0 and kind == 0 then
        add_sized(t, tf.certificate, payload, 4, 804, 800)
    elseif status == 0 and kind == 1 then
        add_sized(t, tf.signature, payload, 4, 84, 80)
    end
    return string.format("%s #%d %s", name, payload(2, 2):le_uint(), tls_statuses[status] or "?")
end

---------------------------------------------------------------------------------------------------
-- Channel 8, Matter: MatterIntercomFrame, 538 bytes both ways.
local matter = Proto("pelorix.matter", "ORNEL Pad Matter service")
local matter_types = {
    [0] = "Initialization", [1] = "BackendReady", [2] = "SwitchState", [3] = "SwitchStartupMode",
    [4] = "Reset", [5] = "Commission", [6] = "PairingCodes", [7] = "CommissionStatus",
    [8] = "FabricCountUpdate",
}
local switch_states = { [0] = "Unknown", [1] = "Off", [2] = "On" }
local startup_modes = { [0] = "Off", [1] = "On", [2] = "Toggle", [3] = "Last" }
local commissioning = { [0] = "NeverStarted", [1] = "Started", [2] = "Complete", [3] = "Failed" }
local mtf = {
    type = ProtoField.uint8("pelorix.matter.type", "Type", base.DEC, matter_types),
    hw_num = ProtoField.uint8("pelorix.matter.hardware_version", "Hardware version", base.DEC),
    hw_str = ProtoField.stringz("pelorix.matter.hardware_version_string", "Hardware version text"),
    cd = ProtoField.bytes("pelorix.matter.certification_declaration", "Certification declaration"),
    cd_length = ProtoField.uint16("pelorix.matter.cd_length", "Certification declaration length"),
    state = ProtoField.uint8("pelorix.matter.switch_state", "Switch state", base.DEC, switch_states),
    mode = ProtoField.uint8("pelorix.matter.startup_mode", "Start-up mode", base.DEC, startup_modes),
    success = ProtoField.bool("pelorix.matter.success", "Success"),
    qr = ProtoField.stringz("pelorix.matter.qr_code", "QR code"),
    manual = ProtoField.stringz("pelorix.matter.manual_code", "Manual pairing code"),
    status = ProtoField.uint8("pelorix.matter.commissioning_status", "Commissioning status", base.DEC,
        commissioning),
    fabrics = ProtoField.uint8("pelorix.matter.fabric_count", "Fabrics", base.DEC),
}
matter.fields = mtf

local function dissect_matter(payload, pinfo, tree)
    local t = payload_tree(matter, payload, tree, 538)
    if t == nil then
        return ""
    end
    add_enum(t, mtf.type, payload(0, 1), matter_types, pinfo)
    local kind = payload(0, 1):uint()
    local name = matter_types[kind] or "?"
    if kind == 0 then
        t:add(mtf.hw_num, payload(2, 1))
        t:add(mtf.hw_str, payload(3, 20), payload(3, 20):stringz())
        local length = payload(536, 2):le_uint()
        local item = t:add_le(mtf.cd_length, payload(536, 2))
        if length > 512 then
            item:add_proto_expert_info(e.unknown_value, "Length above 512")
        elseif length > 0 then
            t:add(mtf.cd, payload(24, length))
        end
    elseif kind == 2 then
        add_enum(t, mtf.state, payload(2, 1), switch_states, pinfo)
        return name .. " " .. (switch_states[payload(2, 1):uint()] or "?")
    elseif kind == 3 then
        add_enum(t, mtf.mode, payload(2, 1), startup_modes, pinfo)
        return name .. " " .. (startup_modes[payload(2, 1):uint()] or "?")
    elseif kind == 6 then
        t:add(mtf.success, payload(2, 1))
        t:add(mtf.qr, payload(3, 256), payload(3, 256):stringz())
        t:add(mtf.manual, payload(259, 27), payload(259, 27):stringz())
        return name .. " " .. payload(259, 27):stringz()
    elseif kind == 7 then
        add_enum(t, mtf.status, payload(2, 1), commissioning, pinfo)
        return name .. " " .. (commissioning[payload(2, 1):uint()] or "?")
    elseif kind == 8 then
        t:add(mtf.fabrics, payload(2, 1))
        return string.format("%s %d", name, payload(2, 1):uint())
    end
    return name
end

---------------------------------------------------------------------------------------------------
-- Channel 5, Ble: a 14-byte header, then data_size bytes of command data. System commands'
-- status records are decoded; service data is shown as bytes.
local ble = Proto("pelorix.ble", "ORNEL Pad BLE service")
local ble_sources = { [0] = "Unknown", [1] = "System", [2] = "Service" }
local ble_frame_types = { [0] = "Unknown", [1] = "Request", [2] = "Response" }
local ble_system_commands = {
    [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Enable", [4] = "Disable", [5] = "GetStatus",
    [6] = "SetStatus", [7] = "ForgetPairing",
}
local ble_service_commands = { [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Run", [4] = "Update" }
local ble_services = {
    [0] = "GenericAccess", [1] = "GenericAttribute", [2] = "DeviceInfo", [3] = "Battery",
    [4] = "NordicUart", [5] = "Hm10Uart",
}
local ble_statuses = {
    [0] = "Reset", [1] = "Initialization", [2] = "Ready", [3] = "Advertising", [4] = "Connectable",
    [5] = "Connected", [6] = "Error",
}
local bf = {
    result = ProtoField.bool("pelorix.ble.result", "Result"),
    command = ProtoField.uint8("pelorix.ble.command", "Command", base.DEC),
    service_index = ProtoField.uint16("pelorix.ble.service_index", "Service", base.DEC, ble_services),
    num = ProtoField.uint32("pelorix.ble.num", "Sequence number", base.DEC),
    source = ProtoField.uint8("pelorix.ble.source", "Source", base.DEC, ble_sources),
    frame_type = ProtoField.uint8("pelorix.ble.frame_type", "Frame type", base.DEC, ble_frame_types),
    data_size = ProtoField.uint32("pelorix.ble.data_size", "Data size", base.DEC),
    data = ProtoField.bytes("pelorix.ble.data", "Data"),
    status = ProtoField.uint8("pelorix.ble.status", "Status", base.DEC, ble_statuses),
    address = ProtoField.stringz("pelorix.ble.remote_address", "Remote device address"),
}
ble.fields = bf

local function dissect_ble(payload, pinfo, tree)
    local t = tree:add(ble, payload())
    if payload:len() < 14 then
        expect_size(t, payload, 14)
        return ""
    end
    local source = payload(8, 1):uint()
    local command = payload(1, 1):uint()
    local names = source == 2 and ble_service_commands or ble_system_commands
    t:add(bf.result, payload(0, 1))
    local command_item = t:add(bf.command, payload(1, 1))
    command_item:append_text(" (" .. (names[command] or "?") .. ")")
    if names[command] == nil then
        command_item:add_proto_expert_info(e.unknown_value)
    end
    if source == 2 then
        local service_item = t:add_le(bf.service_index, payload(2, 2))
        if ble_services[payload(2, 2):le_uint()] == nil then
            service_item:add_proto_expert_info(e.unknown_value)
        end
    end
    t:add_le(bf.num, payload(4, 4))
    add_enum(t, bf.source, payload(8, 1), ble_sources, pinfo)
    add_enum(t, bf.frame_type, payload(9, 1), ble_frame_types, pinfo)
    t:add_le(bf.data_size, payload(10, 4))
    local size = payload(10, 4):le_uint()
    if not expect_size(t, payload, 14 + size) then
        return ""
    end
    if size > 0 then
        t:add(bf.data, payload(14, size))
    end
    -- GetStatus responses and SetStatus requests carry the 19-byte status record.
    if source == 1 and (command == 5 or command == 6) and size == 19 then
        add_enum(t, bf.status, payload(14, 1), ble_statuses, pinfo)
        t:add(bf.address, payload(15, 18), payload(15, 18):stringz())
    end
    local what = names[command] or "?"
    if source == 2 then
        what = (ble_services[payload(2, 2):le_uint()] or "?") .. " " .. what
    end
    return string.format("%s %s", what, ble_frame_types[payload(9, 1):uint()] or "?")
end

---------------------------------------------------------------------------------------------------
-- Channel 6, CryptoBackup: CryptoBackupEvent, 524 bytes both ways.
local backup = Proto("pelorix.crypto_backup", "ORNEL Pad crypto backup")
local backup_commands = {
    [0] = "Read", [1] = "Write", [2] = "NwpInit", [3] = "NwpDeinit", [4] = "UserDataWipe",
    [5] = "Ask", [6] = "Nack", [0xFFFFFFFF] = "Error",
}
local kf = {
    cmd = ProtoField.uint32("pelorix.crypto_backup.cmd", "Command", base.DEC, backup_commands),
    address = ProtoField.uint32("pelorix.crypto_backup.address", "Address", base.HEX),
    data_size = ProtoField.uint32("pelorix.crypto_backup.data_size", "Data size", base.DEC),
    data = ProtoField.bytes("pelorix.crypto_backup.data", "Data"),
}
backup.fields = kf

local function dissect_crypto_backup(payload, pinfo, tree)
    local t = payload_tree(backup, payload, tree, 524)
    if t == nil then
        return ""
    end
    local item = t:add_le(kf.cmd, payload(0, 4))
    local cmd = payload(0, 4):le_uint()
    if backup_commands[cmd] == nil then
        item:add_proto_expert_info(e.unknown_value)
    end
    t:add_le(kf.address, payload(4, 4))
    local size = payload(8, 4):le_uint()
    local size_item = t:add_le(kf.data_size, payload(8, 4))
    if size > 512 then
        size_item:add_proto_expert_info(e.unknown_value, "Data size above 512")
    elseif size > 0 then
        t:add(kf.data, payload(12, size))
    end
    if cmd == 0 or cmd == 1 then
        return string.format("%s 0x%04X, %d bytes", backup_commands[cmd], payload(4, 4):le_uint(), size)
    end
    return backup_commands[cmd] or string.format("command %d", cmd)
end

-- Payload dissectors by channel id: (payload, pinfo, tree, direction) -> Info column text.
local CHANNELS = {
    [0] = dissect_input,
    [1] = dissect_wifi,
    [2] = dissect_wifi_data,
    [3] = dissect_status_lights,
    [4] = dissect_cli,
    [5] = dissect_ble,
    [6] = dissect_crypto_backup,
    [7] = dissect_tls_crypto,
    [8] = dissect_matter,
    [9] = dissect_sl_info,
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
        local dissect = CHANNELS[channel]
        if dissect ~= nil then
            summary = dissect(payload, pinfo, tree, direction)
        else
            -- A dissector registered from elsewhere, or the payload shown as bytes.
            local registered = channel_table:get_dissector(channel)
            if registered ~= nil then
                pinfo.cols.protocol:set(name)
                pinfo.cols.info:set(name)
                -- Its own Info text, if it sets one, stands.
                registered:call(payload:tvb(), pinfo, tree)
                return
            else
                summary = string.format("%d bytes", size)
            end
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
