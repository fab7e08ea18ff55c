#pragma once
// The device-info registry (record "device_info"): sources of key/value properties, queried in
// registration order by the `device_info` command. Thread only; a query holds the registry's
// mutex while the sources run and may block as long as they do.
#include "cli/cli.h"
#include "core/string.h"
#include "toolbox/property.h"

#define RECORD_DEVICE_INFO "device_info"

typedef struct DeviceInfo DeviceInfo;

/// A source: calls out(key, value, last, out_context) once per property, keys joined with sep.
typedef void (*DeviceInfoCallback)(PropertyValueCallback out, char sep, void* segment_context,
                                   void* out_context);

/// Appends a source; both callback and info non-null.
void device_info_register_segment(DeviceInfo* info, DeviceInfoCallback callback, void* context);
/// Runs every source in order; out sees last true only on the final property of the final source.
void device_info_query(DeviceInfo* info, PropertyValueCallback out, char sep, void* out_context);

/// On-start hook: the registry with the device information report as its one source.
void device_info_on_system_start(void);
/// The `device_info` command: every property as "%-30s: %s".
void cli_command_device_info(PipeSide* pipe, VeskString* args, void* context);
