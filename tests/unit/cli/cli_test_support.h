// Drives a shell as its terminal would: keys into one side of a pipe, output read back byte for
// byte. Everything here runs on a VeskThread (firmware_env::run_in_thread).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"
#include "cli/shell/cli_shell.h"
#include "core/kernel.h"
#include "firmware_env.h"
#include "print/printf.h"

namespace cli_test {

// Generous: the tests wait for bytes that must come, never for bytes that must not.
constexpr uint32_t OUTPUT_TIMEOUT_MS = 20000;

constexpr const char* MOTD = "MOTD";

inline void test_motd(void*) {
    printf_("%s", MOTD);
}

// Reads exactly n bytes, or what came before the time-out.
inline std::string pipe_read(PipeSide* side, size_t n, uint32_t timeout_ms = OUTPUT_TIMEOUT_MS) {
    std::string out;
    const uint32_t start = vesk_get_tick();
    while (out.size() < n) {
        const size_t waiting = pipe_bytes_available(side);
        if (waiting > 0) {
            char buffer[256];
            size_t take = n - out.size();
            take = take < waiting ? take : waiting;
            take = take < sizeof(buffer) ? take : sizeof(buffer);
            out.append(buffer, pipe_receive(side, buffer, take));
        } else if (vesk_get_tick() - start > timeout_ms) {
            break;
        } else {
            vesk_delay_ms(1);
        }
    }
    return out;
}

// Reads until the output ends with tail (or the time-out); returns all of it.
inline std::string pipe_read_until(PipeSide* side, std::string_view tail,
                                   uint32_t timeout_ms = OUTPUT_TIMEOUT_MS) {
    std::string out;
    const uint32_t start = vesk_get_tick();
    while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail)) {
        if (pipe_bytes_available(side) > 0) {
            char c = 0;
            pipe_receive(side, &c, 1);
            out.push_back(c);
        } else if (vesk_get_tick() - start > timeout_ms) {
            break;
        } else {
            vesk_delay_ms(1);
        }
    }
    return out;
}

// A shell on Bob's side of a pipe; the test is its terminal on Alice's.
class Terminal {
  public:
    explicit Terminal(CliRegistry* registry, CliShellMotd motd = test_motd) {
        const PipeSideBundle pipe = pipe_alloc(1024, 1);
        alice_ = pipe.alices_side;
        shell_ = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell_);
        cli_shell_set_prompt(shell_, "917");
        cli_shell_start(shell_);
    }

    ~Terminal() {
        if (alice_ != nullptr) {
            pipe_free(alice_);
        }
        cli_shell_join(shell_);
        cli_shell_free(shell_);
    }

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void type(std::string_view keys) {
        ASSERT_EQ(pipe_send(alice_, keys.data(), keys.size()), keys.size());
    }

    // The next output must be exactly expected.
    void expect(std::string_view expected) {
        EXPECT_EQ(pipe_read(alice_, expected.size()), expected);
    }

    std::string read_until(std::string_view tail) { return pipe_read_until(alice_, tail); }

    // The banner and the first prompt.
    void expect_start(std::string_view prompt = "917>: ") {
        expect(std::string(MOTD) + "\r\n" + std::string(prompt));
    }

    // Waits until the shell has ended and freed its side.
    bool wait_ended() {
        const uint32_t start = vesk_get_tick();
        while (pipe_state(alice_) != PipeStateBroken) {
            if (vesk_get_tick() - start > OUTPUT_TIMEOUT_MS) {
                return false;
            }
            vesk_delay_ms(1);
        }
        return true;
    }

    // Ends the shell from the terminal's side, as the link service does.
    void hang_up() {
        pipe_free(alice_);
        alice_ = nullptr;
    }

    PipeSide* pipe() { return alice_; }

  private:
    PipeSide* alice_ = nullptr;
    CliShell* shell_ = nullptr;
};

}  // namespace cli_test
