#pragma once

// The firmware's make-up: the services, the on-start hooks and the built-in shell commands, each
// a constant table in start order with its count beside it.

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "core/thread.h"

// A service: its thread runs app, which must never return.
typedef struct {
    VeskThreadCallback app;
    const char* name;     // thread name
    const char* appid;    // inherited by every thread the service creates
    uint32_t stack_size;  // bytes
} PelorixInternalApplication;

// An on-start hook, run once on a short-lived thread of its own.
typedef struct {
    void (*callback)(void);
    uint32_t stack_size;  // bytes
} PelorixInternalOnStartHook;

// The command registry's types; it owns them and completes them with its header.
struct PipeSide;
struct VeskString;
typedef void (*PelorixInternalCommandCallback)(struct PipeSide* pipe, struct VeskString* args,
                                               void* context);

// A built-in command, registered with the command registry by its on-start hook.
typedef struct {
    PelorixInternalCommandCallback callback;
    const char* name;     // command word
    uint32_t stack_size;  // bytes of the thread the command runs on
    uint8_t flags;        // command flags of the registry
} PelorixInternalCommandApplication;

extern const std::span<const PelorixInternalApplication> PELORIX_SERVICES;
extern const size_t PELORIX_SERVICES_COUNT;

extern const std::span<const PelorixInternalOnStartHook> PELORIX_ON_SYSTEM_START;
extern const size_t PELORIX_ON_SYSTEM_START_COUNT;

extern const std::span<const PelorixInternalCommandApplication> PELORIX_CLI_COMMANDS;
extern const size_t PELORIX_CLI_COMMANDS_COUNT;
