// The key-store checks: the expected records of the Main partition, each exactly once, and the
// AES keys' known answers.
#include <string.h>

#include "applications/system/crypto_backup/crypto_backup.h"
#include "core/log.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_settings.h"
#include "vesk_hal/crypto_storage.h"

#define TAG "CryptoBackupVerify"

namespace {

// A record is identified by type and id together, so the same id may occur under several types:
// 0x11 is used by a private key, a public key, a CSR and a certificate.
struct CryptoBackupVerifyKeySetup {
    VeskHalCryptoKeyType type;
    uint32_t id;
};

struct CryptoBackupVerifyAesSetup {
    uint32_t id;
    const uint8_t* expected;  // 16 bytes: AES-256-ECB of the input block under the key
};

// The position in this table is also the index into the counters of crypto_backup_verify_keys. An
// entry listed twice would be counted twice from one record, so it would not reveal a repeat.
constexpr CryptoBackupVerifyKeySetup crypto_backup_verify_key_setups[] = {
    {VeskHalCryptoKeyTypeAes256, 0x05},
    {VeskHalCryptoKeyTypeAes256, 0x06},
    {VeskHalCryptoKeyTypeEcdsaPriv256, 0x00},
    {VeskHalCryptoKeyTypeEcdsaPriv256, 0x01},
    {VeskHalCryptoKeyTypeEcdsaPriv256, 0x02},
    {VeskHalCryptoKeyTypeEcdsaPriv256, 0x11},
    {VeskHalCryptoKeyTypeEcdsaPub256, 0x11},
    {VeskHalCryptoKeyTypeCsrDerEcdsa256, 0x11},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x00},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x01},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x02},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x03},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x04},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x10},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x11},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x14},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x15},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x16},
    {VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x17},
    {VeskHalCryptoKeyTypeMatterAttestation, 0x00},
    {VeskHalCryptoKeyTypeMatterAttestation, 0x01},
    {VeskHalCryptoKeyTypeMatterAttestation, 0x02},
    {VeskHalCryptoKeyTypeMatterSetup, 0x00},
    {VeskHalCryptoKeyTypeMatterSetup, 0x01},
    {VeskHalCryptoKeyTypeMatterSetup, 0x02},
    {VeskHalCryptoKeyTypeMatterSetup, 0x03},
    {VeskHalCryptoKeyTypeMatterSetup, 0x04},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x00},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x01},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x02},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x03},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x04},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x05},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x06},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x07},
    {VeskHalCryptoKeyTypeMatterDeviceInfo, 0x08},
};
constexpr size_t KEY_SETUP_COUNT =
    sizeof crypto_backup_verify_key_setups / sizeof crypto_backup_verify_key_setups[0];
// Makes a change to the table fail the build until the expected number is changed with it.
static_assert(KEY_SETUP_COUNT == 36, "the expected records of the Main partition");

// Provisioning data, from the build settings.
constexpr uint8_t crypto_backup_verify_aes_input[16] = PELORIX_CRYPTO_AES_CHECK_INPUT;
// Row i is the ciphertext for key id i; the setups below tie each row to its id, so the order of
// the rows matters.
constexpr uint8_t AES_OUTPUTS[5][16] = PELORIX_CRYPTO_AES_CHECK_OUTPUTS;
constexpr CryptoBackupVerifyAesSetup crypto_backup_verify_aes_setups[] = {
    {0x00, AES_OUTPUTS[0]}, {0x01, AES_OUTPUTS[1]}, {0x02, AES_OUTPUTS[2]},
    {0x03, AES_OUTPUTS[3]}, {0x04, AES_OUTPUTS[4]},
};

// Encrypts one known block with the stored key and compares the result, which shows that the key
// has the right value without logging it. Each failing step logs the key id and returns false.
bool aes_check(uint32_t id, const uint8_t* expected) {
    VeskHalCryptoKey* key = nullptr;
    if (vesk_hal_crypto_storage_read(&key, VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes256,
                                     id) != VeskHalCryptoStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG, "AES key 0x%02lX read failed.",
                              static_cast<unsigned long>(id));
        return false;
    }
    VeskHalCryptoAes* aes = nullptr;
    // The key is released before the status is looked at, so success and failure share the same
    // cleanup.
    const VeskHalCryptoStatus init = vesk_hal_crypto_aes_init(&aes, VeskHalCryptoAesModeECB, key);
    vesk_hal_crypto_key_free(key);  // the handle keeps its own copy
    if (init != VeskHalCryptoStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG, "AES key 0x%02lX init failed.",
                              static_cast<unsigned long>(id));
        return false;
    }
    uint8_t output[16];
    // ECB uses no initialization vector, hence nullptr. The length is sizeof output = 16, exactly
    // one AES block, so no padding is involved.
    const VeskHalCryptoStatus encrypted = vesk_hal_crypto_aes_encrypt(
        aes, nullptr, crypto_backup_verify_aes_input, sizeof output, output);
    // Closed before the status is checked, so that a failed encryption releases the handle too.
    vesk_hal_crypto_aes_deinit(aes);
    if (encrypted != VeskHalCryptoStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG, "AES key 0x%02lX encrypt failed.",
                              static_cast<unsigned long>(id));
        return false;
    }
    if (memcmp(output, expected, sizeof output) != 0) {
        vesk_log_print_format(VeskLogLevelError, TAG, "AES key 0x%02lX ciphertext mismatch.",
                              static_cast<unsigned long>(id));
        return false;
    }
    return true;
}

}  // namespace

// Walks the partition once, counting matches per table entry, and judges the counts afterwards.
// Records that match no entry are ignored and do not fail the check.
bool crypto_backup_verify_keys(void) {
    uint8_t counts[KEY_SETUP_COUNT] = {};
    VeskHalCryptoKeyIter iter = vesk_hal_crypto_key_iter_init(VeskHalCryptoPartitionMain);
    for (;;) {
        VeskHalCryptoKey* key = nullptr;
        VeskHalCryptoKeySlot slot;
        const VeskHalCryptoStatus status =
            vesk_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VeskHalCryptoStatusErrorCrc) {
            continue;  // a damaged record counts as no record, and hides none after it
        }
        // Ends the walk at the end of the records and on any other error. Expected records that
        // were not reached by then keep a count of 0 and are reported as missing.
        if (status != VeskHalCryptoStatusOk) {
            break;
        }
        // Only the slot header is needed for the comparison, so the key is freed at once, on every
        // pass.
        vesk_hal_crypto_key_free(key);
        for (size_t i = 0; i < KEY_SETUP_COUNT; i++) {
            // The counter stops at 255. Without that limit, a 256th copy would wrap it to 0 and
            // the record would be reported as missing instead of repeated.
            if (crypto_backup_verify_key_setups[i].type == slot.header.type &&
                crypto_backup_verify_key_setups[i].id == slot.header.id && counts[i] < UINT8_MAX) {
                counts[i]++;
            }
        }
    }
    // A bad entry only clears this flag and the loop goes on, so one run logs all missing and
    // repeated records.
    bool valid = true;
    for (size_t i = 0; i < KEY_SETUP_COUNT; i++) {
        const unsigned long id = crypto_backup_verify_key_setups[i].id;
        const unsigned type = crypto_backup_verify_key_setups[i].type;
        if (counts[i] == 0) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Key 0x%02lX of type 0x%02X is missing.",
                                  id, type);
            valid = false;
        } else if (counts[i] > 1) {
            // Logs the surplus copies, not the total: three matching records give a count of 3 and
            // the text "2 duplicates".
            vesk_log_print_format(VeskLogLevelError, TAG,
                                  "Key 0x%02lX of type 0x%02X has %hhu duplicates.", id, type,
                                  static_cast<unsigned char>(counts[i] - 1));
            valid = false;
        }
    }
    return valid;
}

// Stops at the first key that fails, so later keys may be bad without a log line. Keys 0x00 to
// 0x04 are not in the table of expected records; a missing one shows up here, as a failed read.
bool crypto_backup_verify_aes(void) {
    for (size_t i = 0;
         i < sizeof crypto_backup_verify_aes_setups / sizeof crypto_backup_verify_aes_setups[0];
         i++) {
        if (!aes_check(crypto_backup_verify_aes_setups[i].id,
                       crypto_backup_verify_aes_setups[i].expected)) {
            return false;
        }
    }
    return true;
}

// After a failed key check the log holds no AES lines at all, which says nothing about the state
// of the AES keys.
bool crypto_backup_verify_enclave(void) {
    return crypto_backup_verify_keys() && crypto_backup_verify_aes();
}
