// Arbitrary TlsCrypto requests (812 bytes, in a buffer of exactly that size) through the request
// handling, over a key store that holds a device certificate and key (0x11) and an intermediate
// certificate longer than the response's field (0x10). Every request is answered with its type
// and id; only a known type with a sound length succeeds; lengths stay inside their fields and a
// certificate is the stored one.
#include <string.h>

#include <vector>

#include "applications/services/tls_crypto/tls_crypto.h"
#include "crypto_harness.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"

namespace {

std::vector<uint8_t> device_certificate(300);

void store(VeskHalCryptoKeyType type, uint32_t id, const std::vector<uint8_t>& data) {
    VeskHalCryptoKey* key = nullptr;
    EXPECT(vesk_hal_crypto_key_init_raw(&key, type, data.data(), data.size()) ==
           VeskHalCryptoStatusOk);
    vesk_hal_crypto_storage_write_ex(key, VeskHalCryptoPartitionMain, id, nullptr);
    vesk_hal_crypto_key_free(key);
}

void provision() {
    for (size_t i = 0; i < device_certificate.size(); i++) {
        device_certificate[i] = static_cast<uint8_t>(i * 13);
    }
    store(VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x11, device_certificate);
    store(VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x10, std::vector<uint8_t>(900, 0x30));
    VeskHalCryptoKey* key = nullptr;
    EXPECT(vesk_hal_crypto_gen_random_key(&key, VeskHalCryptoKeyTypeEcdsaPriv256) ==
           VeskHalCryptoStatusOk);
    vesk_hal_crypto_storage_write_ex(key, VeskHalCryptoPartitionMain, 0x11, nullptr);
    vesk_hal_crypto_key_free(key);
}

void check(const TlsCryptoRequest* request) {
    auto* response = static_cast<TlsCryptoResponse*>(malloc(sizeof(TlsCryptoResponse)));
    memset(response, 0xA5, sizeof *response);
    tls_crypto_process_request(request, response);
    EXPECT(response->type == request->type && response->id == request->id);
    EXPECT(response->status == TlsCryptoStatusOk ||
           response->status == TlsCryptoStatusErrorInternal);
    if (response->status == TlsCryptoStatusOk) {
        EXPECT(request->type < TlsCryptoRequestTypeMax && request->key_id == TlsCryptoKeyIdDevice);
        if (request->type == TlsCryptoRequestTypeGetCertificate) {
            EXPECT(response->certificate.length == device_certificate.size());
            EXPECT(memcmp(response->certificate.bytes, device_certificate.data(),
                          device_certificate.size()) == 0);
        } else {
            EXPECT(request->message.length <= TLS_CRYPTO_MESSAGE_SIZE);
            EXPECT(response->signature.length > 0 && response->signature.length <= 72);
            EXPECT(response->signature.bytes[0] == 0x30);
        }
    } else if (request->type < TlsCryptoRequestTypeMax && request->key_id == TlsCryptoKeyIdDevice) {
        EXPECT(request->type == TlsCryptoRequestTypeSignMessage &&
               request->message.length > TLS_CRYPTO_MESSAGE_SIZE);
    }
    free(response);
}

void run_input(const uint8_t* data, size_t size) {
    auto* request = static_cast<TlsCryptoRequest*>(calloc(1, sizeof(TlsCryptoRequest)));
    memcpy(request, data, std::min(size, sizeof(TlsCryptoRequest)));
    check(request);
    free(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    crypto_fuzz::init(provision, run_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_task::run(data, size);
    return 0;
}
