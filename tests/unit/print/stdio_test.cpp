// The standard stream functions as firmware code calls them: by their standard names, routed at
// link time to the engine and the calling thread's standard streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_cpu.h"

namespace {

struct Output {
    std::vector<std::string> pieces;
    std::string text() const {
        std::string all;
        for (const auto& piece : pieces) {
            all += piece;
        }
        return all;
    }
};

void collect(const char* data, size_t size, void* context) {
    static_cast<Output*>(context)->pieces.emplace_back(data, size);
}

struct Input {
    std::string bytes;
    size_t next = 0;
    std::vector<uint32_t> timeouts;
};

size_t feed(char* buffer, size_t size, uint32_t timeout, void* context) {
    auto* input = static_cast<Input*>(context);
    input->timeouts.push_back(timeout);
    if (size == 0 || input->next >= input->bytes.size()) {
        return 0;
    }
    buffer[0] = input->bytes[input->next++];
    return 1;
}

// Arguments the compiler cannot see through, so that no call is folded at compile time.
volatile int seven = 7;
void* volatile address = reinterpret_cast<void*>(255);
const char* volatile word = "str";

TEST(Stdio, OutputOfAFirmwareThreadGoesThroughTheEngineToItsStandardOutput) {
    firmware_env::start();
    Output output;
    int printf_result = 0;
    int puts_result = 0;
    int putchar_result = 0;
    int putc_result = 0;
    int fflush_result = -1;
    size_t pieces_before_flush = 0;
    char formatted[16] = {};
    int snprintf_result = 0;
    firmware_env::run_in_thread([&] {
        vesk_thread_set_stdout_callback(collect, &output);
        printf_result = printf("%d-%p|%g\n", seven, address, 1e10);
        printf("x");           // the compiler makes this putchar
        printf("line\n");      // ... and this puts
        printf("%s\n", word);  // ... and this puts too
        puts_result = puts("p");
        putchar_result = putchar('c');
        putc_result = putc('d', stderr);  // whatever the stream: the thread's output
        pieces_before_flush = output.pieces.size();
        fflush_result = fflush(stdout);
        snprintf_result = snprintf(formatted, sizeof formatted, "%p", address);
        vesk_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_EQ(output.text(), "7-000000FF|10000000000\nxline\nstr\np\ncd");
    EXPECT_EQ(printf_result, 23);
    EXPECT_EQ(puts_result, 2);
    EXPECT_EQ(putchar_result, 1);
    EXPECT_EQ(putc_result, 1);
    EXPECT_EQ(fflush_result, 0);
    // "cd" has no line end: it waited in the line buffer until the flush.
    ASSERT_GE(output.pieces.size(), 1u);
    EXPECT_EQ(pieces_before_flush, output.pieces.size() - 1);
    EXPECT_EQ(output.pieces.back(), "cd");
    EXPECT_STREQ(formatted, "000000FF");
    EXPECT_EQ(snprintf_result, 8);
}

TEST(Stdio, FlushWithInterruptsMaskedLeavesTheLineBufferAlone) {
    firmware_env::start();
    Output output;
    size_t pieces_while_masked = 99;
    firmware_env::run_in_thread([&] {
        vesk_thread_set_stdout_callback(collect, &output);
        printf("partial %d", seven);
        // What the halt path does on a crashing thread: the route may block, so it is not taken.
        vesk_cpu_disable_irq();
        EXPECT_EQ(fflush(stdout), 0);
        vesk_cpu_enable_irq();
        pieces_while_masked = output.pieces.size();
        fflush(stdout);
        vesk_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_EQ(pieces_while_masked, 0u);
    EXPECT_EQ(output.pieces, std::vector<std::string>{"partial 7"});
}

TEST(Stdio, InputOfAFirmwareThreadComesFromItsStandardInput) {
    firmware_env::start();
    Input input{"ab", 0, {}};
    std::vector<int> got;
    firmware_env::run_in_thread([&] {
        vesk_thread_set_stdin_callback(feed, &input);
        got.push_back(getchar());
        got.push_back(fgetc(stdin));
        got.push_back(getc(stdin));    // the input has run dry
        got.push_back(fgetc(stderr));  // not standard input
        vesk_thread_set_stdin_callback(nullptr, nullptr);
        got.push_back(getchar());  // no input route at all
    });
    EXPECT_EQ(got, (std::vector<int>{'a', 'b', -1, -1, -1}));
    EXPECT_EQ(input.timeouts,
              (std::vector<uint32_t>{VeskWaitForever, VeskWaitForever, VeskWaitForever}));
}

TEST(Stdio, HostThreadsAndPlainTasksKeepTheHostLibrary) {
    firmware_env::start();
    char formatted[16];
    snprintf(formatted, sizeof formatted, "%p", address);
    EXPECT_STREQ(formatted, "0xff");

    // A kernel task that is not a VeskThread formats with the engine but prints to the process's
    // standard output, where gtest's own failure messages from such tasks must stay visible.
    char in_task[16] = {};
    testing::internal::CaptureStdout();
    firmware_env::run_in_task([&] {
        snprintf(in_task, sizeof in_task, "%p", address);
        printf("task says %d\n", seven);
        fflush(stdout);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "task says 7\n");
    EXPECT_STREQ(in_task, "000000FF");
}

}  // namespace
