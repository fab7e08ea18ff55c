// The network processor's vendor BLE calls driven as the firmware drives them, for the system
// tests: callbacks registered, the GATT database built from a service's start handle with config
// bitmap 0x11, extended advertising set up, pairing answered with IO capability 3 and MITM, the
// bond (encryption record and security keys) kept in a file and used on reconnection with the
// accept and resolving lists. Events go to standard output as JSON lines with their record
// size; standard input takes:
//   confirm              answer the write waiting (rsi_ble_gatt_write_response)
//   notify HANDLE SIZE   a SIZE-byte value in MTU - 3 chunks, waiting out buffer-full
//   indicate HANDLE HEX  an indication, and at once a second one (which must find the first)
//   quit
//   ble-vendor-peripheral --hci tcp:HOST:PORT --bond FILE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <FreeRTOS.h>
#include <semphr.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "rsi_ble_apis.h"
#include "rsi_ble_events.h"
#include "rsi_ble_gatt_apis.h"
#include "rsi_bt_address.h"
#include "vesk_host_kernel.h"
#include "vesk_nwp_control.h"

namespace {

// Used for characteristic values and CCCDs, so reads and writes of them reach on_read and on_write
// for an answer; declarations are added with 0 instead.
constexpr uint16_t CONFIG = RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS | RSI_BLE_ATT_CONFIG_ENCRYPTED;
// The UART-style service, written most significant byte first.
constexpr uint8_t UART_SERVICE[16] = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                      0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};

// The firmware's bond record.
#pragma pack(push, 1)
struct Bond {
    uint8_t version;
    uint8_t padding;
    rsi_bt_event_le_security_keys_t keys;
    rsi_bt_event_encryption_enabled_t encryption;
};
#pragma pack(pop)
// The record is written to the bond file as raw bytes, so a change in the size of a kit structure
// would shift the fields of files already saved; this stops the build instead.
static_assert(sizeof(Bond) == 118);

// Held by emit() while printing, and by callbacks and commands while they touch bond, bonded and
// peer. It is not recursive, so code copies what it needs, releases the lock and only then calls
// emit() or anything that ends in it.
std::mutex mutex;
std::string bond_path;
Bond bond{};
bool bonded = false;
// Address of the latest connection, kept because the commands on standard input name no peer.
uint8_t peer[6];
// 23 is the ATT default, in force until an exchange is reported to on_mtu.
uint16_t mtu = 23;
// Filled by add_characteristic, read by on_write to tell a subscription from a value.
std::vector<uint16_t> cccds;
// Given by on_more_data and taken by notify_value. Being binary, it keeps one pending wake-up
// however many events came before the wait.
SemaphoreHandle_t more_data;

std::string hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The lock keeps lines whole when the kit thread and a command task print at the same time.
void emit(const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex);
    printf("%s\n", json.c_str());
    fflush(stdout);
}

// Prints the record's size and raw bytes as the firmware's structure has them, so a test can check
// the layout. extra is pasted before the closing brace and must start with a comma when not empty.
template <typename Record>
void emit_record(const char* name, const Record* r, const std::string& extra = "") {
    emit(std::string("{\"event\":\"") + name + "\",\"size\":" + std::to_string(sizeof *r) +
         ",\"hex\":\"" + hex(r, sizeof *r) + "\"" + extra + "}");
}

void emit_status(const char* call, int32_t status) {
    emit(std::string("{\"event\":\"status\",\"call\":\"") + call +
         "\",\"status\":" + std::to_string(status) + "}");
}

// The kernel call takes a plain function and one pointer, so fn's address is passed and a
// captureless lambda casts it back. fn must stay alive until the task has run it.
void run_in_task(const std::function<void()>& fn) {
    vesk_host_run_as_task([](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
                          const_cast<std::function<void()>*>(&fn), 64 * 1024);
}

uuid_t uuid16(uint16_t value) {
    uuid_t u{};
    u.size = 2;
    u.val.val16 = value;
    return u;
}

// The kit's fields of a 128-bit UUID from its written bytes.
uuid_t uuid128(const uint8_t (&b)[16]) {
    uuid_t u{};
    u.size = 16;
    // For the UART service this gives data1 0x6E400001, data2 0xB5A3 and data3 0xF393.
    u.val.val128.data1 = static_cast<uint32_t>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    u.val.val128.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    u.val.val128.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    // The last eight bytes are not kept in written order: E0 A9 E5 0E 24 DC CA 9E becomes A9 E0 0E
    // E5 9E CA DC 24, the first four swapped in pairs and the last four reversed.
    constexpr int ORDER[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for (int i = 0; i < 8; ++i)
        u.val.val128.data4[i] = b[ORDER[i]];
    return u;
}

// The data must fit the request's fixed array. Only a failure is printed, so a database built
// without trouble shows no line per attribute.
void add_attribute(void* service, uint16_t handle, uuid_t uuid, uint8_t property, uint16_t config,
                   const std::vector<uint8_t>& data) {
    rsi_ble_req_add_att_t att{};
    att.serv_handler = service;
    att.handle = handle;
    att.config_bitmap = config;
    att.att_uuid = uuid;
    att.property = property;
    att.data_len = static_cast<uint16_t>(data.size());
    if (!data.empty())
        memcpy(att.data, data.data(), data.size());
    const int32_t status = rsi_ble_add_attribute(&att);
    if (status != 0)
        emit_status("rsi_ble_add_attribute", status);
}

// Declaration, value and (for notify or indicate) a CCCD from handle h on; the last handle.
uint16_t add_characteristic(void* service, uint16_t h, uuid_t uuid, const uint8_t* uuid_bytes,
                            uint8_t property, const std::vector<uint8_t>& value) {
    // Layout: property, a zero byte, then value handle and UUID, both low byte first. For the
    // battery level with h = 1 this is {0x12, 0, 3, 0, 0x19, 0x2A}.
    std::vector<uint8_t> declaration = {property, 0, static_cast<uint8_t>(h + 2),
                                        static_cast<uint8_t>((h + 2) >> 8)};
    if (uuid.size == 2) {
        declaration.push_back(static_cast<uint8_t>(uuid.val.val16));
        declaration.push_back(static_cast<uint8_t>(uuid.val.val16 >> 8));
    } else {
        // uuid_bytes is most significant byte first and is walked backwards. It is read only on
        // this branch, so a 16-bit UUID may pass null.
        for (int i = 15; i >= 0; --i)
            declaration.push_back(uuid_bytes[i]);
    }
    // h is the last handle already taken, either the service's own or the one returned for the
    // characteristic before, so the declaration goes to h + 1 and its value right after it.
    add_attribute(service, static_cast<uint16_t>(h + 1), uuid16(0x2803), 0x02, 0, declaration);
    add_attribute(service, static_cast<uint16_t>(h + 2), uuid, property, CONFIG, value);
    // 0x30 covers notify (0x10) and indicate (0x20). Battery's 0x12 leaves 0x10 and gets a CCCD;
    // the 0x0C of the writable UART characteristic leaves 0 and ends at its value.
    if ((property & 0x30) == 0)
        return static_cast<uint16_t>(h + 2);
    // 0x0A makes it readable and writable, and the two zero bytes mean not subscribed.
    add_attribute(service, static_cast<uint16_t>(h + 3), uuid16(0x2902), 0x0A, CONFIG, {0, 0});
    cccds.push_back(static_cast<uint16_t>(h + 3));
    return static_cast<uint16_t>(h + 3);
}

// The processor picks the start handles and the rest follow from them. With battery at s, its
// value is s + 2 and its CCCD s + 3; with UART at u, the written value is u + 2, the notified one
// u + 4 and its CCCD u + 5. The final event prints both starts so a test can work out the others.
void build_database() {
    rsi_ble_resp_add_serv_t battery{};
    emit_status("rsi_ble_add_service", rsi_ble_add_service(uuid16(0x180F), &battery));
    add_characteristic(battery.serv_handler, battery.start_handle, uuid16(0x2A19), nullptr, 0x12,
                       {87});
    rsi_ble_resp_add_serv_t uart{};
    emit_status("rsi_ble_add_service", rsi_ble_add_service(uuid128(UART_SERVICE), &uart));
    uint8_t rx[16], tx[16];
    memcpy(rx, UART_SERVICE, 16);
    memcpy(tx, UART_SERVICE, 16);
    // Byte 3 is the low byte of the UUID's first field, the only place where the two
    // characteristics differ from their service.
    rx[3] = 0x02;
    tx[3] = 0x03;
    const uint16_t h =
        add_characteristic(uart.serv_handler, uart.start_handle,
                           uuid128(reinterpret_cast<const uint8_t(&)[16]>(rx)), rx, 0x0C, {});
    add_characteristic(uart.serv_handler, h, uuid128(reinterpret_cast<const uint8_t(&)[16]>(tx)),
                       tx, 0x30, {});
    emit("{\"event\":\"database\",\"battery\":" + std::to_string(battery.start_handle) +
         ",\"uart\":" + std::to_string(uart.start_handle) + "}");
}

// Runs at start-up and again after each disconnection, and reads the bond afresh each time. The
// copy is taken in its own block because emit_status() needs the same lock.
void advertise() {
    bool paired;
    rsi_bt_event_le_security_keys_t keys;
    {
        std::lock_guard<std::mutex> lock(mutex);
        paired = bonded;
        keys = bond.keys;
    }
    // Emptied first so that the list holds just the peer of the present bond, or nobody.
    rsi_ble_clear_acceptlist();
    rsi_ble_ae_adv_params_t params{};
    // The property bits ask for connectable and scannable advertising in legacy PDUs. The interval
    // counts units of 0.625 ms, so 0x20 is 20 ms.
    params.adv_event_prop = 0x0013;
    params.primary_adv_intterval_min = 0x20;
    params.primary_adv_intterval_max = 0x20;
    params.primary_adv_chnl_map = 7;
    params.adv_tx_power = 127;
    params.primary_adv_phy = 1;
    params.sec_adv_phy = 1;
    // With a bond, policy 3 takes scan and connection requests only from the accept list, which is
    // why the peer's identity address is added before the parameters are set. Without one, any
    // central may connect and pair.
    if (paired) {
        rsi_ble_addto_acceptlist(keys.Identity_addr, keys.Identity_addr_type);
        params.peer_addr_type = keys.Identity_addr_type;
        memcpy(params.peer_dev_addr, keys.Identity_addr, 6);
        params.adv_filter_policy = 3;
    }
    int8_t power = 0;
    emit_status("rsi_ble_set_ae_params", rsi_ble_set_ae_params(&params, &power));
    rsi_ble_ae_data_t data{};
    data.type = RSI_BLE_AE_DATA_ADVERTISING;
    data.operation = 3;
    data.frag_pref = 1;
    const uint8_t adv[] = {2, 1, 6, 3, 2, 0x0F, 0x18};
    data.data_len = sizeof adv;
    memcpy(data.data, adv, sizeof adv);
    emit_status("rsi_ble_set_ae_data", rsi_ble_set_ae_data(&data));
    data.type = RSI_BLE_AE_DATA_SCAN_RESPONSE;
    const char name[] = "ORNEL Pad";
    // The name has 9 characters and sizeof counts its terminator, so the length byte is 10 (type
    // and name) and data_len 11. With a bond data_len is 0: the scan response is empty, although
    // the bytes are still filled in.
    data.data_len = static_cast<uint8_t>(paired ? 0 : sizeof name - 1 + 2);
    data.data[0] = static_cast<uint8_t>(sizeof name - 1 + 1);
    data.data[1] = 0x09;
    memcpy(data.data + 2, name, sizeof name - 1);
    emit_status("rsi_ble_set_ae_data", rsi_ble_set_ae_data(&data));
    rsi_ble_ae_adv_enable_t enable{1, 1, 0, 0, 0};
    emit_status("rsi_ble_start_ae_advertising", rsi_ble_start_ae_advertising(&enable));
}

// Replaces the whole file with the record that main reads back at the next start. It takes the
// lock itself, so the caller must not hold it.
void save_bond() {
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(bond_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&bond), sizeof bond);
}

// Needs a complete bond. The remote IRK lets the processor map the peer's changing private
// addresses to its identity address, the one advertise() puts in the accept list.
void set_up_resolution() {
    rsi_bt_event_le_security_keys_t keys;
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys = bond.keys;
    }
    emit_status("rsi_ble_set_local_irk_value", rsi_ble_set_local_irk_value(keys.local_irk));
    emit_status("rsi_ble_resolvlist",
                rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, keys.Identity_addr_type,
                                   keys.Identity_addr, keys.remote_irk, keys.local_irk));
    emit_status("rsi_ble_set_addr_resolution_enable", rsi_ble_set_addr_resolution_enable(1, 900));
}

// --- Callbacks (kit thread) ----------------------------------------------------------------------

void on_connect(rsi_ble_event_enhance_conn_status_t* e) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        memcpy(peer, e->dev_addr, 6);
    }
    emit_record("connected", e);
}

void on_disconnect(rsi_ble_event_disconnect_t* e, uint16_t reason) {
    emit_record("disconnected", e, ",\"reason\":" + std::to_string(reason));
    // After a first pairing bonded is now true, so this round of advertising is open to the bonded
    // peer alone.
    advertise();
}

void on_mtu(rsi_ble_event_mtu_t* e) {
    mtu = e->mtu_size;
    emit_record("mtu", e, ",\"mtu\":" + std::to_string(e->mtu_size));
}

void on_write(uint16_t, rsi_ble_event_write_t* e) {
    // The handle arrives as two bytes, low byte first.
    const uint16_t handle = static_cast<uint16_t>(e->handle[0] | e->handle[1] << 8);
    emit_record("write", e,
                ",\"handle\":" + std::to_string(handle) +
                    ",\"type\":" + std::to_string(e->pkt_type) + ",\"value\":\"" +
                    hex(e->att_value, e->length) + "\"");
    // Subscriptions are confirmed at once, values when the test says so.
    if (e->length == 2 && e->pkt_type == RSI_BLE_WRITE_REQUEST &&
        std::find(cccds.begin(), cccds.end(), handle) != cccds.end())
        emit_status("rsi_ble_gatt_write_response", rsi_ble_gatt_write_response(e->dev_addr, 0));
}

void on_read(uint16_t, rsi_ble_read_req_t* e) {
    emit_record("read", e, ",\"handle\":" + std::to_string(e->handle));
    // The same level that build_database stores as the initial value.
    const uint8_t level = 87;
    emit_status("rsi_ble_gatt_read_response",
                rsi_ble_gatt_read_response(e->dev_addr, e->type, e->handle, e->offset, 1, &level));
}

void on_indication_confirmed(uint16_t status, rsi_ble_set_att_resp_t* e) {
    emit_record("indication_confirmed", e, ",\"status\":" + std::to_string(status));
}

void on_more_data(rsi_ble_event_le_dev_buf_ind_t* e) {
    emit_record("more_data", e);
    // Wakes notify_value, which waits for this after a buffer-full status.
    xSemaphoreGive(more_data);
}

void on_smp_response(rsi_bt_event_smp_resp_t* e) {
    emit_record("smp_response", e);
    emit_status("rsi_ble_smp_pair_response", rsi_ble_smp_pair_response(e->dev_addr, 3, 1));
}

// With a bond the stored key is returned and the old encryption resumes. Without one the request
// is refused first and pairing is then asked for, which leads to a new bond.
void on_ltk_request(rsi_bt_event_le_ltk_request_t* e) {
    emit_record("ltk_request", e);
    bool paired;
    rsi_bt_event_encryption_enabled_t encryption;
    {
        std::lock_guard<std::mutex> lock(mutex);
        paired = bonded;
        encryption = bond.encryption;
    }
    if (paired) {
        // Bit 0 is set whatever the record says and bit 7 marks a secure-connections key: with
        // enabled 1 and sc_enable 1 the type is 0x81, without secure connections 0x01.
        const uint8_t type =
            static_cast<uint8_t>(encryption.enabled | (encryption.sc_enable << 7) | 1);
        emit_status("rsi_ble_ltk_req_reply",
                    rsi_ble_ltk_req_reply(e->dev_addr, type, encryption.localltk));
    } else {
        emit_status("rsi_ble_ltk_req_reply", rsi_ble_ltk_req_reply(e->dev_addr, 0, nullptr));
        emit_status("rsi_ble_smp_pair_request", rsi_ble_smp_pair_request(e->dev_addr, 3, 1));
    }
}

void on_encrypted(uint16_t status, rsi_bt_event_encryption_enabled_t* e) {
    emit_record("encrypted", e, ",\"status\":" + std::to_string(status));
    std::lock_guard<std::mutex> lock(mutex);
    // Kept only while there is no bond, so encrypting a later connection does not overwrite the
    // stored key. It has to arrive before the security keys, which set bonded and write the file.
    if (!bonded)
        bond.encryption = *e;
}

// Completes the bond begun in on_encrypted. The block ends before the two calls below because both
// take the lock themselves; resolution is set up at once, ready for the peer's next connection.
void on_security_keys(rsi_bt_event_le_security_keys_t* e) {
    emit_record("security_keys", e);
    {
        std::lock_guard<std::mutex> lock(mutex);
        bond.version = 1;
        bond.keys = *e;
        bonded = true;
    }
    save_bond();
    set_up_resolution();
}

void on_smp_failed(uint16_t status, rsi_bt_event_smp_failed_t* e) {
    emit_record("smp_failed", e, ",\"status\":" + std::to_string(status));
}

void on_phy(rsi_ble_event_phy_update_t* e) {
    emit_record("phy", e);
}

void on_features(rsi_ble_event_remote_features_t* e) {
    emit_record("remote_features", e);
}

void on_data_length(rsi_ble_event_data_length_update_t* e) {
    emit_record("data_length", e);
}

void on_conn_update(rsi_ble_event_conn_update_t* e, uint16_t) {
    emit_record("conn_update", e);
}

// --- Commands (on a kernel task each) ------------------------------------------------------------

void notify_value(uint16_t handle, size_t size) {
    uint8_t to[6];
    {
        std::lock_guard<std::mutex> lock(mutex);
        memcpy(to, peer, 6);
    }
    // A counting pattern that wraps after 255, so a lost or reordered piece shows in the received
    // bytes.
    std::vector<uint8_t> value(size);
    for (size_t i = 0; i < size; ++i)
        value[i] = static_cast<uint8_t>(i);
    // A notification spends 3 bytes of the MTU on its opcode and handle.
    const size_t chunk = mtu - 3u;
    for (size_t at = 0; at < size; at += chunk) {
        const uint16_t n = static_cast<uint16_t>(std::min(chunk, size - at));
        int32_t status;
        // Offers the same piece again while the processor's buffers are full, waiting up to 5
        // seconds for on_more_data between tries. Every buffer-full answer is printed as well, so
        // a test can see that the limit was reached.
        while ((status = rsi_ble_notify_value(to, handle, n, value.data() + at)) ==
               RSI_ERROR_BLE_DEV_BUF_FULL) {
            emit_status("rsi_ble_notify_value", status);
            if (xSemaphoreTake(more_data, pdMS_TO_TICKS(5000)) != pdTRUE)
                break;
        }
        emit_status("rsi_ble_notify_value", status);
    }
}

void command(const std::string& line) {
    char verb[16] = {};
    unsigned handle = 0;
    char arg[600] = {};
    // The widths leave room for the terminators. One field is enough because "confirm" has no
    // arguments; an empty line yields none and is ignored.
    if (sscanf(line.c_str(), "%15s %u %599s", verb, &handle, arg) < 1)
        return;
    uint8_t to[6];
    {
        std::lock_guard<std::mutex> lock(mutex);
        memcpy(to, peer, 6);
    }
    const std::string v = verb;
    if (v == "confirm") {
        emit_status("rsi_ble_gatt_write_response", rsi_ble_gatt_write_response(to, 0));
    } else if (v == "notify") {
        // The third word is a decimal size here, but hex digits for "indicate".
        notify_value(static_cast<uint16_t>(handle), strtoul(arg, nullptr, 10));
    } else if (v == "indicate") {
        std::vector<uint8_t> value;
        for (size_t i = 0; i + 1 < strlen(arg); i += 2)
            value.push_back(static_cast<uint8_t>(std::stoul(std::string(arg + i, 2), nullptr, 16)));
        const uint16_t n = static_cast<uint16_t>(value.size());
        emit_status("rsi_ble_indicate_value",
                    rsi_ble_indicate_value(to, static_cast<uint16_t>(handle), n, value.data()));
        // Sent without waiting for the first one's confirmation. ATT allows one unconfirmed
        // indication at a time, so this status shows how the processor treats the second.
        emit_status("rsi_ble_indicate_value",
                    rsi_ble_indicate_value(to, static_cast<uint16_t>(handle), n, value.data()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string transport;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--hci") == 0)
            transport = argv[i + 1];
        else if (strcmp(argv[i], "--bond") == 0)
            bond_path = argv[i + 1];
    }
    if (transport.empty() || bond_path.empty()) {
        fprintf(stderr, "usage: ble-vendor-peripheral --hci tcp:HOST:PORT --bond FILE\n");
        return 2;
    }
    std::ifstream in(bond_path, std::ios::binary);
    // Only a full record counts as a bond; with a missing or short file the program starts
    // unbonded.
    if (in.read(reinterpret_cast<char*>(&bond), sizeof bond) && in.gcount() == sizeof bond)
        bonded = true;
    char error[256];
    if (!vesk_nwp_ble_start(transport.c_str(), error, sizeof error)) {
        fprintf(stderr, "ble-vendor-peripheral: %s\n", error);
        return 1;
    }
    vesk_thread_init();
    // The set-up runs in a kernel task, like the commands. Its order matters: the semaphore exists
    // before on_more_data can give it, and the callbacks are registered before advertising lets a
    // peer connect.
    run_in_task([] {
        more_data = xSemaphoreCreateBinary();
        rsi_ble_gap_register_callbacks(nullptr, on_disconnect, nullptr, on_phy, on_data_length,
                                       on_connect, nullptr, on_conn_update, nullptr);
        rsi_ble_gap_extended_register_callbacks(on_features, on_more_data);
        rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, on_write, nullptr, nullptr, on_read, on_mtu,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        on_indication_confirmed);
        rsi_ble_smp_register_callbacks(nullptr, on_smp_response, nullptr, on_smp_failed,
                                       on_encrypted, nullptr, nullptr, on_ltk_request,
                                       on_security_keys, nullptr, nullptr);
        uint8_t address[6];
        rsi_bt_get_local_device_address(address);
        emit_status("rsi_ble_set_random_address_with_value",
                    rsi_ble_set_random_address_with_value(address));
        // A known peer holds the local IRK handed out at pairing, so the stored one is set again;
        // a new value would keep the peer from recognising this device.
        if (bonded) {
            set_up_resolution();
        } else {
            uint8_t irk[16];
            for (uint8_t& b : irk)
                b = static_cast<uint8_t>(rand());
            emit_status("rsi_ble_set_local_irk_value", rsi_ble_set_local_irk_value(irk));
        }
        // The database, and with it cccds, is complete before advertising starts, so a peer that
        // connects at once finds every handle in place.
        build_database();
        advertise();
    });
    emit(std::string("{\"event\":\"ready\",\"bonded\":") + (bonded ? "true" : "false") + "}");
    std::string line;
    // Each line gets a task because a command may block on the semaphore. End of input stops the
    // loop just as "quit" does.
    while (std::getline(std::cin, line) && line != "quit")
        run_in_task([&] { command(line); });
    return 0;
}
