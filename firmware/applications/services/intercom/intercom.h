#pragma once

// The inter-chip link to the main controller ("the other side"): synchronisation, the status
// cell, and eleven logical channels over fixed 1024-byte frames. Any link error is terminal.

#include <stddef.h>
#include <stdint.h>

#include "core/state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Name of the record that publishes the one Intercom object.
#define RECORD_INTERCOM "intercom"

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// The one status byte held by the link's state cell.
typedef enum : uint8_t {
    IntercomStatusOk = 0,            // synchronised and operating
    IntercomStatusUnknown = 1,       // not yet synchronised (initial)
    IntercomStatusErrorSync = 2,     // synchronisation failed
    IntercomStatusErrorFraming = 3,  // a corrupt frame was received
    IntercomStatusErrorTimeout = 4,  // a frame was not taken by the other side within 1000 ms
} IntercomStatus;

typedef enum : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11,  // count; also the channel id of meta frames
} IntercomChannelId;

// Runs on the link's receive thread; data points into the link's receive buffer and is valid only
// until the callback returns. Must not block for long nor wait for an answer on the link.
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

// Service entry of "IntercomSrv": allocates the link and runs its event loop; never returns.
int32_t intercom_srv(void* context);

// The state cell holding the IntercomStatus byte; subscribers get a pointer to that byte.
VeskState* intercom_get_state(Intercom* intercom);

// The build's short source-revision identifier, exchanged in the handshake. Any context.
const char* intercom_get_version_string(void);

// Installs callback (may be null for a send-only channel), then declares the channel ready to the
// other side. Blocks until the link is operational, for good if it never becomes so. Thread only.
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context);

// Sends size bytes (size > 0) in frames of up to 1019 bytes, once the other side has declared the
// channel. Returns size, 0 if the channel was not declared within timeout_ms, or the bytes handed
// over when the time ran out; with a limit it returns at once when the link fails. timeout_ms all
// ones waits without limit (for good once the link has failed). Thread only; may block.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms);

// Whether the other side has declared the channel, without waiting. Thread only.
bool intercom_channel_is_ready(IntercomChannel* channel);

// The channel's name used in log lines ("Input", "Wifi", ...). Any context.
const char* intercom_channel_get_name(IntercomChannelId channel_id);

#ifdef __cplusplus
}
#endif
