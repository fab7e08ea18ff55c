/*
 * Loads records from the key store's Main partition and signs with the P-256 keys held there. Each
 * load and signature goes through ReadKey, which puts the key in a KeyPtr so that early returns
 * free it. The span loader takes a record of any length that fits, the value loader only an exact
 * length, and the integer loaders build their numbers from the value loader's bytes. Signing gets
 * a DER signature from the hal and converts it to raw form.
 */
#include "matter_glue/platform/onp/crypto_storage.h"

#include <cstring>
#include <memory>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "vesk_hal/crypto_storage.h"

namespace chip::DeviceLayer::ONP {

namespace {

// A DER ECDSA-Sig-Value of P-256 is at most 72 bytes.
constexpr size_t kDerSignatureMaxLength = 72;
constexpr size_t kP256PrivateKeyLength = 32;

// Lets unique_ptr free a key with the hal's own function. unique_ptr skips the deleter for a null
// pointer, so an empty KeyPtr frees nothing.
struct KeyDeleter {
    void operator()(VeskHalCryptoKey* key) const { vesk_hal_crypto_key_free(key); }
};
using KeyPtr = std::unique_ptr<VeskHalCryptoKey, KeyDeleter>;

CHIP_ERROR ReadKey(VeskHalCryptoKeyType key_type, uint32_t key_id, KeyPtr& out) {
    VeskHalCryptoKey* key = nullptr;
    const VeskHalCryptoStatus status =
        vesk_hal_crypto_storage_read(&key, VeskHalCryptoPartitionMain, key_type, key_id);
    // Ownership is taken before the status is looked at: a key handed out along with an error is
    // freed too, and key stays null if the read set none.
    out.reset(key);
    return TranslateVeskHalCryptoStatus(status);
}

}  // namespace

CHIP_ERROR TranslateVeskHalCryptoStatus(VeskHalCryptoStatus status) {
    switch (status) {
        case VeskHalCryptoStatusOk:
            return CHIP_NO_ERROR;
        // Both give the same error, so a caller cannot tell them apart; a missing record has its
        // own error below.
        case VeskHalCryptoStatusFail:
        case VeskHalCryptoStatusUnavailable:
            return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        case VeskHalCryptoStatusFailWrite:
            return CHIP_ERROR_WRITE_FAILED;
        case VeskHalCryptoStatusStorageFull:
            return CHIP_ERROR_NO_MEMORY;
        case VeskHalCryptoStatusDuplicate:
            return CHIP_ERROR_DUPLICATE_KEY_ID;
        case VeskHalCryptoStatusNotFound:
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        case VeskHalCryptoStatusErrorCrc:
            return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
        case VeskHalCryptoStatusInvalidParameter:
            return CHIP_ERROR_INVALID_ARGUMENT;
        // A status not listed above still ends as an error, not as success.
        default:
            return CHIP_ERROR_INTERNAL;
    }
}

namespace CryptoStorage {

CHIP_ERROR LoadCryptoStorageKey(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                MutableByteSpan& out_span) {
    size_t record_length = 0;
    // The length is dropped here, since on success the shortened span already carries it.
    return LoadCryptoStorageKey(key_type, key_id, out_span, record_length);
}

CHIP_ERROR LoadCryptoStorageKey(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                MutableByteSpan& out_span, size_t& record_length) {
    KeyPtr key;
    ReturnErrorOnFailure(ReadKey(key_type, key_id, key));
    // Set before the size check, so a caller with too short a span learns the length it needs. If
    // ReadKey fails, it stays as it was.
    record_length = key->length;
    VerifyOrReturnError(key->length <= out_span.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out_span.data(), key->data, key->length);
    // A 32-byte record leaves a 64-byte span at 32. Give the span its full size again before
    // reusing it, or the next load is limited to 32 bytes.
    out_span.reduce_size(key->length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LoadCryptoStorageValue(VeskHalCryptoKeyType key_type, uint32_t key_id, void* value,
                                  size_t size) {
    KeyPtr key;
    ReturnErrorOnFailure(ReadKey(key_type, key_id, key));
    if (key->length != size) {
        ChipLogError(DeviceLayer, "Key store record %u:%lx holds %u bytes, not %u",
                     static_cast<unsigned>(key_type), static_cast<unsigned long>(key_id),
                     static_cast<unsigned>(key->length), static_cast<unsigned>(size));
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    memcpy(value, key->data, size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LoadCryptoStorageUint16(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                   uint16_t& value) {
    uint8_t bytes[2];
    ReturnErrorOnFailure(LoadCryptoStorageValue(key_type, key_id, bytes, sizeof(bytes)));
    // The low byte comes first whatever the processor's byte order: 34 12 gives 0x1234.
    value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LoadCryptoStorageUint32(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                   uint32_t& value) {
    uint8_t bytes[4];
    ReturnErrorOnFailure(LoadCryptoStorageValue(key_type, key_id, bytes, sizeof(bytes)));
    // Each byte is widened before its shift: as an int, a byte of 0x80 or more shifted by 24 would
    // reach the sign bit. 78 56 34 12 gives 0x12345678.
    value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SignWithECDSA256Key(VeskHalCryptoKeyType key_type, uint32_t key_id,
                               const ByteSpan& message, MutableByteSpan& out_span) {
    // The hal takes a 16-bit length. Without this check the cast below would turn 65537 bytes into
    // 1, and only the first byte would be signed.
    VerifyOrReturnError(message.size() <= UINT16_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    KeyPtr key;
    ReturnErrorOnFailure(ReadKey(key_type, key_id, key));
    // Applies to wrapped and plain keys alike, as it comes before they are told apart.
    if (key->length != kP256PrivateKeyLength) {
        ChipLogError(DeviceLayer, "Wrong ECDSA-256 private key length");
        return CHIP_ERROR_UNKNOWN_KEY_TYPE;
    }
    // The record's type names its purpose; the processor signs by curve.
    key->type = VeskHalCryptoKeyTypeEcdsaPriv256;
    if (!vesk_hal_crypto_key_is_wrapped(key.get())) {
        // A plain key in flash can be read out by anyone with the flash: provisioning should
        // have wrapped it.
        ChipLogError(DeviceLayer, "WARNING: Using unwrapped private key");
    }

    VeskHalCryptoEcdsaSign* sign = nullptr;
    VeskHalCryptoStatus status =
        vesk_hal_crypto_ecdsa_sign_init(&sign, VeskHalCryptoEcdsaModeSha256, key.get());
    // The 72 bytes are 2 for the sequence header and 35 for each of r and s: 2 of header, a
    // leading zero when the top bit is set, and 32 of value.
    uint8_t der[kDerSignatureMaxLength] = {};
    size_t der_length = 0;
    // After a failed init there is nothing to sign with or to deinit. After a good one deinit runs
    // even if signing fails, and status keeps the signing result for the check below.
    if (status == VeskHalCryptoStatusOk) {
        status = vesk_hal_crypto_ecdsa_sign(
            sign, message.data(), static_cast<uint16_t>(message.size()), der, &der_length);
        vesk_hal_crypto_ecdsa_sign_deinit(sign);
    }
    if (status != VeskHalCryptoStatusOk) {
        ChipLogError(DeviceLayer, "Failed to sign message with device private key");
        return TranslateVeskHalCryptoStatus(status);
    }
    // DER integers vary in length, with leading zeros dropped or one added for the sign. The raw
    // form has fixed places, r in bytes 0 to 31 and s in 32 to 63.
    return Crypto::EcdsaAsn1SignatureToRaw(kP256PrivateKeyLength, ByteSpan(der, der_length),
                                           out_span);
}

}  // namespace CryptoStorage
}  // namespace chip::DeviceLayer::ONP
