// The BLE GATT server calls (rsi_ble_gatt_apis.h) over the host's database and ATT server.
#include <stdint.h>
#include <string.h>

#include "ble_radio.h"
#include "nwp_private.h"
#include "rsi_ble_gatt_apis.h"

namespace {

using vesk_nwp::HostHeap;
using vesk_nwp::radio::host;
using vesk_nwp::radio::is_peer;
using vesk_nwp::radio::state;
namespace ble = vesk_nwp::ble;

// An attribute of this type is a characteristic declaration, which rsi_ble_add_attribute repacks
// and rsi_ble_set_local_att_value refuses to change.
constexpr uint16_t UUID_CHARACTERISTIC = 0x2803;
// A declaration as the firmware gives it: property, a zero byte, value handle, UUID.
constexpr size_t DECLARATION_HEAD = 4;
// Properties are bit masks: 0x0A (read and write) meets both this and PROPERTY_WRITES, while 0x10
// (notify) meets neither and so grants no read or write permission.
constexpr uint8_t PROPERTY_READ = 0x02;
constexpr uint8_t PROPERTY_WRITES = 0x0C;  // with and without response
// One LE data PDU's payload per notification buffer.
constexpr size_t NOTIFY_BUFFER_OCTETS = 251;

// The UUID as the air carries it (least significant octet first). A 128-bit one is written
// b0..b15 most significant first; data4 holds b9 b8 b11 b10 b15 b14 b13 b12.
bool uuid_from(const uuid_t& in, ble::Uuid& out) {
    // The size field selects the union member to read. Sizes other than 2 and 16 are refused and
    // leave out untouched.
    if (in.size == 2) {
        out = ble::Uuid::from16(in.val.val16);
        return true;
    }
    if (in.size != 16) {
        return false;
    }
    const uuid128_t& v = in.val.val128;
    uint8_t b[16];
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(v.data1 >> (24 - 8 * i));
    }
    b[4] = static_cast<uint8_t>(v.data2 >> 8);
    b[5] = static_cast<uint8_t>(v.data2);
    b[6] = static_cast<uint8_t>(v.data3 >> 8);
    b[7] = static_cast<uint8_t>(v.data3);
    // For 12345678-9abc-def0-1122-334455667788, data4 holds 22 11 44 33 88 77 66 55. Its first
    // octet goes to b9 and its second to b8, which restores 11 22, and the last four go to b15
    // down to b12.
    constexpr int DATA4_POSITION[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for (int i = 0; i < 8; ++i) {
        b[DATA4_POSITION[i]] = v.data4[i];
    }
    uint8_t air[16];
    // Reversed for the air: in the same example air[0] is b15 = 0x88 and air[15] is b0 = 0x12.
    for (int i = 0; i < 16; ++i) {
        air[i] = b[15 - i];
    }
    out = ble::Uuid::from128(air);
    return true;
}

// The handle itself dressed as a pointer: it must never be dereferenced, only compared. Handle 0
// becomes a null pointer.
void* service_reference(uint16_t start_handle) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(start_handle));
}

// Returns 0 for an empty database, which makes the first service start at handle 1. It relies on
// the attributes being in handle order.
uint16_t last_handle(const ble::GattDatabase& db) {
    return db.attributes().empty() ? 0 : db.attributes().back().handle;
}

// Searches backwards for the newest primary service, and returns 0 when there is none, as 0 is not
// a valid attribute handle.
uint16_t last_service(const ble::GattDatabase& db) {
    for (auto a = db.attributes().rbegin(); a != db.attributes().rend(); ++a) {
        if (a->type.is16(ble::kUuidPrimaryService)) {
            return a->handle;
        }
    }
    return 0;
}

// What a notification or indication of data_len bytes may be given now.
int32_t check_push(const uint8_t* dev_addr, uint16_t data_len, const uint8_t* data) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    if (data == nullptr || data_len > host().mtu() - 3) {
        return RSI_ERROR_INVALID_PARAM;  // the caller cuts values to MTU - 3
    }
    return RSI_SUCCESS;
}

}  // namespace

// Opens a new service right after the last attribute. The caller gets its start handle twice, as a
// number and as the opaque reference that rsi_ble_add_attribute expects back.
extern "C" int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* resp) {
    ble::Uuid uuid;
    if (resp == nullptr || !uuid_from(service_uuid, uuid)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    const uint16_t start = host().with_database([&](ble::GattDatabase& db) -> uint16_t {
        // After handle 0xFFFF the cast wraps to 0, which the next line takes as a full database.
        // The same 0 reports a refusal by add_service.
        const uint16_t handle = static_cast<uint16_t>(last_handle(db) + 1);
        return handle != 0 && db.add_service(handle, uuid) ? handle : 0;
    });
    if (start == 0) {
        return RSI_ERROR_BLE_DATABASE;
    }
    resp->serv_handler = service_reference(start);
    resp->start_handle = start;
    return RSI_SUCCESS;
}

// Builds the whole attribute before touching the database, so a parameter error leaves nothing
// behind. The handle is the firmware's choice, and a refusal by the database comes back as
// RSI_ERROR_BLE_DATABASE.
extern "C" int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* att) {
    ble::Attribute a;
    if (att == nullptr || att->data_len > RSI_BLE_MAX_ATT_DATA ||
        !uuid_from(att->att_uuid, a.type)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    a.handle = att->handle;
    if (a.type.is16(UUID_CHARACTERISTIC)) {
        // The UUID in a declaration has 2 or 16 octets, so the data is 6 or 20 long and nothing
        // else.
        if (att->data_len != DECLARATION_HEAD + 2 && att->data_len != DECLARATION_HEAD + 16) {
            return RSI_ERROR_INVALID_PARAM;
        }
        a.permissions = ble::kPermRead;
        // Drops the zero octet: 12 00 2A 00 37 2A is stored as 12 2A 00 37 2A, the layout that a
        // client reads. A declaration is always readable, whatever property and config_bitmap say.
        a.value.push_back(att->data[0]);
        a.value.insert(a.value.end(), att->data + 2, att->data + att->data_len);
    } else {
        const bool cccd = a.type.is16(ble::kUuidCccd);
        a.properties = att->property;
        a.permissions = static_cast<uint8_t>(
            ((att->property & PROPERTY_READ) != 0 ? ble::kPermRead : 0) |
            ((att->property & PROPERTY_WRITES) != 0 ? ble::kPermWrite : 0) |
            ((att->config_bitmap & RSI_BLE_ATT_CONFIG_ENCRYPTED) != 0 ? ble::kPermEncrypted : 0));
        // Marks an attribute whose requests the firmware answers itself, through the response
        // calls below, instead of from the stored value.
        a.deferred = (att->config_bitmap & RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS) != 0;
        a.max_length = cccd ? 2 : RSI_BLE_MAX_ATT_DATA;
        a.value.assign(att->data, att->data + att->data_len);
        // A client characteristic configuration is a 16-bit field, so its starting value must be
        // given in full.
        if (cccd && a.value.size() != 2) {
            return RSI_ERROR_INVALID_PARAM;
        }
    }
    HostHeap heap;
    // Into the service last added, after everything in it.
    const bool added = host().with_database([&](ble::GattDatabase& db) {
        // Attributes can only be appended to the newest service, so an older reference fails. The
        // test against 0 is needed because with no service at all a null serv_handler would equal
        // service_reference(0).
        return att->serv_handler == service_reference(last_service(db)) && last_service(db) != 0 &&
               db.add_attribute(a);
    });
    return added ? RSI_SUCCESS : RSI_ERROR_BLE_DATABASE;
}

// Replaces the whole value, never a part of it. Declarations of services and characteristics are
// off limits, since changing them would alter the structure of the database.
extern "C" int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len,
                                               const uint8_t* p_data) {
    if (p_data == nullptr && data_len != 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    return host().with_database([&](ble::GattDatabase& db) -> int32_t {
        ble::Attribute* a = db.find(handle);
        if (a == nullptr || a->type.is16(UUID_CHARACTERISTIC) ||
            a->type.is16(ble::kUuidPrimaryService) || a->type.is16(ble::kUuidSecondaryService)) {
            return RSI_ERROR_BLE_DATABASE;
        }
        const bool cccd = a->type.is16(ble::kUuidCccd);
        // A CCCD takes exactly 2 octets; other attributes take from 0 up to their max_length.
        if (cccd ? data_len != 2 : data_len > a->max_length) {
            return RSI_ERROR_INVALID_PARAM;
        }
        a->value.assign(p_data, p_data + data_len);
        return RSI_SUCCESS;
    });
}

// Answers the one read waiting for the firmware. Both tests must hold: the handle is the one
// recorded in the state, and the host still has a read pending.
extern "C" int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t read_type,
                                              uint16_t handle, uint16_t offset, uint16_t length,
                                              const uint8_t* data) {
    (void)read_type;
    (void)offset;  // the value given starts there already
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    if (data == nullptr && length != 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().read_handle != handle) {
            return RSI_ERROR_BLE_NO_PENDING_REQUEST;
        }
    }
    if (!host().read_pending()) {
        return RSI_ERROR_BLE_NO_PENDING_REQUEST;
    }
    host().complete_read(ble::att::kOk, data, length);
    std::lock_guard<std::mutex> lock(state().mutex);
    // Forgets the read once it is answered, so that a second response for the same handle is
    // turned away. 0 matches no attribute.
    state().read_handle = 0;
    return RSI_SUCCESS;
}

namespace {

// A Write Response (or Execute Write Response) for the write the firmware was given.
int32_t confirm_write(const uint8_t* dev_addr) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    if (!host().write_pending()) {
        return RSI_ERROR_BLE_NO_PENDING_REQUEST;
    }
    host().complete_write(ble::att::kOk);
    return RSI_SUCCESS;
}

}  // namespace

extern "C" int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type) {
    (void)type;  // the request it answers decides the response
    return confirm_write(dev_addr);
}

extern "C" int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr) {
    // A central's Write Request is owed a Write Response, whatever the value is read by.
    return confirm_write(dev_addr);
}

// Turns down the waiting read or write with an ATT error. An error_code of kOk is refused, since
// it would complete the request as a success.
extern "C" int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t handle,
                                              uint8_t opcode, uint8_t error_code) {
    (void)handle;  // the request waiting names it
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    if (error_code == ble::att::kOk) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    // Read and Read Blob requests count as reads and every other opcode as a write, so the opcode
    // has to be the one of the request being answered.
    const bool is_read = opcode == ble::att::kReadReq || opcode == ble::att::kReadBlobReq;
    if (is_read ? !host().read_pending() : !host().write_pending()) {
        return RSI_ERROR_BLE_NO_PENDING_REQUEST;
    }
    if (is_read) {
        host().complete_read(error_code, nullptr, 0);
        std::lock_guard<std::mutex> lock(state().mutex);
        state().read_handle = 0;
    } else {
        host().complete_write(error_code);
    }
    return RSI_SUCCESS;
}

// Sends a notification if the backlog leaves room for it. On RSI_ERROR_BLE_DEV_BUF_FULL nothing is
// queued and more_data_wanted stays set, so the firmware should wait for the event and then send
// again.
extern "C" int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len,
                                        const uint8_t* data) {
    const int32_t checked = check_push(dev_addr, data_len, data);
    if (checked != RSI_SUCCESS) {
        return checked;
    }
    HostHeap heap;
    size_t buffers;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        buffers = state().notify_buffers;
    }
    // Asked for before the look, so that a drain between the two still sends the event.
    state().more_data_wanted = true;
    // With 2 buffers the limit is 502 octets: a backlog of 300 takes another 200 but not 244, as
    // 544 is over. Exactly 502 still passes.
    if (host().acl_backlog() + data_len > buffers * NOTIFY_BUFFER_OCTETS) {
        return RSI_ERROR_BLE_DEV_BUF_FULL;
    }
    // There was room, so nobody is waiting for an event.
    state().more_data_wanted = false;
    return host().notify(handle, std::vector<uint8_t>(data, data + data_len))
               ? RSI_SUCCESS
               : RSI_ERROR_BLE_NOT_PERMITTED;
}

// ATT allows one unconfirmed indication at a time, so a second is refused until the central has
// confirmed the first. No buffer allowance applies here, unlike for notifications.
extern "C" int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t handle,
                                          uint16_t data_len, const uint8_t* data) {
    const int32_t checked = check_push(dev_addr, data_len, data);
    if (checked != RSI_SUCCESS) {
        return checked;
    }
    HostHeap heap;
    if (host().indication_outstanding()) {
        return RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS;
    }
    return host().indicate(handle, std::vector<uint8_t>(data, data + data_len))
               ? RSI_SUCCESS
               : RSI_ERROR_BLE_NOT_PERMITTED;
}
