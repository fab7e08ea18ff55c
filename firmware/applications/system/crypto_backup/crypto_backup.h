#pragma once
// The crypto backup server: raw access for the other side to the whole key area in the network
// processor's common flash (0x0000-0x4FFF) on the "CryptoBackup" channel: read it out in 512-byte
// packets, write bytes into it, erase it. It works below the key store: no records, checksums or
// access mode. And the key-store checks that the device report shows.
#include <stddef.h>
#include <stdint.h>

typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,   // acknowledge
    CryptoBackupCmdNack = 6,  // negative acknowledge
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFFu,
} CryptoBackupCmd;

#define CRYPTO_BACKUP_DATA_SIZE 512u
#define CRYPTO_BACKUP_HEADER_SIZE 12u

/// Wire format in both directions: 524 bytes, little-endian.
typedef struct {
    CryptoBackupCmd cmd;
    uint32_t address;    // common-flash address (requests); not filled in the server's packets
    uint32_t data_size;  // meaningful bytes of data
    uint8_t data[CRYPTO_BACKUP_DATA_SIZE];
} CryptoBackupEvent;

static_assert(sizeof(CryptoBackupEvent) == 524, "the packet's wire size");

/// On-start hook: opens the channel (waiting until the link is operational) and serves it.
void crypto_backup_server_init(void);

/// Whether the Main partition holds each of the 36 expected records exactly once; every missing
/// or repeated one is logged. Thread only; reads the key store.
bool crypto_backup_verify_keys(void);
/// Whether the AES-256 keys 00..04 give the known answers. Thread only.
bool crypto_backup_verify_aes(void);
/// Both checks; the AES check runs only when the key check passed.
bool crypto_backup_verify_enclave(void);

/// Hands one packet to the other side; false when the link has failed (nothing more goes out).
typedef bool (*CryptoBackupSend)(const CryptoBackupEvent* packet, void* context);

/// What the server does with one request of size bytes (the receive thread's copy), on the
/// command thread: replies go to send(packet, context). For the server and its fuzz target.
void crypto_backup_server_handle(const uint8_t* request, size_t size, CryptoBackupSend send,
                                 void* context);
