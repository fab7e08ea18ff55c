// The processor's AES engine: one call encrypts or decrypts at most 1400 bytes (a whole number of
// blocks). Blocks the calling task until the processor answers.
#ifndef SL_SI91X_AES_H
#define SL_SI91X_AES_H

#include <stdint.h>

#include "sl_si91x_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_AES_CBC 1u
#define SL_SI91X_AES_ECB 2u
#define SL_SI91X_AES_CTR 3u

#define SL_SI91X_AES_ENCRYPT 1u
#define SL_SI91X_AES_DECRYPT 2u

#define SL_SI91X_AES_MAX_MSG_LENGTH 1400u

typedef struct {
    uint32_t key_type;                  // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
    uint32_t key_size;                  // 16, 24 or 32: the AES key's own size, wrapped or not
    uint32_t key_slot;                  // built-in key slot; 0 (the buffer's key)
    uint32_t wrap_iv_mode;              // for a wrapped key: as it was wrapped
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];  // for a wrapped key: as it was wrapped
    uint8_t key_buffer[32];             // the key, or its 32-byte wrapped form
} sl_si91x_aes_key_b0_t;

typedef struct {
    sl_si91x_aes_key_b0_t b0;
} sl_si91x_aes_key_config_t;

typedef struct {
    uint16_t aes_mode;         // SL_SI91X_AES_CBC, _ECB or _CTR
    uint16_t encrypt_decrypt;  // SL_SI91X_AES_ENCRYPT or _DECRYPT
    const uint8_t* msg;        // msg_length bytes
    uint16_t msg_length;       // a multiple of 16, at most 1400
    const uint8_t* iv;         // 16 bytes; unused in ECB
    sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

/// Writes msg_length bytes to output.
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif
