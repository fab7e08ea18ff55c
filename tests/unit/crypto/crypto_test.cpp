// The crypto operations: the key object, AES and ECDSA on the simulated processor's engine,
// device-bound wrapping, random keys, public keys and CSRs through PSA. Results are checked with
// mbedTLS's own parsers and verifiers and against published AES vectors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_csr.h"

namespace {

using crypto_test::bytes_of;
using crypto_test::CryptoTest;
using crypto_test::free_key;
using crypto_test::logged;
using crypto_test::make_key;
using crypto_test::pattern;
using crypto_test::run_in_task;

// Exercises the key and crypto calls from outside: each test builds or generates keys, runs the
// firmware calls inside run_in_task and compares the results with published vectors, the openssl
// command or mbedTLS. The helpers hex, openssl_enc, signature_verifies and make_pair_p256 supply
// inputs and independent answers, so an error in the engine cannot confirm itself. Keys made with
// make_key or make_pair_p256 belong to the test and are released with free_key. An ASSERT inside a
// run_in_task lambda leaves just that lambda, so results used after it are checked again outside.
// Switches on the simulated processor act on all later calls, which fixes the order of steps in
// the wrapping tests.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    // The bound takes whole pairs of digits: an empty text gives no bytes, and a single digit left
    // at the end is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST_F(CryptoTest, KeyObjectsTakeOnlyTheLengthsTheirTypeAllows) {
    struct Case {
        VeskHalCryptoKeyType type;
        size_t length;
        VeskHalCryptoStatus expected;
    };
    // Fixed-size types take one length, while HMAC and Matter setup keys take a range that runs up
    // to 996. The P-224 public key is refused at 65 bytes because that is the length for P-256;
    // its own is 57.
    const Case cases[] = {
        {VeskHalCryptoKeyTypeAes128, 16, VeskHalCryptoStatusOk},
        {VeskHalCryptoKeyTypeAes128, 15, VeskHalCryptoStatusInvalidParameter},
        {VeskHalCryptoKeyTypeEcdsaPub256, 65, VeskHalCryptoStatusOk},
        {VeskHalCryptoKeyTypeEcdsaPub224, 65, VeskHalCryptoStatusInvalidParameter},
        {VeskHalCryptoKeyTypeHmacSha1, 0, VeskHalCryptoStatusOk},
        {VeskHalCryptoKeyTypeHmacSha1, 996, VeskHalCryptoStatusOk},
        {VeskHalCryptoKeyTypeMatterSetup, 997, VeskHalCryptoStatusInvalidParameter},
    };
    // One buffer serves every case, each using its first c.length bytes. It is one byte longer
    // than the largest allowed key, so the 997-byte case does not point past its end.
    const std::vector<uint8_t> data = pattern(997, 1);
    for (const Case& c : cases) {
        run_in_task([&] {
            VeskHalCryptoKey* key = nullptr;
            EXPECT_EQ(vesk_hal_crypto_key_init_raw(&key, c.type, data.data(), c.length), c.expected)
                << c.type << "/" << c.length;
            // A refused length must leave the caller's pointer null, so there is nothing to free
            // on failure.
            EXPECT_EQ(key != nullptr, c.expected == VeskHalCryptoStatusOk);
            if (key != nullptr) {
                EXPECT_EQ(key->length, c.length);
                EXPECT_FALSE(vesk_hal_crypto_key_is_wrapped(key));
                vesk_hal_crypto_key_free(key);
            }
        });
    }
}

// NIST SP 800-38A F.1.1, F.2.1, F.5.1: AES-128 with the key 2b7e1516..., first two blocks.
TEST_F(CryptoTest, AesMatchesThePublishedVectorsInEveryMode) {
    const std::vector<uint8_t> key_bytes = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<uint8_t> plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::vector<uint8_t> iv = hex("000102030405060708090a0b0c0d0e0f");
    // The last byte is 0xff, so the second block tests the carry: the counter goes from ...fdfeff
    // to ...fdff00. An engine that raised just the last byte would get the first block right and
    // the second wrong.
    const std::vector<uint8_t> counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    struct Case {
        VeskHalCryptoAesMode mode;
        // Null for ECB, which takes no IV. The other modes point at the vectors above, which
        // outlive the table.
        const std::vector<uint8_t>* iv;
        std::string expected;
    };
    const Case cases[] = {
        {VeskHalCryptoAesModeECB, nullptr,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
        {VeskHalCryptoAesModeCBC, &iv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {VeskHalCryptoAesModeCTR, &counter,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
    };
    // One key object serves all three modes, whereas the AES object is made anew for each, because
    // the mode is fixed when it is initialised.
    VeskHalCryptoKey* key = make_key(VeskHalCryptoKeyTypeAes128, key_bytes);
    for (const Case& c : cases) {
        // Two blocks are encrypted in one call, so chaining in CBC and counting in CTR are covered
        // as well as the cipher itself.
        std::vector<uint8_t> out(plain.size());
        run_in_task([&] {
            VeskHalCryptoAes* aes = nullptr;
            ASSERT_EQ(vesk_hal_crypto_aes_init(&aes, c.mode, key), VeskHalCryptoStatusOk);
            EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, c.iv ? c.iv->data() : nullptr, plain.data(),
                                                  static_cast<uint16_t>(plain.size()), out.data()),
                      VeskHalCryptoStatusOk);
            vesk_hal_crypto_aes_deinit(aes);
        });
        EXPECT_EQ(out, hex(c.expected)) << "mode " << int(c.mode);
    }
    free_key(key);
}

// What `openssl enc` makes of data with a key and IV (no padding), or empty if it cannot run.
std::vector<uint8_t> openssl_enc(const char* cipher, const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& iv, const std::vector<uint8_t>& data) {
    const auto to_hex = [](const std::vector<uint8_t>& bytes) {
        std::string out;
        // Two hex digits and the terminating zero that snprintf writes.
        char two[3];
        for (uint8_t b : bytes) {
            snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The finished name is used again for the command and the removal.
    char in_path[] = "/tmp/crypto-enc-XXXXXX";
    const int fd = mkstemp(in_path);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        return {};
    }
    close(fd);
    // Without -nopad, openssl would add padding in the ECB and CBC modes and the output would be
    // longer than the engine's. In return the data must be a multiple of 16 bytes.
    std::string command = std::string("openssl enc -") + cipher + " -nopad -K " + to_hex(key);
    // An empty IV stands for a mode without one, as ECB here, and the option is then left off the
    // command.
    if (!iv.empty()) {
        command += " -iv " + to_hex(iv);
    }
    command += std::string(" -in ") + in_path;
    std::vector<uint8_t> out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        uint8_t buffer[256];
        size_t n;
        // The output is binary and may contain zero bytes, so it is gathered by count and not as a
        // string. For 1392 bytes the loop takes five full buffers and then 112 bytes.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.insert(out.end(), buffer, buffer + n);
        }
        pclose(pipe);
    }
    unlink(in_path);
    return out;
}

TEST_F(CryptoTest, AesMatchesOpensslEncInEveryModeAndKeySize) {
    struct Case {
        VeskHalCryptoKeyType type;
        VeskHalCryptoAesMode mode;
        const char* cipher;
    };
    const Case cases[] = {
        {VeskHalCryptoKeyTypeAes128, VeskHalCryptoAesModeECB, "aes-128-ecb"},
        {VeskHalCryptoKeyTypeAes192, VeskHalCryptoAesModeCBC, "aes-192-cbc"},
        {VeskHalCryptoKeyTypeAes256, VeskHalCryptoAesModeCTR, "aes-256-ctr"},
        {VeskHalCryptoKeyTypeAes256, VeskHalCryptoAesModeCBC, "aes-256-cbc"},
    };
    // 1392 bytes are 87 blocks, the longest input shown to be accepted in one call; the length
    // test below has 1408 refused.
    const std::vector<uint8_t> data = pattern(1392, 5);
    const std::vector<uint8_t> iv = pattern(16, 77);
    for (const Case& c : cases) {
        // The key length follows from the type, and the seed differs between types, so each key
        // size gets its own bytes. The two AES-256 cases share a key and differ in mode.
        const std::vector<uint8_t> key_bytes =
            pattern(vesk_hal_crypto_key_type_size(c.type), static_cast<uint8_t>(c.type * 31));
        VeskHalCryptoKey* key = make_key(c.type, key_bytes);
        const bool ecb = c.mode == VeskHalCryptoAesModeECB;
        std::vector<uint8_t> out(data.size());
        run_in_task([&] {
            VeskHalCryptoAes* aes = nullptr;
            ASSERT_EQ(vesk_hal_crypto_aes_init(&aes, c.mode, key), VeskHalCryptoStatusOk);
            EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, ecb ? nullptr : iv.data(), data.data(),
                                                  static_cast<uint16_t>(data.size()), out.data()),
                      VeskHalCryptoStatusOk);
            vesk_hal_crypto_aes_deinit(aes);
        });
        // Both sides get the same key, IV and data. If openssl did not run, its result is empty
        // and this comparison fails, so the test cannot pass without it.
        EXPECT_EQ(out, openssl_enc(c.cipher, key_bytes, ecb ? std::vector<uint8_t>{} : iv, data))
            << c.cipher;
        free_key(key);
    }
}

TEST_F(CryptoTest, AesRefusesWrongLengthsAMissingIvAndNonAesKeys) {
    VeskHalCryptoKey* key = make_key(VeskHalCryptoKeyTypeAes256, pattern(32, 1));
    // It has the same 32 bytes as the AES-256 key, so the refusal below can rest on nothing but
    // the type.
    VeskHalCryptoKey* hmac = make_key(VeskHalCryptoKeyTypeHmacSha256, pattern(32, 1));
    run_in_task([&] {
        std::vector<uint8_t> in(1408), out(1408);
        VeskHalCryptoAes* aes = nullptr;
        EXPECT_EQ(vesk_hal_crypto_aes_init(&aes, VeskHalCryptoAesModeECB, hmac),
                  VeskHalCryptoStatusInvalidParameter);
        ASSERT_EQ(vesk_hal_crypto_aes_init(&aes, VeskHalCryptoAesModeCBC, key),
                  VeskHalCryptoStatusOk);
        // CBC cannot start without an IV, so a null pointer is an error here, though ECB accepts
        // it in the tests above.
        EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, nullptr, in.data(), 16, out.data()),
                  VeskHalCryptoStatusInvalidParameter);
        // 15 is not a whole block, and no padding is added for the caller.
        EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, in.data(), in.data(), 15, out.data()),
                  VeskHalCryptoStatusInvalidParameter);
        // 1408 is 88 whole blocks, so this is refused for its size and not for its alignment. One
        // block less is accepted next, on the same object, which also shows that refused calls
        // leave it usable.
        EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, in.data(), in.data(), 1408, out.data()),
                  VeskHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, in.data(), in.data(), 1392, out.data()),
                  VeskHalCryptoStatusOk);
        vesk_hal_crypto_aes_deinit(aes);
    });
    free_key(key);
    free_key(hmac);
}

// Signs message with key and checks the DER signature against pub with mbedTLS's verifier.
bool signature_verifies(const VeskHalCryptoKey* key, const VeskHalCryptoKey* pub,
                        const std::vector<uint8_t>& message, size_t* length_out = nullptr) {
    // The length goes in as the room in the buffer and comes back as the length of the DER
    // signature, which changes from one signature to the next. The verifier must be given the
    // returned value.
    uint8_t signature[80];
    size_t length = sizeof signature;
    // If the signer cannot be initialised, the ASSERT leaves the lambda with this value in place,
    // and the function returns false instead of checking an unwritten signature.
    VeskHalCryptoStatus status = VeskHalCryptoStatusFail;
    run_in_task([&] {
        VeskHalCryptoEcdsaSign* sign = nullptr;
        ASSERT_EQ(vesk_hal_crypto_ecdsa_sign_init(&sign, VeskHalCryptoEcdsaModeSha256, key),
                  VeskHalCryptoStatusOk);
        // The message itself is passed, not its hash. Its length goes through a 16-bit parameter,
        // so messages above 65535 bytes would be cut short by the cast.
        status = vesk_hal_crypto_ecdsa_sign(
            sign, message.data(), static_cast<uint16_t>(message.size()), signature, &length);
        vesk_hal_crypto_ecdsa_sign_deinit(sign);
    });
    if (status != VeskHalCryptoStatusOk) {
        return false;
    }
    if (length_out != nullptr) {
        *length_out = length;
    }
    uint8_t hash[32];
    // The hash is computed again by mbedTLS, so a signature over a wrongly hashed message does not
    // verify. The last argument, 0, selects SHA-256 rather than SHA-224.
    mbedtls_sha256(message.data(), message.size(), hash, 0);
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    // The order matters: the curve has to be loaded before the public point can be decoded on it,
    // and both must be there before the signature is checked. The first step that fails skips the
    // rest, and the context is freed either way.
    bool ok = mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, pub->data, pub->length) == 0 &&
              mbedtls_ecdsa_read_signature(&ecdsa, hash, sizeof hash, signature, length) == 0;
    mbedtls_ecdsa_free(&ecdsa);
    return ok;
}

// Both pointers start null, so a pair whose generation failed can be told from a good one. The
// test that receives the pair frees both keys.
struct KeyPair {
    VeskHalCryptoKey* priv = nullptr;
    VeskHalCryptoKey* pub = nullptr;
};

// Draws a random private key and derives the public key from it. A failure ends just the lambda
// and the pair is still returned, perhaps with a null public key, which callers can test before
// using it.
KeyPair make_pair_p256() {
    KeyPair pair;
    run_in_task([&] {
        ASSERT_EQ(vesk_hal_crypto_gen_random_key(&pair.priv, VeskHalCryptoKeyTypeEcdsaPriv256),
                  VeskHalCryptoStatusOk);
        ASSERT_EQ(vesk_hal_crypto_gen_asymmetric_pub_key(pair.priv, &pair.pub),
                  VeskHalCryptoStatusOk);
    });
    return pair;
}

TEST_F(CryptoTest, ASignatureOfAGeneratedKeyVerifiesAgainstItsPublicKey) {
    KeyPair pair = make_pair_p256();
    ASSERT_NE(pair.pub, nullptr);
    EXPECT_EQ(pair.pub->type, VeskHalCryptoKeyTypeEcdsaPub256);
    // An uncompressed P-256 point is the marker byte 0x04 followed by two 32-byte coordinates: 1 +
    // 32 + 32 = 65.
    EXPECT_EQ(pair.pub->length, 65);
    EXPECT_EQ(pair.pub->data[0], 0x04);
    size_t length = 0;
    EXPECT_TRUE(signature_verifies(pair.priv, pair.pub, pattern(130, 4), &length));
    // The bounds follow from DER. Each of the two integers has at most 33 bytes plus 2 of header,
    // and the sequence adds 2 more: 2 * 35 + 2 = 72. With one-byte integers the least is 2 * 3 + 2
    // = 8.
    EXPECT_LE(length, 72u);
    EXPECT_GE(length, 8u);
    EXPECT_TRUE(signature_verifies(pair.priv, pair.pub, {})) << "an empty message";

    VeskHalCryptoKey* p224 = nullptr;
    run_in_task([&] {
        VeskHalCryptoEcdsaSign* sign = nullptr;
        // A public key cannot sign, so it is turned away at initialisation and there is no sign
        // object to release.
        EXPECT_EQ(vesk_hal_crypto_ecdsa_sign_init(&sign, VeskHalCryptoEcdsaModeSha256, pair.pub),
                  VeskHalCryptoStatusInvalidParameter);
        ASSERT_EQ(vesk_hal_crypto_gen_random_key(&p224, VeskHalCryptoKeyTypeEcdsaPriv224),
                  VeskHalCryptoStatusOk);
        VeskHalCryptoKey* pub224 = nullptr;
        ASSERT_EQ(vesk_hal_crypto_gen_asymmetric_pub_key(p224, &pub224), VeskHalCryptoStatusOk);
        // The same form as for P-256, with 28-byte coordinates: 1 + 28 + 28 = 57.
        EXPECT_EQ(pub224->length, 57);
        vesk_hal_crypto_key_free(pub224);
        vesk_hal_crypto_key_free(p224);
    });
    free_key(pair.priv);
    free_key(pair.pub);
}

TEST_F(CryptoTest, AWrappedKeySignsOnThisDeviceOnlyAndHidesThePlainKey) {
    KeyPair pair = make_pair_p256();
    VeskHalCryptoKey* wrapped = nullptr;
    run_in_task([&] {
        ASSERT_EQ(vesk_hal_crypto_wrap_key(pair.priv, &wrapped), VeskHalCryptoStatusOk);
        VeskHalCryptoKey* twice = nullptr;
        // Neither wrapping twice nor deriving a public key works on a wrapped key. The public key
        // therefore has to be made from the plain private key before that one is given up.
        EXPECT_EQ(vesk_hal_crypto_wrap_key(wrapped, &twice), VeskHalCryptoStatusInvalidParameter);
        VeskHalCryptoKey* pub = nullptr;
        EXPECT_EQ(vesk_hal_crypto_gen_asymmetric_pub_key(wrapped, &pub),
                  VeskHalCryptoStatusInvalidParameter);
    });
    ASSERT_NE(wrapped, nullptr);
    EXPECT_TRUE(vesk_hal_crypto_key_is_wrapped(wrapped));
    // Type and length stay those of the plain key while the bytes differ, so code that needs to
    // know must ask vesk_hal_crypto_key_is_wrapped and cannot go by the length.
    EXPECT_EQ(wrapped->type, VeskHalCryptoKeyTypeEcdsaPriv256);
    EXPECT_EQ(wrapped->length, 32);
    EXPECT_NE(bytes_of(wrapped), bytes_of(pair.priv));
    // The signature made with the wrapped key is checked against the public key of the plain one,
    // which shows that both hold the same private key.
    EXPECT_TRUE(signature_verifies(wrapped, pair.pub, pattern(100, 1)));

    // From here on the simulated processor acts as another device, so the check that the wrapped
    // key works has to come before this line.
    vesk_nwp_crypto_become_other_device();
    firmware_env::LogCapture log;
    EXPECT_FALSE(signature_verifies(wrapped, pair.pub, pattern(100, 1)));
    EXPECT_TRUE(logged(log, "Failed to sign data, Error Code : 0x0001CCA2"));
    // The plain key still signs on the other device. That ties the failure above to the wrapping
    // and not to an engine that stopped working.
    EXPECT_TRUE(signature_verifies(pair.priv, pair.pub, pattern(100, 1)));
    free_key(wrapped);
    free_key(pair.priv);
    free_key(pair.pub);
}

TEST_F(CryptoTest, WrappingKeepsHmacLengthsPadsTheRestAndFallsBackWhenUnavailable) {
    VeskHalCryptoKey* hmac = make_key(VeskHalCryptoKeyTypeHmacSha1, pattern(20, 1));
    VeskHalCryptoKey* aes = make_key(VeskHalCryptoKeyTypeAes128, pattern(16, 1));
    run_in_task([&] {
        VeskHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vesk_hal_crypto_wrap_key(hmac, &wrapped), VeskHalCryptoStatusOk);
        // An HMAC key keeps its 20 bytes, while the 16-byte AES key below grows to 32. Callers
        // must take the length from the wrapped key and not from the plain one.
        EXPECT_EQ(wrapped->length, 20);
        vesk_hal_crypto_key_free(wrapped);
        ASSERT_EQ(vesk_hal_crypto_wrap_key(aes, &wrapped), VeskHalCryptoStatusOk);
        EXPECT_EQ(wrapped->length, 32);
        vesk_hal_crypto_key_free(wrapped);
    });
    // Switched off after the successful wraps, since it affects every later call. The result is
    // then Unavailable with a null key, so a caller can tell this case from a bad parameter and go
    // on with the plain key.
    vesk_nwp_crypto_set_wrap_supported(false);
    firmware_env::LogCapture log;
    run_in_task([&] {
        VeskHalCryptoKey* wrapped = nullptr;
        EXPECT_EQ(vesk_hal_crypto_wrap_key(aes, &wrapped), VeskHalCryptoStatusUnavailable);
        EXPECT_EQ(wrapped, nullptr);
    });
    EXPECT_EQ(log.text(), "");
    free_key(hmac);
    free_key(aes);
}

TEST_F(CryptoTest, AWrappedAesKeyEncryptsAsItsPlainForm) {
    VeskHalCryptoKey* key = make_key(VeskHalCryptoKeyTypeAes256, pattern(32, 9));
    const std::vector<uint8_t> block = pattern(16, 3);
    std::vector<uint8_t> plain_out(16), wrapped_out(16);
    run_in_task([&] {
        VeskHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vesk_hal_crypto_wrap_key(key, &wrapped), VeskHalCryptoStatusOk);
        // Both keys go through the same steps with a fresh AES object, each writing to its own
        // buffer, so the key's form is the one difference between the two runs.
        for (auto [k, out] : {std::pair{key, &plain_out}, std::pair{wrapped, &wrapped_out}}) {
            VeskHalCryptoAes* aes = nullptr;
            ASSERT_EQ(vesk_hal_crypto_aes_init(&aes, VeskHalCryptoAesModeECB, k),
                      VeskHalCryptoStatusOk);
            EXPECT_EQ(vesk_hal_crypto_aes_encrypt(aes, nullptr, block.data(), 16, out->data()),
                      VeskHalCryptoStatusOk);
            vesk_hal_crypto_aes_deinit(aes);
        }
        vesk_hal_crypto_key_free(wrapped);
    });
    EXPECT_EQ(plain_out, wrapped_out);
    // Equal outputs alone would also come from an engine that just copied its input; this rules
    // that out.
    EXPECT_NE(plain_out, block);
    free_key(key);
}

TEST_F(CryptoTest, RandomKeysHaveTheirTypesSizeAndTheDrawIsTriedTenTimes) {
    run_in_task([] {
        VeskHalCryptoKey* key = nullptr;
        // A public key follows from a private one and cannot be drawn at random, so its type is
        // refused.
        EXPECT_EQ(vesk_hal_crypto_gen_random_key(&key, VeskHalCryptoKeyTypeEcdsaPub224),
                  VeskHalCryptoStatusInvalidParameter);
        ASSERT_EQ(vesk_hal_crypto_gen_random_key(&key, VeskHalCryptoKeyTypeHmacSha384),
                  VeskHalCryptoStatusOk);
        EXPECT_EQ(key->length, 48);
        vesk_hal_crypto_key_free(key);

        uint8_t buf[64];
        // With nine repeats reported, the tenth and last try delivers. With ten, all tries are
        // used up and the call gives a driver error instead of filling the buffer with doubtful
        // bytes.
        vesk_nwp_crypto_report_trng_repeats(9);
        EXPECT_EQ(vesk_hal_crypto_gen_random_buf(buf, sizeof buf), VeskHalCryptoStatusOk);
        vesk_nwp_crypto_report_trng_repeats(10);
        EXPECT_EQ(vesk_hal_crypto_gen_random_buf(buf, sizeof buf), VeskHalCryptoStatusDriverError);
        // Clears the setting, so that later draws are not counted against it.
        vesk_nwp_crypto_report_trng_repeats(0);
    });
}

TEST_F(CryptoTest, ACsrParsesAndItsSignatureVerifiesWithTheSubjectAsGiven) {
    KeyPair pair = make_pair_p256();
    VeskHalCryptoKey* csr = nullptr;
    run_in_task([&] {
        ASSERT_EQ(
            vesk_hal_crypto_gen_csr_der_ecdsa256(pair.priv, &csr, "CN=Device 17, O=Ornel, C=DE"),
            VeskHalCryptoStatusOk);
        VeskHalCryptoKey* none = nullptr;
        // Signing the request needs the private key. The subject is valid here, so the key is what
        // gets refused, while the next call has a good key and an attribute name that cannot be
        // encoded.
        EXPECT_EQ(vesk_hal_crypto_gen_csr_der_ecdsa256(pair.pub, &none, "CN=x"),
                  VeskHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vesk_hal_crypto_gen_csr_der_ecdsa256(pair.priv, &none, "ZZ=unknown attribute"),
                  VeskHalCryptoStatusDriverError);
    });
    // Repeated outside the task because the ASSERT in the lambda ends just the lambda, and csr is
    // used from here on.
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(csr->type, VeskHalCryptoKeyTypeCsrDerEcdsa256);
    mbedtls_x509_csr parsed;
    mbedtls_x509_csr_init(&parsed);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr->data, csr->length), 0);
    char subject[128];
    mbedtls_x509_dn_gets(subject, sizeof subject, &parsed.subject);
    // The attributes must come back in the order in which they were given.
    EXPECT_STREQ(subject, "CN=Device 17, O=Ornel, C=DE");
    uint8_t hash[32];
    // The signature covers the inner request structure, whose raw bytes mbedTLS keeps in cri, and
    // not the whole DER. Hashing the full buffer would include the signature itself and never
    // match.
    mbedtls_sha256(parsed.cri.p, parsed.cri.len, hash, 0);
    // The public key is taken from the request itself, so this shows that the key it names and the
    // key that signed it belong together, as an issuer would check.
    EXPECT_EQ(mbedtls_pk_verify(&parsed.pk, MBEDTLS_MD_SHA256, hash, sizeof hash, parsed.sig.p,
                                parsed.sig.len),
              0);
    mbedtls_x509_csr_free(&parsed);
    free_key(csr);
    free_key(pair.priv);
    free_key(pair.pub);
}

}  // namespace
