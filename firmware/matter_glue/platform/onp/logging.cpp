// The stack's log lines in the firmware's log, tag "Matter". Each line starts with a backspace
// that takes back the space after the tag, then the stack's module in brackets.
#include <cstdarg>
#include <cstdio>

#include "chip/core/logging.h"
#include "core/log.h"

namespace chip::Logging::Platform {

namespace {
// Longer messages are cut; the stack's lines are far shorter.
constexpr size_t kLineSize = 256;
}  // namespace

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    char line[kLineSize];
    int prefix = snprintf(line, sizeof(line), "\b[%s] ", module != nullptr ? module : "");
    if (prefix < 0)
        prefix = 0;
    if (static_cast<size_t>(prefix) < sizeof(line))
        vsnprintf(line + prefix, sizeof(line) - static_cast<size_t>(prefix), format, args);
    VeskLogLevel level = VeskLogLevelInfo;
    if (category == kLogCategory_Error)
        level = VeskLogLevelError;
    else if (category == kLogCategory_Detail)
        level = VeskLogLevelDebug;
    vesk_log_print_format(level, "Matter", "%s", line);
}

}  // namespace chip::Logging::Platform
