// The processor's crypto engine: AES, ECDSA signing with DER output, key wrapping and the true
// random generator, done with mbedTLS's plain (non-PSA) calls on the processor thread, so the
// engine shares no library state with the firmware.
//
// Wrapping is bound to a per-device secret, made from the host's random source at first start
// and kept in the state directory ("nwp-device-secret"). A wrapped key is the plain key (zero
// padded to 32 bytes, or of its own length for HMAC keys) under AES-256-CTR with a key derived
// from the secret, the wrap IV mode and the wrap IV. A 32-byte wrapped key has no room for a tag,
// so the engine remembers a tag of every key it wrapped ("nwp-wrapped-keys") and refuses any
// other: a wrapped key copied to another device, or used with other wrap parameters, is refused
// with SL_STATUS_CRYPTO_INVALID_KEY, never silently used as a different key.
#include <string.h>
#include <sys/random.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mbedtls/aes.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "nwp_private.h"
#include "sl_si91x_aes.h"
#include "sl_si91x_ecdsa.h"
#include "sl_si91x_trng.h"
#include "sl_si91x_wrap.h"
#include "vesk_chip_control.h"
#include "vesk_nwp_control.h"

namespace {

// Answers the firmware's crypto calls by handing each one to the processor thread, where a do_*
// function checks the parameters and does the work. AES and ECDSA get their key through open_key,
// which accepts a wrapped key only if do_wrap recorded its tag. The secret, the tags and the test
// switches sit in one Engine behind a mutex; secret and tags are loaded when a wrapped key is
// first made or used. Random draws are refused until a TRNG key has been programmed.
constexpr char SECRET_FILE[] = "nwp-device-secret";
constexpr char WRAPPED_FILE[] = "nwp-wrapped-keys";
constexpr size_t SECRET_SIZE = 32;
constexpr size_t TAG_SIZE = 32;
constexpr size_t TRNG_KEY_WORDS = 4;

using Tag = std::array<uint8_t, TAG_SIZE>;

// The fields after the mutex are touched only with it held: the vesk_nwp_crypto_* functions change
// them on their caller's thread, not on the processor's.
struct Engine {
    std::mutex mutex;
    // Stays false while only plain keys are used, so those never read or create the state files.
    bool loaded = false;
    uint8_t secret[SECRET_SIZE] = {};
    std::set<Tag> wrapped;  // tags of the keys this device wrapped
    bool wrap_supported = true;
    bool trng_key_programmed = false;
    uint32_t trng_repeats_to_report = 0;  // draws still to answer "repeated words"
};

// Placement new into static storage means the destructor never runs, so a thread still working
// while the process exits finds a live mutex and set.
Engine& engine() {
    alignas(Engine) static unsigned char storage[sizeof(Engine)];
    static Engine* const instance = new (storage) Engine();
    return *instance;
}

// Returns only when the buffer is full: getrandom may deliver fewer bytes than asked, and a failed
// call moves nothing and is tried again.
void fill_random(void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t n = getrandom(bytes, size, 0);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }
}

// Adapter to mbedTLS's random callback; it can return 0 (success) unconditionally because
// fill_random does not come back short.
int rng(void*, unsigned char* out, size_t size) {
    fill_random(out, size);
    return 0;
}

// The caller holds e.mutex. Must run before the secret or the tag set is used, or keys would be
// wrapped under the all-zero initial value.
void load_locked(Engine& e) {
    if (e.loaded) {
        return;
    }
    e.loaded = true;
    vesk_nwp::HostHeap host;
    const bool kept = !vesk_chip_state_dir().empty();
    std::string stored;
    // A file of the wrong size counts as absent: a new secret replaces it, and keys wrapped under
    // the former one no longer match any tag.
    if (kept && vesk_chip_state_read_file(SECRET_FILE, stored) && stored.size() == SECRET_SIZE) {
        memcpy(e.secret, stored.data(), SECRET_SIZE);
    } else {
        fill_random(e.secret, SECRET_SIZE);
        if (kept) {
            vesk_chip_state_write_file(SECRET_FILE, e.secret, SECRET_SIZE);
        }
    }
    if (kept && vesk_chip_state_read_file(WRAPPED_FILE, stored)) {
        // Tags lie back to back, and an incomplete last one is dropped: 70 bytes give two tags and
        // leave 6 bytes unread.
        for (size_t at = 0; at + TAG_SIZE <= stored.size(); at += TAG_SIZE) {
            Tag tag;
            memcpy(tag.data(), stored.data() + at, TAG_SIZE);
            e.wrapped.insert(tag);
        }
    }
}

// Rewrites the whole file from the set, so the set must already be loaded or earlier tags would be
// lost. The caller holds e.mutex.
void save_wrapped_locked(const Engine& e) {
    if (vesk_chip_state_dir().empty()) {
        return;
    }
    std::string all;
    for (const Tag& tag : e.wrapped) {
        all.append(reinterpret_cast<const char*>(tag.data()), TAG_SIZE);
    }
    vesk_chip_state_write_file(WRAPPED_FILE, all.data(), all.size());
}

// Writes 32 bytes to out, which is exactly an AES-256 key or a Tag.
void hmac(const uint8_t* key, size_t key_size, const std::vector<uint8_t>& data, uint8_t* out) {
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_size, data.data(),
                    data.size(), out);
}

// The label keeps the two uses of the secret apart: "wrap-key" and "wrap-tag" give unrelated HMACs
// for the same mode and IV.
std::vector<uint8_t> wrap_context(const char* label, uint32_t iv_mode, const uint8_t* iv) {
    std::vector<uint8_t> context(label, label + strlen(label));
    context.push_back(static_cast<uint8_t>(iv_mode));
    context.insert(context.end(), iv, iv + SL_SI91X_IV_SIZE);
    return context;
}

// AES-256-CTR under the wrap key of (iv_mode, iv); its own inverse.
void wrap_transform(const Engine& e, uint32_t iv_mode, const uint8_t* iv, const uint8_t* in,
                    size_t size, uint8_t* out) {
    uint8_t key[32];
    hmac(e.secret, SECRET_SIZE, wrap_context("wrap-key", iv_mode, iv), key);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR encrypts the counter in both directions, so wrapping and unwrapping both need the
    // encryption key schedule.
    mbedtls_aes_setkey_enc(&aes, key, 256);
    uint8_t counter[16] = {};
    // mbedTLS advances the counter in place, so it works on a copy of the IV.
    memcpy(counter, iv, 16);
    uint8_t block[16] = {};
    size_t offset = 0;
    mbedtls_aes_crypt_ctr(&aes, size, &offset, counter, block, in, out);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(block, sizeof block);
}

// The tag covers the wrapped bytes, not the plain ones, so a key can be checked before it is
// decrypted. Another mode, IV, length or byte gives another tag.
Tag wrapped_tag(const Engine& e, uint32_t iv_mode, const uint8_t* iv, const uint8_t* wrapped,
                size_t size) {
    std::vector<uint8_t> data = wrap_context("wrap-tag", iv_mode, iv);
    data.insert(data.end(), wrapped, wrapped + size);
    Tag tag;
    hmac(e.secret, SECRET_SIZE, data, tag.data());
    return tag;
}

// The plain key behind a key handed to the engine: as is, or unwrapped if this device wrapped it.
sl_status_t open_key(uint32_t key_type, uint32_t iv_mode, const uint8_t* iv, const uint8_t* in,
                     size_t size, uint8_t* plain) {
    if (key_type == SL_SI91X_TRANSPARENT_KEY) {
        memcpy(plain, in, size);
        return SL_STATUS_OK;
    }
    if (key_type != SL_SI91X_WRAPPED_KEY) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    load_locked(e);
    // CTR would turn any input into some key without an error, so this lookup is the only thing
    // that detects a foreign key or changed parameters.
    if (e.wrapped.count(wrapped_tag(e, iv_mode, iv, in, size)) == 0) {
        return SL_STATUS_CRYPTO_INVALID_KEY;
    }
    wrap_transform(e, iv_mode, iv, in, size, plain);
    return SL_STATUS_OK;
}

sl_status_t do_aes(const sl_si91x_aes_config_t& config, uint8_t* output) {
    const sl_si91x_aes_key_b0_t& key = config.key_config.b0;
    // Whole blocks are required in CTR mode too, and only ECB may come without an IV. A zero
    // length is accepted.
    if (config.msg == nullptr || output == nullptr || config.msg_length % 16 != 0 ||
        config.msg_length > SL_SI91X_AES_MAX_MSG_LENGTH ||
        (key.key_size != 16 && key.key_size != 24 && key.key_size != 32) ||
        (config.aes_mode != SL_SI91X_AES_ECB && config.iv == nullptr)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    uint8_t plain[32];
    // A wrapped AES key is read as 32 bytes whatever its key_size. A 16-byte key unwraps to its 16
    // bytes and 16 zeros, and the 128 bits set below use only the first half.
    const size_t held = key.key_type == SL_SI91X_WRAPPED_KEY ? sizeof plain : key.key_size;
    const sl_status_t opened =
        open_key(key.key_type, key.wrap_iv_mode, key.wrap_iv, key.key_buffer, held, plain);
    if (opened != SL_STATUS_OK) {
        return opened;
    }
    const bool encrypt = config.encrypt_decrypt == SL_SI91X_AES_ENCRYPT;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    const unsigned bits = key.key_size * 8;
    // CTR decryption also runs the cipher forwards, so only ECB and CBC decryption take the
    // decryption schedule.
    int rc = (encrypt || config.aes_mode == SL_SI91X_AES_CTR)
                 ? mbedtls_aes_setkey_enc(&aes, plain, bits)
                 : mbedtls_aes_setkey_dec(&aes, plain, bits);
    const int direction = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    // mbedTLS updates the IV as it goes; the copy leaves the caller's unchanged.
    uint8_t iv[16] = {};
    if (config.iv != nullptr) {
        memcpy(iv, config.iv, sizeof iv);
    }
    if (rc == 0) {
        switch (config.aes_mode) {
            case SL_SI91X_AES_ECB:
                for (size_t at = 0; rc == 0 && at < config.msg_length; at += 16) {
                    rc = mbedtls_aes_crypt_ecb(&aes, direction, config.msg + at, output + at);
                }
                break;
            case SL_SI91X_AES_CBC:
                rc = mbedtls_aes_crypt_cbc(&aes, direction, config.msg_length, iv, config.msg,
                                           output);
                break;
            case SL_SI91X_AES_CTR: {
                // No keystream position is kept between calls. A caller continuing a message must
                // advance the IV itself, by 4 blocks after 64 bytes.
                uint8_t block[16] = {};
                size_t offset = 0;
                rc = mbedtls_aes_crypt_ctr(&aes, config.msg_length, &offset, iv, block, config.msg,
                                           output);
                break;
            }
            default:
                // Setting rc instead of returning lets an unknown mode still reach the wipe of the
                // plain key.
                rc = -1;
        }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(plain, sizeof plain);
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

sl_status_t do_ecdsa(sl_si91x_ecdsa_config_t& config, uint8_t* output) {
    mbedtls_ecp_group_id group;
    size_t scalar_size;
    if (config.curve_id == SL_SI91X_ECC_SECP256R1) {
        group = MBEDTLS_ECP_DP_SECP256R1;
        scalar_size = 32;
    } else if (config.curve_id == SL_SI91X_ECC_SECP224R1) {
        group = MBEDTLS_ECP_DP_SECP224R1;
        scalar_size = 28;
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    mbedtls_md_type_t md;
    switch (config.sha_mode) {
        case SL_SI91X_ECDSA_SHA_256:
            md = MBEDTLS_MD_SHA256;
            break;
        case SL_SI91X_ECDSA_SHA_384:
            md = MBEDTLS_MD_SHA384;
            break;
        case SL_SI91X_ECDSA_SHA_512:
            md = MBEDTLS_MD_SHA512;
            break;
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
    const sl_si91x_ecdsa_key_b0_t& key = config.key_config.b0;
    // A wrapped P-224 key is 32 bytes, the 28-byte scalar and 4 zeros, while a plain one is 28.
    // private_key_length must match the form given.
    const size_t held = key.key_type == SL_SI91X_WRAPPED_KEY ? 32 : scalar_size;
    if (config.ecdsa_operation != SL_SI91X_ECDSA_GENERATE_SIGN || config.private_key == nullptr ||
        config.private_key_length != held || output == nullptr ||
        (config.msg == nullptr && config.msg_length != 0)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    uint8_t plain[32];
    const sl_status_t opened =
        open_key(key.key_type, key.wrap_iv_mode, key.wrap_iv, config.private_key, held, plain);
    if (opened != SL_STATUS_OK) {
        return opened;
    }
    uint8_t hash[64];
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
    // An empty message may come with a null pointer; this gives the hash a valid address to go
    // with length 0.
    static const uint8_t nothing = 0;
    mbedtls_md(info, config.msg_length != 0 ? config.msg : &nothing, config.msg_length, hash);

    uint8_t signature[MBEDTLS_ECDSA_MAX_LEN];
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    size_t length = 0;
    int rc = mbedtls_ecp_group_load(&ecdsa.grp, group);
    if (rc == 0) {
        // Reads scalar_size bytes, not held, so the zero padding of a P-224 key does not become
        // part of the number.
        rc = mbedtls_mpi_read_binary(&ecdsa.d, plain, scalar_size);
    }
    if (rc == 0) {
        // Refuses a scalar of zero or not below the curve order before it is used to sign.
        rc = mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d);
    }
    if (rc == 0) {
        rc = mbedtls_ecdsa_write_signature(&ecdsa, md, hash, mbedtls_md_get_size(info), signature,
                                           &length, rng, nullptr);
    }
    // DER length varies from one signature to the next, so the result is built locally and output
    // is written only once it is known to fit.
    if (rc == 0 && length <= SL_SI91X_ECDSA_MAX_SIGNATURE_LENGTH) {
        memcpy(output, signature, length);
    } else {
        rc = -1;
    }
    mbedtls_ecdsa_free(&ecdsa);
    mbedtls_platform_zeroize(plain, sizeof plain);
    if (rc != 0) {
        return SL_STATUS_FAIL;
    }
    // Set on success only; after a failure the caller's field keeps its old value.
    config.signature_length = static_cast<uint8_t>(length);
    return SL_STATUS_OK;
}

sl_status_t do_wrap(const sl_si91x_wrap_config_t& config, uint8_t* output) {
    const sl_si91x_wrap_key_config_t& key = config.key_config;
    if (output == nullptr || key.key_type != SL_SI91X_TRANSPARENT_KEY ||
        key.key_size > SL_SI91X_WRAP_MAX_KEY_LENGTH ||
        (key.padding == 0 && key.key_size > SL_SI91X_WRAPPED_KEY_LENGTH)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    // Tested before loading, so an engine without wrapping creates no secret here.
    if (!e.wrap_supported) {
        return SL_STATUS_CRYPTO_WRAP_UNSUPPORTED;
    }
    load_locked(e);
    vesk_nwp::HostHeap host;
    // Zero in the padding field means pad to the fixed length: a 16-byte key then gives 32 bytes
    // of output. Nonzero keeps the key's own length, so 20 bytes give 20.
    const size_t size = key.padding != 0 ? key.key_size : SL_SI91X_WRAPPED_KEY_LENGTH;
    std::vector<uint8_t> plain(size, 0);
    memcpy(plain.data(), key.key_buffer, key.key_size);
    wrap_transform(e, key.wrap_iv_mode, key.wrap_iv, plain.data(), size, output);
    mbedtls_platform_zeroize(plain.data(), plain.size());
    // Wrapping is deterministic, so the same key with the same parameters yields a tag already in
    // the set, and the file is not rewritten.
    if (e.wrapped.insert(wrapped_tag(e, key.wrap_iv_mode, key.wrap_iv, output, size)).second) {
        save_wrapped_locked(e);
    }
    return SL_STATUS_OK;
}

sl_status_t do_trng_draw(uint8_t* out, uint16_t length) {
    if (out == nullptr || length == 0 || length > SL_SI91X_TRNG_MAX_LENGTH) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    if (!e.trng_key_programmed) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // Only draws that passed the checks above use up the count. With 2 set, two draws fail with
    // out untouched and the third is filled.
    if (e.trng_repeats_to_report > 0) {
        e.trng_repeats_to_report--;
        return SL_STATUS_TRNG_DUPLICATE_ENTROPY;
    }
    fill_random(out, length);
    return SL_STATUS_OK;
}

}  // namespace

extern "C" sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
    if (config == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // The lambda copies the pointers, not what they point to, so config, message and output must
    // stay valid until the call returns.
    return vesk_nwp::run_on_processor([=] { return do_aes(*config, output); });
}

extern "C" sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    if (config == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Working on the caller's own config is what carries signature_length back.
    return vesk_nwp::run_on_processor([=] { return do_ecdsa(*config, output); });
}

extern "C" sl_status_t sl_si91x_wrap(const sl_si91x_wrap_config_t* config, uint8_t* output) {
    if (config == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    return vesk_nwp::run_on_processor([=] { return do_wrap(*config, output); });
}

extern "C" sl_status_t sl_si91x_trng_entropy(void) {
    return vesk_nwp::run_on_processor([] { return SL_STATUS_OK; });
}

extern "C" sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length) {
    if (trng_key == nullptr || key_length != TRNG_KEY_WORDS) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Only the fact that a key was given is kept. Its words do not influence the draws, which come
    // from getrandom.
    return vesk_nwp::run_on_processor([] {
        Engine& e = engine();
        std::lock_guard<std::mutex> guard(e.mutex);
        e.trng_key_programmed = true;
        return SL_STATUS_OK;
    });
}

extern "C" sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length) {
    return vesk_nwp::run_on_processor([=] { return do_trng_draw(random_number, length); });
}

void vesk_nwp_crypto_set_wrap_supported(bool supported) {
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    // Stops new wraps only; open_key does not look at this flag, so keys wrapped earlier still
    // work.
    e.wrap_supported = supported;
}

void vesk_nwp_crypto_report_trng_repeats(uint32_t draws) {
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    // Replaces any remaining count rather than adding to it, so 0 cancels the repeats.
    e.trng_repeats_to_report = draws;
}

void vesk_nwp_crypto_become_other_device(void) {
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    vesk_nwp::HostHeap host;
    // Keeps load_locked from later bringing back the stored secret and tags over the new identity.
    e.loaded = true;
    fill_random(e.secret, SECRET_SIZE);
    e.wrapped.clear();
}
