#pragma once

// The firmware's make-up: the services, the on-start hooks and the built-in shell commands, each
// a constant table in start order with its count beside it.

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "core/string.h"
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

// The command's terminal (pipe side) belongs to the command registry, whose header takes the place
// of this declaration, and of the callback type below, with the registry's first command.
typedef struct PipeSide PipeSide;
typedef void (*PelorixInternalCommandCallback)(PipeSide* pipe, VeskString* args, void* context);

// A built-in command, registered with the command registry by its on-start hook.
typedef struct {
    PelorixInternalCommandCallback callback;
    const char* name;     // command word
    uint32_t stack_size;  // bytes of the thread the command runs on
    uint8_t flags;        // the registry's command flags (8-bit in the record)
} PelorixInternalCommandApplication;

extern const std::span<const PelorixInternalApplication> PELORIX_SERVICES;
extern const size_t PELORIX_SERVICES_COUNT;

extern const std::span<const PelorixInternalOnStartHook> PELORIX_ON_SYSTEM_START;
extern const size_t PELORIX_ON_SYSTEM_START_COUNT;

extern const std::span<const PelorixInternalCommandApplication> PELORIX_CLI_COMMANDS;
extern const size_t PELORIX_CLI_COMMANDS_COUNT;
