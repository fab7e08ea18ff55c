// mbedTLS 2.28 configuration (MBEDTLS_CONFIG_FILE): only what the firmware and the simulated
// network processor use. Every library file and every file that includes an mbedTLS header
// is compiled with this same file, so structure layouts agree everywhere.
//
// Hooks the firmware provides:
//  - int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen):
//    the entropy source behind PSA's random generator (the hardware TRNG; there is no
//    operating-system entropy on the target).
//  - mbedtls_platform_set_calloc_free(): called at bring-up to route allocations to the
//    memory manager. Until then calloc/free of the C library are used, so the library also
//    runs on its own (tests, tools).
#ifndef PELORIX_MBEDTLS_CONFIG_H
#define PELORIX_MBEDTLS_CONFIG_H

// ---- Platform -----------------------------------------------------------------------------
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ENTROPY_HARDWARE_ALT
// Left out on purpose: MBEDTLS_FS_IO, MBEDTLS_NET_C, MBEDTLS_TIMING_C, MBEDTLS_HAVE_TIME
// (no files, sockets or wall clock on the target), MBEDTLS_PSA_CRYPTO_STORAGE_C and
// MBEDTLS_PSA_ITS_FILE_C (keys are volatile; the key store lives in the network processor).

// ---- Random numbers -----------------------------------------------------------------------
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_HMAC_DRBG_C

// ---- Hashes and MACs ----------------------------------------------------------------------
#define MBEDTLS_MD_C
#define MBEDTLS_SHA1_C    // HMAC-SHA1 keys of the key store
#define MBEDTLS_SHA256_C  // also SHA-224
#define MBEDTLS_SHA512_C  // also SHA-384
#define MBEDTLS_HKDF_C
#define MBEDTLS_PKCS5_C  // PBKDF2

// ---- Ciphers ------------------------------------------------------------------------------
#define MBEDTLS_AES_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CIPHER_PADDING_PKCS7
#define MBEDTLS_CCM_C
#define MBEDTLS_NIST_KW_C  // AES key wrap, for wrapping keys off-target

// ---- Public-key cryptography --------------------------------------------------------------
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_ECDH_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C

// ---- ASN.1 and X.509 ----------------------------------------------------------------------
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CREATE_C
#define MBEDTLS_X509_CSR_WRITE_C
#define MBEDTLS_X509_CSR_PARSE_C
#define MBEDTLS_X509_CRT_PARSE_C

// ---- PSA Crypto ---------------------------------------------------------------------------
#define MBEDTLS_PSA_CRYPTO_C
// The X.509 and PK layers sign and hash through PSA (mbedtls_pk_setup_opaque needs it).
#define MBEDTLS_USE_PSA_CRYPTO

// ---- Diagnostics --------------------------------------------------------------------------
#define MBEDTLS_ERROR_C  // mbedtls_strerror for logged failures

#include "mbedtls/check_config.h"

#endif  // PELORIX_MBEDTLS_CONFIG_H
