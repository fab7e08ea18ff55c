/*
 * Formats printf-style log lines and sends them to the installed callback, or to stderr when there
 * is none.
 */
#include "chip/core/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace chip::Logging {

namespace {
std::atomic<LogRedirectCallback> gRedirect{nullptr};
// Indexed by LogCategory, so the order must follow the enum; values from 5 up print as '?'.
constexpr char kCategoryLetters[] = {'-', 'E', 'P', 'D', 'A'};
}  // namespace

void SetLogRedirectCallback(LogRedirectCallback callback) {
    gRedirect.store(callback);
}

void Log(const char* module, uint8_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const LogRedirectCallback redirect = gRedirect.load();
    if (redirect != nullptr) {
        redirect(module, category, format, args);
    } else {
        // One formatted line per call, so that lines of different threads stay whole.
        char line[256];
        // Longer messages are cut to 255 characters plus the terminator.
        vsnprintf(line, sizeof(line), format, args);
        fprintf(stderr, "[%s] %c: %s\n", module,
                category < sizeof(kCategoryLetters) ? kCategoryLetters[category] : '?', line);
    }
    va_end(args);
}

}  // namespace chip::Logging

void chipDie() {
    abort();
}
