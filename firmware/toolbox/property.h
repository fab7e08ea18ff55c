// Key/value property output: builds "part1<sep>part2..." keys and formatted values and hands them
// to a callback. Runs on the caller's thread; allocates (not for interrupts).
#pragma once

#include "core/string.h"

// key and value are valid only during the call.
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

struct PropertyValueContext {
    VeskString* key;            // reused between calls, owned by the caller
    VeskString* value;          // reused between calls, owned by the caller
    PropertyValueCallback out;  // receives every property
    char sep;                   // put between key parts
    bool last;                  // passed through to out
    void* context;              // passed through to out
};

// The nparts texts after nparts form the key. With a format, the arguments after the parts are
// formatted into the value; without one, the next argument is the value text. Then calls
// ctx->out(key, value, ctx->last, ctx->context). Failed check if ctx is absent.
void property_value_out(PropertyValueContext* ctx, const char* format, unsigned nparts, ...);
