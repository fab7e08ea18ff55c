// The firmware's printf engine and the standard stream functions built on it.
//
// The engine keeps no global state: the buffer and callback forms run on any thread and in
// interrupts. The standard-output forms act on the calling VeskThread's standard streams (failed
// check on any other caller) and may block in the thread's output route.
//
// The stream functions carry a trailing underscore; the image's link step maps the standard names
// (printf, puts, getchar, ...) onto them, so every use in the firmware, third-party code included,
// ends here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {

// Receives each output character in order; context is the caller's.
typedef void (*PrintfOutputCallback)(char character, void* context);

// Writes at most count - 1 characters and a terminator into buffer (nothing if count is 0; only
// counts if buffer is null). Returns the length the whole output would have had.
int vsnprintf_(char* buffer, size_t count, const char* format, va_list args);
int snprintf_(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Hands every character of the output to out (no terminator). Returns the length.
int vfctprintf_(PrintfOutputCallback out, void* context, const char* format, va_list args);
int fctprintf_(PrintfOutputCallback out, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats to the calling thread's standard output, one byte at a time through _putchar. Returns
// the length. May block.
int vprintf_(const char* format, va_list args);
int printf_(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One-byte write to the calling thread's standard output. May block.
void _putchar(char character);

// text, then a separate one-byte "\n" write; returns the sum of the two write results.
int puts_(const char* text);
// One-byte write of c, whatever the stream; returns the write result (1).
int putchar_(int c);
int putc_(int c, FILE* stream);
// Flushes the thread's buffered output line when stream is stdout. Returns 0.
int fflush_(FILE* stream);
// One byte from the thread's standard input, waiting forever; -1 if none came or stream is not
// stdin.
int fgetc_(FILE* stream);
int getc_(FILE* stream);
int getchar_(void);

}  // extern "C"
