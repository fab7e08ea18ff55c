#include "applications/services/tls_crypto/tls_crypto.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"

#define TAG "TlsCrypto"

struct TlsCrypto {
    VeskEventLoop* event_loop;
    IntercomChannel* intercom_ch;     // channel 7
    VeskMessageQueue* request_queue;  // TlsCryptoRequest copies, from the link's receive thread
    TlsCryptoRequest request;         // the request being handled, the service's own copy
    TlsCryptoResponse response;       // reused for every response, never cleared
};

namespace {

// The other side waits for each response before it sends the next request; one spare entry
// keeps a request that arrives while the previous response is being sent.
constexpr uint32_t REQUEST_QUEUE_SIZE = 2;
constexpr uint32_t STORAGE_ID_OFFSET = 16;

constexpr const char* REQUEST_TYPE_NAMES[TlsCryptoRequestTypeMax] = {"GetCertificate",
                                                                     "SignMessage"};

const char* request_type_name(TlsCryptoRequestType type) {
    return type < TlsCryptoRequestTypeMax ? REQUEST_TYPE_NAMES[type] : "Unknown";
}

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    VeskHalCryptoKey* certificate = nullptr;
    if (vesk_hal_crypto_storage_read(
            &certificate, VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeCrtDerEcdsa256,
            request->key_id + STORAGE_ID_OFFSET) != VeskHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    if (certificate->length <= TLS_CRYPTO_CERTIFICATE_SIZE) {
        memcpy(response->certificate.bytes, certificate->data, certificate->length);
        response->certificate.length = certificate->length;
        status = TlsCryptoStatusOk;
    }
    vesk_hal_crypto_key_free(certificate);
    return status;
}

TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response) {
    // The field holds 800 bytes: a longer length would have the signer read past it.
    if (request->message.length > TLS_CRYPTO_MESSAGE_SIZE) {
        return TlsCryptoStatusErrorInternal;
    }
    VeskHalCryptoKey* key = nullptr;
    if (vesk_hal_crypto_storage_read(
            &key, VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeEcdsaPriv256,
            request->key_id + STORAGE_ID_OFFSET) != VeskHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    if (!vesk_hal_crypto_key_is_wrapped(key)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Using unwrapped private key");
    }
    VeskHalCryptoEcdsaSign* sign = nullptr;
    if (vesk_hal_crypto_ecdsa_sign_init(&sign, VeskHalCryptoEcdsaModeSha256, key) !=
        VeskHalCryptoStatusOk) {
        vesk_hal_crypto_key_free(key);
        return TlsCryptoStatusErrorInternal;
    }
    size_t length = sizeof response->signature.bytes;
    const VeskHalCryptoStatus signed_status = vesk_hal_crypto_ecdsa_sign(
        sign, request->message.bytes, static_cast<uint16_t>(request->message.length & 0xFFFF),
        response->signature.bytes, &length);
    vesk_hal_crypto_ecdsa_sign_deinit(sign);
    vesk_hal_crypto_key_free(key);
    if (signed_status != VeskHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    response->signature.length = static_cast<uint32_t>(length);
    return TlsCryptoStatusOk;
}

typedef TlsCryptoStatus (*TlsCryptoRequestHandler)(const TlsCryptoRequest* request,
                                                   TlsCryptoResponse* response);

constexpr TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeMax] = {
    tls_crypto_get_certificate_request_handler,
    tls_crypto_sign_message_request_handler,
};

void tls_crypto_log_response_status(const TlsCryptoResponse* response) {
    const char* name = request_type_name(response->type);
    if (response->status != TlsCryptoStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG, "%s (%hu) failed with error: %d", name,
                              response->id, response->status);
    } else {
        vesk_log_print_format(VeskLogLevelDebug, TAG, "%s OK", name);
    }
}

// A response the link does not take whole means the link has failed for good; the service has
// nobody to answer any more, which is no reason to stop the system.
void tls_crypto_send_response(const TlsCrypto* tls_crypto) {
    const size_t sent = intercom_tx(tls_crypto->intercom_ch, &tls_crypto->response,
                                    sizeof tls_crypto->response, VeskWaitForever);
    if (sent != sizeof tls_crypto->response) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Response not sent: the link has failed");
    }
}

void tls_crypto_handle_request(TlsCrypto* tls_crypto) {
    tls_crypto_process_request(&tls_crypto->request, &tls_crypto->response);
    tls_crypto_log_response_status(&tls_crypto->response);
    tls_crypto_send_response(tls_crypto);
}

// Link receive thread: only copies the request. A payload of another size is a protocol
// violation and is dropped; there is no request id to answer to.
void tls_crypto_intercom_rx_callback(const uint8_t* data, size_t data_size, void* context) {
    auto* tls_crypto = static_cast<TlsCrypto*>(context);
    if (data_size != sizeof(TlsCryptoRequest)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Dropped a payload of %u bytes",
                              static_cast<unsigned>(data_size));
        return;
    }
    if (vesk_message_queue_put(tls_crypto->request_queue, data, 0) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Dropped a request: still busy");
    }
}

void tls_crypto_request_queue_callback(void* object, void* context) {
    (void)object;
    auto* tls_crypto = static_cast<TlsCrypto*>(context);
    if (vesk_message_queue_get(tls_crypto->request_queue, &tls_crypto->request, 0) ==
        VeskStatusOk) {
        tls_crypto_handle_request(tls_crypto);
    }
}

TlsCrypto* tls_crypto_alloc(Intercom* intercom) {
    auto* tls_crypto = static_cast<TlsCrypto*>(calloc(1, sizeof(TlsCrypto)));
    tls_crypto->event_loop = vesk_event_loop_alloc();
    tls_crypto->request_queue =
        vesk_message_queue_alloc(REQUEST_QUEUE_SIZE, sizeof(TlsCryptoRequest));
    vesk_event_loop_subscribe_message_queue(tls_crypto->event_loop, tls_crypto->request_queue,
                                            VeskEventLoopEventIn, tls_crypto_request_queue_callback,
                                            tls_crypto);
    tls_crypto->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdTlsCrypto,
                                                    tls_crypto_intercom_rx_callback, tls_crypto);
    return tls_crypto;
}

}  // namespace

void tls_crypto_process_request(const TlsCryptoRequest* request, TlsCryptoResponse* response) {
    vesk_check(request != nullptr && response != nullptr);
    response->type = request->type;
    response->id = request->id;
    // An unknown type is a protocol violation: answered, so the other side does not wait for
    // ever, but not acted on.
    response->status = request->type < TlsCryptoRequestTypeMax
                           ? tls_crypto_request_handlers[request->type](request, response)
                           : TlsCryptoStatusErrorInternal;
}

int32_t tls_crypto_srv(void* context) {
    (void)context;
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    TlsCrypto* tls_crypto = tls_crypto_alloc(intercom);
    vesk_event_loop_run(tls_crypto->event_loop);
    return 0;
}
