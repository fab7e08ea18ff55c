// The crypto operations made on the application core with PSA and mbedTLS: public keys from
// private keys and certificate signing requests. PSA calls are serialised by one lock.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"
#include "vesk_hal/crypto.h"

#define TAG "Crypto"

namespace {

constexpr size_t CSR_BUFFER_SIZE = 2048;
// An uncompressed point is one format byte and two coordinates of the curve's size: 1 + 2 * 28 =
// 57.
constexpr size_t PUB224_SIZE = 57;
// Likewise for the 256-bit curve: 1 + 2 * 32 = 65.
constexpr size_t PUB256_SIZE = 65;

std::atomic<VeskMutex*> psa_mutex{nullptr};

// Makes the mutex on first use, so no start-up call is needed. Threads that race here may each
// allocate one, but only the first exchange from null succeeds. Once published, the mutex is never
// replaced or freed, so callers may keep using the pointer.
VeskMutex* psa_lock_mutex() {
    VeskMutex* mutex = psa_mutex.load(std::memory_order_acquire);
    if (mutex != nullptr) {
        return mutex;
    }
    // Recursive, because a thread that already holds vesk_hal_crypto_psa_lock may call the
    // functions below, which take the lock again through PsaLock.
    VeskMutex* fresh = vesk_mutex_alloc(VeskMutexTypeRecursive);
    if (psa_mutex.compare_exchange_strong(mutex, fresh, std::memory_order_acq_rel)) {
        return fresh;
    }
    vesk_mutex_free(fresh);  // another thread made it first
    // The failed exchange has loaded the winner's pointer into mutex, so every thread ends up with
    // the same one.
    return mutex;
}

// Ties the lock to a scope so that each way out of the block releases it. Copying is deleted since
// a copy would release once more than was acquired.
class PsaLock {
  public:
    PsaLock() { vesk_hal_crypto_psa_lock(); }
    ~PsaLock() { vesk_hal_crypto_psa_unlock(); }
    PsaLock(const PsaLock&) = delete;
    PsaLock& operator=(const PsaLock&) = delete;
};

// Called before each operation instead of once at start-up: psa_crypto_init may be repeated, and
// after a success further calls have no effect. Callers hold PsaLock.
bool psa_init() {
    const psa_status_t status = psa_crypto_init();
    if (status != PSA_SUCCESS) {
        vesk_log_print_format(VeskLogLevelError, TAG,
                              "PSA crypto library initialization failed with error: %ld",
                              static_cast<long>(status));
        return false;
    }
    vesk_log_print_format(VeskLogLevelDebug, TAG, "PSA crypto library initialization Success");
    return true;
}

// The imported volatile key, destroyed on every exit after a successful import.
class ImportedKey {
  public:
    // Imports the private value as a secp R1 key pair of the given bit size, 224 or 256 here. The
    // constructor can't return a status, so callers must test ok() before they use id().
    ImportedKey(const VeskHalCryptoKey* key, size_t bits, psa_key_usage_t usage) {
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
        psa_set_key_bits(&attributes, bits);
        psa_set_key_usage_flags(&attributes, usage);
        // The policy binds the key to ECDSA over SHA-256; PSA refuses to sign with it under
        // another hash.
        psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
        psa_set_key_lifetime(&attributes, PSA_KEY_LIFETIME_VOLATILE);
        const psa_status_t status = psa_import_key(&attributes, key->data, key->length, &id_);
        psa_reset_key_attributes(&attributes);
        if (status != PSA_SUCCESS) {
            vesk_log_print_format(VeskLogLevelError, TAG,
                                  "Import Key failed with error: status %ld",
                                  static_cast<long>(status));
            // Zero is never a valid PSA key id, so it marks a failed import for both ok() and the
            // destructor.
            id_ = 0;
            return;
        }
        vesk_log_print_format(VeskLogLevelDebug, TAG, "Import Key success");
    }
    ~ImportedKey() {
        if (id_ == 0) {
            return;
        }
        const psa_status_t status = psa_destroy_key(id_);
        if (status != PSA_SUCCESS) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Destroy Key failed with error : %ld",
                                  static_cast<long>(status));
        } else {
            vesk_log_print_format(VeskLogLevelDebug, TAG, "Destroy Key Success");
        }
    }
    // Two objects with one id would destroy the same key twice.
    ImportedKey(const ImportedKey&) = delete;
    ImportedKey& operator=(const ImportedKey&) = delete;

    bool ok() const { return id_ != 0; }
    psa_key_id_t id() const { return id_; }

  private:
    psa_key_id_t id_ = 0;
};

}  // namespace

// Lock and unlock must be paired on the same thread, and nested pairs are fine. The wait has no
// time limit, and a failed acquire stops at the check, so callers never go on without the lock.
void vesk_hal_crypto_psa_lock(void) {
    vesk_check(vesk_mutex_acquire(psa_lock_mutex(), VeskWaitForever) == VeskStatusOk);
}

void vesk_hal_crypto_psa_unlock(void) {
    vesk_check(vesk_mutex_release(psa_lock_mutex()) == VeskStatusOk);
}

// Derives the public point by importing the private key into PSA and exporting its public half.
// Only an unwrapped P-224 or P-256 private key is taken; others are refused before anything is
// allocated or locked. On success the caller owns *pub_key_out, on failure it isn't touched.
VeskHalCryptoStatus vesk_hal_crypto_gen_asymmetric_pub_key(const VeskHalCryptoKey* priv_key,
                                                           VeskHalCryptoKey** pub_key_out) {
    vesk_check(priv_key != nullptr && pub_key_out != nullptr);
    const bool p224 = priv_key->type == VeskHalCryptoKeyTypeEcdsaPriv224;
    if ((!p224 && priv_key->type != VeskHalCryptoKeyTypeEcdsaPriv256) ||
        vesk_hal_crypto_key_is_wrapped(priv_key)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* pub = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    pub->type = p224 ? VeskHalCryptoKeyTypeEcdsaPub224 : VeskHalCryptoKeyTypeEcdsaPub256;
    // Set before the export because it also serves as the output buffer size passed to PSA.
    pub->length = p224 ? PUB224_SIZE : PUB256_SIZE;
    pub->flags = VeskHalCryptoKeyFlagNone;

    bool ok = false;
    {
        PsaLock lock;
        if (psa_init()) {
            // Declared inside the PsaLock scope, so the key is destroyed while the lock is still
            // held. The usage flags don't matter to the export: PSA allows the public half of any
            // key pair to be exported.
            ImportedKey imported(priv_key, p224 ? 224 : 256,
                                 PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
            if (imported.ok()) {
                size_t length = 0;
                const psa_status_t status =
                    psa_export_public_key(imported.id(), pub->data, pub->length, &length);
                if (status != PSA_SUCCESS) {
                    vesk_log_print_format(
                        VeskLogLevelError, TAG,
                        "Exporting a Public Key from Private key Failed with error: %ld",
                        static_cast<long>(status));
                } else {
                    vesk_log_print_format(VeskLogLevelDebug, TAG,
                                          "Export Public Key from Private Key Success");
                    vesk_check(length == PUB224_SIZE || length == PUB256_SIZE);
                    ok = true;
                }
            }
        }
    }
    // One exit covers a failed init, import and export, so the half-filled key is released in a
    // single place.
    if (!ok) {
        vesk_hal_crypto_key_free(pub);
        return VeskHalCryptoStatusDriverError;
    }
    *pub_key_out = pub;
    return VeskHalCryptoStatusOk;
}

// Builds a certificate signing request signed by the given P-256 key and returns the DER as a key
// object of type CsrDerEcdsa256, owned by the caller. Each step runs only if the one before
// succeeded, and the clean-up at the end runs either way.
VeskHalCryptoStatus vesk_hal_crypto_gen_csr_der_ecdsa256(const VeskHalCryptoKey* priv_key,
                                                         VeskHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name) {
    vesk_check(priv_key != nullptr && csr_der_key_out != nullptr && subject_name != nullptr);
    if (priv_key->type != VeskHalCryptoKeyTypeEcdsaPriv256 ||
        vesk_hal_crypto_key_is_wrapped(priv_key)) {
        return VeskHalCryptoStatusInvalidParameter;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(CSR_BUFFER_SIZE));
    // Stays negative unless the DER writer succeeds, so every earlier failure ends as DriverError
    // below.
    int written = -1;
    {
        PsaLock lock;
        if (psa_init()) {
            // mbedTLS hashes the request itself and has PSA sign the digest, which needs
            // SIGN_HASH; SIGN_MESSAGE alone would not permit that.
            ImportedKey imported(priv_key, 256,
                                 PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH |
                                     PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
            mbedtls_x509write_csr csr;
            mbedtls_x509write_csr_init(&csr);
            mbedtls_pk_context pk;
            mbedtls_pk_init(&pk);
            // A failed import skips the steps below but not the two frees, which are valid on
            // contexts that have only been initialised.
            int rc = imported.ok() ? 0 : -1;
            if (rc == 0) {
                rc = mbedtls_x509write_csr_set_subject_name(&csr, subject_name);
                if (rc != 0) {
                    vesk_log_print_format(VeskLogLevelError, TAG,
                                          "Failed to set subject name for CSR: %d", rc);
                } else {
                    vesk_log_print_format(VeskLogLevelDebug, TAG, "Subject name set for CSR: %s",
                                          subject_name);
                }
            }
            if (rc == 0) {
                // Has to match the hash in ImportedKey's algorithm policy, or PSA would refuse the
                // signature.
                mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
                // The opaque context only refers to the key by its id. Freeing it doesn't destroy
                // the key; ImportedKey does that at the end of the scope, after both contexts are
                // gone.
                rc = mbedtls_pk_setup_opaque(&pk, imported.id());
                if (rc != 0) {
                    vesk_log_print_format(VeskLogLevelError, TAG,
                                          "Failed to setup key context for CSR: %d", rc);
                } else {
                    vesk_log_print_format(VeskLogLevelDebug, TAG, "Key context setup for CSR");
                    // Only the pointer is stored, so pk must stay alive until the DER has been
                    // written.
                    mbedtls_x509write_csr_set_key(&csr, &pk);
                }
            }
            if (rc == 0) {
                // No random callback is passed: signing happens inside PSA, which has its own
                // generator.
                written =
                    mbedtls_x509write_csr_der(&csr, buffer, CSR_BUFFER_SIZE, nullptr, nullptr);
                if (written < 0) {
                    vesk_log_print_format(VeskLogLevelError, TAG, "Failed to generate CSR DER: %d",
                                          written);
                } else {
                    vesk_log_print_format(VeskLogLevelDebug, TAG, "CSR DER generated successfully");
                }
            }
            mbedtls_x509write_csr_free(&csr);
            mbedtls_pk_free(&pk);
        }
    }
    VeskHalCryptoStatus result = VeskHalCryptoStatusDriverError;
    // The work buffer is larger than a key's data area, so a request can be generated and still be
    // too long to return. That also counts as DriverError.
    if (written > static_cast<int>(VESK_HAL_CRYPTO_KEY_DATA_SIZE)) {
        vesk_log_print_format(VeskLogLevelError, TAG, "CSR of %d bytes does not fit a key",
                              written);
    } else if (written >= 0) {
        // mbedTLS writes DER backwards from the end of the buffer. With written = 300 the request
        // starts at 2048 - 300 = 1748, not at 0.
        VeskHalCryptoStatus made = vesk_hal_crypto_key_init_raw(
            csr_der_key_out, VeskHalCryptoKeyTypeCsrDerEcdsa256, buffer + CSR_BUFFER_SIZE - written,
            static_cast<size_t>(written));
        // Can't fail for a bad length: this type has no fixed size and the upper limit was tested
        // just above.
        vesk_check(made == VeskHalCryptoStatusOk);
        result = VeskHalCryptoStatusOk;
    }
    free(buffer);
    return result;
}
