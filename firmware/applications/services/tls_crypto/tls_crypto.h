#pragma once
// The TLS crypto service: the other side makes its own TLS connections but keeps no private key.
// On the "TlsCrypto" channel it asks for the device's certificates and for signatures made with
// the private keys in this chip's key store; the private keys never leave the chip.
#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
    TlsCryptoKeyIdMax = 2,
} TlsCryptoKeyId;

typedef enum : uint8_t {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
} TlsCryptoRequestType;

typedef enum : uint8_t {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,  // not produced by this firmware
    TlsCryptoStatusErrorInternal = 2,
    TlsCryptoStatusMax = 3,
} TlsCryptoStatus;

#define TLS_CRYPTO_MESSAGE_SIZE 800u
#define TLS_CRYPTO_CERTIFICATE_SIZE 800u
#define TLS_CRYPTO_SIGNATURE_SIZE 80u

/// Wire format of a request: 812 bytes, little-endian, natural alignment.
typedef struct {
    TlsCryptoRequestType type;
    uint16_t id;  // chosen by the other side, echoed in the response
    TlsCryptoKeyId key_id;
    struct {
        uint8_t bytes[TLS_CRYPTO_MESSAGE_SIZE];
        uint32_t length;  // 0..800
    } message;            // SignMessage only
} TlsCryptoRequest;

/// Wire format of a response: 808 bytes, little-endian. The two payloads overlay each other.
typedef struct {
    TlsCryptoRequestType type;  // copied from the request
    TlsCryptoStatus status;
    uint16_t id;  // copied from the request
    union {
        struct {
            uint8_t bytes[TLS_CRYPTO_CERTIFICATE_SIZE];  // DER
            uint32_t length;
        } certificate;
        struct {
            uint8_t bytes[TLS_CRYPTO_SIGNATURE_SIZE];  // ASN.1 DER
            uint32_t length;
        } signature;
    };
} TlsCryptoResponse;

static_assert(sizeof(TlsCryptoRequest) == 812, "the request's wire size");
static_assert(sizeof(TlsCryptoResponse) == 808, "the response's wire size");

/// Service entry of "TlsCryptoSrv": allocates the service and runs its event loop; never returns.
int32_t tls_crypto_srv(void* context);

/// Handles one request into response (type, id, status and payload); what the service thread
/// does for every request. May block on the key store and the network processor; thread only.
void tls_crypto_process_request(const TlsCryptoRequest* request, TlsCryptoResponse* response);
