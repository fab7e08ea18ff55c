// The crypto operations done by the network processor's engine: AES, ECDSA signing, key
// wrapping and the true random generator.
#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/log.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecp.h"
#include "mbedtls/platform_util.h"
#include "sl_si91x_aes.h"
#include "sl_si91x_ecdsa.h"
#include "sl_si91x_trng.h"
#include "sl_si91x_wrap.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_settings.h"

#define TAG "Crypto"

struct VeskHalCryptoAes {
    sl_si91x_aes_config_t config;  // filled at init; message, length and IV per call
};

struct VeskHalCryptoEcdsaSign {
    sl_si91x_ecdsa_config_t config;  // private_key points into the caller's key
};

namespace {

// The literal carries a terminating zero, hence the - 1 in the size check; the copies below take
// exactly SL_SI91X_IV_SIZE bytes and leave the terminator out.
constexpr char WRAP_IV[] = PELORIX_CRYPTO_WRAP_IV;
static_assert(sizeof WRAP_IV - 1 == SL_SI91X_IV_SIZE, "the wrap IV is 16 characters");
constexpr uint32_t TRNG_KEY[] = PELORIX_CRYPTO_TRNG_KEY_WORDS;
static_assert(sizeof TRNG_KEY == 16, "the TRNG key is four words");

constexpr uint16_t AES_MAX_INPUT = SL_SI91X_AES_MAX_MSG_LENGTH;
constexpr size_t RANDOM_MAX = SL_SI91X_TRNG_MAX_LENGTH;
// Counts all attempts, the first included, when the generator reports duplicate entropy.
constexpr uint32_t TRNG_MAX_DRAWS = 10;
// Private scalars drawn until one is valid; a draw fails this often with odds below 2^-32 each.
constexpr uint32_t SCALAR_MAX_DRAWS = 16;

// Indexed by VeskHalCryptoAesMode, so the entries must stay in that enum's order: CBC 0, ECB 1,
// CTR 2. SHA_MODES depends on VeskHalCryptoEcdsaMode in the same way.
constexpr uint16_t AES_MODES[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
constexpr uint8_t SHA_MODES[] = {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384,
                                 SL_SI91X_ECDSA_SHA_512};

bool is_aes(VeskHalCryptoKeyType type) {
    return type == VeskHalCryptoKeyTypeAes128 || type == VeskHalCryptoKeyTypeAes192 ||
           type == VeskHalCryptoKeyTypeAes256;
}

// Relies on the four HMAC types having consecutive values, 3 to 6.
bool is_hmac(VeskHalCryptoKeyType type) {
    return type >= VeskHalCryptoKeyTypeHmacSha1 && type <= VeskHalCryptoKeyTypeHmacSha512;
}

bool is_ecdsa_private(VeskHalCryptoKeyType type) {
    return type == VeskHalCryptoKeyTypeEcdsaPriv224 || type == VeskHalCryptoKeyTypeEcdsaPriv256;
}

// A scalar d is a private key of the curve only if 1 <= d < n.
bool is_valid_scalar(VeskHalCryptoKeyType type, const uint8_t* data, size_t length) {
    // Both objects are initialised before anything can fail, so the two frees at the end are valid
    // whichever step of the && chain stopped. A failed load or read counts as an invalid scalar.
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    const mbedtls_ecp_group_id id = type == VeskHalCryptoKeyTypeEcdsaPriv224
                                        ? MBEDTLS_ECP_DP_SECP224R1
                                        : MBEDTLS_ECP_DP_SECP256R1;
    const bool valid = mbedtls_ecp_group_load(&group, id) == 0 &&
                       mbedtls_mpi_read_binary(&d, data, length) == 0 &&
                       mbedtls_ecp_check_privkey(&group, &d) == 0;
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    return valid;
}

}  // namespace

VeskHalCryptoStatus vesk_hal_crypto_aes_init(VeskHalCryptoAes** aes, VeskHalCryptoAesMode mode,
                                             const VeskHalCryptoKey* key) {
    vesk_check(aes != nullptr && key != nullptr);
    // Bounds the index into AES_MODES below.
    vesk_check(mode <= VeskHalCryptoAesModeCTR);
    // The length test guards the copy into key_buffer further down, which takes key->length bytes.
    if (!is_aes(key->type) || key->length > sizeof(sl_si91x_aes_key_b0_t::key_buffer)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* handle = static_cast<VeskHalCryptoAes*>(calloc(1, sizeof(VeskHalCryptoAes)));
    sl_si91x_aes_config_t& config = handle->config;
    config.aes_mode = AES_MODES[mode];
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    sl_si91x_aes_key_b0_t& b0 = config.key_config.b0;
    b0.key_type =
        vesk_hal_crypto_key_is_wrapped(key) ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // The size comes from the type and not from key->length, because a wrapped key's length is
    // that of its wrapped form: a wrapped AES-128 key holds 32 bytes but is still a 16-byte key to
    // the engine.
    b0.key_size = static_cast<uint32_t>(vesk_hal_crypto_key_type_size(key->type));
    b0.key_slot = 0;
    b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(b0.wrap_iv, WRAP_IV, SL_SI91X_IV_SIZE);
    memcpy(b0.key_buffer, key->data, key->length);
    *aes = handle;
    return VeskHalCryptoStatusOk;
}

VeskHalCryptoStatus vesk_hal_crypto_aes_encrypt(VeskHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output) {
    vesk_check(handle != nullptr && output != nullptr);
    vesk_check(input != nullptr || input_length == 0);
    // The limit of 1400 is not itself a multiple of 16 (1400 % 16 is 8), so the longest accepted
    // input is 1392 bytes. The multiple is demanded in CTR mode too. A length of 0 passes and goes
    // on to the driver.
    if (input_length % 16 != 0 || input_length > AES_MAX_INPUT ||
        (iv == nullptr && handle->config.aes_mode != SL_SI91X_AES_ECB)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    sl_si91x_aes_config_t& config = handle->config;
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    config.msg = input;
    config.msg_length = input_length;
    config.iv = iv;
    const sl_status_t status = sl_si91x_aes(&config, output);
    // The message and IV belong to the caller, so the handle drops both pointers before the status
    // is looked at, on success and failure alike. Key and mode stay in place for the next call.
    config.msg = nullptr;
    config.iv = nullptr;
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "AES encryption failed, Error Code : 0x%08lX",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    return VeskHalCryptoStatusOk;
}

void vesk_hal_crypto_aes_deinit(VeskHalCryptoAes* handle) {
    vesk_check(handle != nullptr);
    // The handle contains a copy of the key, so it is wiped before release; unlike a plain memset,
    // this call is not optimised away just because the memory is freed next.
    mbedtls_platform_zeroize(handle, sizeof *handle);
    free(handle);
}

VeskHalCryptoStatus vesk_hal_crypto_ecdsa_sign_init(VeskHalCryptoEcdsaSign** handle_out,
                                                    VeskHalCryptoEcdsaMode mode,
                                                    const VeskHalCryptoKey* key) {
    vesk_check(handle_out != nullptr && key != nullptr);
    // Bounds the index into SHA_MODES below.
    vesk_check(mode <= VeskHalCryptoEcdsaModeSha512);
    if (!is_ecdsa_private(key->type)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* handle = static_cast<VeskHalCryptoEcdsaSign*>(calloc(1, sizeof(VeskHalCryptoEcdsaSign)));
    sl_si91x_ecdsa_config_t& config = handle->config;
    const bool wrapped = vesk_hal_crypto_key_is_wrapped(key);
    config.ecdsa_operation = SL_SI91X_ECDSA_GENERATE_SIGN;
    config.curve_id = key->type == VeskHalCryptoKeyTypeEcdsaPriv224 ? SL_SI91X_ECC_SECP224R1
                                                                    : SL_SI91X_ECC_SECP256R1;
    config.sha_mode = SHA_MODES[mode];
    // Only the pointer is stored, so freeing or changing the key while the handle is in use
    // changes what the engine signs with.
    config.private_key = key->data;
    // A wrapped key passes the fixed wrapped length for either curve; a plain one passes its own,
    // 28 bytes for P-224 and 32 for P-256.
    config.private_key_length =
        wrapped ? SL_SI91X_WRAPPED_KEY_LENGTH : static_cast<uint8_t>(key->length);
    config.key_config.b0.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // The wrap IV must be the one vesk_hal_crypto_wrap_key used, or the engine could not recover
    // the key. Plain keys leave these fields zero from calloc.
    if (wrapped) {
        config.key_config.b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        memcpy(config.key_config.b0.wrap_iv, WRAP_IV, SL_SI91X_IV_SIZE);
    }
    *handle_out = handle;
    return VeskHalCryptoStatusOk;
}

VeskHalCryptoStatus vesk_hal_crypto_ecdsa_sign(VeskHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               uint16_t input_length, uint8_t* output,
                                               size_t* output_length) {
    vesk_check(handle != nullptr && output != nullptr && output_length != nullptr);
    // Catches a handle whose key had no data: init accepts a key of length 0, and signing with it
    // stops here.
    vesk_check(handle->config.private_key != nullptr && handle->config.private_key_length != 0);
    vesk_check(input != nullptr || input_length == 0);
    sl_si91x_ecdsa_config_t& config = handle->config;
    config.msg = input;
    config.msg_length = input_length;
    // *output_length is read as well as written: its incoming value goes to the driver in an 8-bit
    // field, so the caller must set it before each call. It is replaced only on success.
    config.signature_length = static_cast<uint8_t>(*output_length);
    const sl_status_t status = sl_si91x_ecdsa(&config, output);
    config.msg = nullptr;
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to sign data, Error Code : 0x%08lX",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    *output_length = config.signature_length;
    return VeskHalCryptoStatusOk;
}

void vesk_hal_crypto_ecdsa_sign_deinit(VeskHalCryptoEcdsaSign* handle) {
    vesk_check(handle != nullptr);
    // The key bytes live in the caller's key object, which this call leaves alone; only the handle
    // is released.
    free(handle);
}

VeskHalCryptoStatus vesk_hal_crypto_wrap_key(const VeskHalCryptoKey* key,
                                             VeskHalCryptoKey** wrapped_key_out) {
    vesk_check(key != nullptr && wrapped_key_out != nullptr);
    if (key->length > SL_SI91X_WRAP_MAX_KEY_LENGTH || vesk_hal_crypto_key_is_wrapped(key)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    // The request holds the plain key, so it is a separate heap block that can be wiped as soon as
    // the engine has finished.
    auto* request = static_cast<sl_si91x_wrap_config_t*>(calloc(1, sizeof(sl_si91x_wrap_config_t)));
    sl_si91x_wrap_key_config_t& config = request->key_config;
    config.key_type = SL_SI91X_TRANSPARENT_KEY;
    config.key_size = key->length;
    if (is_hmac(key->type)) {
        config.padding = 1;
        // Works by offset, so both enums must list the SHA variants in the same order: HmacSha384
        // is type 5, and 5 - 3 selects the mode two after SL_SI91X_HMAC_SHA_1.
        config.hmac_sha_mode = SL_SI91X_HMAC_SHA_1 + (key->type - VeskHalCryptoKeyTypeHmacSha1);
    }
    config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config.wrap_iv, WRAP_IV, SL_SI91X_IV_SIZE);
    memcpy(config.key_buffer, key->data, key->length);

    auto* wrapped = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    const sl_status_t status = sl_si91x_wrap(request, wrapped->data);
    // Done before the status test so that the plain key copy is gone on every path.
    mbedtls_platform_zeroize(request, sizeof *request);
    free(request);
    if (status != SL_STATUS_OK) {
        vesk_hal_crypto_key_free(wrapped);
        if (status == SL_STATUS_CRYPTO_WRAP_UNSUPPORTED) {
            return VeskHalCryptoStatusUnavailable;
        }
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to wrap key: 0x%08lX",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    wrapped->type = key->type;
    // Existing flags are kept and Wrap is added. The flag makes the AES and ECDSA init functions
    // choose the wrapped key type, and makes this function refuse the key if it is passed in
    // again.
    wrapped->flags = static_cast<VeskHalCryptoKeyFlag>(key->flags | VeskHalCryptoKeyFlagWrap);
    wrapped->length = is_hmac(key->type) ? key->length : SL_SI91X_WRAPPED_KEY_LENGTH;
    *wrapped_key_out = wrapped;
    return VeskHalCryptoStatusOk;
}

// Runs three steps on every call: check the entropy source, program the generator's key, then
// draw. A failure in either of the first two returns before buf is written here.
VeskHalCryptoStatus vesk_hal_crypto_gen_random_buf(uint8_t* buf, size_t size) {
    vesk_check(buf != nullptr);
    vesk_check(size >= 1 && size <= RANDOM_MAX);
    sl_status_t status = sl_si91x_trng_entropy();
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to check TRNG entropy: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    // The count is in words, not bytes: 16 / 4 gives 4.
    status = sl_si91x_trng_program_key(TRNG_KEY, sizeof TRNG_KEY / sizeof TRNG_KEY[0]);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to program TRNG key: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    uint32_t draws = 0;
    // Only duplicate entropy is retried. draws reaches 10 after the tenth such result, which ends
    // the loop with that status still set, so it is reported as a driver error below; any other
    // status ends the loop at once.
    do {
        status = sl_si91x_trng_get_random_num(buf, static_cast<uint16_t>(size));
    } while (status == SL_STATUS_TRNG_DUPLICATE_ENTROPY && ++draws < TRNG_MAX_DRAWS);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to get random numbers: 0x%08lx",
                              static_cast<unsigned long>(status));
        return VeskHalCryptoStatusDriverError;
    }
    return VeskHalCryptoStatusOk;
}

VeskHalCryptoStatus vesk_hal_crypto_gen_random_key(VeskHalCryptoKey** key_out,
                                                   VeskHalCryptoKeyType type) {
    vesk_check(key_out != nullptr);
    // Relies on the enum order: public keys, certificates and the other types from 9 up are
    // refused before anything is allocated.
    if (type > VeskHalCryptoKeyTypeEcdsaPriv256) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* key = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    key->type = type;
    key->flags = VeskHalCryptoKeyFlagNone;
    key->length = static_cast<uint16_t>(vesk_hal_crypto_key_type_random_size(type));
    // The loop has no condition of its own; it ends by a valid key, a generator failure or the
    // draw limit.
    for (uint32_t draw = 0;; draw++) {
        const VeskHalCryptoStatus status = vesk_hal_crypto_gen_random_buf(key->data, key->length);
        if (status != VeskHalCryptoStatusOk) {
            vesk_hal_crypto_key_free(key);
            return status;
        }
        // AES and HMAC keys accept any bytes, so their first draw is final. An ECDSA draw outside
        // the valid range is replaced whole by the next round, not reduced into range, which would
        // favour some scalars.
        if (!is_ecdsa_private(type) || is_valid_scalar(type, key->data, key->length)) {
            break;
        }
        // draw counts from 0, so the limit is met when draw is 15, after the sixteenth rejected
        // scalar.
        if (draw + 1 == SCALAR_MAX_DRAWS) {
            vesk_hal_crypto_key_free(key);
            vesk_log_print_format(VeskLogLevelError, TAG, "No valid private key drawn");
            return VeskHalCryptoStatusDriverError;
        }
    }
    *key_out = key;
    return VeskHalCryptoStatusOk;
}
