/*
 * Keeps one pairing record in the NVM store and sets up the processor's address resolution from
 * it. ble_security_init loads the record and passes it to ble_security_rpa_init; the setters
 * change only the copy in memory, which reaches the store through ble_security_save_data.
 * Subscriptions live in a second object that ble_security_delete_data removes along with the keys.
 * A processor call that fails is logged and ends its sequence. Nothing here takes a lock, so
 * callers sharing a record must order their own calls.
 */
#include "applications/services/ble/worker/device/ble_security.h"

#include <string.h>

#include "applications/services/ble/worker/ble_status.h"
#include "applications/services/nvm/nvm.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "rsi_ble_apis.h"
#include "vesk_hal/random.h"

#define TAG "BleSecurity"

namespace {

// An identity resolving key is 128 bits. The presence test, the random buffer and the key
// arguments of the list clear share this size.
constexpr size_t IRK_SIZE = 16;
// Seconds between the controller's new resolvable private addresses (15 minutes).
constexpr uint16_t RPA_TIMEOUT_S = 900;
// In network privacy mode the controller accepts a peer that has given its IRK only under a
// resolvable private address, not under its identity address.
constexpr uint8_t PRIVACY_MODE_NETWORK = 0;
// The places in the processor sequence these steps report, as the log has always named them.
constexpr int LINE_RESOLUTION_ENABLE = 271;
constexpr int LINE_PRIVACY_MODE = 279;
constexpr int LINE_RESOLUTION_DISABLE = 294;

// The store for the length of one call sequence.
class NvmRecord {
  public:
    // Opening here and closing in the destructor pairs the two on each way out of a function,
    // including the early returns after a missing object, a wrong size or a failed read.
    NvmRecord() : mNvm(static_cast<Nvm*>(vesk_record_open(RECORD_NVM))) {}
    ~NvmRecord() { vesk_record_close(RECORD_NVM); }
    // A copy would close the record a second time when it was destroyed.
    NvmRecord(const NvmRecord&) = delete;
    NvmRecord& operator=(const NvmRecord&) = delete;
    Nvm* get() const { return mNvm; }

  private:
    Nvm* mNvm;
};

void reset_record(BleSecurityData* security) {
    // Covers the padding byte too, so a later save writes no leftover heap contents.
    memset(security, 0, sizeof(*security));
    security->version = BLE_SECURITY_DATA_VERSION;
}

}  // namespace

BleSecurityData* ble_security_alloc(void) {
    BleSecurityData* security = new BleSecurityData;
    reset_record(security);
    return security;
}

void ble_security_free(BleSecurityData* security) {
    vesk_check(security != nullptr);
    delete security;
}

bool ble_security_init(BleSecurityData* security) {
    vesk_check(security != nullptr);
    const bool loaded = ble_security_load_data(security);
    // A failed load skips the key test, so a key still in memory from earlier does not count as a
    // stored bond.
    const bool paired = loaded && ble_security_pairing_present(security);
    // Runs with or without a bond. After a failed load into a freshly allocated record local_irk
    // is still zero, so the processor gets a random key. A failure in there is only logged and
    // does not change the result.
    ble_security_rpa_init(security);
    return paired;
}

bool ble_security_load_data(BleSecurityData* security) {
    vesk_check(security != nullptr);
    NvmRecord nvm;
    size_t size = 0;
    if (!nvm_exists(nvm.get(), NvmKeyBlePairingData, &size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Security data missing");
        return false;
    }
    // The object is copied over the struct byte for byte, so only exactly 118 bytes will do; an
    // object of 117 or 120 bytes counts as not loaded.
    if (size != sizeof(BleSecurityData)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Wrong entity size %d != %d",
                              static_cast<int>(size), static_cast<int>(sizeof(BleSecurityData)));
        return false;
    }
    // Reading into a local first keeps a failed read from leaving partial data in the caller's
    // record.
    BleSecurityData stored;
    if (!nvm_read(nvm.get(), NvmKeyBlePairingData, &stored, sizeof(stored))) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to read security data");
        return false;
    }
    *security = stored;
    return true;
}

bool ble_security_save_data(BleSecurityData* security) {
    vesk_check(security != nullptr);
    NvmRecord nvm;
    return nvm_write(nvm.get(), NvmKeyBlePairingData, security, sizeof(*security));
}

bool ble_security_delete_data(BleSecurityData* security) {
    vesk_check(security != nullptr);
    // Only the pairing object decides the result; whether there were subscriptions to delete does
    // not matter.
    bool deleted;
    {
        NvmRecord nvm;
        deleted = nvm_delete(nvm.get(), NvmKeyBlePairingData);
        // Subscriptions are the bond's: none is ever restored without it.
        nvm_delete(nvm.get(), NvmKeyBleCccdData);
    }
    // Done even when the deletion reported false, so ble_security_pairing_present answers false
    // until pairing data is set or loaded again.
    reset_record(security);
    return deleted;
}

bool ble_security_save_cccds(const BleSecurityCccd* cccds, size_t count) {
    vesk_check(count <= BLE_SECURITY_CCCD_MAX && (cccds != nullptr || count == 0));
    NvmRecord nvm;
    if (count == 0) {
        // The result is ignored because deleting an absent object is no failure here; the check
        // that follows decides success by whether the object is gone.
        nvm_delete(nvm.get(), NvmKeyBleCccdData);
        return !nvm_exists(nvm.get(), NvmKeyBleCccdData, nullptr);
    }
    // No count is stored: three entries make a 12-byte object, and the loader gets the 3 back from
    // the size.
    return nvm_write(nvm.get(), NvmKeyBleCccdData, cccds, count * sizeof(BleSecurityCccd));
}

size_t ble_security_load_cccds(BleSecurityCccd cccds[BLE_SECURITY_CCCD_MAX]) {
    vesk_check(cccds != nullptr);
    NvmRecord nvm;
    size_t size = 0;
    if (!nvm_exists(nvm.get(), NvmKeyBleCccdData, &size)) {
        return 0;
    }
    // With 4-byte entries and a maximum of 16, sizes 4, 8 and so on up to 64 pass. 10 fails on the
    // remainder and 68 on the limit, which protects the caller's array from an overrun.
    if (size == 0 || size % sizeof(BleSecurityCccd) != 0 ||
        size > BLE_SECURITY_CCCD_MAX * sizeof(BleSecurityCccd)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Wrong subscriptions size %d, ignored",
                              static_cast<int>(size));
        return 0;
    }
    if (!nvm_read(nvm.get(), NvmKeyBleCccdData, cccds, size)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to read subscriptions");
        return 0;
    }
    return size / sizeof(BleSecurityCccd);
}

const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* security) {
    vesk_check(security != nullptr);
    // Points into the record itself, so it shows later changes and is invalid after
    // ble_security_free.
    return &security->irk;
}

void ble_security_set_rpa_data(BleSecurityData* security,
                               const rsi_bt_event_le_security_keys_t* keys) {
    vesk_check(security != nullptr && keys != nullptr);
    memcpy(&security->irk, keys, sizeof(security->irk));
}

const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(
    const BleSecurityData* security) {
    vesk_check(security != nullptr);
    return &security->ltk;
}

void ble_security_set_pairing_data(BleSecurityData* security,
                                   const rsi_bt_event_encryption_enabled_t* record) {
    vesk_check(security != nullptr && record != nullptr);
    // Changes memory only; ble_security_save_data must follow for the pairing to survive a
    // restart.
    memcpy(&security->ltk, record, sizeof(security->ltk));
}

bool ble_security_key_is_present(const uint8_t* key, size_t size) {
    vesk_check(key != nullptr);
    // Stops at the first non-zero byte. A size of 0 gives false.
    for (size_t i = 0; i < size; i++) {
        if (key[i] != 0) {
            return true;
        }
    }
    return false;
}

bool ble_security_pairing_present(const BleSecurityData* security) {
    vesk_check(security != nullptr);
    return ble_security_key_is_present(security->ltk.localltk, sizeof(security->ltk.localltk));
}

void ble_security_rpa_init(BleSecurityData* security) {
    vesk_check(security != nullptr);
    // A record without a local key has nothing to resolve with, so the resolving list and
    // resolution are left alone on this path.
    if (!ble_security_key_is_present(security->irk.local_irk, IRK_SIZE)) {
        ble_security_generate_and_set_irk();
        return;
    }
    // The processor must hold the local key before ble_security_rpa_enable builds the list entry
    // from the same record.
    const int32_t status = rsi_ble_set_local_irk_value(security->irk.local_irk);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to set IRK: %08lX",
                              ble_status_hex(status));
        return;
    }
    if (ble_security_rpa_enable(security)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "RPA init done");
    } else {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "RPA init failed");
    }
}

// Works through list entry, resolution and privacy mode in that order. The first failure returns
// false, and steps already accepted stay in effect.
bool ble_security_rpa_enable(BleSecurityData* security) {
    vesk_check(security != nullptr);
    const rsi_bt_event_le_security_keys_t& keys = security->irk;
    uint8_t size = 0;
    // The size is only logged, but a failure to read it still ends the sequence.
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to get resolving list size: 0x%08lx",
                              ble_status_hex(status));
        return false;
    }
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Resolving list size: %d", size);
    status = rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, keys.Identity_addr_type, keys.Identity_addr,
                                keys.remote_irk, keys.local_irk);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "rsi_ble_resolvlist status: 0x%08lx",
                              ble_status_hex(status));
        return false;
    }
    status = rsi_ble_set_addr_resolution_enable(1, RPA_TIMEOUT_S);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "line %d -> status: 0x%lx",
                              LINE_RESOLUTION_ENABLE, ble_status_hex(status));
        return false;
    }
    // Comes after the add because the controller sets a privacy mode only for a peer already on
    // its resolving list.
    status =
        rsi_ble_set_privacy_mode(keys.Identity_addr_type, keys.Identity_addr, PRIVACY_MODE_NETWORK);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "line %d -> status: 0x%lx", LINE_PRIVACY_MODE,
                              ble_status_hex(status));
        return false;
    }
    return true;
}

bool ble_security_rpa_disable(BleSecurityData* security) {
    vesk_check(security != nullptr);
    // Resolution goes off before the list is cleared, since a controller may refuse list changes
    // while resolution is in use.
    int32_t status = rsi_ble_set_addr_resolution_enable(0, RPA_TIMEOUT_S);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "line %d -> status: 0x%lx",
                              LINE_RESOLUTION_DISABLE, ble_status_hex(status));
        return false;
    }
    const uint8_t zero_address[RSI_DEV_ADDR_LEN] = {};
    const uint8_t zero_key[IRK_SIZE] = {};
    // A clear names no single entry; the address and keys are there because the call shares its
    // signature with the add.
    status = rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, zero_address, zero_key, zero_key);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unable to clear resolvlist %08lX",
                              ble_status_hex(status));
        return false;
    }
    // Replaces the key the processor was using. The record in memory keeps its own local_irk, so a
    // later ble_security_rpa_init would set that one again unless the record is reset first.
    ble_security_generate_and_set_irk();
    vesk_log_print_format(VeskLogLevelInfo, TAG, "RPA disabled");
    return true;
}

void ble_security_generate_and_set_irk(void) {
    // The key exists only in this buffer and the processor, so each call produces a new one and
    // none can be read back from the record.
    uint8_t irk[IRK_SIZE];
    vesk_hal_random_fill_buf(irk, sizeof(irk));
    const int32_t status = rsi_ble_set_local_irk_value(irk);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to set generated IRK: %08lX",
                              ble_status_hex(status));
    }
}
