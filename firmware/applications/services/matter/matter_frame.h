#pragma once

// The Matter channel's frame (channel 8): 538 bytes in both directions, little-endian, cleared to
// zero by every sender before it is filled. The other side initialises the Matter side, sets and
// is told the switch state, starts commissioning and resets; this side reports readiness, pairing
// codes, commissioning progress and the fabric count.

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    MatterIntercomFrameTypeInitialization = 0,     // in
    MatterIntercomFrameTypeBackendReady = 1,       // out
    MatterIntercomFrameTypeSwitchState = 2,        // in and out
    MatterIntercomFrameTypeSwitchStartupMode = 3,  // in
    MatterIntercomFrameTypeReset = 4,              // in
    MatterIntercomFrameTypeCommission = 5,         // in
    MatterIntercomFrameTypePairingCodes = 6,       // out
    MatterIntercomFrameTypeCommissionStatus = 7,   // out
    MatterIntercomFrameTypeFabricCountUpdate = 8,  // out
    MatterIntercomFrameTypeMax = 9,
} MatterIntercomFrameType;

typedef enum : uint8_t {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3,
} MatterSwitchState;

typedef enum : uint8_t {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,  // the state before the restart
    MatterSwitchStartupModeMAX = 4,
} MatterSwitchStartupMode;

typedef enum : uint8_t {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusMAX = 4,
} MatterCommissioningStatus;

#define MATTER_FRAME_SIZE 538
#define MATTER_HARDWARE_VERSION_STR_SIZE 20
#define MATTER_CD_MAX_SIZE 512
#define MATTER_QR_CODE_SIZE 256
#define MATTER_MANUAL_CODE_SIZE 27

typedef struct {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HARDWARE_VERSION_STR_SIZE];  // terminated
    uint8_t padding;
    struct {
        uint8_t data[MATTER_CD_MAX_SIZE];  // the certification declaration
        uint16_t length;                   // bytes of data used
    } cd;
} MatterIntercomInitializationFrame;

typedef struct {
    MatterSwitchState state;
} MatterIntercomSwitchStateFrame;

typedef struct {
    MatterSwitchStartupMode mode;
} MatterIntercomStartupModeFrame;

typedef struct {
    uint8_t success;                            // boolean; the texts are unusable without it
    char qr_code[MATTER_QR_CODE_SIZE];          // terminated
    char manual_code[MATTER_MANUAL_CODE_SIZE];  // terminated, hyphenated
} MatterIntercomPairingCodesFrame;

typedef struct {
    MatterCommissioningStatus status;
} MatterIntercomCommissionStatusFrame;

typedef struct {
    uint8_t fabric_count;
} MatterIntercomFabricCountUpdateFrame;

typedef struct {
    MatterIntercomFrameType type;
    uint8_t padding;
    union {
        MatterIntercomInitializationFrame initialization;
        MatterIntercomSwitchStateFrame switch_state;
        MatterIntercomStartupModeFrame startup_mode;
        MatterIntercomPairingCodesFrame pairing_codes;
        MatterIntercomCommissionStatusFrame commission_status;
        MatterIntercomFabricCountUpdateFrame fabric_count_update;
        uint8_t bytes[MATTER_FRAME_SIZE - 2];
    } payload;
} MatterIntercomFrame;

// Copies a frame from the other side to frame when it is one this side acts on: exactly
// MATTER_FRAME_SIZE bytes, a type the other side sends, enumerations in range, a certification
// declaration within its field and a terminated hardware version text. False otherwise, with
// frame cleared. Any context.
bool matter_frame_parse(const uint8_t* data, size_t size, MatterIntercomFrame* frame);

// A cleared frame of type. Any context.
void matter_frame_init(MatterIntercomFrame* frame, MatterIntercomFrameType type);

// Groups an 11- or 21-digit manual pairing code 4-3-4-3-... with hyphens, in place; buffer holds
// at least MATTER_MANUAL_CODE_SIZE bytes. An empty text stays empty; other lengths are a failed
// check.
void matter_hyphenate_manual_code(char* buffer, size_t buf_size);
