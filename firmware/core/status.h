#pragma once

#include <stdint.h>

// Result of the synchronisation primitives. Run-time conditions only: misuse is a failed check.
typedef enum {
    VeskStatusOk = 0,
    VeskStatusError = -1,
    VeskStatusErrorTimeout = -2,   // waited and the condition never came
    VeskStatusErrorResource = -3,  // not available right now (time-out 0, full, empty)
    VeskStatusErrorParameter = -4,
    VeskStatusErrorNoMemory = -5,
    VeskStatusErrorISR = -6,          // not allowed from an interrupt or with interrupts masked
    VeskStatusReserved = 0x7FFFFFFF,  // keeps the type 32-bit
} VeskStatus;

// Time-outs are kernel ticks, one tick per millisecond; 0 tries once without blocking.
typedef uint32_t VeskWait;
constexpr VeskWait VeskWaitForever = 0xFFFFFFFFU;

// Options of the flag waits and their error results; any result with VeskFlagError set is an
// error, never a flag value, which is why bit 31 can never be set or awaited.
typedef enum : uint32_t {
    VeskFlagWaitAny = 0x00000000U,
    VeskFlagWaitAll = 0x00000001U,
    VeskFlagNoClear = 0x00000002U,

    VeskFlagError = 0x80000000U,
    VeskFlagErrorUnknown = 0xFFFFFFFFU,
    VeskFlagErrorTimeout = 0xFFFFFFFEU,
    VeskFlagErrorResource = 0xFFFFFFFDU,
    VeskFlagErrorParameter = 0xFFFFFFFCU,
    VeskFlagErrorISR = 0xFFFFFFFAU,
} VeskFlag;
