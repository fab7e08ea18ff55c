/*
 * Checks the log from the text handed to its handlers up to its behaviour under contention. Most
 * tests register a LogCapture, write from a kernel task through on_task and then compare the
 * recorded calls, where a formatted line counts as three: prefix, message and line end. The level
 * and the handler list are shared by the whole process, so the fixture restores them after a test.
 * The raw tests write from an interrupt and from masked code, first while a thread is held inside
 * a handler and then with the log free. Misuse is run in child processes, because a failed check
 * halts the program.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel.h"
#include "core/log.h"
#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

namespace {

// Runs body on a kernel task: the log serialises threads with a kernel mutex.
void on_task(const std::function<void()>& body) {
    // Passes the address of body, so body and the locals it captures must stay alive until the
    // task is done. The tests read those locals as soon as this call returns.
    vesk_host_run_as_task([](void* arg) { (*static_cast<const std::function<void()>*>(arg))(); },
                          const_cast<std::function<void()>*>(&body), 65536);
}

class LogTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        test_log_init_once();
        // With manual ticks the count stands still unless a test advances it, so a tick read just
        // before a line is printed equals the one in its prefix.
        vesk_host_tick_set_manual(true);
    }

    void SetUp() override {
        on_task([this] { ASSERT_TRUE(vesk_log_add_handler(capture_.handler())); });
    }

    void TearDown() override {
        // The handler list outlives the fixture, so the entry has to go before capture_ is
        // destroyed. Otherwise the next line written would reach a dead object.
        on_task([this] { vesk_log_remove_handler(capture_.handler()); });
        vesk_log_set_level(VeskLogLevelInfo);
    }

    LogCapture capture_;
};

struct LevelCase {
    VeskLogLevel level;
    const char* letter;
    const char* colour;
};

TEST_F(LogTest, LineReachesHandlersAsPrefixMessageAndLineEnd) {
    const LevelCase cases[] = {
        {VeskLogLevelError, "E", "\033[0;31m"}, {VeskLogLevelWarn, "W", "\033[0;33m"},
        {VeskLogLevelInfo, "I", "\033[0;32m"},  {VeskLogLevelDebug, "D", "\033[0;34m"},
        {VeskLogLevelTrace, "T", "\033[0;35m"},
    };
    vesk_log_set_level(VeskLogLevelTrace);
    // Moves the count away from its start so the prefix holds a real number. The expected text
    // uses the tick read in the task and not 1523, since the count may have stood elsewhere
    // before.
    vesk_host_tick_advance(1523);
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.letter);
        LogCapture line;
        uint32_t tick = 0;
        on_task([&] {
            vesk_log_add_handler(line.handler());
            tick = vesk_get_tick();
            vesk_log_print_format(c.level, "Pelorix", "Boot mode %d", 0);
            vesk_log_remove_handler(line.handler());
        });
        // At tick 1523 an info line would give "1523 \033[0;32m[I][Pelorix] \033[0m", then "Boot
        // mode 0", then the line end. The colour is reset within the prefix, so the message itself
        // is plain.
        const std::vector<std::string> expected = {
            std::to_string(tick) + " " + c.colour + "[" + c.letter + "][Pelorix] \033[0m",
            "Boot mode 0", "\r\n"};
        EXPECT_EQ(line.calls(), expected);
    }
}

TEST_F(LogTest, LongMessageStaysOneCall) {
    // With the two brackets the message has 602 characters. It must arrive uncut as the second of
    // three calls, so a handler can count on getting a message whole.
    const std::string long_text(600, 'x');
    on_task([&] { vesk_log_print_format(VeskLogLevelError, "T", "<%s>", long_text.c_str()); });
    const std::vector<std::string> calls = capture_.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "<" + long_text + ">");
}

TEST_F(LogTest, LineAboveTheLevelIsNotSent) {
    const VeskLogLevel levels[] = {VeskLogLevelError, VeskLogLevelWarn, VeskLogLevelInfo,
                                   VeskLogLevelDebug, VeskLogLevelTrace};
    for (const VeskLogLevel current : levels) {
        for (const VeskLogLevel line : levels) {
            LogCapture capture;
            vesk_log_set_level(current);
            on_task([&] {
                vesk_log_add_handler(capture.handler());
                vesk_log_print_format(line, "Tag", "text");
                vesk_log_remove_handler(capture.handler());
            });
            // Levels compare as numbers, with more detailed ones higher. At warn, an error line
            // gives three calls and an info line none. A line at exactly the current level is
            // sent.
            EXPECT_EQ(capture.calls().size(), line <= current ? 3u : 0u)
                << "level " << current << ", line " << line;
        }
    }
}

TEST_F(LogTest, DefaultLevelIsStoredAsInfo) {
    // Debug is set first so that the info read back must come from the second call and cannot be
    // left over from the fixture.
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_log_set_level(VeskLogLevelDefault);
    EXPECT_EQ(vesk_log_get_level(), VeskLogLevelInfo);
}

TEST(LogLevelTest, NamesFromTheTableAndBack) {
    // Goes through the table in both directions, so a new row is covered without touching the
    // test. Two rows with the same text would fail here, as the text could lead back to one level
    // only.
    for (const VeskLogLevelDescription& description : VESK_LOG_LEVEL_DESCRIPTIONS) {
        const char* text = nullptr;
        ASSERT_TRUE(vesk_log_level_to_string(description.level, &text));
        EXPECT_STREQ(text, description.str);
        VeskLogLevel level = VeskLogLevelNone;
        ASSERT_TRUE(vesk_log_level_from_string(description.str, &level));
        EXPECT_EQ(level, description.level);
    }
    VeskLogLevel level = VeskLogLevelNone;
    EXPECT_TRUE(vesk_log_level_from_string("info", &level));
    EXPECT_EQ(level, 4u);
    // Names match by exact case: "info" is found and "Info" is not.
    EXPECT_FALSE(vesk_log_level_from_string("Info", &level));
    EXPECT_FALSE(vesk_log_level_from_string("", &level));
    const char* text = nullptr;
    EXPECT_FALSE(vesk_log_level_to_string(static_cast<VeskLogLevel>(7), &text));
}

TEST_F(LogTest, SameHandlerIsListedOnce) {
    on_task([&] {
        // SetUp has already added this handler, so the second add is refused. The single "once"
        // recorded below shows that the refusal left no duplicate entry.
        EXPECT_FALSE(vesk_log_add_handler(capture_.handler()));
        vesk_log_puts("once");
    });
    EXPECT_EQ(capture_.calls(), std::vector<std::string>{"once"});
}

TEST_F(LogTest, HandlersAreCalledNewestFirstAndTellContextsApart) {
    std::vector<int> order;
    // A handler is identified by callback and context together. The same callback is accepted
    // twice here because the contexts differ, and a freshly built pair with equal values is enough
    // to remove an entry.
    const VeskLogHandlerCallback record = [](const uint8_t*, size_t, void* context) {
        auto* entry = static_cast<std::pair<std::vector<int>*, int>*>(context);
        entry->first->push_back(entry->second);
    };
    std::pair<std::vector<int>*, int> first{&order, 1};
    std::pair<std::vector<int>*, int> second{&order, 2};
    on_task([&] {
        EXPECT_TRUE(vesk_log_add_handler({record, &first}));
        EXPECT_TRUE(vesk_log_add_handler({record, &second}));
        vesk_log_puts("x");
        EXPECT_TRUE(vesk_log_remove_handler({record, &first}));
        EXPECT_TRUE(vesk_log_remove_handler({record, &second}));
    });
    // The second entry was added last and is called first, hence 2 before 1.
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(LogTest, RemovedHandlerGetsNothingAndRemovingAgainFails) {
    on_task([&] {
        EXPECT_TRUE(vesk_log_remove_handler(capture_.handler()));
        EXPECT_FALSE(vesk_log_remove_handler(capture_.handler()));
        vesk_log_puts("gone");
        // Adding again must succeed, which shows that removal leaves no trace of the handler, and
        // it brings the list back to what SetUp made.
        EXPECT_TRUE(vesk_log_add_handler(capture_.handler()));
    });
    EXPECT_TRUE(capture_.calls().empty());
}

TEST_F(LogTest, NumbersInDecimalAndHex) {
    // The cases are the edges: zero still prints one digit, and 4294967295 would come out as -1 if
    // treated as signed. Hex is in lower case, with neither prefix nor leading zeros.
    on_task([] {
        vesk_log_putu32(0);
        vesk_log_putu32(4294967295u);
        vesk_log_puthex32(0);
        vesk_log_puthex32(255);
        vesk_log_puthex32(0xDEADBEEF);
    });
    EXPECT_EQ(capture_.calls(),
              (std::vector<std::string>{"0", "4294967295", "0", "ff", "deadbeef"}));
}

// A handler that logs on the same thread re-enters the log instead of deadlocking on it.
TEST_F(LogTest, HandlerMayLogAgain) {
    static std::atomic<bool> nested;
    nested = false;
    const VeskLogHandler echo{[](const uint8_t*, size_t, void*) {
                                  // Only the first call finds the flag false and logs. Without
                                  // this guard the inner line would call this handler again, which
                                  // would log again without end.
                                  if (!nested.exchange(true)) {
                                      vesk_log_print_format(VeskLogLevelError, "Echo", "inner");
                                  }
                              },
                              nullptr};
    on_task([&] {
        vesk_log_add_handler(echo);
        vesk_log_puts("outer");
        vesk_log_remove_handler(echo);
    });
    // The echo handler is newer than capture_, so it sees "outer" first and logs its line before
    // capture_ gets that text. The three pieces of the inner line are therefore calls 0 to 2, and
    // "outer" is call 3.
    const std::vector<std::string> calls = capture_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "inner");
    EXPECT_EQ(calls[3], "outer");
}

TEST_F(LogTest, LinesFromParallelThreadsStayWhole) {
    constexpr int LINES = 200;
    auto writer = [](const char* tag) {
        on_task([tag] {
            for (int i = 0; i < LINES; i++) {
                vesk_log_print_format(VeskLogLevelError, tag, "%s %d", tag, i);
            }
        });
    };
    std::thread one(writer, "One");
    std::thread two(writer, "Two");
    one.join();
    two.join();
    const std::vector<std::string> calls = capture_.calls();
    // Two writers with 200 lines of three calls each give 1200 calls.
    ASSERT_EQ(calls.size(), 3u * 2 * LINES);
    for (size_t i = 0; i < calls.size(); i += 3) {
        // Both tags have three letters and open their message, so "One 17" yields "One", which the
        // prefix just before it must carry too. The order between the two threads is left open.
        const std::string tag = calls[i + 1].substr(0, 3);
        EXPECT_NE(calls[i].find("[" + tag + "]"), std::string::npos) << i;
        EXPECT_EQ(calls[i + 2], "\r\n") << i;
    }
}

// Interrupts and masked code never wait for the log: while a thread is in the middle of writing
// their output is dropped, otherwise it goes straight to the handlers.
class LogRawTest : public LogTest {
  protected:
    // Holds the log: the handler blocks inside the thread's write until released.
    static void blocking_handler(const uint8_t* data, size_t size, void*) {
        // Blocks on the text "thread" alone, so output from the other contexts passes straight
        // through. The size is compared first, which keeps memcmp within shorter data.
        if (size == 6 && memcmp(data, "thread", 6) == 0) {
            holding = true;
            // Waits for the test's host thread: other tasks run meanwhile on one core.
            vesk_host_task_wait_begin();
            while (!release) {
                std::this_thread::yield();
            }
            vesk_host_task_wait_end();
        }
    }

    // The flags are static because the log and interrupt callbacks are plain functions that cannot
    // capture the fixture.
    static inline std::atomic<bool> holding;
    static inline std::atomic<bool> release;
    static inline std::atomic<bool> raw_done;
};

// With the log free this makes four handler calls: "raw" and the three pieces of the line.
void isr_writes() {
    vesk_log_puts("raw");
    vesk_log_print_format(VeskLogLevelError, "Isr", "line");
}

struct RawContext {
    const char* name;
    std::function<void()> write;  // writes "raw" and one line from that context, then returns
};

TEST_F(LogRawTest, OutputFromInterruptOrMaskedCodeIsDroppedWhileAThreadHoldsTheLog) {
    vesk_cpu_irq_set_handler(1, [] {
        isr_writes();
        // Set after both writes, so whoever waits for it knows that the interrupt's output is
        // complete.
        raw_done = true;
    });
    vesk_cpu_irq_enable(1);
    const RawContext contexts[] = {
        {"interrupt",
         [] {
             // Cleared before the interrupt is raised, as a value left from the previous round
             // would end the wait at once.
             raw_done = false;
             vesk_cpu_irq_set_pending(1);
             while (!raw_done) {
                 std::this_thread::yield();
             }
         }},
        {"masked thread",
         [] {
             on_task([] {
                 vesk_cpu_disable_irq();
                 // The result is kept and checked after interrupts are enabled again, so a failure
                 // is not reported with them masked.
                 const bool masked = vesk_kernel_is_irq_or_masked();
                 isr_writes();
                 vesk_cpu_enable_irq();
                 EXPECT_TRUE(masked);
             });
         }},
    };
    for (const RawContext& context : contexts) {
        SCOPED_TRACE(context.name);
        LogCapture capture;
        holding = false;
        release = false;
        std::thread holder([&] {
            on_task([&] {
                vesk_log_add_handler({blocking_handler, nullptr});
                vesk_log_add_handler(capture.handler());
                vesk_log_puts("thread");
            });
        });
        // Waits until the holder is inside its handler. Writing earlier could find the log still
        // free, and the output would not be dropped.
        while (!holding) {
            std::this_thread::yield();
        }
        // This has to return while the holder is still blocked. The release comes only afterwards,
        // so a write that waited for the log would hang the test.
        context.write();
        release = true;
        holder.join();
        // Only the holder's own output, which reached the newer handler first.
        EXPECT_EQ(capture.calls(), std::vector<std::string>{"thread"});

        context.write();
        const std::vector<std::string> calls = capture.calls();
        // The one call from before, "raw" and three pieces of a line make five. Index 2 is the
        // prefix, so the message is at 3.
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[1], "raw");
        EXPECT_EQ(calls[3], "line");
        on_task([&] {
            vesk_log_remove_handler(capture.handler());
            vesk_log_remove_handler({blocking_handler, nullptr});
        });
    }
    vesk_cpu_irq_disable(1);
}

TEST(LogBeforeKernelTest, MainWritesBeforeAnyTaskExists) {
    // Logs straight from the calling thread and not through on_task. Checks made in the child
    // process do not reach the parent, so the result is handed over as the exit status.
    EXPECT_EXIT(
        {
            test_log_init_once();
            LogCapture capture;
            vesk_log_add_handler(capture.handler());
            vesk_log_print_format(VeskLogLevelInfo, "VeskHalOs", "Init OK");
            const std::vector<std::string> calls = capture.calls();
            _exit(calls.size() == 3 && calls[1] == "Init OK" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LogDeathTest, Misuse) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"level above trace", [] { vesk_log_set_level(static_cast<VeskLogLevel>(7)); }},
        {"puts(nullptr)", [] { vesk_log_puts(nullptr); }},
        {"handler without callback",
         [] {
             vesk_log_add_handler({nullptr, nullptr});
         }},
        {"level from no text",
         [] {
             VeskLogLevel level;
             vesk_log_level_from_string(nullptr, &level);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS),
            crash_head_pattern("main", "vesk_check failed"));
    }
}

}  // namespace
