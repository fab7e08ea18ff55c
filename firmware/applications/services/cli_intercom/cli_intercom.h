#pragma once
// The shell over the link: the other side spawns a shell on the "Cli" channel, both sides
// exchange terminal bytes, and either side disconnects.
//
// Cli payload: a status byte, then `length` bytes; the frame carries exactly 1 + length bytes.

#include <cstddef>
#include <cstdint>

// Name of the record that publishes the service object.
#define RECORD_CLI_INTERCOM "cli_intercom"

typedef struct CliIntercom CliIntercom;

typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,       // no payload
    CliIntercomMessageTypeDisconnect = 1,  // no payload
    CliIntercomMessageTypeData = 2,        // 1..63 terminal bytes
    CliIntercomMessageTypeMAX = 3,         // count
} CliIntercomMessageType;

// Bits 7..6 of the status byte are the type, bits 5..0 the length.
constexpr uint8_t CLI_INTERCOM_TYPE_SHIFT = 6;
constexpr uint8_t CLI_INTERCOM_LENGTH_MASK = 0x3F;
constexpr size_t CLI_INTERCOM_DATA_MAX = 63;

// Service entry of "CliIntercomSrv": never returns.
int32_t cli_intercom_srv(void* context);
