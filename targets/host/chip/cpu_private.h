// Between the parts of the processor model only.
#pragma once

#include <stdint.h>

namespace vesk_chip {
// The exception number the calling thread runs (the dispatch thread sets it around handlers).
void set_ipsr(uint32_t exception_number);
}  // namespace vesk_chip
