// lwIP compiler and platform glue. The three hooks are implemented by the firmware's lwip/
// system layer on the runtime core (random source, log, crash report).
#ifndef PELORIX_LWIP_ARCH_CC_H
#define PELORIX_LWIP_ARCH_CC_H

#include <stdint.h>

// errno values (ENOMEM, ...) come from the C library; lwIP's own table is not used.
#define LWIP_ERRNO_STDINCLUDE 1

#ifdef __cplusplus
extern "C" {
#endif

/// A 32-bit random number (ND and MLD delays, initial ports and sequence numbers); any thread.
uint32_t sys_arch_rand(void);
/// printf-style diagnostic line from the stack (statistics display); any thread, may block.
void sys_arch_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// A failed stack assertion: crash report, then halt. Never returns.
void sys_arch_assert(const char* message, const char* file, int line) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#define LWIP_RAND() ((u32_t)sys_arch_rand())
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        sys_arch_diag x;      \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) sys_arch_assert((x), __FILE__, __LINE__)

#endif  // PELORIX_LWIP_ARCH_CC_H
