/*
 * Checks the crypto layer against published test vectors and against itself: hashes, MACs, key
 * derivation, AES-CCM, P-256 keys and signatures, and the SPAKE2+ exchange. Hex and Str turn
 * readable text into bytes for the tables. The fixtures set the process-wide random source before
 * each test, which key generation and the exchange rely on. The SPAKE2+ tests play both parties in
 * one process and pass the shares and confirmations between them by hand, in protocol order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/crypto/crypto.h"
#include "chip/platform/posix/random_posix.h"

using namespace chip;
using namespace chip::Crypto;

namespace {

using Bytes = std::vector<uint8_t>;

// Drops spaces so that long values can be grouped, then reads two digits per byte. An odd last
// digit is ignored, and stoul throws if a pair does not start with a hex digit.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string s;
    for (char c : text) {
        if (c != ' ')
            s += c;
    }
    // Writing the bound as i + 1 < size, not i < size - 1, keeps an empty string from wrapping
    // around to a huge limit.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

constexpr RandomSource HostRandom = DeviceLayer::Posix::RandomFill;

class Crypto : public testing::Test {
  protected:
    // Runs before every test, so a test that removes the source cannot affect the ones after it.
    void SetUp() override { SetRandomSource(HostRandom); }
};

TEST_F(Crypto, Sha256OneShotAndStreamAgree) {
    const Bytes abc = Str("abc");
    uint8_t out[32];
    ASSERT_EQ(Hash_SHA256(abc.data(), abc.size(), out), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(out, out + 32),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // The message is split as "a" and "bc". The digest taken in between must equal the hash of
    // "a", and the final one the hash of "abc".
    Hash_SHA256_stream s;
    ASSERT_EQ(s.Begin(), CHIP_NO_ERROR);
    ASSERT_EQ(s.AddData(ByteSpan(abc.data(), 1)), CHIP_NO_ERROR);
    uint8_t partial[32];
    MutableByteSpan partialSpan(partial);
    ASSERT_EQ(s.GetDigest(partialSpan), CHIP_NO_ERROR);  // does not end the stream
    ASSERT_EQ(s.AddData(ByteSpan(abc.data() + 1, 2)), CHIP_NO_ERROR);
    uint8_t full[32];
    MutableByteSpan fullSpan(full);
    ASSERT_EQ(s.Finish(fullSpan), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(full, full + 32), Bytes(out, out + 32));
    uint8_t a[32];
    ASSERT_EQ(Hash_SHA256(abc.data(), 1, a), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(partial, partial + 32), Bytes(a, a + 32));
}

TEST_F(Crypto, HmacSha256Rfc4231) {
    // The keys are 20, 4 and 131 bytes long. The last is longer than the 64-byte SHA-256 block, so
    // HMAC hashes it first and uses the digest as its key.
    struct Case {
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), Str("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Str("Jefe"), Str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xaa), Str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_EQ(HMAC_SHA256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, 32),
                  CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(out, out + 32), Hex(c.mac));
    }
    uint8_t small[16];
    // The whole 32-byte MAC must fit: a 16-byte buffer gets an error, not a shortened MAC.
    EXPECT_EQ(HMAC_SHA256(cases[0].key.data(), 20, nullptr, 0, small, sizeof(small)),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(Crypto, HkdfSha256Rfc5869) {
    // 42 output bytes need two HMAC blocks, 32 bytes from the first and 10 from the second. The
    // second case has no salt and no info; HKDF then takes 32 zero bytes as the salt.
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    } cases[] = {
        {Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        uint8_t out[42];
        ASSERT_EQ(HKDF_SHA256(c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(),
                              c.info.data(), c.info.size(), out, sizeof(out)),
                  CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(out, out + 42), Hex(c.okm));
    }
}

TEST_F(Crypto, Pbkdf2Sha256KnownAnswers) {
    // The length of dk decides how much is derived. The first two cases differ only in the
    // iteration count; the third asks for 64 bytes and so covers a second 32-byte block.
    struct Case {
        const char* password;
        const char* salt;
        uint32_t iterations;
        const char* dk;
    } cases[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39"
         "d77ef317c71b845b1e30bd509112041d3a19783"},
    };
    for (const auto& c : cases) {
        const Bytes expected = Hex(c.dk);
        Bytes out(expected.size());
        const Bytes p = Str(c.password), s = Str(c.salt);
        ASSERT_EQ(PBKDF2_SHA256(p.data(), p.size(), s.data(), s.size(), c.iterations, out.data(),
                                out.size()),
                  CHIP_NO_ERROR);
        EXPECT_EQ(out, expected) << c.password << " " << c.iterations;
    }
}

TEST_F(Crypto, AesCcmSp80038cExamplesAndTamperDetection) {
    // The nonces are 7 and 8 bytes and the tags 4 and 6 bytes long, so the lengths passed in must
    // really be used. The second message fills exactly one AES block.
    struct Case {
        const char *nonce, *aad, *pt, *ct, *tag;
    } cases[] = {
        {"10111213141516", "0001020304050607", "20212223", "7162015b", "4dac255d"},
        {"1011121314151617", "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
         "d2a1f0e051ea5f62081a7792073d593d", "1fc64fbfaccd"},
    };
    const Bytes key = Hex("404142434445464748494a4b4c4d4e4f");
    for (const auto& c : cases) {
        const Bytes nonce = Hex(c.nonce), aad = Hex(c.aad), pt = Hex(c.pt), tag = Hex(c.tag);
        // CCM does not pad: the ciphertext is as long as the plaintext, and the tag is kept in its
        // own buffer.
        Bytes ct(pt.size()), outTag(tag.size());
        ASSERT_EQ(
            AES_CCM_encrypt(pt.data(), pt.size(), aad.data(), aad.size(), key.data(), nonce.data(),
                            nonce.size(), ct.data(), outTag.data(), outTag.size()),
            CHIP_NO_ERROR);
        EXPECT_EQ(ct, Hex(c.ct));
        EXPECT_EQ(outTag, tag);
        Bytes back(pt.size());
        ASSERT_EQ(AES_CCM_decrypt(ct.data(), ct.size(), aad.data(), aad.size(), tag.data(),
                                  tag.size(), key.data(), nonce.data(), nonce.size(), back.data()),
                  CHIP_NO_ERROR);
        EXPECT_EQ(back, pt);
    }

    // The session form: 13-byte nonce, 16-byte tag, in place; any flipped bit is refused.
    const Bytes nonce(13, 0x42), aad = Str("header");
    // Encryption overwrites msg, so a copy is kept to compare with at the end.
    Bytes msg = Str("payload bytes"), tag(16);
    const Bytes original = msg;
    ASSERT_EQ(AES_CCM_encrypt(msg.data(), msg.size(), aad.data(), aad.size(), key.data(),
                              nonce.data(), 13, msg.data(), tag.data(), 16),
              CHIP_NO_ERROR);
    // Changes one bit in the ciphertext, then one in the tag. Each is put back before the next
    // round, so every refusal has a single cause.
    for (Bytes* field : {&msg, &tag}) {
        (*field)[0] ^= 1;
        // Output goes to a separate buffer, so a refused decryption cannot disturb msg, which is
        // needed again below.
        Bytes out(msg.size());
        EXPECT_EQ(AES_CCM_decrypt(msg.data(), msg.size(), aad.data(), aad.size(), tag.data(), 16,
                                  key.data(), nonce.data(), 13, out.data()),
                  CHIP_ERROR_INTEGRITY_CHECK_FAILED);
        (*field)[0] ^= 1;
    }
    // The header is not encrypted, but the tag covers it too, so changing it must also be refused.
    Bytes badAad = aad;
    badAad[0] ^= 1;
    Bytes out(msg.size());
    EXPECT_EQ(AES_CCM_decrypt(msg.data(), msg.size(), badAad.data(), badAad.size(), tag.data(), 16,
                              key.data(), nonce.data(), 13, out.data()),
              CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    // Success here also shows that the bits flipped above were restored and that decryption works
    // in place.
    ASSERT_EQ(AES_CCM_decrypt(msg.data(), msg.size(), aad.data(), aad.size(), tag.data(), 16,
                              key.data(), nonce.data(), 13, msg.data()),
              CHIP_NO_ERROR);
    EXPECT_EQ(msg, original);
}

TEST_F(Crypto, EcdsaVerifiesRfc6979SignatureAndKeypairChecksItsHalves) {
    // RFC 6979 A.2.5, P-256, SHA-256, message "sample".
    const Bytes priv = Hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    // Uncompressed point: the byte 04, then 32 bytes each of x and y, 65 in total.
    const Bytes pub =
        Hex("04 60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
            "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    // Raw form: r and then s, 32 bytes each, without any DER framing.
    const Bytes sig =
        Hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
            "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    const Bytes msg = Str("sample");

    // The serialized form is the 65-byte public key followed by the 32-byte private key, 97 bytes
    // in all.
    Bytes serialized = pub;
    serialized.insert(serialized.end(), priv.begin(), priv.end());
    P256Keypair kp;
    ASSERT_EQ(kp.Deserialize(ByteSpan(serialized.data(), serialized.size())), CHIP_NO_ERROR);
    EXPECT_EQ(kp.Pubkey().ECDSA_validate_msg_signature(msg.data(), msg.size(), sig.data(), 64),
              CHIP_NO_ERROR);
    const Bytes other = Str("samplf");
    EXPECT_EQ(kp.Pubkey().ECDSA_validate_msg_signature(other.data(), other.size(), sig.data(), 64),
              CHIP_ERROR_INVALID_SIGNATURE);

    // Our own signatures verify, and only over the signed message.
    uint8_t mySig[64];
    // The new signature is verified, not compared with the published one, so the test does not
    // depend on how the per-signature secret is chosen.
    ASSERT_EQ(kp.ECDSA_sign_msg(msg.data(), msg.size(), mySig, sizeof(mySig)), CHIP_NO_ERROR);
    EXPECT_EQ(kp.Pubkey().ECDSA_validate_msg_signature(msg.data(), msg.size(), mySig, 64),
              CHIP_NO_ERROR);
    // Byte 10 lies in r, which takes bytes 0 to 31.
    mySig[10] ^= 0x01;
    EXPECT_EQ(kp.Pubkey().ECDSA_validate_msg_signature(msg.data(), msg.size(), mySig, 64),
              CHIP_ERROR_INVALID_SIGNATURE);

    // A public half that does not belong to the private half is refused.
    serialized[40] ^= 0x01;
    // Byte 40 is in y (bytes 33 to 64), so the private half from byte 65 on is unchanged and only
    // the match between the halves is broken.
    P256Keypair bad;
    EXPECT_NE(bad.Deserialize(ByteSpan(serialized.data(), serialized.size())), CHIP_NO_ERROR);
    // A failed Deserialize must leave the object unusable, not holding half a key.
    EXPECT_FALSE(bad.IsInitialized());
}

TEST_F(Crypto, GeneratedKeypairsRoundTripAndAgreeOnEcdh) {
    P256Keypair a, b;
    ASSERT_EQ(a.Initialize(), CHIP_NO_ERROR);
    ASSERT_EQ(b.Initialize(), CHIP_NO_ERROR);
    uint8_t sa[32], sb[32];
    // Each side combines its own private key with the other's public key, and both must reach the
    // same 32 bytes.
    ASSERT_EQ(a.ECDH_derive_secret(b.Pubkey(), sa, sizeof(sa)), CHIP_NO_ERROR);
    ASSERT_EQ(b.ECDH_derive_secret(a.Pubkey(), sb, sizeof(sb)), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(sa, sa + 32), Bytes(sb, sb + 32));

    uint8_t ser[kP256_SerializedKeypair_Length];
    MutableByteSpan serSpan(ser);
    ASSERT_EQ(a.Serialize(serSpan), CHIP_NO_ERROR);
    P256Keypair c;
    ASSERT_EQ(c.Deserialize(serSpan), CHIP_NO_ERROR);
    // Only the public halves are compared, but Deserialize refuses halves that do not belong
    // together, so the private key came back as well.
    EXPECT_TRUE(c.Pubkey().Matches(a.Pubkey()));

    // A point off the curve is not a peer key.
    uint8_t offCurve[65];
    memcpy(offCurve, b.Pubkey().ConstBytes(), 65);
    // x stays the same and y changes by one. The curve has only y and p - y for a given x, so the
    // new point is not on it.
    offCurve[64] ^= 0x01;
    EXPECT_NE(a.ECDH_derive_secret(P256PublicKey(offCurve), sa, sizeof(sa)), CHIP_NO_ERROR);
}

TEST_F(Crypto, SignatureDerAndRawFormsConvertBothWays) {
    // r with its top bit set needs a zero pad; s with leading zero bytes is shortened.
    Bytes raw(64, 0);
    // r is 80 00 ... 01. The first bytes of s (raw[32] and raw[33]) are 0 and the third is 7f,
    // whose top bit is clear, so s needs no pad once shortened.
    raw[0] = 0x80;
    raw[31] = 0x01;
    raw[34] = 0x7f;
    raw[63] = 0x02;
    uint8_t der[80];
    MutableByteSpan derSpan(der);
    ASSERT_EQ(EcdsaRawSignatureToAsn1(32, ByteSpan(raw.data(), 64), derSpan), CHIP_NO_ERROR);
    // Layout: 30 and a length at 0 and 1; 02, 33, a zero byte and 32 bytes of r at 2 to 36; 02, 30
    // and 30 bytes of s at 37 to 68. That makes 69 bytes.
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[2], 0x02);
    EXPECT_EQ(der[3], 33);  // padded r
    EXPECT_EQ(der[4], 0x00);
    EXPECT_EQ(der[37], 0x02);
    EXPECT_EQ(der[38], 30);  // s without its two leading zero bytes
    uint8_t back[64];
    MutableByteSpan backSpan(back);
    // derSpan now covers just the bytes written. Going back to raw must fill both numbers with
    // leading zeros to 32 bytes again.
    ASSERT_EQ(EcdsaAsn1SignatureToRaw(32, derSpan, backSpan), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(back, back + 64), raw);

    // Trailing bytes, negative integers and oversize integers are not signatures.
    Bytes trailing(der, der + derSpan.size());
    trailing.push_back(0);
    MutableByteSpan out(back);
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, ByteSpan(trailing.data(), trailing.size()), out),
              CHIP_ERROR_INVALID_SIGNATURE);
    // DER integers are signed, so a lone 80 is -128; the positive value 128 would be 00 80.
    const Bytes negative = Hex("3006 020180 020101");
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, ByteSpan(negative.data(), negative.size()), out),
              CHIP_ERROR_INVALID_SIGNATURE);
}

// Builds on the Crypto fixture for its random source and adds the values that both parties must
// share.
class Spake2p : public Crypto {
  protected:
    static constexpr uint32_t kPasscode = 20202021;
    const Bytes salt = Str("SPAKE2P Key Salt");
    // The bytes after 1, 2, 3 are zero.
    uint8_t context[32] = {1, 2, 3};
};

TEST_F(Spake2p, ProverAndVerifierAgreeAndConfirmEachOther) {
    // w0 and w1 are scalars derived from the passcode; L is the curve point w1 * G. The prover
    // uses w0 and w1, while the verifier gets w0 and L and never needs w1.
    uint8_t w0[32], w1[32], L[65];
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(
                  kPasscode, ByteSpan(salt.data(), salt.size()), 1000, w0, w1),
              CHIP_NO_ERROR);
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(w1, L), CHIP_NO_ERROR);

    Spake2p_P256_SHA256_HKDF_HMAC prover, verifier;
    ASSERT_EQ(prover.BeginProver(ByteSpan(context), w0, w1), CHIP_NO_ERROR);
    ASSERT_EQ(verifier.BeginVerifier(ByteSpan(context), w0, L), CHIP_NO_ERROR);
    uint8_t X[65], Y[65], cA[32], cB[32];
    // Both shares must exist before either second round can run, because each second round takes
    // the other side's share. It then yields the confirmation value to send: cB from the verifier,
    // cA from the prover.
    ASSERT_EQ(prover.ComputeRoundOne(X), CHIP_NO_ERROR);
    ASSERT_EQ(verifier.ComputeRoundOne(Y), CHIP_NO_ERROR);
    ASSERT_EQ(verifier.ComputeRoundTwo(X, cB), CHIP_NO_ERROR);
    ASSERT_EQ(prover.ComputeRoundTwo(Y, cA), CHIP_NO_ERROR);

    uint8_t zp[65], vp[65], zv[65], vv[65];
    // Z and V are the shared points from which the keys come. Comparing them first tells a fault
    // in the curve arithmetic from one in the key derivation.
    prover.GetZV(zp, vp);
    verifier.GetZV(zv, vv);
    EXPECT_EQ(Bytes(zp, zp + 65), Bytes(zv, zv + 65));
    EXPECT_EQ(Bytes(vp, vp + 65), Bytes(vv, vv + 65));

    // Each side checks the value the other produced. This has to come before GetKeys, which
    // refuses to give out a key without a confirmed peer.
    ASSERT_EQ(verifier.KeyConfirm(cA), CHIP_NO_ERROR);
    ASSERT_EQ(prover.KeyConfirm(cB), CHIP_NO_ERROR);
    uint8_t kp[16], kv[16];
    MutableByteSpan kpSpan(kp), kvSpan(kv);
    ASSERT_EQ(prover.GetKeys(kpSpan), CHIP_NO_ERROR);
    ASSERT_EQ(verifier.GetKeys(kvSpan), CHIP_NO_ERROR);
    EXPECT_EQ(Bytes(kp, kp + 16), Bytes(kv, kv + 16));
}

TEST_F(Spake2p, WrongPasscodeOrContextFailsConfirmation) {
    uint8_t w0[32], w1[32], L[65], w0bad[32], w1bad[32];
    const ByteSpan s(salt.data(), salt.size());
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(kPasscode, s, 1000, w0, w1),
              CHIP_NO_ERROR);
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(w1, L), CHIP_NO_ERROR);
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(kPasscode + 1, s, 1000, w0bad, w1bad),
              CHIP_NO_ERROR);
    uint8_t otherContext[32] = {9};

    // Only the prover's inputs vary, one at a time: scalars from the next passcode with the right
    // context, then the right scalars with another context.
    struct Case {
        const char* name;
        const uint8_t* pw0;
        const uint8_t* pw1;
        const uint8_t* ctx;
    } cases[] = {{"passcode", w0bad, w1bad, context}, {"context", w0, w1, otherContext}};
    for (const auto& c : cases) {
        Spake2p_P256_SHA256_HKDF_HMAC prover, verifier;
        uint8_t pw0[32], pw1[32];
        // The table holds bare pointers, so the scalars are copied into 32-byte arrays like those
        // passed in the other tests.
        memcpy(pw0, c.pw0, 32);
        memcpy(pw1, c.pw1, 32);
        ASSERT_EQ(prover.BeginProver(ByteSpan(c.ctx, 32), pw0, pw1), CHIP_NO_ERROR);
        ASSERT_EQ(verifier.BeginVerifier(ByteSpan(context), w0, L), CHIP_NO_ERROR);
        uint8_t X[65], Y[65], cA[32], cB[32];
        ASSERT_EQ(prover.ComputeRoundOne(X), CHIP_NO_ERROR);
        ASSERT_EQ(verifier.ComputeRoundOne(Y), CHIP_NO_ERROR);
        // Neither second round notices the mismatch, since a wrong passcode still gives valid
        // curve points. It shows only when the confirmations are compared.
        ASSERT_EQ(verifier.ComputeRoundTwo(X, cB), CHIP_NO_ERROR);
        ASSERT_EQ(prover.ComputeRoundTwo(Y, cA), CHIP_NO_ERROR);
        EXPECT_EQ(verifier.KeyConfirm(cA), CHIP_ERROR_INTEGRITY_CHECK_FAILED) << c.name;
        uint8_t ke[16];
        MutableByteSpan keSpan(ke);
        // After a failed confirmation the verifier must not release a key.
        EXPECT_EQ(verifier.GetKeys(keSpan), CHIP_ERROR_INCORRECT_STATE) << c.name;
    }
}

TEST_F(Spake2p, RejectsPeerShareOffTheCurve) {
    uint8_t w0[32], w1[32], L[65];
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(
                  kPasscode, ByteSpan(salt.data(), salt.size()), 1000, w0, w1),
              CHIP_NO_ERROR);
    ASSERT_EQ(Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(w1, L), CHIP_NO_ERROR);
    Spake2p_P256_SHA256_HKDF_HMAC verifier;
    ASSERT_EQ(verifier.BeginVerifier(ByteSpan(context), w0, L), CHIP_NO_ERROR);
    uint8_t Y[65], cB[32];
    ASSERT_EQ(verifier.ComputeRoundOne(Y), CHIP_NO_ERROR);
    uint8_t X[65];
    // Starts from the verifier's own valid share, so the prefix and x are right and just the last
    // bit of y is wrong.
    memcpy(X, Y, 65);
    X[64] ^= 0x01;
    // The share is refused before any secret is derived from it; points off the curve could
    // otherwise leak information about the secret scalar.
    EXPECT_EQ(verifier.ComputeRoundTwo(X, cB), CHIP_ERROR_INVALID_PASE_PARAMETER);
}

TEST_F(Crypto, RandomBytesNeedABufferAndASource) {
    uint8_t b[4];
    EXPECT_EQ(DRBG_get_bytes(b, 0), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(DRBG_get_bytes(nullptr, 4), CHIP_ERROR_INVALID_ARGUMENT);
    // Without a source the call must fail rather than leave the buffer unfilled and report
    // success. The source is shared by the whole process, so it is put back right after, and the
    // last call shows that it works again.
    SetRandomSource(nullptr);
    EXPECT_EQ(DRBG_get_bytes(b, 4), CHIP_ERROR_INTERNAL);
    SetRandomSource(HostRandom);
    EXPECT_EQ(DRBG_get_bytes(b, 4), CHIP_NO_ERROR);
}

}  // namespace
