// The simulated processor's BLE host alone, as a peripheral for the system tests: a small GATT
// database (GAP, Battery, a UART-style service), advertising under a name, pairing requests
// answered with no input and no output. Events go to standard output as JSON lines; standard
// input takes "notify HANDLE HEX", "indicate HANDLE HEX", "disconnect" and "quit".
//   ble-peripheral --hci tcp:HOST:PORT [--name NAME]
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ble_host.h"

using namespace vesk_nwp::ble;

namespace {

// The three 128-bit UUIDs are stored least significant byte first, as they go over the air, and
// differ only in byte 12 (0x01, 0x02, 0x03).
constexpr uint8_t kUartService[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                      0x93, 0xf3, 0xa3, 0xb5, 0x01, 0x00, 0x40, 0x6e};
constexpr uint8_t kUartRx[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                 0x93, 0xf3, 0xa3, 0xb5, 0x02, 0x00, 0x40, 0x6e};
constexpr uint8_t kUartTx[16] = {0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0,
                                 0x93, 0xf3, 0xa3, 0xb5, 0x03, 0x00, 0x40, 0x6e};

// Two lower-case digits per byte in memory order, so {0x0f, 0xa0} gives "0fa0".
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Takes the digits in pairs; an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The flush matters when standard output is a pipe: the line would otherwise stay in the buffer
// while the reader waits for it.
void emit(const std::string& json) {
    printf("%s\n", json.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string transport;
    std::string name = "ORNEL Pad";
    // Options are read as name and value pairs; a last name without a value is ignored, and an
    // unknown name is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--hci") == 0)
            transport = argv[i + 1];
        else if (strcmp(argv[i], "--name") == 0)
            name = argv[i + 1];
    }
    if (transport.empty()) {
        fprintf(stderr, "usage: ble-peripheral --hci tcp:HOST:PORT [--name NAME]\n");
        return 2;
    }
    // The callbacks must exist before the BleHost constructed from them, so those that need the
    // host capture this pointer by reference and it is filled in afterwards, before start().
    BleHost* host = nullptr;
    BleHostEvents events;
    events.connected = [](const BleAddress& peer) {
        emit("{\"event\":\"connected\",\"peer\":\"" + hex(peer.bytes, 6) + "\"}");
    };
    events.disconnected = [&](uint8_t reason) {
        emit("{\"event\":\"disconnected\",\"reason\":" + std::to_string(reason) + "}");
        // Advertises again after each disconnection, so a central can reconnect without a command
        // on standard input.
        host->start_advertising();
    };
    events.mtu_changed = [](uint16_t mtu) {
        emit("{\"event\":\"mtu\",\"mtu\":" + std::to_string(mtu) + "}");
    };
    events.write = [](uint16_t handle, const uint8_t* data, size_t length, bool with_response) {
        emit("{\"event\":\"write\",\"handle\":" + std::to_string(handle) + ",\"hex\":\"" +
             hex(data, length) + "\",\"response\":" + (with_response ? "true" : "false") + "}");
        return static_cast<uint8_t>(vesk_nwp::ble::att::kOk);
    };
    events.cccd = [](uint16_t handle, uint16_t value) {
        emit("{\"event\":\"cccd\",\"handle\":" + std::to_string(handle) +
             ",\"value\":" + std::to_string(value) + "}");
    };
    events.indication_confirmed = [](uint16_t status) {
        emit("{\"event\":\"confirmed\",\"status\":" + std::to_string(status) + "}");
    };
    events.pairing_requested = [&] {
        emit("{\"event\":\"pairing-requested\"}");
        // With no input and no output on this side, pairing needs no passkey or confirmation here,
        // so the tests run unattended.
        host->respond_pairing(smp::kIoNoInputNoOutput, true);
    };
    events.paired = [](const SmpKeys& keys) {
        emit(std::string("{\"event\":\"paired\",\"bonding\":") + (keys.bonding ? "true" : "false") +
             ",\"identity\":\"" + hex(keys.peer_identity.bytes, 6) +
             "\",\"irk\":" + (keys.peer_irk_present ? "true" : "false") + "}");
    };
    events.pairing_failed = [](uint8_t reason) {
        emit("{\"event\":\"pairing-failed\",\"reason\":" + std::to_string(reason) + "}");
    };
    events.encrypted = [] { emit("{\"event\":\"encrypted\"}"); };
    BleHost ble(events);
    host = &ble;

    GattDatabase& db = ble.database();
    const std::vector<uint8_t> device_name(name.begin(), name.end());
    // Handles are laid out by hand: a characteristic takes its declaration's handle and the next
    // one for its value. Battery level is thus 0x0011 and 0x0012, with its CCCD at 0x0013; a new
    // entry must leave room for both.
    db.add_service(0x0001, Uuid::from16(0x1800));
    db.add_characteristic(0x0002, Uuid::from16(0x2A00), kPropRead, kPermRead, 64, device_name);
    db.add_service(0x0010, Uuid::from16(0x180F));
    db.add_characteristic(0x0011, Uuid::from16(0x2A19), kPropRead | kPropNotify,
                          kPermRead | kPermEncrypted, 1, {87});
    db.add_cccd(0x0013);
    db.add_service(0x0020, Uuid::from128(kUartService));
    db.add_characteristic(0x0021, Uuid::from128(kUartRx), kPropWrite | kPropWriteWithoutResponse,
                          kPermWrite | kPermEncrypted, 240);
    db.add_characteristic(0x0023, Uuid::from128(kUartTx), kPropNotify | kPropIndicate,
                          kPermRead | kPermEncrypted, 240);
    db.add_cccd(0x0025);

    // The identity and the IRK are drawn anew on each run, so a bond a central made with an
    // earlier run does not match this one.
    BleAddress identity;
    identity.type = 1;
    // getrandom may return early or with fewer bytes; the whole request is repeated until all 6
    // bytes are filled.
    while (getrandom(identity.bytes, 6, 0) != 6) {
    }
    identity.bytes[5] |= 0xC0;  // a static random address
    Key128 irk{};
    while (getrandom(irk.data(), irk.size(), 0) != static_cast<ssize_t>(irk.size())) {
    }
    std::string error;
    if (!ble.start(transport, identity, irk, error)) {
        fprintf(stderr, "ble-peripheral: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> adv = {0x02, 0x01, 0x06};  // LE general discoverable, no BR/EDR
    // Legacy advertising data holds 31 bytes: 3 of flags, 2 of name header and 4 for the service
    // list leave 22 for the name. The default name takes 9; a longer one is cut here but stays
    // whole in the GATT database.
    const size_t name_length = std::min<size_t>(name.size(), 31 - adv.size() - 2 - 4);
    // The length byte counts the type byte too: 10 for a name of 9 bytes.
    adv.push_back(static_cast<uint8_t>(name_length + 1));
    adv.push_back(0x09);
    adv.insert(adv.end(), name.begin(), name.begin() + static_cast<long>(name_length));
    adv.insert(adv.end(), {0x03, 0x03, 0x0F, 0x18});  // Battery service
    ble.set_advertising_data(adv, {}, 100);
    ble.start_advertising();
    emit("{\"event\":\"ready\",\"address\":\"" + hex(identity.bytes, 6) + "\"}");

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        if (line == "disconnect") {
            ble.disconnect(0x13);
            continue;
        }
        // For "notify 18 0a0b" a is 6 and b is 9, giving decimal handle 18 (0x0012, the battery
        // level's value) and two bytes. Without two spaces the line is skipped.
        const size_t a = line.find(' ');
        const size_t b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const uint16_t handle = static_cast<uint16_t>(std::stoul(line.substr(a + 1, b - a - 1)));
        const std::vector<uint8_t> value = unhex(line.substr(b + 1));
        // Only the prefix "notify" is tested; every other line that has two spaces is sent as an
        // indication.
        const bool sent =
            line.rfind("notify", 0) == 0 ? ble.notify(handle, value) : ble.indicate(handle, value);
        // Reports just the host's answer to the call; the peer's confirmation of an indication
        // comes later as its own "confirmed" event.
        emit(std::string("{\"event\":\"sent\",\"ok\":") + (sent ? "true" : "false") + "}");
    }
    ble.stop();
    return 0;
}
