// The stack's log macros. Lines go to the hook the platform installs (the firmware installs its
// chip::Logging::Platform::LogV, which logs with tag "Matter"); without one, to stderr.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace chip::Logging {

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
};

// Any thread; formats with printf rules.
void Log(const char* module, uint8_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

using LogRedirectCallback = void (*)(const char* module, uint8_t category, const char* format,
                                     va_list args);
// At start-up, before other threads log; null restores stderr.
void SetLogRedirectCallback(LogRedirectCallback callback);

namespace Platform {
// The platform's hook, by the name the platform code defines it under.
void LogV(const char* module, uint8_t category, const char* format, va_list args);
}  // namespace Platform

}  // namespace chip::Logging

// Stops the firmware after an unrecoverable stack error.
[[noreturn]] void chipDie();

#define ChipLogError(MOD, ...) \
    ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Error, __VA_ARGS__)
#define ChipLogProgress(MOD, ...) \
    ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Progress, __VA_ARGS__)
#define ChipLogDetail(MOD, ...) \
    ::chip::Logging::Log(#MOD, ::chip::Logging::kLogCategory_Detail, __VA_ARGS__)
