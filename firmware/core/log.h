#pragma once

#include <cstddef>
#include <cstdint>

enum VeskLogLevel : uint32_t {
    VeskLogLevelDefault = 0,
    VeskLogLevelNone = 1,
    VeskLogLevelError = 2,
    VeskLogLevelWarn = 3,
    VeskLogLevelInfo = 4,
    VeskLogLevelDebug = 5,
    VeskLogLevelTrace = 6,
};

struct VeskLogLevelDescription {
    const char* str;  // the level's name as the shell shows and accepts it
    VeskLogLevel level;
};

inline constexpr VeskLogLevelDescription VESK_LOG_LEVEL_DESCRIPTIONS[] = {
    {"default", VeskLogLevelDefault}, {"none", VeskLogLevelNone}, {"error", VeskLogLevelError},
    {"warn", VeskLogLevelWarn},       {"info", VeskLogLevelInfo}, {"debug", VeskLogLevelDebug},
    {"trace", VeskLogLevelTrace},
};
inline constexpr size_t VESK_LOG_LEVEL_DESCRIPTIONS_COUNT =
    sizeof(VESK_LOG_LEVEL_DESCRIPTIONS) / sizeof(VESK_LOG_LEVEL_DESCRIPTIONS[0]);

/** Receives log bytes; may be called with interrupts masked or from an interrupt, must not block
 *  on anything that waits for the log. */
typedef void (*VeskLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/** Two handlers are the same handler when both members are equal. */
struct VeskLogHandler {
    VeskLogHandlerCallback callback;
    void* context;
};

/** Level Info, a new mutex, no handlers. Before the kernel starts. */
void vesk_log_init(void);

/** Adds handler in front (called first); false if an equal one is listed. Thread context; may
 * block. */
bool vesk_log_add_handler(VeskLogHandler handler);

/** Removes every listed handler equal to handler; true if any was. Thread context; may block. */
bool vesk_log_remove_handler(VeskLogHandler handler);

/** Raw bytes to every handler. From interrupts or masked: dropped while a thread holds the log. */
void vesk_log_tx(const uint8_t* data, size_t size);

/** vesk_log_tx of text without its terminator; text must not be nullptr. Any context. */
void vesk_log_puts(const char* text);

/** value in decimal through vesk_log_puts. Any context. */
void vesk_log_putu32(uint32_t value);

/** value in lower-case hexadecimal, no prefix, no leading zeros. Any context. */
void vesk_log_puthex32(uint32_t value);

/** One line "tick [letter][tag] message" with colours and CR LF, if level is enabled.
 *  Thread context blocks for the log; from interrupts or masked the line may be dropped. */
void vesk_log_print_format(VeskLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/** Sets the level; Default is stored as Info, above Trace is a failed check. Any context. */
void vesk_log_set_level(VeskLogLevel level);

/** The current level. Any context. */
VeskLogLevel vesk_log_get_level(void);

/** The level's name from VESK_LOG_LEVEL_DESCRIPTIONS; false if the level is not listed. */
bool vesk_log_level_to_string(VeskLogLevel level, const char** text);

/** Exact, case-sensitive lookup of a level name; false if none matches. */
bool vesk_log_level_from_string(const char* text, VeskLogLevel* level);
