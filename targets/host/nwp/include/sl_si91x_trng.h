// The processor's true random generator. Each call blocks the calling task until the processor
// answers.
#ifndef SL_SI91X_TRNG_H
#define SL_SI91X_TRNG_H

#include <stdint.h>

#include "sl_si91x_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Largest draw of one call, in bytes.
#define SL_SI91X_TRNG_MAX_LENGTH 1024u

/// Checks the generator's entropy source.
sl_status_t sl_si91x_trng_entropy(void);
/// Programs the generator's key: key_length 32-bit words (4).
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length);
/// Fills length bytes (1..1024). SL_STATUS_TRNG_DUPLICATE_ENTROPY when the drawn words repeat.
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
