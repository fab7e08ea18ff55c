/*
 * Turns every fatal condition into one printed report followed by a halt or a reset. The entry
 * routine stores the registers and passes control to vesk_crash_report, which masks interrupts,
 * lets only the first crash through, prints the context, registers, stack and heap figures, and
 * then asks vesk_crash_handler how to end. The handlers further down feed the same path: each
 * picks a message, the bus and usage fault handlers first print the decoded status bits, and all
 * end in vesk_crash. Nothing here returns to the code that crashed.
 */
#include "core/check.h"

#include <FreeRTOS.h>
#include <task.h>

#include <atomic>

#include "core/log.h"
#include "core/memmgr.h"
#include "vesk_cpu.h"
#include "vesk_hal/interrupt.h"
#include "vesk_hal/memory.h"

extern "C" {
// Holds the raw argument, so a marker or null stays visible here while the report prints a text in
// its place. Volatile keeps the store although nothing in this code reads it back.
const char* volatile __vesk_check_message;
// Slot 12, the last, is the link register. The assembly entries write by fixed offset, so the
// order and count here must match them.
uintptr_t __vesk_check_registers[VESK_CRASH_REGISTER_COUNT];
// C linkage gives the plain symbol name that the assembly entries branch to.
[[noreturn]] void vesk_crash_report(const char* message);
}

// The entry saves the registers as they were at the call before anything can change them, then
// continues in vesk_crash_report with the message still in the first argument register.
#if defined(__arm__)
extern "C" __attribute__((naked)) void __vesk_crash_implementation(const char*) {
    // The calling convention lets ip be overwritten, so it can hold the array address without
    // losing a saved value. The store fills 13 words, r0 in slot 0 and lr in slot 12. A plain
    // branch, not a call, leaves r0 and lr as they were.
    __asm__ volatile(
        "movw ip, #:lower16:__vesk_check_registers\n"
        "movt ip, #:upper16:__vesk_check_registers\n"
        "stmia ip, {r0-r11, lr}\n"
        "b vesk_crash_report\n");
}
#elif defined(__x86_64__)
// r0..r5 are the argument registers (the message first), r6..r11 the callee-saved ones; lr is the
// return address.
extern "C" __attribute__((naked)) void __vesk_crash_implementation(const char*) {
    // Being naked, the function has no prologue, so the return address still lies at the top of
    // the stack. Slots are 8 bytes wide, which puts the last one at 12 * 8 = 96. Only r11 and rax
    // are overwritten, both free for a callee to use, and the final jump keeps the message in rdi.
    __asm__ volatile(
        "movq __vesk_check_registers@GOTPCREL(%rip), %r11\n"
        "movq %rdi, 0(%r11)\n"
        "movq %rsi, 8(%r11)\n"
        "movq %rdx, 16(%r11)\n"
        "movq %rcx, 24(%r11)\n"
        "movq %r8, 32(%r11)\n"
        "movq %r9, 40(%r11)\n"
        "movq %rbx, 48(%r11)\n"
        "movq %rbp, 56(%r11)\n"
        "movq %r12, 64(%r11)\n"
        "movq %r13, 72(%r11)\n"
        "movq %r14, 80(%r11)\n"
        "movq %r15, 88(%r11)\n"
        "movq (%rsp), %rax\n"
        "movq %rax, 96(%r11)\n"
        "jmp vesk_crash_report@PLT\n");
}
#else
// Without assembly for the target only the message and the return address are known; the other
// slots read as zero.
extern "C" void __vesk_crash_implementation(const char* message) {
    for (uintptr_t& value : __vesk_check_registers) {
        value = 0;
    }
    __vesk_check_registers[0] = reinterpret_cast<uintptr_t>(message);
    __vesk_check_registers[VESK_CRASH_REGISTER_COUNT - 1] =
        reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    vesk_crash_report(message);
}
#endif

namespace {

// Set by the first crash; a crash inside the crash report halts at once.
std::atomic<bool> crash_in_progress;

// Fills the buffer from its end and prints from the last digit written, so there are no leading
// zeros: 0x1a3 stores '3', 'a', '1' and prints "1a3". The do-while makes zero print as "0".
void crash_puthex(uintptr_t value) {
    char digits[2 * sizeof(uintptr_t) + 1];
    size_t at = sizeof(digits) - 1;
    digits[at] = '\0';
    do {
        digits[--at] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    vesk_log_puts(&digits[at]);
}

void crash_putsize(size_t value) {
    vesk_log_putu32(static_cast<uint32_t>(value));
}

// Board services of the crash path. Until the board layer's flash, NVM and power modules provide
// them, no message counts as a constant text of the firmware (so a reset stores "Check serial
// logs", never a RAM pointer).
const char* crash_exception_name(uint32_t exception_number) {
    // A null name makes the report fall back to the exception number.
    return vesk_hal_interrupt_get_name(exception_number);
}

bool crash_message_in_flash(const char* message) {
    (void)message;
    return false;
}

void crash_set_fault_data(const char* message) {
    (void)message;
}

void crash_debug_enable(void) {}

[[noreturn]] void crash_reset(void) {
    vesk_cpu_system_reset();
}

// Puts the saved r0 to r11 back before stopping, so a debugger shows the values from the crash and
// not those of the report code. The breakpoint is used only with a debugger attached, because
// without one it would raise another fault.
[[noreturn]] void crash_halt(bool debugger_attached) {
#if defined(__arm__)
    // Leave the crash-time registers in place for the debugger.
    if (debugger_attached) {
        __asm__ volatile(
            "movw ip, #:lower16:__vesk_check_registers\n"
            "movt ip, #:upper16:__vesk_check_registers\n"
            "ldmia ip, {r0-r11}\n"
            "bkpt #0\n"
            "b vesk_cpu_halt\n");
    }
    __asm__ volatile(
        "movw ip, #:lower16:__vesk_check_registers\n"
        "movt ip, #:upper16:__vesk_check_registers\n"
        "ldmia ip, {r0-r11}\n"
        "b vesk_cpu_halt\n");
#else
    (void)debugger_attached;
#endif
    // The compiler cannot see that the branch above leaves the function; this call keeps the
    // noreturn promise, and on other targets it is the halt itself.
    vesk_cpu_halt();
}

}  // namespace

extern "C" [[noreturn]] void vesk_crash_report(const char* message) {
    vesk_cpu_disable_irq();
    // The exchange returns the earlier value: the first crash reads false and goes on, while a
    // fault raised during printing reads true and stops here, before it can replace the first
    // message or recurse.
    if (crash_in_progress.exchange(true)) {
        vesk_cpu_halt();
    }
    __vesk_check_message = message;
    // IPSR is zero in thread mode and otherwise holds the active exception's number, such as 3 for
    // a hard fault.
    const uint32_t exception_number = vesk_cpu_get_ipsr();
    const bool in_isr = exception_number != 0;

    // The markers are the pointer values 1 and 2, not addresses of texts, so they must be swapped
    // for real strings before anything dereferences message.
    if (message == nullptr) {
        message = "Fatal Error";
    } else if (message == VESK_CRASH_MARKER_ASSERT) {
        message = "vesk_assert failed";
    } else if (message == VESK_CRASH_MARKER_CHECK) {
        message = "vesk_check failed";
    }

    vesk_log_puts("\r\n\033[0;31m[CRASH]");
    // Inside a handler the current task is merely the one that was interrupted, so it is not
    // named. A null handle means that no task exists yet, which prints as [main].
    TaskHandle_t task = in_isr ? nullptr : xTaskGetCurrentTaskHandle();
    if (in_isr) {
        vesk_log_puts("[ISR ");
        if (const char* name = crash_exception_name(exception_number)) {
            vesk_log_puts(name);
        } else {
            vesk_log_putu32(exception_number);
        }
        vesk_log_puts("] ");
    } else if (task) {
        vesk_log_puts("[");
        vesk_log_puts(pcTaskGetName(task));
        vesk_log_puts("] ");
    } else {
        vesk_log_puts("[main] ");
    }
    vesk_log_puts(message);

    for (uint32_t i = 0; i < VESK_CRASH_REGISTER_COUNT - 1; i++) {
        vesk_log_puts("\r\n\tr");
        vesk_log_putu32(i);
        vesk_log_puts(" : ");
        crash_puthex(__vesk_check_registers[i]);
    }
    vesk_log_puts("\r\n\tlr : ");
    crash_puthex(__vesk_check_registers[VESK_CRASH_REGISTER_COUNT - 1]);

    if (!in_isr) {
        vesk_log_puts("\r\n\tstack watermark: ");
        // FreeRTOS counts the watermark in stack words, hence the multiplication: 100 words of 4
        // bytes print as 400. It is the least free space the task has ever had.
        crash_putsize(task ? uxTaskGetStackHighWaterMark(task) * sizeof(StackType_t) : 0);
    }
    // The region's size is the heap total; read directly so that a crash before the heap exists
    // does not fail memmgr_get_total_heap's assertion.
    vesk_log_puts("\r\n\t     heap total: ");
    crash_putsize(vesk_hal_memory_get_region(VeskHalMemoryRegionIdHeap)->size_bytes);
    vesk_log_puts("\r\n\t      heap free: ");
    crash_putsize(memmgr_get_free_heap());
    vesk_log_puts("\r\n\t heap watermark: ");
    crash_putsize(memmgr_get_minimum_free_heap());
    vesk_log_puts("\r\n\n");

    const bool debugger_attached = vesk_cpu_debugger_attached();
    if (vesk_crash_handler(debugger_attached)) {
        // The text is settled and handed over before the reset, since crash_reset does not return.
        if (!crash_message_in_flash(message)) {
            message = "Check serial logs";
        }
        crash_set_fault_data(message);
        vesk_log_puts("\r\nRebooting system.\r\n");
        vesk_log_puts("\033[0m\r\n");
        crash_reset();
    }
    vesk_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    vesk_log_puts("\033[0m\r\n");
    crash_debug_enable();
    crash_halt(debugger_attached);
}

// A board that wants a reset after a crash supplies its own.
__attribute__((weak)) bool vesk_crash_handler(bool dap_debug) {
    (void)dap_debug;
    // Halting by default keeps the crashed state available to a debugger.
    return false;
}

void vesk_crash_abort_handler(void) {
    vesk_crash("AbortHandler");
}

void vesk_crash_assert_handler(const char* expression) {
    vesk_crash(expression);
}

void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    vesk_crash("FreeRTOS Assert");
}

void vesk_crash_nmi(void) {
    vesk_crash("NMIHandler");
}

void vesk_crash_hard_fault(void) {
    vesk_crash("HardFault");
}

void vesk_crash_mem_manage_fault(bool address_valid, uint32_t fault_address, bool stacking_error) {
    // A valid address allows the most exact message, so it is tested first. A null structure
    // pointer with a field at offset 0x24 faults at 0x24, below 0x100000, and is reported as a
    // null dereference.
    if (address_valid) {
        // The lowest megabyte is where a null pointer plus a field offset lands.
        vesk_crash(fault_address < 0x100000 ? "NULL pointer dereference"
                                            : "MPU fault, possibly stack overflow");
    }
    // The processor failed to push the exception frame, which is what a stack pointer past the end
    // of its region causes.
    if (stacking_error) {
        vesk_crash("MemManage fault, possibly stack overflow");
    }
    vesk_crash("MemManage");
}

// The report carries a single message, so the causes are printed ahead of it. The bits are
// independent and several lines may appear.
void vesk_crash_bus_fault(const VeskCrashBusFault* fault) {
    vesk_log_puts("\r\n\033[0;31mBus fault:\r\n");
    if (fault->lazy_stacking) {
        vesk_log_puts(" - lazy stacking for exception entry\r\n");
    }
    if (fault->stacking) {
        vesk_log_puts(" - stacking for exception entry\r\n");
    }
    if (fault->unstacking) {
        vesk_log_puts(" - unstacking for exception return\r\n");
    }
    // An imprecise fault is reported after the core has moved on, so the saved registers may
    // belong to a later instruction.
    if (fault->imprecise) {
        vesk_log_puts(" - imprecise data access\r\n");
    }
    if (fault->precise) {
        vesk_log_puts(" - precise data access\r\n");
    }
    if (fault->instruction) {
        vesk_log_puts(" - instruction\r\n");
    }
    // The address means something only while the valid bit is set.
    if (fault->address_valid) {
        vesk_log_puts(" -- at 0x");
        vesk_log_puthex32(fault->fault_address);
        vesk_log_puts("\r\n");
        if (fault->fault_address == 0) {
            vesk_log_puts(" -- NULL pointer dereference");
        }
    }
    vesk_log_puts("\033[0m\r\n");
    vesk_crash("BusFault");
}

void vesk_crash_usage_fault(const VeskCrashUsageFault* fault) {
    vesk_log_puts("\r\n\033[0;31mUsage fault\r\n");
    if (fault->division_by_zero) {
        vesk_log_puts(" - division by zero\r\n");
    }
    if (fault->unaligned) {
        vesk_log_puts(" - unaligned access\r\n");
    }
    if (fault->no_coprocessor) {
        vesk_log_puts(" - no coprocessor\r\n");
    }
    if (fault->invalid_pc) {
        vesk_log_puts(" - invalid PC\r\n");
    }
    // A typical cause on Cortex-M is a branch to an address whose lowest bit is clear, which asks
    // for a non-Thumb state.
    if (fault->invalid_state) {
        vesk_log_puts(" - invalid state\r\n");
    }
    if (fault->undefined_instruction) {
        vesk_log_puts(" - undefined instruction\r\n");
    }
    // Printed for every usage fault, because an overwritten stack can yield a bad return address
    // and so surface as one of the causes above.
    vesk_log_puts("possible stack overflow\r\n");
    vesk_log_puts("\033[0m");
    vesk_crash("UsageFault");
}
