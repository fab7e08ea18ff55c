#pragma once
// The service apart from the link, for the fuzz target and the unit tests: frames go in through
// cli_intercom_receive, messages leave through a transmit hook.

#include <cstddef>
#include <cstdint>

#include "applications/services/cli_intercom/cli_intercom.h"
#include "cli/cli_registry.h"

// Sends one message; returns the bytes taken (all of it, or it failed).
typedef size_t (*CliIntercomTransmit)(const uint8_t* message, size_t size, uint32_t timeout_ms,
                                      void* context);

// On the thread that then runs the service. Publishes no record.
CliIntercom* cli_intercom_alloc_ex(CliRegistry* registry, CliIntercomTransmit transmit,
                                   void* context);
// One Cli frame payload, on the thread that stands for the link's receive thread.
void cli_intercom_receive(CliIntercom* cli, const uint8_t* data, size_t size);
// Runs the service until cli_intercom_stop.
void cli_intercom_run(CliIntercom* cli);
// Any thread.
void cli_intercom_stop(CliIntercom* cli);
// On the service's thread once run has returned: ends a session left and frees everything.
void cli_intercom_free(CliIntercom* cli);
