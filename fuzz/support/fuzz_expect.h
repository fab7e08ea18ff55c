// A harness's own check of an outcome: a failure is a crash the fuzzer keeps the input for.
#pragma once

#define EXPECT(condition)     \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (0)
