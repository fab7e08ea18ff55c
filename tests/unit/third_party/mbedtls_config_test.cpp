/*
 * Runs the mbedTLS build through key import, public key export, a signed certificate request, key
 * derivation and authenticated encryption, comparing with known vectors where there are some. The
 * fixture initializes PSA before each test, and the entropy hook feeds it from the host. Keys are
 * imported through PSA and held in PsaKey, which destroys them at the end of the scope. One test
 * swaps the library's allocator for counting functions and restores it before checking the counts.
 */
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The entropy hook the firmware supplies on the target; here the host's.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* output, size_t len, size_t* olen) {
    // May deliver fewer bytes than asked for. The count is passed on through olen, so the caller
    // learns how much entropy it really got.
    ssize_t n = getrandom(output, len, 0);
    if (n < 0) {
        return -1;
    }
    *olen = static_cast<size_t>(n);
    return 0;
}

namespace {

// Turns two digits into one byte, so "c9af" gives 0xc9, 0xaf. Writing the condition as i + 1 <
// size makes an empty string give an empty vector and leaves out a last digit without a partner.
// Text that is not hexadecimal makes stoul throw.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Destroys the key on every way out, including the early return of a failed ASSERT. An id of 0 is
// the null key, for which destroying does nothing, so an object whose import failed needs no
// special case.
struct PsaKey {
    psa_key_id_t id = 0;
    ~PsaKey() { psa_destroy_key(id); }
};

// The secret's length must match bits: 32 bytes for 256, 28 for 224. A failed ASSERT returns only
// from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void import_ecdsa_key(PsaKey& key, const std::vector<uint8_t>& secret, size_t bits,
                      psa_key_usage_t usage) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, bits);
    psa_set_key_usage_flags(&attributes, usage);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    ASSERT_EQ(psa_import_key(&attributes, secret.data(), secret.size(), &key.id), PSA_SUCCESS);
}

class MbedtlsConfig : public testing::Test {
  protected:
    // PSA calls fail until this has succeeded. Calling it again for each test is allowed.
    void SetUp() override { ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS); }
};

TEST_F(MbedtlsConfig, PublicKeyFromPrivateKeyOnBothCurves) {
    struct Case {
        size_t bits;
        std::string secret;
        std::string expected_point;  // empty: only the length is known
    };
    const Case cases[] = {
        // RFC 6979, A.2.5.
        {256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
         "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
         "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"},
        {224, std::string(56, '1'), ""},
    };
    // The import holds only the private scalar, so the exported point has to be computed by the
    // library, which needs the curve to be enabled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        PsaKey key;
        ASSERT_NO_FATAL_FAILURE(import_ecdsa_key(
            key, hex(c.secret), c.bits, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE));
        std::vector<uint8_t> point(PSA_EXPORT_PUBLIC_KEY_MAX_SIZE);
        size_t length = 0;
        ASSERT_EQ(psa_export_public_key(key.id, point.data(), point.size(), &length), PSA_SUCCESS);
        // An uncompressed point is one prefix byte plus two coordinates: 1 + 512 / 8 = 65 bytes
        // for 256 bits and 57 for 224.
        EXPECT_EQ(length, 1 + 2 * c.bits / 8);
        // The buffer was sized for the largest possible key, so it is cut to the real length
        // before the comparison.
        point.resize(length);
        if (!c.expected_point.empty()) {
            EXPECT_EQ(point, hex(c.expected_point));
        }
    }
}

// The CSR path of the crypto layer: a PSA key behind an opaque PK context, signed without a
// random source, and a result that parses and verifies.
TEST_F(MbedtlsConfig, CsrFromOpaquePsaKeyVerifies) {
    // Must outlive pk, because the opaque context refers to the key by its id and holds no copy of
    // it.
    PsaKey key;
    // Signing through the PK layer is psa_sign_hash: the key needs the hash usages too.
    ASSERT_NO_FATAL_FAILURE(import_ecdsa_key(
        key, hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"), 256,
        PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH | PSA_KEY_USAGE_SIGN_MESSAGE |
            PSA_KEY_USAGE_VERIFY_MESSAGE));

    mbedtls_x509write_csr writer;
    mbedtls_x509write_csr_init(&writer);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_x509write_csr_set_subject_name(
                  &writer, "CN=Default Subject, O=Default Org, C=Default Country"),
              0);
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    ASSERT_EQ(mbedtls_pk_setup_opaque(&pk, key.id), 0);
    // The writer keeps a pointer to pk, so pk has to stay alive until the DER has been written.
    mbedtls_x509write_csr_set_key(&writer, &pk);
    std::vector<uint8_t> buffer(2048);
    // Returns the length or a negative error code. No random source is passed in, since the opaque
    // key is signed with inside PSA.
    int written =
        mbedtls_x509write_csr_der(&writer, buffer.data(), buffer.size(), nullptr, nullptr);
    // Both are freed before the result is checked, so a failed write does not skip the cleanup.
    mbedtls_x509write_csr_free(&writer);
    mbedtls_pk_free(&pk);
    ASSERT_GT(written, 0);
    // The DER sits at the end of the buffer; parse an exact-size copy so an overread shows.
    std::vector<uint8_t> der(buffer.end() - written, buffer.end());

    mbedtls_x509_csr csr;
    mbedtls_x509_csr_init(&csr);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr, der.data(), der.size()), 0);
    char subject[128];
    ASSERT_GT(mbedtls_x509_dn_gets(subject, sizeof subject, &csr.subject), 0);
    EXPECT_STREQ(subject, "CN=Default Subject, O=Default Org, C=Default Country");
    uint8_t digest[32];
    // The signature covers only the request info part of the CSR, so the digest is taken over cri
    // and not over the whole DER.
    ASSERT_EQ(
        mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), csr.cri.p, csr.cri.len, digest),
        0);
    // Verified with the public key read from the CSR itself, which also shows that the embedded
    // key belongs to the signing one.
    EXPECT_EQ(mbedtls_pk_verify(&csr.pk, MBEDTLS_MD_SHA256, digest, sizeof digest, csr.sig.p,
                                csr.sig.len),
              0);
    mbedtls_x509_csr_free(&csr);
}

// The first counter only grows and shows that the hooks were used; the second falls again with
// each free and must end at zero.
int g_allocations = 0;
int g_outstanding = 0;

void* counting_calloc(size_t n, size_t size) {
    ++g_allocations;
    ++g_outstanding;
    return std::calloc(n, size);
}

void counting_free(void* p) {
    // Freeing null is legal and matches no allocation, so it must not lower the count.
    if (p != nullptr) {
        --g_outstanding;
    }
    std::free(p);
}

// After the hooks are installed nothing may return early, or later tests would run with them still
// in place. Results are therefore stored and checked only after the standard functions are back.
TEST_F(MbedtlsConfig, AllocationsGoThroughTheInstalledHooks) {
    ASSERT_EQ(mbedtls_platform_set_calloc_free(counting_calloc, counting_free), 0);
    mbedtls_x509write_csr writer;
    mbedtls_x509write_csr_init(&writer);
    int result = mbedtls_x509write_csr_set_subject_name(&writer, "CN=a, O=b");
    int during = g_allocations;
    // Freed while the counting hooks are still installed, so that each allocation and its free are
    // counted by the same pair.
    mbedtls_x509write_csr_free(&writer);
    mbedtls_platform_set_calloc_free(std::calloc, std::free);
    EXPECT_EQ(result, 0);
    EXPECT_GT(during, 0);
    EXPECT_EQ(g_outstanding, 0);
}

TEST_F(MbedtlsConfig, MatterKdfAndCcmPrimitives) {
    // HKDF-SHA-256, RFC 5869 test case 1.
    {
        psa_key_derivation_operation_t op = PSA_KEY_DERIVATION_OPERATION_INIT;
        // The inputs follow in the order salt, secret, info; the salt has to come before the
        // secret.
        ASSERT_EQ(psa_key_derivation_setup(&op, PSA_ALG_HKDF(PSA_ALG_SHA_256)), PSA_SUCCESS);
        auto salt = hex("000102030405060708090a0b0c");
        auto ikm = std::vector<uint8_t>(22, 0x0b);
        auto info = hex("f0f1f2f3f4f5f6f7f8f9");
        ASSERT_EQ(psa_key_derivation_input_bytes(&op, PSA_KEY_DERIVATION_INPUT_SALT, salt.data(),
                                                 salt.size()),
                  PSA_SUCCESS);
        ASSERT_EQ(psa_key_derivation_input_bytes(&op, PSA_KEY_DERIVATION_INPUT_SECRET, ikm.data(),
                                                 ikm.size()),
                  PSA_SUCCESS);
        ASSERT_EQ(psa_key_derivation_input_bytes(&op, PSA_KEY_DERIVATION_INPUT_INFO, info.data(),
                                                 info.size()),
                  PSA_SUCCESS);
        // 42 bytes exceed one 32-byte SHA-256 block, so the expansion needs a second round, of
        // which 10 bytes are used.
        std::vector<uint8_t> okm(42);
        ASSERT_EQ(psa_key_derivation_output_bytes(&op, okm.data(), okm.size()), PSA_SUCCESS);
        psa_key_derivation_abort(&op);
        EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                           "34007208d5b887185865"));
    }
    // PBKDF2-HMAC-SHA-256, one iteration.
    {
        mbedtls_md_context_t md;
        mbedtls_md_init(&md);
        // The last argument asks for HMAC support, which PBKDF2 relies on.
        ASSERT_EQ(mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1), 0);
        std::vector<uint8_t> key(32);
        const unsigned char password[] = "password";
        const unsigned char salt[] = "salt";
        // The lengths 8 and 4 leave out the terminating zero of both strings.
        EXPECT_EQ(mbedtls_pkcs5_pbkdf2_hmac(&md, password, 8, salt, 4, 1, 32, key.data()), 0);
        mbedtls_md_free(&md);
        EXPECT_EQ(key, hex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
    }
    // AES-CCM, RFC 3610 packet vector 1 (8-byte tag), and a forged tag rejected.
    {
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_AES);
        psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT);
        // The tag length is part of the algorithm value, so the key's policy and both calls must
        // use this same value. No key size is set: it follows from the 16 imported bytes.
        const psa_algorithm_t alg = PSA_ALG_AEAD_WITH_SHORTENED_TAG(PSA_ALG_CCM, 8);
        psa_set_key_algorithm(&attributes, alg);
        auto aes_key = hex("c0965aa5e23cb74395fa1141a5a22e99");
        PsaKey key;
        ASSERT_EQ(psa_import_key(&attributes, aes_key.data(), aes_key.size(), &key.id),
                  PSA_SUCCESS);
        auto nonce = hex("00000003020100a0a1a2a3a4a5");
        auto aad = hex("0001020304050607");
        auto plain = hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
        // Ciphertext and tag are written together: 23 + 8 = 31 bytes.
        std::vector<uint8_t> sealed(plain.size() + 8);
        size_t length = 0;
        ASSERT_EQ(
            psa_aead_encrypt(key.id, alg, nonce.data(), nonce.size(), aad.data(), aad.size(),
                             plain.data(), plain.size(), sealed.data(), sealed.size(), &length),
            PSA_SUCCESS);
        EXPECT_EQ(sealed, hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"));
        // Flips one bit in the last tag byte, 0xe0 to 0xe1, and leaves the ciphertext intact, so
        // only the tag check can reject it.
        sealed.back() ^= 1;
        std::vector<uint8_t> opened(plain.size());
        EXPECT_EQ(
            psa_aead_decrypt(key.id, alg, nonce.data(), nonce.size(), aad.data(), aad.size(),
                             sealed.data(), sealed.size(), opened.data(), opened.size(), &length),
            PSA_ERROR_INVALID_SIGNATURE);
    }
}

}  // namespace
