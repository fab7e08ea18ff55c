/*
 * Routes five peripheral interrupt lines to handlers registered at run time and adds up the
 * processor cycles those handlers take. Registration stores the handler with its context in a slot
 * and points the line's vector at a small function of its own, which passes its id to the common
 * dispatcher. Slot and line change together inside a critical section, and the line is enabled
 * only while the slot is filled. A separate table, built at compile time, turns exception numbers
 * into names.
 */
#include "vesk_hal/interrupt.h"

#include <array>
#include <atomic>

#include "core/check.h"
#include "core/critical.h"
#include "core/log.h"
#include "vesk_cpu.h"

namespace {

constexpr int INTERRUPT_LINES[VeskHalInterruptIdMax] = {2, 3, 4, 5, 49};
// A smaller hardware number is more urgent, so the priority is subtracted: Highest (3) gives 7,
// Lowest (-3) gives 13 and KamiSama (6) gives 4.
constexpr int BASE_HW_PRIORITY = 10;

struct VeskHalInterruptISRPair {
    VeskHalInterruptISR isr;
    void* context;
};

struct VeskHalIterrupt {
    VeskHalInterruptISRPair isr[VeskHalInterruptIdMax];
    std::atomic<uint32_t> counter_time_in_isr_total;  // processor cycles spent in the handlers
};

VeskHalIterrupt vesk_hal_interrupt;

// Works on a copy of the slot, so a handler may empty or refill its own slot while it runs. An
// interrupt that finds the slot empty is a failed check.
void dispatch(VeskHalInterruptId id) {
    const VeskHalInterruptISRPair pair = vesk_hal_interrupt.isr[id];
    vesk_check(pair.isr != nullptr);
    const uint32_t start = vesk_cpu_cycle_counter();
    pair.isr(pair.context);
    // The unsigned difference survives a wrap of the cycle counter: from 0xFFFFFFF0 to 0x10 is
    // 0x20 cycles. When one registered handler preempts another, the inner one's cycles are
    // counted in both.
    vesk_hal_interrupt.counter_time_in_isr_total.fetch_add(vesk_cpu_cycle_counter() - start,
                                                           std::memory_order_relaxed);
}

// A vector function takes no argument, so the id is fixed as a template parameter.
template <VeskHalInterruptId ID>
void line_handler(void) {
    dispatch(ID);
}

// Same order as VeskHalInterruptId; a misplaced entry would run another id's handler.
constexpr void (*LINE_HANDLERS[VeskHalInterruptIdMax])(void) = {
    line_handler<VeskHalInterruptIdTimer0>, line_handler<VeskHalInterruptIdTimer1>,
    line_handler<VeskHalInterruptIdTimer2>, line_handler<VeskHalInterruptIdTimer3>,
    line_handler<VeskHalInterruptIdQEI>,
};

// The values 4 and 5, between Highest and KamiSama, are refused.
bool priority_valid(VeskHalInterruptPriority priority) {
    return (priority >= VeskHalInterruptPriorityLowest &&
            priority <= VeskHalInterruptPriorityHighest) ||
           priority == VeskHalInterruptPriorityKamiSama;
}

constexpr uint32_t EXCEPTION_NAMES_COUNT = 16 + 75;

// The SiWx917 vector table: system exceptions, then interrupt line n at 16 + n.
constexpr std::array<const char*, EXCEPTION_NAMES_COUNT> exception_names() {
    // Starts with null in each entry, so reserved exceptions and lines without a name stay null.
    std::array<const char*, EXCEPTION_NAMES_COUNT> n{};
    n[2] = "NMI";
    n[3] = "HardFault";
    n[4] = "MemMgmt";
    n[5] = "BusFault";
    n[6] = "UsageFault";
    n[11] = "SVC";
    n[12] = "DebugMon";
    n[14] = "PendSV";
    n[15] = "SysTick";
    constexpr struct {
        uint32_t line;
        const char* name;
    } LINES[] = {
        {2, "TIMER0"},
        {3, "TIMER1"},
        {4, "TIMER2"},
        {5, "TIMER3"},
        {6, "CAP_SENSOR"},
        {7, "COMP2"},
        {8, "COMP1"},
        {10, "UDMA1"},
        {11, "ADC"},
        {12, "ULPSS_UART"},
        {13, "I2C2"},
        {14, "I2S1"},
        {15, "IR_DECODER"},
        {16, "SSI2"},
        {17, "FIM"},
        {18, "ULP_EGPIO_PIN"},
        {19, "ULP_EGPIO_GROUP"},
        {20, "NPSS_TO_MCU_WDT_INTR"},
        {21, "NPSS_TO_MCU_GPIO_INTR"},
        {23, "NPSS_TO_MCU_SYSRTC_INTR"},
        {24, "NPSS_TO_MCU_BOD_INTR"},
        {25, "NPSS_TO_MCU_BUTTON_INTR"},
        {26, "NPSS_TO_MCU_SDC_INTR"},
        {27, "NPSS_TO_MCU_WIRELESS_INTR"},
        {28, "NPSS_MCU_INTR"},
        {29, "MCU_CAL_ALARM"},
        {30, "MCU_CAL_RTC"},
        {31, "GPDMA"},
        {33, "UDMA0"},
        {34, "CT"},
        {35, "HIF0"},
        {36, "HIF1"},
        {37, "SIO"},
        {38, "USART0"},
        {39, "UART1"},
        {41, "EGPIO_WAKEUP"},
        {42, "I2C0"},
        {44, "SSISlave"},
        {46, "GSPI0"},
        {47, "SSI0"},
        {48, "MCPWM"},
        {49, "QEI"},
        {50, "EGPIO_GROUP_0"},
        {51, "EGPIO_GROUP_1"},
        {52, "EGPIO_PIN_0"},
        {53, "EGPIO_PIN_1"},
        {54, "EGPIO_PIN_2"},
        {55, "EGPIO_PIN_3"},
        {56, "EGPIO_PIN_4"},
        {57, "EGPIO_PIN_5"},
        {58, "EGPIO_PIN_6"},
        {59, "EGPIO_PIN_7"},
        {60, "QSPI"},
        {61, "I2C1"},
        {62, "MVP"},
        {63, "MVP_WAKEUP"},
        {64, "I2S0"},
        {69, "PLL_CLOCK"},
        {74, "TASS_P2P"},
    };
    for (const auto& line : LINES) {
        n[16 + line.line] = line.name;
    }
    return n;
}

constexpr std::array<const char*, EXCEPTION_NAMES_COUNT> EXCEPTION_NAMES = exception_names();

}  // namespace

int vesk_hal_interrupt_irqn(VeskHalInterruptId id) {
    vesk_check(id < VeskHalInterruptIdMax);
    return INTERRUPT_LINES[id];
}

void vesk_hal_interrupt_init(void) {
    // SVCall at 0, PendSV at 15 and the enabled MemManage/BusFault/UsageFault exceptions belong to
    // the core's own start-up in this processor layer, which the kernel port performs.
    vesk_log_print_format(VeskLogLevelInfo, "VeskHalInterrupt", "Init OK");
}

void vesk_hal_interrupt_set_isr_ex(VeskHalInterruptId id, VeskHalInterruptPriority priority,
                                   VeskHalInterruptISR isr, void* context) {
    vesk_check(id < VeskHalInterruptIdMax);
    vesk_check(priority_valid(priority));
    const int irqn = INTERRUPT_LINES[id];
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    VeskHalInterruptISRPair& slot = vesk_hal_interrupt.isr[id];
    const bool taken = isr != nullptr && slot.isr != nullptr;
    // A filled slot must be emptied with a null isr before it can be filled again, even with the
    // same handler. The critical section is left first, so the failed check is not raised under
    // this function's own masking.
    if (taken) {
        __vesk_critical_exit(critical);
        vesk_check(!taken);
    }
    if (isr != nullptr) {
        // The slot is filled before the line is enabled, because the first interrupt dispatches
        // through it. Clearing the pending flag drops a request latched before registration.
        slot = {isr, context};
        vesk_cpu_irq_set_handler(irqn, LINE_HANDLERS[id]);
        vesk_cpu_irq_set_priority(
            irqn, static_cast<uint32_t>(BASE_HW_PRIORITY - static_cast<int>(priority)));
        vesk_cpu_irq_clear_pending(irqn);
        vesk_cpu_irq_enable(irqn);
    } else {
        // The line goes off and loses its pending request before the slot is emptied; a late
        // interrupt would otherwise fail the null check in dispatch.
        vesk_cpu_irq_disable(irqn);
        vesk_cpu_irq_clear_pending(irqn);
        slot = {nullptr, nullptr};
    }
    __vesk_critical_exit(critical);
}

void vesk_hal_interrupt_set_isr(VeskHalInterruptId id, VeskHalInterruptISR isr, void* context) {
    vesk_hal_interrupt_set_isr_ex(id, VeskHalInterruptPriorityNormal, isr, context);
}

// The sum wraps at 2^32 cycles, so measure a span by unsigned subtraction of two readings.
uint32_t vesk_hal_interrupt_get_time_in_isr_total(void) {
    return vesk_hal_interrupt.counter_time_in_isr_total.load(std::memory_order_relaxed);
}

// Null covers both numbers from 91 upwards and unnamed entries inside the table, such as 7.
const char* vesk_hal_interrupt_get_name(uint32_t exception_number) {
    return exception_number < EXCEPTION_NAMES_COUNT ? EXCEPTION_NAMES[exception_number] : nullptr;
}
