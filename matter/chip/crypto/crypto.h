// Crypto PAL of the Matter stack: hashes, MACs, key derivation, AES-CCM, P-256 and the SPAKE2+
// group operations. Reentrant: objects are per caller, nothing here takes a lock. Random numbers
// come from the source installed with SetRandomSource (the hardware generator on the chip).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip::Crypto {

inline constexpr size_t kSHA256_Hash_Length = 32;
inline constexpr size_t kAES_CCM128_Key_Length = 16;
inline constexpr size_t kAES_CCM_Nonce_Length = 13;
inline constexpr size_t kAES_CCM_Tag_Length = 16;
inline constexpr size_t kP256_FE_Length = 32;
inline constexpr size_t kP256_PrivateKey_Length = 32;
inline constexpr size_t kP256_PublicKey_Length = 65;
inline constexpr size_t kP256_Point_Length = 65;
inline constexpr size_t kP256_ECDSA_Signature_Length_Raw = 64;
inline constexpr size_t kP256_ECDH_Secret_Length = 32;
inline constexpr size_t kP256_SerializedKeypair_Length =
    kP256_PublicKey_Length + kP256_PrivateKey_Length;
inline constexpr size_t kMIN_CSR_Buffer_Size = 255;
inline constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;
inline constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_FE_Length + kP256_Point_Length;
inline constexpr size_t kSpake2p_Min_PBKDF_Iterations = 1000;
inline constexpr size_t kSpake2p_Max_PBKDF_Iterations = 100000;
inline constexpr size_t kSpake2p_Min_PBKDF_Salt_Length = 16;
inline constexpr size_t kSpake2p_Max_PBKDF_Salt_Length = 32;

// Fills buf with len random bytes; returns 0 on success. Must be callable from any thread.
using RandomSource = int (*)(uint8_t* buf, size_t len);
void SetRandomSource(RandomSource source);

// A null buffer or zero length: INVALID_ARGUMENT; no source or a failing one: INTERNAL.
CHIP_ERROR DRBG_get_bytes(uint8_t* buf, size_t len);

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t len, uint8_t* out);

// Streaming SHA-256 of one caller; GetDigest reads the running value without ending it.
class Hash_SHA256_stream {
  public:
    Hash_SHA256_stream();
    ~Hash_SHA256_stream();
    Hash_SHA256_stream(const Hash_SHA256_stream&) = delete;
    Hash_SHA256_stream& operator=(const Hash_SHA256_stream&) = delete;

    CHIP_ERROR Begin();
    CHIP_ERROR AddData(ByteSpan data);
    CHIP_ERROR GetDigest(MutableByteSpan& out);
    CHIP_ERROR Finish(MutableByteSpan& out);
    void Clear();

  private:
    alignas(8) uint8_t mContext[128];
    bool mStarted = false;
};

CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t keyLen, const uint8_t* msg, size_t msgLen,
                       uint8_t* out, size_t outLen);
CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secretLen, const uint8_t* salt, size_t saltLen,
                       const uint8_t* info, size_t infoLen, uint8_t* out, size_t outLen);
CHIP_ERROR PBKDF2_SHA256(const uint8_t* password, size_t passwordLen, const uint8_t* salt,
                         size_t saltLen, uint32_t iterations, uint8_t* out, size_t outLen);

// AES-CCM with a 128-bit key; ciphertext may alias plaintext. A tag mismatch on decrypt:
// INTEGRITY_CHECK_FAILED, and the output is wiped.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t len, const uint8_t* aad, size_t aadLen,
                           const uint8_t* key, const uint8_t* nonce, size_t nonceLen,
                           uint8_t* ciphertext, uint8_t* tag, size_t tagLen);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t len, const uint8_t* aad, size_t aadLen,
                           const uint8_t* tag, size_t tagLen, const uint8_t* key,
                           const uint8_t* nonce, size_t nonceLen, uint8_t* plaintext);

// An uncompressed P-256 public key (0x04 || X || Y).
class P256PublicKey {
  public:
    P256PublicKey() = default;
    explicit P256PublicKey(const uint8_t (&bytes)[kP256_PublicKey_Length]);

    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    static constexpr size_t Length() { return kP256_PublicKey_Length; }
    ByteSpan Span() const { return ByteSpan(mBytes, kP256_PublicKey_Length); }
    bool Matches(const P256PublicKey& other) const;

    // Signature is raw r || s. A bad signature or key: INVALID_SIGNATURE.
    CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* msg, size_t len,
                                            const uint8_t* signature, size_t sigLen) const;
    CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash, size_t hashLen,
                                             const uint8_t* signature, size_t sigLen) const;

  private:
    uint8_t mBytes[kP256_PublicKey_Length] = {};
};

class P256Keypair {
  public:
    P256Keypair() = default;
    ~P256Keypair();
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;

    // Generates a fresh key pair.
    CHIP_ERROR Initialize();
    // 97 bytes: public key then private scalar.
    CHIP_ERROR Serialize(MutableByteSpan& out) const;
    CHIP_ERROR Deserialize(ByteSpan in);
    void Clear();

    const P256PublicKey& Pubkey() const { return mPublicKey; }
    bool IsInitialized() const { return mInitialized; }

    // SHA-256 of msg signed; out receives raw r || s (64 bytes).
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t len, uint8_t* out, size_t outLen) const;
    CHIP_ERROR ECDSA_sign_hash(const uint8_t* hash, size_t hashLen, uint8_t* out,
                               size_t outLen) const;
    // A PKCS#10 request (DER) for this key, signed with it; out is shortened to its length.
    CHIP_ERROR NewCertificateSigningRequest(MutableByteSpan& out) const;
    // The X coordinate of our private key times the peer's public key (32 bytes).
    CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote, uint8_t* out, size_t outLen) const;

  private:
    P256PublicKey mPublicKey;
    uint8_t mPrivate[kP256_PrivateKey_Length] = {};
    bool mInitialized = false;
};

// Raw r || s (each fe_len bytes) to and from the DER ECDSA-Sig-Value sequence.
CHIP_ERROR EcdsaRawSignatureToAsn1(size_t feLen, ByteSpan raw, MutableByteSpan& outAsn1);
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t feLen, ByteSpan asn1, MutableByteSpan& outRaw);

// SPAKE2+ over P-256 with SHA-256, HKDF and HMAC, in the form the commissioning protocol uses:
// identities empty, Ka || Ke = SHA-256(TT), KcA || KcB from HKDF "ConfirmationKeys".
class Spake2p_P256_SHA256_HKDF_HMAC {
  public:
    enum class Role : uint8_t { kProver, kVerifier };

    Spake2p_P256_SHA256_HKDF_HMAC() = default;
    ~Spake2p_P256_SHA256_HKDF_HMAC();
    Spake2p_P256_SHA256_HKDF_HMAC(const Spake2p_P256_SHA256_HKDF_HMAC&) = delete;
    Spake2p_P256_SHA256_HKDF_HMAC& operator=(const Spake2p_P256_SHA256_HKDF_HMAC&) = delete;

    // w0s || w1s from the passcode (PBKDF2, 40 bytes each), reduced to the scalars w0 and w1.
    static CHIP_ERROR ComputeW0W1(uint32_t passcode, ByteSpan salt, uint32_t iterations,
                                  uint8_t (&w0)[kP256_FE_Length], uint8_t (&w1)[kP256_FE_Length]);
    // L = w1 * G.
    static CHIP_ERROR ComputeL(const uint8_t (&w1)[kP256_FE_Length],
                               uint8_t (&L)[kP256_Point_Length]);

    // context: the transcript context (already hashed by the caller).
    CHIP_ERROR BeginVerifier(ByteSpan context, const uint8_t (&w0)[kP256_FE_Length],
                             const uint8_t (&L)[kP256_Point_Length]);
    CHIP_ERROR BeginProver(ByteSpan context, const uint8_t (&w0)[kP256_FE_Length],
                           const uint8_t (&w1)[kP256_FE_Length]);
    // Our share: X (prover) or Y (verifier). Uses a fresh random scalar unless one is given
    // (a fixed scalar is for test vectors only).
    CHIP_ERROR ComputeRoundOne(uint8_t (&share)[kP256_Point_Length],
                               const uint8_t* fixedScalar = nullptr);
    // Takes the peer's share, derives the keys and gives our confirmation MAC
    // (prover: cA = HMAC(KcA, Y); verifier: cB = HMAC(KcB, X)).
    CHIP_ERROR ComputeRoundTwo(const uint8_t (&peerShare)[kP256_Point_Length],
                               uint8_t (&confirmation)[kSHA256_Hash_Length]);
    // Checks the peer's confirmation MAC in constant time: INTEGRITY_CHECK_FAILED on mismatch.
    CHIP_ERROR KeyConfirm(const uint8_t (&peerConfirmation)[kSHA256_Hash_Length]);
    // Ke, the shared secret (16 bytes), after a successful KeyConfirm.
    CHIP_ERROR GetKeys(MutableByteSpan& ke) const;
    // Z and V of the last round two, for test vectors.
    void GetZV(uint8_t (&z)[kP256_Point_Length], uint8_t (&v)[kP256_Point_Length]) const;

    void Clear();

  private:
    enum class State : uint8_t { kIdle, kStarted, kRoundOne, kRoundTwo, kConfirmed };

    Role mRole = Role::kVerifier;
    State mState = State::kIdle;
    uint8_t mContext[kSHA256_Hash_Length] = {};
    size_t mContextLen = 0;
    uint8_t mW0[kP256_FE_Length] = {};
    uint8_t mW1OrL[kP256_Point_Length] = {};  // w1 (prover, 32 bytes) or L (verifier)
    uint8_t mScalar[kP256_FE_Length] = {};    // x or y
    uint8_t mShare[kP256_Point_Length] = {};  // X or Y
    uint8_t mPeerShare[kP256_Point_Length] = {};
    uint8_t mZ[kP256_Point_Length] = {};
    uint8_t mV[kP256_Point_Length] = {};
    uint8_t mKe[kSHA256_Hash_Length / 2] = {};
    uint8_t mKcPeer[kSHA256_Hash_Length / 2] = {};  // key of the peer's confirmation MAC
};

// Zeroes memory in a way the compiler keeps.
void ClearSecretData(void* buf, size_t len);
// Constant-time comparison.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t len);

}  // namespace chip::Crypto
