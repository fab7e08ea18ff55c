// What the processor's crypto calls share: how a key is handed over (in the clear, or wrapped by
// this processor) and the wrap parameters a wrapped key must be used with.
#ifndef SL_SI91X_CRYPTO_H
#define SL_SI91X_CRYPTO_H

#include <stdint.h>

#include "sl_status.h"

/// Key handed over in the clear.
#define SL_SI91X_TRANSPARENT_KEY 0u
/// Key in the form sl_si91x_wrap produced on this processor.
#define SL_SI91X_WRAPPED_KEY 1u

#define SL_SI91X_WRAP_IV_ECB_MODE 0u
#define SL_SI91X_WRAP_IV_CBC_MODE 1u

/// Bytes of the wrap IV.
#define SL_SI91X_IV_SIZE 16u

/// The processor cannot wrap keys (a part without the key-wrapping engine).
#define SL_STATUS_CRYPTO_WRAP_UNSUPPORTED ((sl_status_t)0x1CCA1)
/// A wrapped key this processor did not make, or used with other wrap parameters.
#define SL_STATUS_CRYPTO_INVALID_KEY ((sl_status_t)0x1CCA2)
/// The drawn random words repeat; draw again.
#define SL_STATUS_TRNG_DUPLICATE_ENTROPY ((sl_status_t)0xB62)

#endif
