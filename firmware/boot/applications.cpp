#include "boot/applications.h"

#include <array>

#include "applications/services/input/input.h"
#include "applications/services/intercom/intercom.h"
#include "applications/services/startup_dfu_hook/startup_dfu_hook.h"
#include "applications/services/status_lights/status_lights.h"

namespace {

// Rows are added as the services, hooks and commands are built.

constexpr std::array services = {
    PelorixInternalApplication{intercom_srv, "IntercomSrv", "intercom", 2048},
    PelorixInternalApplication{input_srv, "InputSrv", "input", 1024},
    PelorixInternalApplication{status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
};

constexpr std::array on_system_start = {
    PelorixInternalOnStartHook{startup_dfu_hook_on_system_start, 1024},
};

constexpr std::array<PelorixInternalCommandApplication, 0> cli_commands = {{}};

}  // namespace

const std::span<const PelorixInternalApplication> PELORIX_SERVICES = services;
const size_t PELORIX_SERVICES_COUNT = services.size();

const std::span<const PelorixInternalOnStartHook> PELORIX_ON_SYSTEM_START = on_system_start;
const size_t PELORIX_ON_SYSTEM_START_COUNT = on_system_start.size();

const std::span<const PelorixInternalCommandApplication> PELORIX_CLI_COMMANDS = cli_commands;
const size_t PELORIX_CLI_COMMANDS_COUNT = cli_commands.size();
