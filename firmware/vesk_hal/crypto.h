#pragma once
// The crypto layer: the key object shared by all crypto code, and the operations on it. AES,
// ECDSA signing, key wrapping and the true random generator run on the network processor's
// engine; public keys and certificate signing requests are made here with PSA and mbedTLS.
//
// Every function may block (it waits for the network processor or the PSA lock) and is for
// threads only, never interrupts. A null handle, key or output pointer is a failed check; any
// other refusal is a returned status, and on failure no output is set.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Bytes of key data a key object holds at most.
#define VESK_HAL_CRYPTO_KEY_DATA_SIZE 996u

typedef enum : uint32_t {
    VeskHalCryptoKeyTypeAes128 = 0,
    VeskHalCryptoKeyTypeAes192 = 1,
    VeskHalCryptoKeyTypeAes256 = 2,
    VeskHalCryptoKeyTypeHmacSha1 = 3,
    VeskHalCryptoKeyTypeHmacSha256 = 4,
    VeskHalCryptoKeyTypeHmacSha384 = 5,
    VeskHalCryptoKeyTypeHmacSha512 = 6,
    VeskHalCryptoKeyTypeEcdsaPriv224 = 7,
    VeskHalCryptoKeyTypeEcdsaPriv256 = 8,
    VeskHalCryptoKeyTypeEcdsaPub224 = 9,
    VeskHalCryptoKeyTypeEcdsaPub256 = 10,
    VeskHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    VeskHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    VeskHalCryptoKeyTypeMatterAttestation = 13,
    VeskHalCryptoKeyTypeMatterSetup = 14,
    VeskHalCryptoKeyTypeMatterDeviceInfo = 15,
    VeskHalCryptoKeyTypeCount = 16,
} VeskHalCryptoKeyType;

typedef enum : uint32_t {
    VeskHalCryptoKeyFlagNone = 0,
    VeskHalCryptoKeyFlagWrap = 1u << 0,  // data is the network processor's wrapped form
} VeskHalCryptoKeyFlag;

typedef enum : uint32_t {
    VeskHalCryptoStatusOk = 0,
    VeskHalCryptoStatusFail = 1,              // flash access failed, or generic failure
    VeskHalCryptoStatusFailWrite = 2,         // the read-back after a write did not match
    VeskHalCryptoStatusStorageFull = 3,       // no room; while iterating: end of partition
    VeskHalCryptoStatusDuplicate = 4,         // a record with the same type and id exists
    VeskHalCryptoStatusNotFound = 5,          // no such record; while iterating: no more
    VeskHalCryptoStatusErrorCrc = 6,          // a record's checksum does not match
    VeskHalCryptoStatusUnavailable = 7,       // the network processor cannot wrap keys
    VeskHalCryptoStatusInvalidParameter = 8,  // wrong type, length or state of an argument
    VeskHalCryptoStatusDriverError = 9,       // a network processor or library call failed
    VeskHalCryptoStatusErrorAccess = 10,      // the storage is read-only
} VeskHalCryptoStatus;

/// One key, certificate or value: a heap object of fixed size, released with
/// vesk_hal_crypto_key_free (which wipes it).
typedef struct {
    VeskHalCryptoKeyType type;  // what the bytes are
    VeskHalCryptoKeyFlag flags;
    uint16_t length;  // meaningful bytes of data, at most 996
    uint8_t data[VESK_HAL_CRYPTO_KEY_DATA_SIZE];
} VeskHalCryptoKey;

/// The exact length a type demands, or 0 when any length up to 996 will do. A type above 15 is a
/// failed check.
size_t vesk_hal_crypto_key_type_size(VeskHalCryptoKeyType type);
/// The length random generation makes for a type, 0 for the types never generated. A type above
/// 15 is a failed check.
size_t vesk_hal_crypto_key_type_random_size(VeskHalCryptoKeyType type);

/// New plain key of type holding length bytes of data. InvalidParameter (nothing allocated) for a
/// length the type does not take or above 996.
VeskHalCryptoStatus vesk_hal_crypto_key_init_raw(VeskHalCryptoKey** out_key,
                                                 VeskHalCryptoKeyType type, const uint8_t* data,
                                                 size_t length);
/// Wipes all 996 data bytes, then releases the key.
void vesk_hal_crypto_key_free(VeskHalCryptoKey* key);
bool vesk_hal_crypto_key_is_wrapped(const VeskHalCryptoKey* key);

// --- AES ------------------------------------------------------------------------------------

typedef enum : uint8_t {
    VeskHalCryptoAesModeCBC = 0,
    VeskHalCryptoAesModeECB = 1,
    VeskHalCryptoAesModeCTR = 2,
} VeskHalCryptoAesMode;

typedef struct VeskHalCryptoAes VeskHalCryptoAes;

/// Handle with its own copy of an AES key (plain or wrapped); InvalidParameter for another type.
VeskHalCryptoStatus vesk_hal_crypto_aes_init(VeskHalCryptoAes** aes, VeskHalCryptoAesMode mode,
                                             const VeskHalCryptoKey* key);
/// Encrypts input_length bytes (a multiple of 16, at most 1400) into output. iv (16 bytes) is
/// required unless the mode is ECB. InvalidParameter for a wrong length or a missing IV,
/// DriverError when the engine fails.
VeskHalCryptoStatus vesk_hal_crypto_aes_encrypt(VeskHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output);
void vesk_hal_crypto_aes_deinit(VeskHalCryptoAes* handle);

// --- ECDSA ----------------------------------------------------------------------------------

typedef enum : uint8_t {
    VeskHalCryptoEcdsaModeSha256 = 0,
    VeskHalCryptoEcdsaModeSha384 = 1,
    VeskHalCryptoEcdsaModeSha512 = 2,
} VeskHalCryptoEcdsaMode;

typedef struct VeskHalCryptoEcdsaSign VeskHalCryptoEcdsaSign;

/// Handle for signing with a P-224 or P-256 private key (plain or wrapped); InvalidParameter for
/// another type. The handle refers to the key's data: the key must outlive it.
VeskHalCryptoStatus vesk_hal_crypto_ecdsa_sign_init(VeskHalCryptoEcdsaSign** handle_out,
                                                    VeskHalCryptoEcdsaMode mode,
                                                    const VeskHalCryptoKey* key);
/// Signs the message (the engine hashes it with the handle's SHA). output receives the DER
/// signature (at most 72 bytes); *output_length its length. DriverError when the engine fails.
VeskHalCryptoStatus vesk_hal_crypto_ecdsa_sign(VeskHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               uint16_t input_length, uint8_t* output,
                                               size_t* output_length);
void vesk_hal_crypto_ecdsa_sign_deinit(VeskHalCryptoEcdsaSign* handle);

// --- Wrapping, random keys, public keys, CSRs -----------------------------------------------

/// New key: the network processor's wrapped form of key, flags + Wrap; length 32, or the input's
/// for HMAC keys. InvalidParameter for a wrapped key or more than 1400 bytes; Unavailable (not
/// logged) when the processor cannot wrap; DriverError for another engine failure.
VeskHalCryptoStatus vesk_hal_crypto_wrap_key(const VeskHalCryptoKey* key,
                                             VeskHalCryptoKey** wrapped_key_out);
/// Fills size bytes (1..1024; else a failed check) from the network processor's true random
/// generator. DriverError when the generator fails.
VeskHalCryptoStatus vesk_hal_crypto_gen_random_buf(uint8_t* buf, size_t size);
/// New random key of the type's random size. InvalidParameter for types above EcdsaPriv256.
/// ECDSA private keys are drawn until they are a valid scalar (1 .. group order - 1).
VeskHalCryptoStatus vesk_hal_crypto_gen_random_key(VeskHalCryptoKey** key_out,
                                                   VeskHalCryptoKeyType type);
/// New public key (uncompressed point: 57 or 65 bytes) of a plain P-224 or P-256 private key.
VeskHalCryptoStatus vesk_hal_crypto_gen_asymmetric_pub_key(const VeskHalCryptoKey* priv_key,
                                                           VeskHalCryptoKey** pub_key_out);
/// New DER certificate signing request for subject_name (an X.509 name such as "CN=x, O=y, C=DE"),
/// signed with a plain P-256 private key. DriverError also when the CSR would not fit a key.
VeskHalCryptoStatus vesk_hal_crypto_gen_csr_der_ecdsa256(const VeskHalCryptoKey* priv_key,
                                                         VeskHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name);

// --- PSA lock -------------------------------------------------------------------------------

/// mbedTLS's PSA layer has no locking of its own: every PSA call of the firmware (this layer,
/// the Matter port) is made between these two. Recursive; threads only.
void vesk_hal_crypto_psa_lock(void);
void vesk_hal_crypto_psa_unlock(void);

#ifdef __cplusplus
}
#endif
