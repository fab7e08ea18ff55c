// The key object and the key types' sizes.
#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "mbedtls/platform_util.h"
#include "vesk_hal/crypto.h"

namespace {

struct KeyTypeSizes {
    uint16_t size;         // exact length demanded; 0: any up to 996
    uint16_t random_size;  // length random generation makes; 0: never generated
};

// Rows are indexed by the enum value, so their order must follow VeskHalCryptoKeyType. A row left
// out at the end would still compile, zero-filled, and would read as "any length, never
// generated".
constexpr KeyTypeSizes KEY_TYPE_SIZES[VeskHalCryptoKeyTypeCount] = {
    {16, 16},  // Aes128
    {24, 24},  // Aes192
    {32, 32},  // Aes256
    {0, 20},   // HmacSha1
    {0, 32},   // HmacSha256
    {0, 48},   // HmacSha384
    {0, 64},   // HmacSha512
    {28, 28},  // EcdsaPriv224
    {32, 32},  // EcdsaPriv256
    {57, 0},   // EcdsaPub224, uncompressed point
    {65, 0},   // EcdsaPub256, uncompressed point
    {0, 0},    // CsrDerEcdsa256
    {0, 0},    // CrtDerEcdsa256
    {0, 0},    // MatterAttestation
    {0, 0},    // MatterSetup
    {0, 0},    // MatterDeviceInfo
};

}  // namespace

size_t vesk_hal_crypto_key_type_size(VeskHalCryptoKeyType type) {
    vesk_check(type < VeskHalCryptoKeyTypeCount);
    return KEY_TYPE_SIZES[type].size;
}

size_t vesk_hal_crypto_key_type_random_size(VeskHalCryptoKeyType type) {
    vesk_check(type < VeskHalCryptoKeyTypeCount);
    return KEY_TYPE_SIZES[type].random_size;
}

// The new key holds its own copy of the bytes, and the caller releases it with
// vesk_hal_crypto_key_free. A null data pointer is accepted only with length 0. Aes128 with 15
// bytes gives InvalidParameter, HmacSha1 with 15 bytes passes; on a refusal *out_key is left as it
// was.
VeskHalCryptoStatus vesk_hal_crypto_key_init_raw(VeskHalCryptoKey** out_key,
                                                 VeskHalCryptoKeyType type, const uint8_t* data,
                                                 size_t length) {
    vesk_check(out_key != nullptr);
    vesk_check(data != nullptr || length == 0);
    if (type >= VeskHalCryptoKeyTypeCount || length > VESK_HAL_CRYPTO_KEY_DATA_SIZE) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    // The range test above has to come first: this lookup treats a bad type as a failed check, not
    // as a status the caller can handle.
    const size_t size = vesk_hal_crypto_key_type_size(type);
    if (size != 0 && length != size) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* key = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    key->type = type;
    key->flags = VeskHalCryptoKeyFlagNone;
    key->length = static_cast<uint16_t>(length);
    if (length != 0) {
        memcpy(key->data, data, length);
    }
    *out_key = key;
    return VeskHalCryptoStatusOk;
}

void vesk_hal_crypto_key_free(VeskHalCryptoKey* key) {
    vesk_check(key != nullptr);
    // The whole array is cleared, not just length bytes, and with the mbedTLS call because a plain
    // memset just before free may be optimised away.
    mbedtls_platform_zeroize(key->data, sizeof key->data);
    free(key);
}

bool vesk_hal_crypto_key_is_wrapped(const VeskHalCryptoKey* key) {
    vesk_check(key != nullptr);
    return (key->flags & VeskHalCryptoKeyFlagWrap) != 0;
}
