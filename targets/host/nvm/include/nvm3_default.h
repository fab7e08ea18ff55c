// The default store instance, the one the firmware uses.
#ifndef NVM3_DEFAULT_H
#define NVM3_DEFAULT_H

#include "nvm3.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The handle every call on the default instance takes.
extern nvm3_Handle_t* const nvm3_defaultHandle;

/// Opens the default instance (reads what the flash holds); ECODE_NVM3_OK also when it is open
/// already. Thread only; blocks for the flash.
Ecode_t nvm3_initDefault(void);

#ifdef __cplusplus
}
#endif

#endif
