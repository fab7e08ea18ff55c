/*
 * Collects identity and security facts about the device and emits them as key and value properties
 * through a caller's callback. The report first gathers the network processor's version and
 * addresses, then takes the firmware's build data and a mapped view of the boot record. Boot
 * record properties are table driven: a table row names a bit field and how to show it, and one
 * helper turns it into text. The order of output is fixed by the order of the calls and of the
 * table, and a flag in the shared context marks the final property.
 */
#include "vesk_hal/info.h"

#include <stdlib.h>

#include "applications/system/crypto_backup/crypto_backup.h"
#include "boot/version.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "rsi_bt_address.h"
#include "sl_wifi_device.h"
#include "vesk_chip_flash.h"

#define TAG "VeskHalInfo"

namespace {

// The network processor is up once the Wi-Fi service has published its record.
constexpr char RECORD_NWP_READY[] = "wifi";
// The attempts follow each other without a delay.
constexpr uint32_t NWP_ATTEMPTS = 10;

constexpr uint32_t BOOT_RECORD_ADDRESS = VESK_CHIP_BOOT_RECORD_ADDRESS;
constexpr size_t BOOT_RECORD_SIZE = VESK_CHIP_BOOT_RECORD_SIZE;

// A field of the boot record: byte offset, first bit, bit count.
struct MbrField {
    // The field must lie within one byte: bit plus width may not exceed 8, because the reader
    // loads a single byte.
    uint16_t byte;
    uint8_t bit;
    uint8_t width;
};

constexpr MbrField TA_SECURE_BOOT_ENABLE = {0x151, 6, 1};
constexpr MbrField TA_ANTI_ROLL_BACK = {0x151, 7, 1};
constexpr MbrField TA_DIGITAL_SIGNATURE_VALIDATION = {0x152, 0, 1};
constexpr MbrField M4_ANTI_ROLL_BACK = {0x152, 1, 1};
constexpr MbrField M4_DIGITAL_SIGNATURE_VALIDATION = {0x152, 2, 1};
// Two bits wide, unlike M4_ENCRYPT_FIRMWARE, so it holds a mode rather than a yes or no.
constexpr MbrField TA_ENCRYPT_FIRMWARE = {0x157, 1, 2};
constexpr MbrField M4_SECURE_BOOT_ENABLE = {0x159, 4, 1};
constexpr MbrField M4_ENCRYPT_FIRMWARE = {0x159, 5, 1};
constexpr MbrField DISABLE_TA_JTAG = {0x15F, 4, 1};
constexpr MbrField DISABLE_M4_JTAG = {0x162, 2, 1};
constexpr MbrField DISABLE_M4_ACCESS_FRM_TASS_SEC = {0x162, 4, 1};
constexpr MbrField M4_FW_ENCRYPTION_MODE = {0x165, 4, 2};
constexpr MbrField MBR_VARIANT = {0x194, 0, 8};

// The position is the stored field value: 0 is none, 1 is ctr, 2 is xts.
constexpr const char* ENCRYPTION_MODES[] = {"none", "ctr", "xts"};

// The disable bits are shown inverted, so that "true" in the report means the feature is
// available.
enum MbrShow : uint8_t {
    MbrShowSet,             // "true" when the field is set
    MbrShowClear,           // "true" when the field is clear (a "disable" bit)
    MbrShowEncryptionMode,  // the mode's name
};

// A report property taken from the boot record.
struct MbrProperty {
    const char* core;  // key part after "sl"
    const char* name;  // last key part
    MbrField field;
    MbrShow show;
};

// Properties 14 to 24 of the report, in order.
constexpr MbrProperty MBR_PROPERTIES[] = {
    {"nwp", "antirollback", TA_ANTI_ROLL_BACK, MbrShowSet},
    {"nwp", "signature", TA_DIGITAL_SIGNATURE_VALIDATION, MbrShowSet},
    {"nwp", "encrypt", TA_ENCRYPT_FIRMWARE, MbrShowEncryptionMode},
    {"nwp", "secureboot", TA_SECURE_BOOT_ENABLE, MbrShowSet},
    {"m4", "antirollback", M4_ANTI_ROLL_BACK, MbrShowSet},
    {"m4", "signature", M4_DIGITAL_SIGNATURE_VALIDATION, MbrShowSet},
    {"m4", "encrypt", M4_ENCRYPT_FIRMWARE, MbrShowSet},
    {"m4", "secureboot", M4_SECURE_BOOT_ENABLE, MbrShowSet},
    {"m4", "encryptionmode", M4_FW_ENCRYPTION_MODE, MbrShowEncryptionMode},
    {"m4", "accessfromtass", DISABLE_M4_ACCESS_FRM_TASS_SEC, MbrShowClear},
    {"m4", "debug", DISABLE_M4_JTAG, MbrShowClear},
};
// Property 26, after the enclave's.
constexpr MbrProperty NWP_DEBUG = {"nwp", "debug", DISABLE_TA_JTAG, MbrShowClear};

// Shifts the field down to bit 0 and masks it to its width. For {0x165, 4, 2} and a byte of 0x20,
// the shift gives 2 and the mask 3 keeps it, which reads as "xts". A width of 8 gives the mask
// 0xFF, the whole byte.
uint8_t field(const uint8_t* mbr, MbrField f) {
    return static_cast<uint8_t>((mbr[f.byte] >> f.bit) & ((1u << f.width) - 1));
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

// Flags return from the switch; the encryption mode leaves it and is looked up by name below.
const char* mbr_text(const uint8_t* mbr, const MbrProperty& p) {
    const uint8_t value = field(mbr, p.field);
    switch (p.show) {
        case MbrShowSet:
            return boolean(value != 0);
        case MbrShowClear:
            return boolean(value == 0);
        case MbrShowEncryptionMode:
            break;
    }
    return vesk_hal_info_get_encryption_mode(value);
}

}  // namespace

void vesk_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    vesk_check(major != nullptr && minor != nullptr);
    *major = 0;
    *minor = 0;
}

// A two-bit field can hold 3, one past the table, so the bound is needed even for values read from
// the boot record.
const char* vesk_hal_info_get_encryption_mode(uint8_t mode) {
    return mode < sizeof ENCRYPTION_MODES / sizeof ENCRYPTION_MODES[0] ? ENCRYPTION_MODES[mode]
                                                                       : "unknown";
}

// The strings start as "unknown" so that a value never obtained still prints as something
// readable. Release the result with vesk_hal_info_nwp_free, which frees the strings too.
VeskHalInfoNwp* vesk_hal_info_nwp_alloc(void) {
    auto* nwp = static_cast<VeskHalInfoNwp*>(calloc(1, sizeof(VeskHalInfoNwp)));
    nwp->firmware_version = vesk_string_alloc_set_str("unknown");
    nwp->mac_ble = vesk_string_alloc_set_str("unknown");
    nwp->mac_wifi = vesk_string_alloc_set_str("unknown");
    return nwp;
}

void vesk_hal_info_nwp_free(VeskHalInfoNwp* instance) {
    vesk_check(instance != nullptr);
    // The strings go first, as their pointers live in the instance.
    vesk_string_free(instance->firmware_version);
    vesk_string_free(instance->mac_ble);
    vesk_string_free(instance->mac_wifi);
    free(instance);
}

// Chip and ROM ids are hexadecimal and run together, the rest is decimal, and security comes
// before patch. Chip 0x16, ROM 1, version 2.10, security 0, patch 3, customer 0 and build 4 give
// "161.2.10.0.3.0.4".
void sl_rps_format_nwp_version(VeskString* string, const SlRpsNwpVersion* data) {
    vesk_check(string != nullptr && data != nullptr);
    vesk_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", data->chip_id, data->rom_id, data->major,
                       data->minor, data->security, data->patch, data->customer_id, data->build);
}

bool vesk_hal_info_get_nwp_version(VeskString* version_str) {
    sl_wifi_firmware_version_t version = {};
    if (sl_wifi_get_firmware_version(&version) != SL_STATUS_OK) {
        return false;
    }
    // Initialised by position, so this order must match the fields of SlRpsNwpVersion, which
    // differs from the printed order. Only the low byte of the build number is kept: 0x0104
    // becomes 4.
    const SlRpsNwpVersion data = {version.major,
                                  version.minor,
                                  version.patch_num,
                                  static_cast<uint8_t>(version.build_num & 0xFF),
                                  version.security_version,
                                  version.rom_id,
                                  version.chip_id,
                                  version.customer_id};
    sl_rps_format_nwp_version(version_str, &data);
    return true;
}

bool vesk_hal_info_get_nwp_ble_mac(VeskString* ble_mac_str) {
    uint8_t a[6] = {};
    if (rsi_bt_get_local_device_address(a) != 0) {
        return false;
    }
    // The Bluetooth address arrives least significant byte first, so it is printed from a[5] down
    // to a[0]. The Wi-Fi address below is already in print order.
    vesk_string_printf(ble_mac_str, "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1],
                       a[0]);
    return true;
}

// On failure the string is left untouched, so a caller's placeholder survives; the version and
// Bluetooth getters do the same.
bool vesk_hal_info_get_nwp_wifi_mac(VeskString* wifi_mac_str) {
    sl_mac_address_t mac = {};
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) {
        return false;
    }
    const uint8_t* m = mac.octet;
    vesk_string_printf(wifi_mac_str, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                       m[5]);
    return true;
}

void vesk_hal_info_get_nwp(VeskHalInfoNwp* instance) {
    vesk_check(instance != nullptr);
    // The returned pointer isn't needed: opening serves to wait for the record, and the close at
    // the end balances it.
    vesk_record_open(RECORD_NWP_READY);
    bool done = false;
    for (uint32_t attempt = 0; attempt < NWP_ATTEMPTS && !done; attempt++) {
        // The chain stops at the first failure, and the next attempt starts again from the
        // version. If all attempts fail, values already obtained stay and the others keep their
        // previous text, "unknown" for a fresh instance.
        done = vesk_hal_info_get_nwp_version(instance->firmware_version) &&
               vesk_hal_info_get_nwp_ble_mac(instance->mac_ble) &&
               vesk_hal_info_get_nwp_wifi_mac(instance->mac_wifi);
    }
    if (!done) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to get NWP info");
    }
    vesk_record_close(RECORD_NWP_READY);
}

bool vesk_hal_info_verify_crypto_enclave(void) {
    return crypto_backup_verify_enclave();
}

// Blocks until the network processor's record is published. If the version or the boot record
// mapping is null, the callback is not called at all, but the temporary strings are still freed.
void vesk_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    vesk_check(out != nullptr);
    // Filled by position; the false is the last flag, which stays clear until the final property.
    // The two strings are working buffers for key and value, owned here and freed at the end.
    PropertyValueContext ctx = {vesk_string_alloc(), vesk_string_alloc(), out, sep, false, context};
    VeskHalInfoNwp* nwp = vesk_hal_info_nwp_alloc();
    vesk_hal_info_get_nwp(nwp);
    const Version* v = version_get();
    const uint8_t* mbr = vesk_chip_flash_map(BOOT_RECORD_ADDRESS, BOOT_RECORD_SIZE);
    if (v != nullptr && mbr != nullptr) {
        // With '.', no key may be the beginning of another: commit.hash beside commit.dirty.
        const bool dotted = sep == '.';
        uint16_t api_major = 0;
        uint16_t api_minor = 0;
        vesk_hal_info_get_api_version(&api_major, &api_minor);
        // In these calls the number is the count of key parts that follow, and the value comes
        // after them. A null format passes the value as a plain string. Changing the parts means
        // changing the count.
        if (dotted) {
            property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "hash",
                               version_get_githash(v));
        } else {
            property_value_out(&ctx, nullptr, 3, "sl", "firmware", "commit",
                               version_get_githash(v));
        }
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "dirty",
                           boolean(version_get_dirty_flag(v)));
        if (dotted) {
            property_value_out(&ctx, nullptr, 4, "sl", "firmware", "branch", "name",
                               version_get_gitbranch(v));
        } else {
            property_value_out(&ctx, nullptr, 3, "sl", "firmware", "branch",
                               version_get_gitbranch(v));
        }
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(v));
        property_value_out(&ctx, nullptr, 3, "sl", "firmware", "builddate",
                           version_get_builddate(v));
        // The value travels through variadic arguments, so it is cast to the int that "%d" reads.
        property_value_out(&ctx, "%d", 3, "sl", "firmware", "target",
                           static_cast<int>(version_get_target(v)));
        property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "major",
                           static_cast<int>(api_major));
        property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "minor",
                           static_cast<int>(api_minor));
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "fork",
                           version_get_firmware_origin(v));
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "git",
                           version_get_git_origin(v));
        property_value_out(&ctx, nullptr, 3, "sl", "wifi", "mac",
                           vesk_string_get_cstr(nwp->mac_wifi));
        property_value_out(&ctx, nullptr, 3, "sl", "ble", "mac",
                           vesk_string_get_cstr(nwp->mac_ble));
        property_value_out(&ctx, nullptr, 3, "sl", "nwp", "firmware",
                           vesk_string_get_cstr(nwp->firmware_version));
        // Emits the table in its own order, so moving a row reorders the report.
        for (const MbrProperty& p : MBR_PROPERTIES) {
            property_value_out(&ctx, nullptr, 3, "sl", p.core, p.name, mbr_text(mbr, p));
        }
        property_value_out(&ctx, nullptr, 3, "sl", "enclave", "valid",
                           boolean(vesk_hal_info_verify_crypto_enclave()));
        property_value_out(&ctx, nullptr, 3, "sl", "nwp", "debug", mbr_text(mbr, NWP_DEBUG));
        // Must be set just before the final property. One added after it has to take this line
        // along, or the callback would see the end too early.
        ctx.last = true;
        // Always two digits, so a variant of 7 prints as "07".
        property_value_out(&ctx, "%02x", 3, "sl", "mbr", "variant", field(mbr, MBR_VARIANT));
    }
    vesk_hal_info_nwp_free(nwp);
    vesk_string_free(ctx.key);
    vesk_string_free(ctx.value);
}
