/*
 * Writes services into the processor's GATT database and remembers which service and
 * characteristic each value or descriptor handle belongs to.
 * ble_service_registry_add_service_entry computes the handles, adds the attributes, stores the
 * handles in the characteristic objects and fills the map. Lookups by handle and the two walks
 * over subscriptions then work from that map, so a service has to be registered first. The map
 * itself has no lock; the walks take each service's lock only around access to a subscription
 * value.
 */
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/ble/worker/ble_status.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/check.h"
#include "core/log.h"

#define TAG "BleRegistry"

struct BleServiceRegistry {
    std::unordered_map<uint16_t, BleServiceRegistryEntry> entries;  // by attribute handle
};

namespace {

// Room reserved up front to avoid early rehashing; the map still grows past it.
constexpr size_t INITIAL_CAPACITY = 16;
constexpr uint16_t UUID_CHARACTERISTIC_DECLARATION = 0x2803;
constexpr uint16_t UUID_CLIENT_CHARACTERISTIC_CONFIGURATION = 0x2902;
// The central may read a declaration but not write it; the characteristic's own properties travel
// inside the declaration's data.
constexpr uint8_t DECLARATION_PROPERTIES = BleCharPropertyRead;
constexpr uint8_t CCCD_PROPERTIES = BleCharPropertyRead | BleCharPropertyWrite;
// Value and descriptor attributes: readable and writable by the central through this firmware.
constexpr uint16_t ATTRIBUTE_CONFIG_BITMAP = 0x11;
// Longest wait for one service's lock. It applies per map entry, so a walk over 10 entries of busy
// services can take about a second.
constexpr uint8_t SERVICE_LOCK_TIMEOUT_MS = 100;

uuid_t uuid16_record(uint16_t value) {
    uuid_t record{};
    record.size = 2;
    record.val.val16 = value;
    return record;
}

// The shared last step of the three attribute builders below; a refusal is logged here with its
// status.
bool add_attribute(rsi_ble_req_add_att_t* attribute) {
    const int32_t status = rsi_ble_add_attribute(attribute);
    if (status != 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Status: %04lX", ble_status_hex(status));
        return false;
    }
    return true;
}

// Builds the declaration as properties, a zero byte, the value handle low byte first, then the
// UUID in air order. For value handle 0x0012 and UUID 0x2A19 the data after the properties is 00
// 12 00 19 2A, 6 bytes in total; a 128-bit UUID makes it 20. config_bitmap stays 0, unlike for
// values and descriptors.
void ble_service_registry_add_char_serv_att(void* serv_handler, uint16_t handle,
                                            const BleCharacteristicConfig* config,
                                            uint16_t value_handle) {
    rsi_ble_req_add_att_t attribute{};
    attribute.serv_handler = serv_handler;
    attribute.handle = handle;
    attribute.att_uuid = uuid16_record(UUID_CHARACTERISTIC_DECLARATION);
    attribute.property = DECLARATION_PROPERTIES;
    attribute.data[0] = config->char_properties;
    attribute.data[1] = 0;
    attribute.data[2] = static_cast<uint8_t>(value_handle);
    attribute.data[3] = static_cast<uint8_t>(value_handle >> 8);
    const size_t uuid_bytes =
        ble_service_registry_uuid_air_bytes(&config->uuid, config->uuid_size, &attribute.data[4]);
    attribute.data_len = static_cast<uint16_t>(4 + uuid_bytes);
    add_attribute(&attribute);
}

void ble_service_registry_add_char_val_att(void* serv_handler, uint16_t handle,
                                           BleCharacteristicObject* characteristic) {
    const BleCharacteristicConfig* config = ble_characteristic_get_config(characteristic);
    rsi_ble_req_add_att_t attribute{};
    attribute.serv_handler = serv_handler;
    attribute.handle = handle;
    attribute.config_bitmap = ATTRIBUTE_CONFIG_BITMAP;
    attribute.att_uuid = ble_service_registry_uuid_record(&config->uuid, config->uuid_size);
    attribute.property = config->char_properties;
    size_t size = ble_characteristic_get_data_size(characteristic);
    // An initial value longer than the kit's attribute buffer is cut to fit, which keeps the copy
    // below within bounds.
    size = size < RSI_BLE_MAX_ATT_DATA ? size : RSI_BLE_MAX_ATT_DATA;
    memcpy(attribute.data, ble_characteristic_get_data(characteristic), size);
    attribute.data_len = static_cast<uint16_t>(size);
    add_attribute(&attribute);
}

void ble_service_registry_add_cccd_att(void* serv_handler, uint16_t handle) {
    rsi_ble_req_add_att_t attribute{};
    attribute.serv_handler = serv_handler;
    attribute.handle = handle;
    attribute.config_bitmap = ATTRIBUTE_CONFIG_BITMAP;
    attribute.att_uuid = uuid16_record(UUID_CLIENT_CHARACTERISTIC_CONFIGURATION);
    attribute.property = CCCD_PROPERTIES;
    // The two data bytes stay zero from the initialiser, so a new descriptor starts with
    // notifications and indications off.
    attribute.data_len = 2;
    add_attribute(&attribute);
}

}  // namespace

BleServiceRegistry* ble_service_registry_alloc(void) {
    BleServiceRegistry* registry = new BleServiceRegistry{};
    registry->entries.reserve(INITIAL_CAPACITY);
    return registry;
}

uuid_t ble_service_registry_uuid_record(const Char_UUID_t* uuid, uint8_t uuid_size) {
    vesk_check(uuid != nullptr && (uuid_size == 2 || uuid_size == 16));
    if (uuid_size == 2) {
        return uuid16_record(uuid->Char_UUID_16);
    }
    // The bytes are in written order, most significant first. The first three fields are assembled
    // as numbers, so the result does not depend on the CPU's byte order.
    const uint8_t* b = uuid->Char_UUID_128;
    uuid_t record{};
    record.size = 16;
    record.val.val128.data1 =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    record.val.val128.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    record.val.val128.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    // The last eight bytes are stored as two 16-bit words and one 32-bit word, each low byte
    // first. UUID bytes 00 01 up to 0F give data1 0x00010203, data2 0x0405, data3 0x0607 and data4
    // 09 08 0B 0A 0F 0E 0D 0C.
    constexpr uint8_t data4_order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for (size_t i = 0; i < 8; i++) {
        record.val.val128.data4[i] = b[data4_order[i]];
    }
    return record;
}

size_t ble_service_registry_uuid_air_bytes(const Char_UUID_t* uuid, uint8_t uuid_size,
                                           uint8_t out[16]) {
    vesk_check(uuid != nullptr && out != nullptr && (uuid_size == 2 || uuid_size == 16));
    if (uuid_size == 2) {
        out[0] = static_cast<uint8_t>(uuid->Char_UUID_16);
        out[1] = static_cast<uint8_t>(uuid->Char_UUID_16 >> 8);
        return 2;
    }
    // Full reversal, since the source is in written order. This differs from the mixed layout of
    // ble_service_registry_uuid_record, so the two forms cannot stand in for each other.
    for (size_t i = 0; i < 16; i++) {
        out[i] = uuid->Char_UUID_128[15 - i];
    }
    return 16;
}

bool ble_service_registry_add_service_entry(BleServiceRegistry* registry,
                                            BleServiceObject* service) {
    vesk_check(registry != nullptr && service != nullptr);
    const BleServiceConfig* config = ble_service_get_config(service);
    rsi_ble_resp_add_serv_t response{};
    const int32_t status = rsi_ble_add_service(
        ble_service_registry_uuid_record(&config->uuid, config->uuid_size), &response);
    if (status != 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - add service failed: %08lX", config->name,
                              ble_status_hex(status));
        return false;
    }
    ble_service_set_registration(service, response.serv_handler, response.start_handle);
    // h is the last handle used so far. With start handle 16, a notifying characteristic gets
    // declaration 17, value 18 and descriptor 19, and a following one that cannot notify or
    // indicate gets 20 and 21.
    uint16_t h = response.start_handle;
    for (uint16_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject* c = ble_service_get_char(service, i);
        const BleCharacteristicConfig* char_config = ble_characteristic_get_config(c);
        const uint16_t value_handle = static_cast<uint16_t>(h + 2);
        ble_service_registry_add_char_serv_att(response.serv_handler, h + 1, char_config,
                                               value_handle);
        ble_service_registry_add_char_val_att(response.serv_handler, value_handle, c);
        // One entry serves both the value and the descriptor handle. Lookups pass intercom_index
        // to ble_service_get_char, which this loop calls with i, so both must select the same
        // characteristic.
        const BleServiceRegistryEntry entry{service, char_config->intercom_index};
        ble_characteristic_set_handle(c, value_handle);
        // Assignment through the index operator replaces an entry already stored under this
        // handle.
        registry->entries[value_handle] = entry;
        h = value_handle;
        // Only a characteristic that can notify or indicate has a descriptor; skipping it
        // otherwise keeps the next declaration directly after the value.
        if ((char_config->char_properties & (BleCharPropertyNotify | BleCharPropertyIndicate)) !=
            0) {
            const uint16_t cccd_handle = static_cast<uint16_t>(value_handle + 1);
            ble_service_registry_add_cccd_att(response.serv_handler, cccd_handle);
            ble_characteristic_set_cccd_handle(c, cccd_handle);
            registry->entries[cccd_handle] = entry;
            h = cccd_handle;
        }
    }
    return true;
}

const BleServiceRegistryEntry* ble_service_registry_get_service_entry(BleServiceRegistry* registry,
                                                                      uint16_t handle) {
    vesk_check(registry != nullptr);
    const auto it = registry->entries.find(handle);
    // The pointer stays valid while more services are added, because unordered_map does not move
    // its elements when it rehashes and nothing here erases them.
    return it == registry->entries.end() ? nullptr : &it->second;
}

bool ble_service_registry_get_subscriptions(BleServiceRegistry* registry,
                                            BleServiceRegistryCccd* out, size_t max,
                                            size_t* count) {
    vesk_check(registry != nullptr && (out != nullptr || max == 0) && count != nullptr);
    *count = 0;
    // Gathered in full before being cut to max, because the map has no useful order. With more
    // than max subscriptions, the lowest handles are the ones kept.
    std::vector<BleServiceRegistryCccd> found;
    for (const auto& [handle, entry] : registry->entries) {
        BleCharacteristicObject* c = ble_service_get_char(entry.service, entry.char_index);
        // A characteristic with a descriptor is in the map twice. Only the entry under the
        // descriptor handle passes, so its subscription is reported once.
        if (handle != ble_characteristic_get_cccd_handle(c)) {
            continue;
        }
        // One unavailable lock fails the whole call, so a caller never takes a partial list for
        // the full one; out is still untouched then.
        if (!ble_service_lock(entry.service, SERVICE_LOCK_TIMEOUT_MS)) {
            return false;
        }
        const uint8_t value = ble_characteristic_get_cccd_value(c);
        // Released before the result is stored, so the walk holds at most one service lock at a
        // time.
        ble_service_unlock(entry.service);
        if (value != 0) {
            found.push_back({handle, value});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const BleServiceRegistryCccd& a, const BleServiceRegistryCccd& b) {
                  return a.handle < b.handle;
              });
    *count = std::min(found.size(), max);
    std::copy_n(found.begin(), *count, out);
    return true;
}

void ble_service_registry_reset_cccds(BleServiceRegistry* registry) {
    vesk_check(registry != nullptr);
    for (const auto& [handle, entry] : registry->entries) {
        (void)handle;
        // Moves on rather than stopping, so one busy service does not keep the others from being
        // reset. A service with several entries is tried again at each of them.
        if (!ble_service_lock(entry.service, SERVICE_LOCK_TIMEOUT_MS)) {
            continue;
        }
        // Value and descriptor entries lead to the same characteristic, so it may be set to 0
        // twice, with the same result.
        ble_characteristic_set_cccd_value(ble_service_get_char(entry.service, entry.char_index), 0);
        ble_service_unlock(entry.service);
    }
}
