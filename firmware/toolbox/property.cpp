/*
 * Joins variadic key parts with a separator, fills in a value and passes both texts to the
 * context's callback.
 */
#include "toolbox/property.h"

#include <cstdarg>

#include "core/check.h"

void property_value_out(PropertyValueContext* ctx, const char* format, unsigned nparts, ...) {
    vesk_check(ctx != nullptr && ctx->key != nullptr && ctx->value != nullptr &&
               ctx->out != nullptr);
    va_list args;
    va_start(args, nparts);
    vesk_string_reset(ctx->key);
    for (unsigned i = 0; i < nparts; i++) {
        if (i > 0) {
            vesk_string_push_back(ctx->key, ctx->sep);
        }
        vesk_string_cat_str(ctx->key, va_arg(args, const char*));
    }
    // The loop has consumed exactly nparts arguments, so args now stands at the value's first
    // argument; a wrong nparts would make every later read take the wrong one.
    if (format != nullptr) {
        vesk_string_vprintf(ctx->value, format, args);
    } else {
        vesk_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);
    ctx->out(vesk_string_get_cstr(ctx->key), vesk_string_get_cstr(ctx->value), ctx->last,
             ctx->context);
}
