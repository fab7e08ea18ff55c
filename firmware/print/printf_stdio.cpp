// The standard stream functions on the calling thread's standard output and input.
#include <cstring>

#include "core/thread.h"
#include "print/printf.h"

namespace {

// Adapts _putchar to the callback type the engine expects. The context goes unused, which is why
// vprintf_ passes null.
void put_one(char character, void*) {
    _putchar(character);
}

}  // namespace

extern "C" void _putchar(char character) {
    vesk_thread_stdout_write(&character, 1);
}

extern "C" int vprintf_(const char* format, va_list args) {
    return vfctprintf_(put_one, nullptr, format, args);
}

extern "C" int printf_(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vprintf_(format, args);
    va_end(args);
    return length;
}

extern "C" int puts_(const char* text) {
    // The text must be non-null and terminated, since strlen reads it. The newline goes out as a
    // write of its own.
    const size_t written = vesk_thread_stdout_write(text, strlen(text));
    return static_cast<int>(written + vesk_thread_stdout_write("\n", 1));
}

extern "C" int putchar_(int c) {
    const char character = static_cast<char>(c);
    return static_cast<int>(vesk_thread_stdout_write(&character, 1));
}

extern "C" int putc_(int c, FILE*) {
    return putchar_(c);
}

extern "C" int fflush_(FILE* stream) {
    // Any other stream, a null one included, is ignored and still reports 0.
    if (stream == stdout) {
        vesk_thread_stdout_flush();
    }
    return 0;
}

extern "C" int fgetc_(FILE* stream) {
    if (stream != stdin) {
        return -1;
    }
    char character;
    if (vesk_thread_stdin_read(&character, 1, VeskWaitForever) == 0) {
        return -1;
    }
    // Going through unsigned char keeps a received 0xFF byte at 255, distinct from the -1 that
    // reports no input.
    return static_cast<unsigned char>(character);
}

extern "C" int getc_(FILE* stream) {
    return fgetc_(stream);
}

extern "C" int getchar_(void) {
    return fgetc_(stdin);
}
