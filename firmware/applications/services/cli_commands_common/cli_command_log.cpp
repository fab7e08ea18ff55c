#include <cstdio>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "cli/cli_args.h"
#include "core/kernel.h"
#include "core/log.h"
#include "print/printf.h"

namespace {

constexpr uint32_t LOG_POLL_PERIOD_MS = 100;

// The log calls its handlers with its mutex held, also on the threads the pipe's reader waits
// for (the link), so the handler never waits for room: what does not fit is dropped.
void cli_command_log_handler(const uint8_t* data, size_t size, void* context) {
    if (vesk_kernel_is_irq_or_masked()) {
        return;
    }
    pipe_try_send(static_cast<PipeSide*>(context), data, size);
}

void cli_command_log_print_levels() {
    printf_("<log> — start logging using the current level from the system settings\r\n");
    printf_("<log error> — only critical errors and other important messages\r\n");
    printf_("<log warn> — non-critical errors and warnings including <log error>\r\n");
    printf_("<log info> — non-critical information including <log warn>\r\n");
    printf_("<log default> — the default system log level (equivalent to <log info>)\r\n");
    printf_(
        "<log debug> — debug information including <log info> (may impact system "
        "performance)\r\n");
    printf_(
        "<log trace> — system traces including <log debug> (may impact system "
        "performance)\r\n");
}

}  // namespace

void cli_command_log(PipeSide* pipe, VeskString* args, void* context) {
    (void)context;
    const VeskLogLevel previous = vesk_log_get_level();
    VeskString* word = vesk_string_alloc();
    const bool level_given = args_read_string_and_trim(args, word);
    if (level_given) {
        VeskLogLevel level = VeskLogLevelDefault;
        if (!vesk_log_level_from_string(vesk_string_get_cstr(word), &level)) {
            cli_command_log_print_levels();
            vesk_string_free(word);
            return;
        }
        vesk_log_set_level(level);
    }
    vesk_string_free(word);

    const char* name = "?";
    vesk_log_level_to_string(vesk_log_get_level(), &name);
    printf_("Current log level: %s\r\n", name);
    printf_("Use <log ?> to list available log levels\r\n");
    printf_("Press CTRL+C to stop...\r\n");
    fflush_(stdout);

    // Added after the command's own lines: from here on the handler is the pipe's only writer.
    const VeskLogHandler handler = {cli_command_log_handler, pipe};
    vesk_log_add_handler(handler);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        vesk_delay_ms(LOG_POLL_PERIOD_MS);
    }
    vesk_log_remove_handler(handler);
    if (level_given) {
        vesk_log_set_level(previous);
    }
}
