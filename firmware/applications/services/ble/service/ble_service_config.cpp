/*
 * Holds the constant tables that give the six built-in services their shape, plus the few hooks
 * they carry. Each service_config row points at a characteristic array, and the row order in both
 * follows the index enums in the header, because services and characteristics are looked up by
 * that number. Reordering or inserting a row therefore means changing the enum with it. The one
 * hook with an effect belongs to Generic Access: its init subscribes to the device name, so that a
 * new value passes on to the worker and into advertising.
 */
#include "applications/services/ble/service/ble_service_config.h"

#include <string.h>

#include "applications/services/ble/worker/ble_worker.h"

namespace {

// Flags that the table rows combine, so R | N marks a value that can be read and notified.
constexpr uint8_t R = BleCharPropertyRead;
constexpr uint8_t W = BleCharPropertyWrite;
constexpr uint8_t N = BleCharPropertyNotify;
constexpr uint8_t I = BleCharPropertyIndicate;

// Values of initial size 0 are empty until the other side sets them; these are their limits.
constexpr uint16_t DEVICE_NAME_MAX = 64;
constexpr uint16_t APPEARANCE_SIZE = 2;
constexpr uint16_t REVISION_TEXT_MAX = 32;
// One chunk at the default MTU of 240.
constexpr uint16_t UART_VALUE_SIZE = 237;

// Fills only the 16-bit member of a zeroed UUID, so a row that uses it must give uuid_size 2.
constexpr Char_UUID_t uuid16(uint16_t value) {
    Char_UUID_t uuid{};
    uuid.Char_UUID_16 = value;
    return uuid;
}

// Nordic UART UUIDs differ only in the fourth byte: 6E4000xx-B5A3-F393-E0A9-E50E24DCCA9E.
constexpr Char_UUID_t nordic_uuid(uint8_t short_id) {
    // The bytes stand in printed order, most significant first: short_id 0x02 gives 6E400002-...
    return {.Char_UUID_128 = {0x6E, 0x40, 0x00, short_id, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5,
                              0x0E, 0x24, 0xDC, 0xCA, 0x9E}};
}

// The Bluetooth base UUID: 0000xxxx-0000-1000-8000-00805F9B34FB.
constexpr Char_UUID_t base_uuid(uint16_t short_id) {
    // The short id is split high byte first, so 0xFFE1 becomes 00 00 FF E1 at the front.
    return {.Char_UUID_128 = {0x00, 0x00, static_cast<uint8_t>(short_id >> 8),
                              static_cast<uint8_t>(short_id), 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                              0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
}

// intercom_index, uuid, uuid_size, properties, initial size, maximum size, name
constexpr BleCharacteristicConfig generic_access_chars[] = {
    {BleGenericAccessCharacterDeviceName, uuid16(0x2A00), 2, R, 0, DEVICE_NAME_MAX, "Device Name"},
    {BleGenericAccessCharacterAppearance, uuid16(0x2A01), 2, R, 0, APPEARANCE_SIZE, "Appearance"},
};

// Initial and maximum size are equal, so the value has its full four bytes from the start: a first
// and a last attribute handle of two bytes each.
constexpr BleCharacteristicConfig generic_attribute_chars[] = {
    {BleGenericAttributeCharacterServiceChanged, uuid16(0x2A05), 2, I, 4, 4, "Service Changed"},
};

constexpr BleCharacteristicConfig device_info_chars[] = {
    {BleSrvDeviceInfoCharacterIndexSerialNumber, uuid16(0x2A25), 2, R, 0, REVISION_TEXT_MAX,
     "Serial Number"},
    {BleSrvDeviceInfoCharacterIndexHardwareRevision, uuid16(0x2A27), 2, R, 0, REVISION_TEXT_MAX,
     "Hardware Revision"},
    {BleSrvDeviceInfoCharacterIndexSoftwareRevision, uuid16(0x2A26), 2, R, 0, REVISION_TEXT_MAX,
     "Software Revision"},
};

constexpr BleCharacteristicConfig battery_chars[] = {
    {BleSrvBatteryCharacterIndexBatteryLevel, uuid16(0x2A19), 2, R | N, 1, 1, "Battery Level"},
    {BleSrvBatteryCharacterIndexBatteryStatus, uuid16(0x2BED), 2, R | N, 3, 3, "Battery Status"},
};

// 237 bytes is the MTU of 240 less the three bytes of opcode and handle that precede a value in an
// ATT packet.
constexpr BleCharacteristicConfig nordic_uart_chars[] = {
    {BleUartCharacteristicIndexRx, nordic_uuid(0x02), 16, W, UART_VALUE_SIZE, UART_VALUE_SIZE,
     "Uart Rx"},
    {BleUartCharacteristicIndexTx, nordic_uuid(0x03), 16, R | I, UART_VALUE_SIZE, UART_VALUE_SIZE,
     "Uart Tx"},
    {BleUartCharacteristicIndexSession, nordic_uuid(0x04), 16, R | W, 4, 4, "Uart Cnt"},
};

// The rows follow the Rx, Tx index order, not the order of the UUIDs. The ids are written out in
// 128-bit form, hence uuid_size 16.
constexpr BleCharacteristicConfig hm10_uart_chars[] = {
    {BleUartCharacteristicIndexRx, base_uuid(0xFFE2), 16, R | W, UART_VALUE_SIZE, UART_VALUE_SIZE,
     "HM10 Rx"},
    {BleUartCharacteristicIndexTx, base_uuid(0xFFE1), 16, R | N, UART_VALUE_SIZE, UART_VALUE_SIZE,
     "HM10 Tx"},
};

// Every name the other side sets becomes the advertised name.
void generic_access_device_name_updated(size_t size, const uint8_t* data, void* context) {
    (void)context;
    // One byte more than the limit and zeroed, so the text stays terminated even when 64 bytes are
    // copied. A 70-byte value loses its last six, and an empty one gives an empty name.
    char name[DEVICE_NAME_MAX + 1] = {};
    memcpy(name, data, size < DEVICE_NAME_MAX ? size : DEVICE_NAME_MAX);
    ble_worker_set_name(name);
}

bool generic_access_init(BleServiceObject* service) {
    // The characteristics must exist before this hook runs, since it fetches one by index.
    ble_characteristic_register_update_callback(
        ble_service_get_char(service, BleGenericAccessCharacterDeviceName),
        generic_access_device_name_updated, nullptr);
    return true;
}

bool hook_success(BleServiceObject* service) {
    (void)service;
    return true;
}

bool run_success(BleServiceObject* service, size_t size, const uint8_t* data) {
    (void)service;
    (void)size;
    (void)data;
    return true;
}

// Takes the length from the array's type, so char_count follows the rows and a plain pointer does
// not compile. Inside the template N is that length and hides the notify flag N.
template <size_t N>
constexpr uint16_t count_of(const BleCharacteristicConfig (&)[N]) {
    return static_cast<uint16_t>(N);
}

}  // namespace

// uuid, uuid_size, index, char_count, char_configs, name, init, run
constexpr BleServiceConfig service_config[BleServiceIndexCount] = {
    {uuid16(0x1800), 2, BleServiceIndexGenericAccess, count_of(generic_access_chars),
     generic_access_chars, "Generic Access", generic_access_init, run_success},
    {uuid16(0x1801), 2, BleServiceIndexGenericAttribute, count_of(generic_attribute_chars),
     generic_attribute_chars, "Generic Attribute", hook_success, nullptr},
    {uuid16(0x180A), 2, BleServiceIndexDeviceInfo, count_of(device_info_chars), device_info_chars,
     "Device Information", hook_success, nullptr},
    {uuid16(0x180F), 2, BleServiceIndexBattery, count_of(battery_chars), battery_chars,
     "Battery Service", hook_success, run_success},
    {nordic_uuid(0x01), 16, BleServiceIndexNordicUart, count_of(nordic_uart_chars),
     nordic_uart_chars, "Nordic UART", hook_success, nullptr},
    {base_uuid(0xFFE0), 16, BleServiceIndexHm10Uart, count_of(hm10_uart_chars), hm10_uart_chars,
     "HM10 UART", hook_success, nullptr},
};
