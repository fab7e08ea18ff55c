// Log handlers for tests: one that records every handler call, one that copies the log to stderr
// (death tests match the crash report there).
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "vesk_host_kernel.h"

// The log is initialised once per test process (a death test's child is a process of its own).
inline void test_log_init_once() {
    static const bool done = [] {
        vesk_log_init();
        return true;
    }();
    (void)done;
}

// Records every handler call. Its memory is the host's, whatever context the log runs in, so it
// works in interrupt handlers and leaves the firmware heap's figures alone.
class LogCapture {
  public:
    static void callback(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        vesk_host_heap_enter();
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->calls_.emplace_back(reinterpret_cast<const char*>(data), size);
        }
        vesk_host_heap_exit();
    }

    VeskLogHandler handler() { return VeskLogHandler{callback, this}; }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

    std::string text() {
        std::string all;
        for (const std::string& call : calls()) {
            all += call;
        }
        return all;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline void log_to_stderr(const uint8_t* data, size_t size, void*) {
    while (size > 0) {
        const ssize_t written = write(STDERR_FILENO, data, size);
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Makes the crash report of this process visible on stderr.
inline void log_crash_to_stderr() {
    test_log_init_once();
    vesk_log_add_handler(VeskLogHandler{log_to_stderr, nullptr});
}

// text as a POSIX extended regular expression that matches exactly that text.
inline std::string regex_quote(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

// Matches the head of a crash report: banner, where it happened and the message.
inline std::string crash_head_pattern(const std::string& where, const std::string& message) {
    return regex_quote("\r\n\033[0;31m[CRASH][" + where + "] " + message + "\r\n\tr0 : ");
}
