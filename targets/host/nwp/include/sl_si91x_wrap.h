// The processor's key wrapping: turns a plain key into a form that only this processor, with the
// same wrap parameters, can use. Blocks the calling task until the processor answers.
#ifndef SL_SI91X_WRAP_H
#define SL_SI91X_WRAP_H

#include <stdint.h>

#include "sl_si91x_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_HMAC_SHA_1 1u
#define SL_SI91X_HMAC_SHA_256 2u
#define SL_SI91X_HMAC_SHA_384 3u
#define SL_SI91X_HMAC_SHA_512 4u

#define SL_SI91X_WRAP_MAX_KEY_LENGTH 1400u
/// A key of any type but HMAC wraps to this many bytes (the key zero-padded).
#define SL_SI91X_WRAPPED_KEY_LENGTH 32u

typedef struct {
    uint32_t key_type;       // SL_SI91X_TRANSPARENT_KEY: the input is a plain key
    uint32_t key_size;       // bytes of key_buffer that are the key
    uint32_t padding;        // 1 for HMAC keys: the wrapped form keeps the key's length
    uint32_t hmac_sha_mode;  // SL_SI91X_HMAC_SHA_*, for HMAC keys
    uint32_t wrap_iv_mode;   // SL_SI91X_WRAP_IV_CBC_MODE
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_WRAP_MAX_KEY_LENGTH];
} sl_si91x_wrap_key_config_t;

typedef struct {
    sl_si91x_wrap_key_config_t key_config;
} sl_si91x_wrap_config_t;

/// Writes the wrapped key to output: key_size bytes with padding, else 32 (key_size at most 32).
sl_status_t sl_si91x_wrap(const sl_si91x_wrap_config_t* config, uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif
