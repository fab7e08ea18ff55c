#include "core/log.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "print/printf.h"
#include "vesk_cpu.h"

namespace {

struct VeskLogHandlerItem {
    VeskLogHandler handler;
    // Atomic so that an interrupt walking the list never sees a half-linked item.
    std::atomic<VeskLogHandlerItem*> next;
};

struct VeskLogParams {
    std::atomic<VeskLogLevel> log_level;
    SemaphoreHandle_t mutex;
    StaticSemaphore_t mutex_storage;
    std::atomic<VeskLogHandlerItem*> tx_handlers;
};

VeskLogParams vesk_log;

struct LevelStyle {
    const char* letter;
    const char* colour;
};

constexpr LevelStyle LEVEL_STYLES[] = {
    {" ", "\033[0m"},    {" ", "\033[0m"},    {"E", "\033[0;31m"}, {"W", "\033[0;33m"},
    {"I", "\033[0;32m"}, {"D", "\033[0;34m"}, {"T", "\033[0;35m"},
};
static_assert(sizeof(LEVEL_STYLES) / sizeof(LEVEL_STYLES[0]) == VESK_LOG_LEVEL_DESCRIPTIONS_COUNT);

// Log lines are formatted by the firmware's own engine, on the chip and on the host alike.
int log_vformat(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf_(buffer, size, format, args);
}

// A formatted text in a stack buffer, or on the heap when it is longer and the heap may be used.
class LogText {
  public:
    LogText() = default;
    ~LogText() { free(heap_); }
    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;

    void vformat(const char* format, va_list args) {
        va_list again;
        va_copy(again, args);
        const int length = log_vformat(local_, sizeof(local_), format, args);
        if (length < 0) {
            local_[0] = '\0';
        } else if (length >= static_cast<int>(sizeof(local_)) && !vesk_kernel_is_irq_or_masked()) {
            heap_ = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
            log_vformat(heap_, static_cast<size_t>(length) + 1, format, again);
        }
        va_end(again);
    }

    void format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        vformat(format, args);
        va_end(args);
    }

    const char* c_str() const { return heap_ ? heap_ : local_; }

  private:
    char local_[128] = {};
    char* heap_ = nullptr;
};

// Code that runs on no task (before the first task exists) cannot hold a kernel mutex; it writes
// like an interrupt does.
bool log_on_task(void) {
    return !vesk_kernel_is_irq_or_masked() && xTaskGetCurrentTaskHandle() != nullptr;
}

bool log_lock(void) {
    const TickType_t wait = vesk_kernel_is_running() ? portMAX_DELAY : 0;
    return xSemaphoreTakeRecursive(vesk_log.mutex, wait) == pdTRUE;
}

void log_unlock(void) {
    xSemaphoreGiveRecursive(vesk_log.mutex);
}

void log_call_handlers(const uint8_t* data, size_t size) {
    for (VeskLogHandlerItem* item = vesk_log.tx_handlers.load(std::memory_order_acquire); item;
         item = item->next.load(std::memory_order_acquire)) {
        item->handler.callback(data, size, item->handler.context);
    }
}

bool log_held_by_a_thread(void) {
    if (vesk_cpu_get_ipsr() != 0) {
        return xSemaphoreGetMutexHolderFromISR(vesk_log.mutex) != nullptr;
    }
    return xSemaphoreGetMutexHolder(vesk_log.mutex) != nullptr;
}

// Exclusive use of the handler list. A task takes the log's mutex. Code on no task cannot hold a
// kernel mutex: it keeps the scheduler suspended once no task holds the log (before the kernel
// runs, no task ever does).
class LogListLock {
  public:
    LogListLock() : on_task_(log_on_task()) {
        if (on_task_) {
            vesk_check(log_lock());
            return;
        }
        for (;;) {
            vTaskSuspendAll();
            if (!log_held_by_a_thread()) {
                return;
            }
            xTaskResumeAll();
            taskYIELD();
        }
    }
    ~LogListLock() {
        if (on_task_) {
            log_unlock();
        } else {
            xTaskResumeAll();
        }
    }
    LogListLock(const LogListLock&) = delete;
    LogListLock& operator=(const LogListLock&) = delete;

  private:
    const bool on_task_;
};

bool same_handler(const VeskLogHandler& a, const VeskLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

}  // namespace

void vesk_log_init(void) {
    vesk_log.log_level.store(VeskLogLevelInfo);
    vesk_log.mutex = xSemaphoreCreateRecursiveMutexStatic(&vesk_log.mutex_storage);
    vesk_check(vesk_log.mutex);
    vesk_log.tx_handlers.store(nullptr);
}

bool vesk_log_add_handler(VeskLogHandler handler) {
    vesk_check(handler.callback);
    LogListLock lock;
    bool added = true;
    for (VeskLogHandlerItem* item = vesk_log.tx_handlers.load(); item; item = item->next.load()) {
        if (same_handler(item->handler, handler)) {
            added = false;
            break;
        }
    }
    if (added) {
        auto* item = static_cast<VeskLogHandlerItem*>(malloc(sizeof(VeskLogHandlerItem)));
        item->handler = handler;
        item->next.store(vesk_log.tx_handlers.load(), std::memory_order_relaxed);
        vesk_log.tx_handlers.store(item, std::memory_order_release);
    }
    return added;
}

bool vesk_log_remove_handler(VeskLogHandler handler) {
    LogListLock lock;
    bool removed = false;
    std::atomic<VeskLogHandlerItem*>* link = &vesk_log.tx_handlers;
    while (VeskLogHandlerItem* item = link->load()) {
        if (same_handler(item->handler, handler)) {
            link->store(item->next.load(), std::memory_order_release);
            free(item);
            removed = true;
        } else {
            link = &item->next;
        }
    }
    return removed;
}

void vesk_log_tx(const uint8_t* data, size_t size) {
    if (!vesk_log.mutex) {
        return;
    }
    if (!log_on_task()) {
        // Interrupts and masked code already exclude every task; code on no task does so here, so
        // that no task takes the log or changes its handlers meanwhile.
        const bool suspend = !vesk_kernel_is_irq_or_masked();
        if (suspend) {
            vTaskSuspendAll();
        }
        if (!log_held_by_a_thread()) {
            log_call_handlers(data, size);
        }
        if (suspend) {
            xTaskResumeAll();
        }
        return;
    }
    vesk_check(log_lock());
    log_call_handlers(data, size);
    log_unlock();
}

void vesk_log_puts(const char* text) {
    vesk_check(text);
    vesk_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void vesk_log_putu32(uint32_t value) {
    char digits[11];
    size_t at = sizeof(digits) - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    vesk_log_puts(&digits[at]);
}

void vesk_log_puthex32(uint32_t value) {
    char digits[9];
    size_t at = sizeof(digits) - 1;
    digits[at] = '\0';
    do {
        digits[--at] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    vesk_log_puts(&digits[at]);
}

void vesk_log_print_format(VeskLogLevel level, const char* tag, const char* format, ...) {
    if (level > vesk_log.log_level.load(std::memory_order_relaxed) || !vesk_log.mutex) {
        return;
    }
    // Interrupts and masked code never wait for the log; their pieces go out only while no thread
    // holds it (vesk_log_tx decides).
    const bool locked = log_on_task();
    if (locked && !log_lock()) {
        return;
    }
    const LevelStyle& style =
        LEVEL_STYLES[level < VESK_LOG_LEVEL_DESCRIPTIONS_COUNT ? static_cast<size_t>(level) : 0];
    {
        LogText prefix;
        prefix.format("%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(vesk_get_tick()),
                      style.colour, style.letter, tag);
        vesk_log_puts(prefix.c_str());
    }
    {
        LogText message;
        va_list args;
        va_start(args, format);
        message.vformat(format, args);
        va_end(args);
        vesk_log_puts(message.c_str());
    }

    vesk_log_puts("\r\n");
    if (locked) {
        log_unlock();
    }
}

void vesk_log_set_level(VeskLogLevel level) {
    vesk_check(level <= VeskLogLevelTrace);
    vesk_log.log_level.store(level == VeskLogLevelDefault ? VeskLogLevelInfo : level);
}

VeskLogLevel vesk_log_get_level(void) {
    return vesk_log.log_level.load();
}

bool vesk_log_level_to_string(VeskLogLevel level, const char** text) {
    for (const VeskLogLevelDescription& description : VESK_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *text = description.str;
            return true;
        }
    }
    return false;
}

bool vesk_log_level_from_string(const char* text, VeskLogLevel* level) {
    vesk_check(text);
    for (const VeskLogLevelDescription& description : VESK_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(description.str, text) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}
