#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/cli_intercom/cli_intercom_i.h"
#include "cli/cli_registry.h"
#include "core/kernel.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "print/printf.h"

using firmware_env::run_in_thread;

namespace {

const std::string PROMPT = "\r\n917>: ";
constexpr uint32_t WAIT_MS = 20000;

VeskSemaphore* gate = nullptr;

void say_command(PipeSide*, VeskString*, void*) {
    printf_("alive");
}

// Holds the shell thread: it reads no input until the gate opens.
void hold_command(PipeSide*, VeskString*, void*) {
    printf_("held");
    fflush_(stdout);
    vesk_semaphore_acquire(gate, VeskWaitForever);
}

// The service on its own thread, fed frames by the test (which stands for the link's receive
// thread); what it sends is kept as the other side would see it.
class Link {
  public:
    Link() {
        registry_ = cli_registry_alloc();
        cli_registry_add_command(registry_, "say", CliCommandFlagDefault, say_command, nullptr);
        cli_registry_add_command(registry_, "hold", CliCommandFlagUseShellThread, hold_command,
                                 nullptr);
        lock_ = vesk_mutex_alloc(VeskMutexTypeNormal);
        ready_ = vesk_semaphore_alloc(1, 0);
        thread_ = vesk_thread_alloc_ex("CliIntercomSrv", 4096, service, this);
        vesk_thread_start(thread_);
        vesk_semaphore_acquire(ready_, VeskWaitForever);
    }

    ~Link() {
        cli_intercom_stop(cli_);
        vesk_thread_join(thread_);
        vesk_thread_free(thread_);
        vesk_semaphore_free(ready_);
        vesk_mutex_free(lock_);
        cli_registry_free(registry_);
    }

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void frame(const std::string& payload) {
        cli_intercom_receive(cli_, reinterpret_cast<const uint8_t*>(payload.data()),
                             payload.size());
    }
    void spawn() { frame(std::string(1, '\x00')); }
    void disconnect() { frame("\x40"); }
    // A session whose shell sits in "hold" until the gate opens.
    bool spawn_and_hold() {
        spawn();
        if (!wait_for(PROMPT)) {
            return false;
        }
        keys("hold\r");
        return wait_for("held");
    }
    void keys(const std::string& keys) {
        for (size_t at = 0; at < keys.size(); at += 63) {
            const std::string part = keys.substr(at, 63);
            frame(std::string(1, static_cast<char>(0x80 + part.size())) + part);
        }
    }

    // Terminal output after the mark-th message, with "|" for each Disconnect.
    std::string seen(size_t mark = 0) {
        std::string out;
        locked([&] {
            for (size_t i = mark; i < messages_.size(); i++) {
                const std::string& m = messages_[i];
                out += m[0] == '\x40' ? std::string("|") : m.substr(1);
            }
        });
        return out;
    }
    size_t mark() {
        size_t count = 0;
        locked([&] { count = messages_.size(); });
        return count;
    }
    // Waits until text appears after the mark-th message.
    bool wait_for(const std::string& text, size_t mark = 0, uint32_t timeout_ms = WAIT_MS) {
        const uint32_t start = vesk_get_tick();
        while (seen(mark).find(text) == std::string::npos) {
            if (vesk_get_tick() - start > timeout_ms) {
                return false;
            }
            vesk_delay_ms(1);
        }
        return true;
    }
    // Every message kept the format: Data of 1..63 bytes or a bare Disconnect.
    bool well_formed() {
        bool good = true;
        locked([&] {
            for (const std::string& m : messages_) {
                const size_t length = static_cast<uint8_t>(m[0]) & 0x3F;
                const unsigned type = static_cast<uint8_t>(m[0]) >> 6;
                good = good && m.size() == 1 + length &&
                       ((type == 2 && length > 0) || (type == 1 && length == 0));
            }
        });
        return good;
    }

  private:
    static int32_t service(void* context) {
        auto* link = static_cast<Link*>(context);
        link->cli_ = cli_intercom_alloc_ex(link->registry_, transmit, link);
        vesk_semaphore_release(link->ready_);
        cli_intercom_run(link->cli_);
        cli_intercom_free(link->cli_);
        return 0;
    }

    static size_t transmit(const uint8_t* message, size_t size, uint32_t, void* context) {
        auto* link = static_cast<Link*>(context);
        link->locked(
            [&] { link->messages_.emplace_back(reinterpret_cast<const char*>(message), size); });
        return size;
    }

    template <typename F>
    void locked(F body) {
        vesk_mutex_acquire(lock_, VeskWaitForever);
        body();
        vesk_mutex_release(lock_);
    }

    CliRegistry* registry_ = nullptr;
    CliIntercom* cli_ = nullptr;
    VeskThread* thread_ = nullptr;
    VeskSemaphore* ready_ = nullptr;
    VeskMutex* lock_ = nullptr;
    std::vector<std::string> messages_;
};

class CliIntercomTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

// Faster than the service can start shells: the last word, Spawn, is what counts.
TEST_F(CliIntercomTest, ABurstOfSpawnAndDisconnectEndsInTheSessionTheLastWordAsksFor) {
    run_in_thread([] {
        Link link;
        for (int i = 0; i < 50; i++) {
            link.spawn();
            link.disconnect();
        }
        const size_t mark = link.mark();
        link.spawn();
        link.keys("say\r");
        ASSERT_TRUE(link.wait_for("say\r\nalive" + PROMPT, mark)) << link.seen(mark);
        link.disconnect();
        ASSERT_TRUE(link.wait_for("|", mark));
        EXPECT_TRUE(link.well_formed());
    });
}

// The shell reads nothing while a command holds it; the link's receive side must go on.
TEST_F(CliIntercomTest, InputPastWhatTheShellCanHoldIsDroppedAndNeverHoldsTheLink) {
    run_in_thread([] {
        gate = vesk_semaphore_alloc(1, 0);
        Link link;
        ASSERT_TRUE(link.spawn_and_hold());
        const uint32_t start = vesk_get_tick();
        link.keys(std::string(16 * 1024, 'x'));
        // One wait for room, not one per frame: 260 frames would take 26 s.
        EXPECT_LT(vesk_get_tick() - start, 10000u);
        vesk_semaphore_release(gate);
        // Keys sent while the shell works through what it holds are dropped as well.
        const size_t mark = link.mark();
        bool cancelled = false;
        for (int i = 0; i < 200 && !cancelled; i++) {
            link.keys("\x03");
            cancelled = link.wait_for("^C" + PROMPT, mark, 100);
        }
        ASSERT_TRUE(cancelled);
        const size_t typed = link.mark();
        link.keys("say\r");
        EXPECT_TRUE(link.wait_for("say\r\nalive" + PROMPT, typed)) << link.seen(typed);
        vesk_semaphore_free(gate);
    });
}

// After a Disconnect the shell still had a kilobyte to read; each echo of it used to wait.
TEST_F(CliIntercomTest, ADisconnectWithInputPendingLeavesTheServiceReadyForTheNextSpawn) {
    run_in_thread([] {
        gate = vesk_semaphore_alloc(1, 0);
        Link link;
        ASSERT_TRUE(link.spawn_and_hold());
        std::string pending;
        for (int i = 0; i < 200; i++) {
            pending += "say\r";
        }
        link.keys(pending);
        link.disconnect();
        vesk_semaphore_release(gate);
        ASSERT_TRUE(link.wait_for("|"));
        const size_t mark = link.mark();
        link.spawn();
        link.keys("say\r");
        EXPECT_TRUE(link.wait_for("say\r\nalive" + PROMPT, mark)) << link.seen(mark);
        EXPECT_EQ(link.seen().find("alive"), link.seen().rfind("alive"));
        vesk_semaphore_free(gate);
    });
}

// "exit" and a Spawn back to back: the old session ends once, then the Spawn gets its shell,
// which receives the keys sent after the Spawn.
TEST_F(CliIntercomTest, ASpawnRightAfterExitIsServedOnceTheOldSessionHasGone) {
    run_in_thread([] {
        Link link;
        link.spawn();
        ASSERT_TRUE(link.wait_for(PROMPT));
        const size_t mark = link.mark();
        link.keys("exit\r");
        link.spawn();
        link.keys("say\r");
        ASSERT_TRUE(link.wait_for("say\r\nalive" + PROMPT, mark)) << link.seen(mark);
        const std::string after = link.seen(mark);
        EXPECT_EQ(after.find('|'), after.rfind('|'));
        EXPECT_LT(after.find('|'), after.find("Welcome"));
        EXPECT_TRUE(link.well_formed());
    });
}

// A second Spawn while connected means a fresh shell: the old session is answered by its
// Disconnect, and what the old shell had been typed stays there.
TEST_F(CliIntercomTest, ASpawnWhileConnectedRestartsTheShell) {
    run_in_thread([] {
        Link link;
        link.spawn();
        ASSERT_TRUE(link.wait_for(PROMPT));
        link.keys("sa");
        ASSERT_TRUE(link.wait_for("sa"));
        const size_t mark = link.mark();
        link.spawn();
        link.keys("y\r");
        ASSERT_TRUE(link.wait_for("|", mark));
        ASSERT_TRUE(link.wait_for(PROMPT + "y\r\n", mark)) << link.seen(mark);
        EXPECT_EQ(link.seen(mark).find("alive"), std::string::npos);
    });
}

}  // namespace
