// Power cuts and change counts of the object store (vesk_nvm_control.h), for store.cpp.
#pragma once

#include <stdint.h>

namespace vesk_nvm {

/// Before a write or delete of key: ends the process when an armed cut falls on this change.
void power_check_before_change(uint32_t key);
/// After a write or delete of key went through.
void count_change(uint32_t key, bool deleted);

}  // namespace vesk_nvm
