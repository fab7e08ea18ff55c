#pragma once

// The local IP stack's start and its interface names, and the "netstat" shell command. Record
// "network" exists once the stack runs; its value is a marker, not an object.

#include <stdint.h>

#include "cli/containers/pipe.h"
#include "core/string.h"

#define RECORD_NETWORK "network"

struct netif;

typedef enum : uint8_t {
    NetworkNetifWifi = 0,
    NetworkNetifUsb = 1,
    NetworkNetifCount = 2,
} NetworkNetif;

// The value of record "network": only ever NETWORK_MARKER.
typedef struct Network Network;
#define NETWORK_MARKER ((Network*)(uintptr_t)0xD00DAD)

// On-start hook: starts the stack ("LwipWorker"), waits until it runs, creates record "network".
void network_on_system_start(void);

// Gives netif the two-letter name of id ("WL", "EX"); id outside the table is a failed check.
// Any thread that may change the interface.
void network_netif_assign_name(struct netif* netif, NetworkNetif id);

// For users of the stack at their start and end; network must be the record's marker.
void network_init_current_thread(Network* network);
void network_deinit_current_thread(Network* network);

// Shell command "netstat": the connection table, or with -s the memory pools; -c refreshes every
// second until Ctrl+C. Command thread.
void netstat_cli_command_entry(PipeSide* pipe, VeskString* args, void* context);
