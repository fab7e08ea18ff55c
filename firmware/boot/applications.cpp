/*
 * Binds the entry points of the services, hooks and commands to their names and stack sizes in
 * three constexpr arrays, then publishes each array as a span with its element count. The start-up
 * code walks the first two tables, services before hooks, and starts one thread per row. The third
 * is read by cli_commands_init, which runs inside the cli_on_system_start hook of the second. Row
 * order fixes when threads are started, not when they finish initialising.
 */
#include "boot/applications.h"

#include <array>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "applications/services/cli_intercom/cli_intercom.h"
#include "applications/services/device_info/device_info.h"
#include "applications/services/input/input.h"
#include "applications/services/intercom/intercom.h"
#include "applications/services/matter/matter_srv.h"
#include "applications/services/network/network.h"
#include "applications/services/nvm/nvm.h"
#include "applications/services/sl_info/sl_info.h"
#include "applications/services/startup_dfu_hook/startup_dfu_hook.h"
#include "applications/services/status_lights/status_lights.h"
#include "applications/services/supervisor/supervisor.h"
#include "applications/services/tls_crypto/tls_crypto.h"
#include "applications/services/wifi/wifi.h"
#include "applications/system/crypto/crypto_command.h"
#include "applications/system/crypto_backup/crypto_backup.h"
#include "cli/cli.h"

namespace {

// Rows are added as the services, hooks and commands are built.

constexpr std::array<PelorixInternalApplication, 8> services = {{
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    {input_srv, "InputSrv", "input", 1024},
    {tls_crypto_srv, "TlsCryptoSrv", "tls_crypto", 1024},
    {supervisor_srv, "Supervisor", "supervisor", 2048},
    {wifi_srv, "WifiSrv", "wifi", 4096},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    {matter_srv, "MatterSrv", "matter", 8192},
}};

// No hook is waited for before the next is started, so a row must not rely on an earlier row
// having finished. Keep the array length equal to the number of rows: a larger length adds zeroed
// rows with a null callback, and the count includes them.
constexpr std::array<PelorixInternalOnStartHook, 7> on_system_start = {{
    {startup_dfu_hook_on_system_start, 1024},
    {device_info_on_system_start, 1024},
    {cli_on_system_start, 512},
    {network_on_system_start, 512},
    {crypto_backup_server_init, 1024},
    {nvm_on_system_start, 2560},
    {sl_info_on_system_start, 1024},
}};

// A repeated name would replace the earlier row's record instead of adding a second command, and a
// name with a space fails the registry's check.
constexpr std::array<PelorixInternalCommandApplication, 9> cli_commands = {{
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_device_info, "device_info", 2048, CliCommandFlagDefault},
    {crypto_command, "crypto", 4096, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {netstat_cli_command_entry, "netstat", 2048, CliCommandFlagDefault},
}};

}  // namespace

// The spans only point into the arrays above, which have static storage, so entry pointers stay
// valid on threads that outlive the start-up calls.
const std::span<const PelorixInternalApplication> PELORIX_SERVICES = services;
const size_t PELORIX_SERVICES_COUNT = services.size();

const std::span<const PelorixInternalOnStartHook> PELORIX_ON_SYSTEM_START = on_system_start;
const size_t PELORIX_ON_SYSTEM_START_COUNT = on_system_start.size();

const std::span<const PelorixInternalCommandApplication> PELORIX_CLI_COMMANDS = cli_commands;
const size_t PELORIX_CLI_COMMANDS_COUNT = cli_commands.size();
