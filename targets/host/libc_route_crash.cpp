// The C library's abort and failed assertions end in the firmware's crash routine when they
// happen in firmware context; elsewhere in the simulation they keep the C library's behaviour.
#include "core/check.h"
#include "vesk_host_kernel.h"

extern "C" {

[[noreturn]] void __real_abort(void);
[[noreturn]] void __real___assert_fail(const char* expression, const char* file, unsigned int line,
                                       const char* function);

[[noreturn]] void __wrap_abort(void) {
    if (vesk_host_is_firmware_context()) {
        vesk_crash_abort_handler();
    }
    __real_abort();
}

[[noreturn]] void __wrap___assert_fail(const char* expression, const char* file, unsigned int line,
                                       const char* function) {
    if (vesk_host_is_firmware_context()) {
        vesk_crash_assert_handler(expression);
    }
    __real___assert_fail(expression, file, line, function);
}

}  // extern "C"
