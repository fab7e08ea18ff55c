// Crash safety: nvm_store_writer runs the write stream on a store and is killed with SIGKILL at a
// random point, several times over the same store. After each kill every object must be whole and
// the store exactly as the stream left it after the operations reported done, or after one more
// (the one in flight). Where the kill lands moves with the seed, printed on failure; that the
// store is right does not depend on timing.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nvm3_default.h"
#include "store_fixture.h"
#include "write_stream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using write_stream::Kind;

constexpr int ROUNDS = 8;
constexpr uint64_t MOST_OPS_BEFORE_KILL = 120;
constexpr uint32_t VERSIONS_PER_ROUND = 1000000;

// What a key holds: nothing, a data object of a version, or a counter of that value.
struct Stored {
    Kind kind;
    uint32_t version;
    bool operator==(const Stored&) const = default;
};
using Model = std::map<uint32_t, std::optional<Stored>>;

void apply_op(Model& model, const write_stream::Op& op) {
    if (op.kind == Kind::Delete) {
        model[op.key] = std::nullopt;
    } else {
        model[op.key] = Stored{op.kind, op.version};
    }
}

std::string describe(const std::optional<Stored>& s) {
    if (!s) {
        return "absent";
    }
    return std::string(s->kind == Kind::Counter ? "counter " : "data ") +
           std::to_string(s->version);
}

// What the store holds under key; a data object must be exactly some version's content.
std::optional<Stored> stored(uint32_t key, std::string& fault) {
    uint32_t type = 0;
    size_t length = 0;
    const Ecode_t code = nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &length);
    if (code == ECODE_NVM3_ERR_KEY_NOT_FOUND) {
        return std::nullopt;
    }
    if (code != ECODE_NVM3_OK) {
        fault = "object info failed";
        return std::nullopt;
    }
    if (type == NVM3_OBJECTTYPE_COUNTER) {
        uint32_t value = 0;
        if (nvm3_readCounter(nvm3_defaultHandle, key, &value) != ECODE_NVM3_OK) {
            fault = "counter read failed";
        }
        return Stored{Kind::Counter, value};
    }
    std::vector<uint8_t> bytes(length);
    uint32_t version = 0;
    if (length < 8 ||
        nvm3_readData(nvm3_defaultHandle, key, bytes.data(), bytes.size()) != ECODE_NVM3_OK) {
        fault = "data read failed or too short";
        return std::nullopt;
    }
    memcpy(&version, &bytes[4], 4);
    if (bytes != write_stream::content(key, version)) {
        fault = "torn: not the content of version " + std::to_string(version);
    }
    return Stored{Kind::Data, version};
}

// Starts the writer; its stdout is the returned pipe's read end.
pid_t spawn_writer(const std::string& dir, uint32_t first_version, int& out) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    const std::string version = std::to_string(first_version);
    char* argv[] = {const_cast<char*>(NVM_STORE_WRITER), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(version.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, NVM_STORE_WRITER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out = pipe_fds[0];
    return pid;
}

// Reads the writer's reports until it has done at least want operations (or ended); the number
// done so far.
uint64_t wait_for_ops(int fd, uint64_t want, std::string& pending, uint64_t done) {
    char buffer[4096];
    while (done < want) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            done = std::stoull(pending.substr(0, newline)) + 1;
            pending.erase(0, newline + 1);
        }
    }
    return done;
}

TEST_F(StoreTest, EveryObjectIsOldOrNewAfterAKillAtAnyMoment) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    Model model;
    for (const write_stream::Slot& slot : write_stream::SLOTS) {
        model[slot.key] = std::nullopt;
    }
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t first_version = static_cast<uint32_t>(round) * VERSIONS_PER_ROUND;
        int out = -1;
        const pid_t pid = spawn_writer(dir_, first_version, out);
        ASSERT_GT(pid, 0);

        std::string pending;
        const uint64_t target = 1 + random() % MOST_OPS_BEFORE_KILL;
        uint64_t done = wait_for_ops(out, target, pending, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        done = wait_for_ops(out, UINT64_MAX, pending, done);
        close(out);
        ASSERT_GE(done, target);

        Model reported = model;
        for (uint64_t i = 0; i < done; i++) {
            apply_op(reported, write_stream::op_at(i, first_version));
        }
        Model in_flight = reported;
        apply_op(in_flight, write_stream::op_at(done, first_version));

        ASSERT_EQ(reopen(), ECODE_NVM3_OK);
        Model found;
        for (const auto& [key, expected] : reported) {
            std::string fault;
            found[key] = stored(key, fault);
            EXPECT_EQ(fault, "") << "key " << std::hex << key;
        }
        vesk_nvm_close();
        if (found != reported && found != in_flight) {
            for (const auto& [key, expected] : reported) {
                if (found[key] == expected) {
                    continue;
                }
                ADD_FAILURE() << "key " << std::hex << key << ": " << describe(found[key])
                              << ", expected " << describe(expected) << " or "
                              << describe(in_flight[key]) << " (" << std::dec << done
                              << " operations done)";
            }
            return;
        }
        model = found;
    }
    for (const auto& entry : fs::directory_iterator(store_dir())) {
        EXPECT_EQ(entry.path().extension(), "") << entry.path();
    }
}

}  // namespace
