// Bytes typed into a shell session: the key parser, the line editor, history, completions and
// command lookup, through the pipe the link service uses. The first byte says how many times the
// rest is typed, so that an input of a kilobyte can type a line of up to 128 KB.
// Each input gets a fresh shell; it must end once its terminal hangs up.

#include <stdint.h>

#include "cli/containers/pipe.h"
#include "cli/shell/cli_shell.h"
#include "core/kernel.h"
#include "fuzz_cli_registry.h"
#include "fuzz_firmware.h"
#include "print/printf.h"

namespace {

constexpr size_t PIPE_CAPACITY = 1024;
constexpr uint32_t SETTLE_LIMIT_MS = 500;

void motd(void*) {
    printf_("MOTD");
}

void drain_output(PipeSide* side) {
    uint8_t scrap[256];
    size_t waiting = pipe_bytes_available(side);
    while (waiting > 0) {
        const size_t n = waiting < sizeof(scrap) ? waiting : sizeof(scrap);
        FUZZ_EXPECT(pipe_receive(side, scrap, n) == n);
        waiting = pipe_bytes_available(side);
    }
}

void run_input(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // Most inputs are typed once; one in sixteen 8 to 128 times.
    const size_t repeats = data[0] < 0xF0 ? 1 : 8 * (data[0] - 0xEF);
    const uint8_t* keys = data + 1;
    const size_t length = size - 1;

    const PipeSideBundle pipe = pipe_alloc(PIPE_CAPACITY, 1);
    PipeSide* terminal = pipe.alices_side;
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, fuzz_cli::registry(), nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_set_prompt(shell, "917");
    cli_shell_start(shell);

    // Typed as fast as the shell takes it, its output read meanwhile; "exit" or Ctrl+D may end
    // the shell on the way.
    for (size_t r = 0; r < repeats && pipe_state(terminal) == PipeStateOpen; r++) {
        size_t at = 0;
        while (at < length && pipe_state(terminal) == PipeStateOpen) {
            size_t n = pipe_spaces_available(terminal);
            n = n < length - at ? n : length - at;
            at += pipe_try_send(terminal, keys + at, n);
            drain_output(terminal);
            if (n == 0) {
                vesk_delay_ms(1);
            }
        }
    }
    // Let it work through what it holds, unless a command keeps it from reading.
    const uint32_t start = vesk_get_tick();
    while (pipe_state(terminal) == PipeStateOpen &&
           pipe_spaces_available(terminal) < PIPE_CAPACITY &&
           vesk_get_tick() - start < SETTLE_LIMIT_MS) {
        drain_output(terminal);
        vesk_delay_ms(1);
    }
    drain_output(terminal);
    pipe_free(terminal);
    cli_shell_join(shell);
    cli_shell_free(shell);
}

}  // namespace

FUZZ_FIRMWARE_TARGET(run_input)
