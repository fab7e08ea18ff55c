// The processor's ECDSA engine: signs a message (it hashes it first) with a private key in the
// clear or wrapped by this processor. Blocks the calling task until the processor answers.
#ifndef SL_SI91X_ECDSA_H
#define SL_SI91X_ECDSA_H

#include <stdint.h>

#include "sl_si91x_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_ECDSA_GENERATE_SIGN 2u

#define SL_SI91X_ECC_SECP256R1 7u
#define SL_SI91X_ECC_SECP224R1 14u

#define SL_SI91X_ECDSA_SHA_256 1u
#define SL_SI91X_ECDSA_SHA_384 2u
#define SL_SI91X_ECDSA_SHA_512 3u

/// A DER signature of either curve fits this many bytes.
#define SL_SI91X_ECDSA_MAX_SIGNATURE_LENGTH 72u

typedef struct {
    uint32_t key_type;      // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
    uint32_t key_size;      // 0
    uint32_t key_slot;      // 0
    uint32_t reserved;      // 0
    uint32_t wrap_iv_mode;  // for a wrapped key: as it was wrapped
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
} sl_si91x_ecdsa_key_b0_t;

typedef struct {
    sl_si91x_ecdsa_key_b0_t b0;
} sl_si91x_ecdsa_key_config_t;

typedef struct {
    uint8_t ecdsa_operation;     // SL_SI91X_ECDSA_GENERATE_SIGN
    uint8_t curve_id;            // SL_SI91X_ECC_SECP256R1 or _SECP224R1
    uint8_t sha_mode;            // SL_SI91X_ECDSA_SHA_256, _384 or _512
    const uint8_t* private_key;  // the scalar (28 or 32 bytes), or its 32-byte wrapped form
    uint8_t private_key_length;
    const uint8_t* public_key;  // unused for signing
    uint8_t public_key_length;
    const uint8_t* signature;  // unused for signing
    uint8_t signature_length;  // in: ignored; out: bytes of DER signature written
    const uint8_t* msg;        // msg_length bytes, hashed by the processor
    uint32_t msg_length;
    sl_si91x_ecdsa_key_config_t key_config;
} sl_si91x_ecdsa_config_t;

/// Signs: output receives the DER signature (a SEQUENCE of r and s), at most 72 bytes; its length
/// is returned in config->signature_length.
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif
