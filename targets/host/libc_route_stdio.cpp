// Standard streams and formatting, linked with --wrap: firmware code gets the firmware's printf
// engine and its thread's standard streams, the simulator's and the test framework's own threads
// keep the host C library.
//
// Formatting (snprintf, vsnprintf) follows vesk_host_is_firmware_context() alone. The stream
// functions go to the firmware only from VeskThreads, the one kind of caller that has standard
// streams: an interrupt handler, a kernel task that is not a VeskThread (a test body run as a
// task, gtest printing a failure from it) or a host thread that entered firmware context for the
// heap keeps printing to the process's stdout, where on the chip it would stop on a failed check.
// FILE streams other than the three standard ones only ever come from host code (state files), so
// they always stay with the host. Host code that runs on a firmware thread and writes the process's
// own stdout brackets it with vesk_host_heap_enter/exit, as it does for host memory.
#include <cstdarg>
#include <cstdio>

#include "FreeRTOS.h"
#include "core/thread.h"
#include "print/printf.h"
#include "task.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

extern "C" {
int __real_vprintf(const char* format, va_list args);
int __real_vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int __real_puts(const char* text);
int __real_putchar(int c);
int __real_putc(int c, FILE* stream);
int __real_fflush(FILE* stream);
int __real_fgetc(FILE* stream);
int __real_getc(FILE* stream);
int __real_getchar(void);
}

namespace {

bool formats_for_firmware() {
    return vesk_host_is_firmware_context();
}

bool streams_for_firmware() {
    if (!vesk_host_is_firmware_context()) {
        return false;
    }
    return vesk_cpu_get_ipsr() == 0 && xTaskGetCurrentTaskHandle() != nullptr &&
           vesk_thread_get_current() != nullptr;
}

bool is_standard_stream(FILE* stream) {
    return stream == stdin || stream == stdout || stream == stderr;
}

}  // namespace

extern "C" {

int __wrap_vprintf(const char* format, va_list args) {
    return streams_for_firmware() ? vprintf_(format, args) : __real_vprintf(format, args);
}

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = __wrap_vprintf(format, args);
    va_end(args);
    return length;
}

int __wrap_vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    return formats_for_firmware() ? vsnprintf_(buffer, count, format, args)
                                  : __real_vsnprintf(buffer, count, format, args);
}

int __wrap_snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = __wrap_vsnprintf(buffer, count, format, args);
    va_end(args);
    return length;
}

int __wrap_puts(const char* text) {
    return streams_for_firmware() ? puts_(text) : __real_puts(text);
}

int __wrap_putchar(int c) {
    return streams_for_firmware() ? putchar_(c) : __real_putchar(c);
}

int __wrap_putc(int c, FILE* stream) {
    return streams_for_firmware() && is_standard_stream(stream) ? putc_(c, stream)
                                                                : __real_putc(c, stream);
}

int __wrap_fflush(FILE* stream) {
    // The host's FILE buffers only ever hold host output (firmware output goes through the thread
    // streams), so flushing them as well is never wrong, and the halt path (host code called from
    // a crashing firmware thread) relies on it. With interrupts masked, as during a crash, the
    // thread's line buffer is left alone: its route may block, and nothing could wake it.
    const bool firmware =
        streams_for_firmware() && (stream == nullptr || is_standard_stream(stream));
    if (firmware && !vesk_cpu_get_primask()) {
        fflush_(stream);
    }
    const int host = __real_fflush(stream);
    return firmware ? 0 : host;
}

int __wrap_fgetc(FILE* stream) {
    return streams_for_firmware() && is_standard_stream(stream) ? fgetc_(stream)
                                                                : __real_fgetc(stream);
}

int __wrap_getc(FILE* stream) {
    return streams_for_firmware() && is_standard_stream(stream) ? getc_(stream)
                                                                : __real_getc(stream);
}

int __wrap_getchar(void) {
    return streams_for_firmware() ? getchar_() : __real_getchar();
}

}  // extern "C"
