#pragma once

#include <cstdint>

// Crash messages that are not texts: the crash report prints their meaning.
#define VESK_CRASH_MARKER_ASSERT (reinterpret_cast<const char*>(1))
#define VESK_CRASH_MARKER_CHECK (reinterpret_cast<const char*>(2))

/** Number of registers kept in the crash state: r0 to r11, then the link register. */
constexpr uint32_t VESK_CRASH_REGISTER_COUNT = 13;

/** The message being reported (a text, a marker or none); written only by the crash routine. */
extern "C" const char* volatile __vesk_check_message;

/** Registers at crash entry, r0..r11 and lr; written only by the crash routine. */
extern "C" uintptr_t __vesk_check_registers[VESK_CRASH_REGISTER_COUNT];

/** The crash routine: prints the report through the log and halts (or resets). Any context. */
extern "C" [[noreturn]] void __vesk_crash_implementation(const char* message);

/** Crashes with message, a text or nullptr ("Fatal Error"). Any context; never returns. */
#define vesk_crash(message) __vesk_crash_implementation(message)

/** Misuse of an interface: crashes with "vesk_check failed" when condition is false. */
#define vesk_check(condition)                                     \
    do {                                                          \
        if (!(condition)) [[unlikely]] {                          \
            __vesk_crash_implementation(VESK_CRASH_MARKER_CHECK); \
        }                                                         \
    } while (0)

/** A broken invariant: crashes with "vesk_assert failed" when condition is false. */
#define vesk_assert(condition)                                     \
    do {                                                           \
        if (!(condition)) [[unlikely]] {                           \
            __vesk_crash_implementation(VESK_CRASH_MARKER_ASSERT); \
        }                                                          \
    } while (0)

/** Board hook asked at the end of a crash: true resets, false halts. Crash context only. */
bool vesk_crash_handler(bool dap_debug);

/** The standard library's abort ends here: crash "AbortHandler". */
[[noreturn]] void vesk_crash_abort_handler(void);

/** A failed standard-library assertion ends here: crash with the expression's text. */
[[noreturn]] void vesk_crash_assert_handler(const char* expression);

/** Processor fault reports of the interrupt layer's exception handlers; each ends in a crash. */
[[noreturn]] void vesk_crash_nmi(void);
[[noreturn]] void vesk_crash_hard_fault(void);

/** Memory management fault: address_valid tells whether fault_address holds the address. */
[[noreturn]] void vesk_crash_mem_manage_fault(bool address_valid, uint32_t fault_address,
                                              bool stacking_error);

/** Bus fault status bits, as the fault status register reports them. */
struct VeskCrashBusFault {
    bool lazy_stacking;  // lazy floating-point stacking for exception entry
    bool stacking;       // stacking for exception entry
    bool unstacking;     // unstacking for exception return
    bool imprecise;      // imprecise data access
    bool precise;        // precise data access
    bool instruction;    // instruction fetch
    bool address_valid;  // fault_address holds the faulting address
    uint32_t fault_address;
};

/** Prints the bus fault's causes through the log, then crashes "BusFault". */
[[noreturn]] void vesk_crash_bus_fault(const VeskCrashBusFault* fault);

/** Usage fault status bits. */
struct VeskCrashUsageFault {
    bool division_by_zero;
    bool unaligned;
    bool no_coprocessor;
    bool invalid_pc;
    bool invalid_state;
    bool undefined_instruction;
};

/** Prints the usage fault's causes through the log, then crashes "UsageFault". */
[[noreturn]] void vesk_crash_usage_fault(const VeskCrashUsageFault* fault);
