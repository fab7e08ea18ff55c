/*
 * Prints a table of the threads with heap and uptime figures, and redraws it in place until the
 * pipe breaks or Ctrl+C is typed. cli_command_top keeps one thread list for all passes;
 * top_print_pass refills and prints it, and top_wait sleeps in between while watching the pipe. An
 * interval of zero or less gives a single pass.
 */
#include <cstdio>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "cli/cli_args.h"
#include "core/kernel.h"
#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "core/thread_list.h"
#include "print/printf.h"

namespace {

constexpr int TOP_DEFAULT_INTERVAL_MS = 1000;
// Ctrl+C is looked for this often while waiting for the next pass.
constexpr uint32_t TOP_POLL_PERIOD_MS = 100;

void top_print_pass(VeskThreadList* list, bool overwrite) {
    vesk_thread_enumerate(list);
    // Moves the cursor to the top left without clearing the screen. Each line then erases its own
    // remainder with the 0K sequence, and the closing 0J removes rows of threads that are gone.
    if (overwrite) {
        printf_("\x1b[1;1H");
    }
    // Whole seconds, split up below: 3725 prints as 1h2m5s.
    const unsigned long uptime = vesk_get_tick() / vesk_kernel_get_tick_frequency();
    printf_("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\x1b[0K\r\n",
            vesk_thread_list_size(list), vesk_thread_list_get_isr_time(list) * 100.0f,
            uptime / 3600, (uptime / 60) % 60, uptime % 60);
    printf_("Heap: total %zu, free %zu, minimum %zu, max block %zu\x1b[0K\r\n\x1b[0K\r\n",
            memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
            memmgr_heap_get_max_free_block());
    printf_("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\x1b[0K\r\n", "AppID", "Name", "State",
            "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < vesk_thread_list_size(list); i++) {
        const VeskThreadListItem* item = vesk_thread_list_get_at(list, i);
        // Nothing left of the stack: it reached its end, and most likely beyond.
        char stack_min[12];
        if (item->stack_min_free == 0) {
            snprintf_(stack_min, sizeof stack_min, "overflow");
        } else {
            snprintf_(stack_min, sizeof stack_min, "%lu",
                      static_cast<unsigned long>(item->stack_min_free));
        }
        printf_("%-17s %-20s %-10s %5d   0x%08lx %6lu %10s %7zu %5.1f\x1b[0K\r\n", item->app_id,
                item->name, item->state, static_cast<int>(item->priority),
                static_cast<unsigned long>(item->stack_address),
                static_cast<unsigned long>(item->stack_size), stack_min, item->heap,
                static_cast<double>(item->cpu));
    }
    printf_("\x1b[0J");
    fflush_(stdout);
}

// Sleeps for interval_ms; false as soon as the pipe breaks or Ctrl+C is typed.
bool top_wait(PipeSide* pipe, uint32_t interval_ms) {
    const uint32_t start = vesk_get_tick();
    for (;;) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 32.
        const uint32_t elapsed = vesk_get_tick() - start;
        if (elapsed >= interval_ms) {
            return true;
        }
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return false;
        }
        // The last sleep is cut short: with 50 left it is 50 ms, not 100.
        const uint32_t left = interval_ms - elapsed;
        vesk_delay_ms(left < TOP_POLL_PERIOD_MS ? left : TOP_POLL_PERIOD_MS);
    }
}

}  // namespace

void cli_command_top(PipeSide* pipe, VeskString* args, void* context) {
    (void)context;
    int interval = TOP_DEFAULT_INTERVAL_MS;
    int given = 0;
    // When no integer can be read, the default of 1000 stays.
    if (args_read_int_and_trim(args, &given)) {
        interval = given;
    }
    VeskThreadList* list = vesk_thread_list_alloc();
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        top_print_pass(list, interval > 0);
        // The sign is tested first, so the cast sees only positive values; -5 would otherwise
        // become a wait of 4294967291.
        if (interval <= 0 || !top_wait(pipe, static_cast<uint32_t>(interval))) {
            break;
        }
    }
    vesk_thread_list_free(list);
}
