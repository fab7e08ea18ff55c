// The public key of a CSR, after checking its self-signature with mbedTLS.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include "chip/crypto/crypto.h"

namespace chip::testing {

inline Crypto::P256PublicKey KeyFromCsr(ByteSpan csr) {
    // mbedTLS verifies through its PSA core in this configuration.
    EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
    mbedtls_x509_csr parsed;
    mbedtls_x509_csr_init(&parsed);
    EXPECT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr.data(), csr.size()), 0);
    uint8_t hash[32];
    mbedtls_sha256_ret(parsed.cri.p, parsed.cri.len, hash, 0);
    EXPECT_EQ(
        mbedtls_pk_verify(&parsed.pk, MBEDTLS_MD_SHA256, hash, 32, parsed.sig.p, parsed.sig.len),
        0);
    uint8_t pub[65] = {};
    size_t len = 0;
    mbedtls_ecp_keypair* kp = mbedtls_pk_ec(parsed.pk);
    EXPECT_EQ(mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                             pub, sizeof(pub)),
              0);
    mbedtls_x509_csr_free(&parsed);
    return Crypto::P256PublicKey(pub);
}

}  // namespace chip::testing
