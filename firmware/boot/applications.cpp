#include "boot/applications.h"

#include <array>

#include "applications/services/intercom/intercom.h"

namespace {

// Rows are added as the services, hooks and commands are built.

constexpr std::array<PelorixInternalApplication, 1> services = {{
    {intercom_srv, "IntercomSrv", "intercom", 2048},
}};

constexpr std::array<PelorixInternalOnStartHook, 0> on_system_start = {{}};

constexpr std::array<PelorixInternalCommandApplication, 0> cli_commands = {{}};

}  // namespace

const std::span<const PelorixInternalApplication> PELORIX_SERVICES = services;
const size_t PELORIX_SERVICES_COUNT = services.size();

const std::span<const PelorixInternalOnStartHook> PELORIX_ON_SYSTEM_START = on_system_start;
const size_t PELORIX_ON_SYSTEM_START_COUNT = on_system_start.size();

const std::span<const PelorixInternalCommandApplication> PELORIX_CLI_COMMANDS = cli_commands;
const size_t PELORIX_CLI_COMMANDS_COUNT = cli_commands.size();
