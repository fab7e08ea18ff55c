// The crypto PAL over mbedTLS's classic interfaces (no PSA key store: keys stay in our objects).
#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>

#include <atomic>
#include <cstring>
#include <new>

#include "chip/crypto/crypto.h"
#include "chip/support/bytes.h"

namespace chip::Crypto {

namespace {

// Null until SetRandomSource runs, and DRBG_get_bytes fails with INTERNAL up to then, so key
// generation and signing fail rather than run on weak numbers. Atomic because the source may be
// installed on one thread while others draw from it.
std::atomic<RandomSource> gRandomSource{nullptr};

// Adapts DRBG_get_bytes to mbedTLS's RNG callback. The first argument is mbedTLS's RNG context,
// passed as nullptr throughout because the source is global. Any nonzero return makes mbedTLS give
// up the operation that asked for the bytes.
int MbedRng(void*, unsigned char* out, size_t len) {
    return DRBG_get_bytes(out, len).IsSuccess() ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// Shared by HMAC, HKDF and PBKDF2. The descriptor is a static table inside mbedTLS, so it is not
// freed.
const mbedtls_md_info_t* Sha256Info() {
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

// RAII holders so that every exit path frees mbedTLS state.
struct Group {
    // The holders own heap memory through raw mbedTLS structs and have no copy protection: pass
    // them by reference, since a copy would free the same limbs twice.
    mbedtls_ecp_group grp;
    // A constructor cannot return an error, so the load result is kept here. Test ok before the
    // group is used; without its parameters no curve operation can work.
    bool ok;
    // The curve is loaded afresh for each operation. That costs some time, but no group is shared
    // between callers, which keeps the functions reentrant without a lock.
    Group() {
        mbedtls_ecp_group_init(&grp);
        ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~Group() { mbedtls_ecp_group_free(&grp); }
};
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    // mbedtls_mpi_free zeroes the limbs before it releases them, so private scalars held in an Mpi
    // are wiped on every exit path.
    ~Mpi() { mbedtls_mpi_free(&v); }
};
struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
};

// Reading the bytes only checks their format; it does not prove that the point lies on the curve.
// The second check does, and that is why points from a peer or from a stored key come in through
// here.
CHIP_ERROR ReadPoint(const Group& g, const uint8_t* bytes, size_t len, Point& out) {
    VerifyOrReturnError(mbedtls_ecp_point_read_binary(&g.grp, &out.p, bytes, len) == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Also rejects the point at infinity.
    VerifyOrReturnError(mbedtls_ecp_check_pubkey(&g.grp, &out.p) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// The point at infinity has a one-byte encoding, so the test on olen refuses it and out holds a
// full 65-byte point on success.
CHIP_ERROR WritePoint(const Group& g, const Point& p, uint8_t (&out)[kP256_Point_Length]) {
    size_t olen = 0;
    VerifyOrReturnError(mbedtls_ecp_point_write_binary(&g.grp, &p.p, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                                       &olen, out, sizeof(out)) == 0 &&
                            olen == kP256_Point_Length,
                        CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// Takes a big-endian number of any length and makes no range check, so a caller that needs [1,
// order) must see to it. Reading can fail only on allocation, hence NO_MEMORY.
CHIP_ERROR ReadScalar(const uint8_t* bytes, size_t len, Mpi& out) {
    VerifyOrReturnError(mbedtls_mpi_read_binary(&out.v, bytes, len) == 0, CHIP_ERROR_NO_MEMORY);
    return CHIP_NO_ERROR;
}

// Writes big-endian, padded on the left with zeros to exactly len bytes: 0x1234 into 4 bytes gives
// 00 00 12 34. A number too large for len fails instead of being cut.
CHIP_ERROR WriteScalar(const Mpi& m, uint8_t* out, size_t len) {
    VerifyOrReturnError(mbedtls_mpi_write_binary(&m.v, out, len) == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// R = m * P + n * Q; both scalars must lie in [1, order).
CHIP_ERROR MulAdd(Group& g, Point& r, const Mpi& m, const Point& p, const Mpi& n, const Point& q) {
    VerifyOrReturnError(mbedtls_ecp_muladd(&g.grp, &r.p, &m.v, &p.p, &n.v, &q.p) == 0,
                        CHIP_ERROR_INTERNAL);
    // An infinite result is blamed on the input: it arises when the two terms cancel out, which a
    // chosen peer share could bring about in round two.
    VerifyOrReturnError(mbedtls_ecp_is_zero(&r.p) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Mul(Group& g, Point& r, const Mpi& m, const Point& p) {
    // MbedRng randomizes the point's coordinates during the multiplication, so that timing and
    // power use say less about the scalar. mbedTLS itself refuses a scalar outside [1, order)
    // here, which comes back as INTERNAL.
    VerifyOrReturnError(mbedtls_ecp_mul(&g.grp, &r.p, &m.v, &p.p, MbedRng, nullptr) == 0,
                        CHIP_ERROR_INTERNAL);
    VerifyOrReturnError(mbedtls_ecp_is_zero(&r.p) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// A random scalar in [1, order).
CHIP_ERROR RandomScalar(Group& g, uint8_t (&out)[kP256_FE_Length]) {
    Mpi d;
    VerifyOrReturnError(mbedtls_ecp_gen_privkey(&g.grp, &d.v, MbedRng, nullptr) == 0,
                        CHIP_ERROR_INTERNAL);
    return WriteScalar(d, out, sizeof(out));
}

// The SPAKE2+ P-256 constants M and N (uncompressed, as the transcript carries them).
constexpr uint8_t kSpakeMUncompressed[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24,
    0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf,
    0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43,
    0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b, 0xe0,
    0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
// M blinds the prover's share X and N the verifier's share Y. Both sides must hold the same two
// points, since they are also hashed into the transcript.
constexpr uint8_t kSpakeNUncompressed[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f,
    0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b,
    0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad,
    0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b, 0xd3,
    0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

}  // namespace

void ClearSecretData(void* buf, size_t len) {
    // The writes go through a volatile pointer because the compiler may drop a plain memset on a
    // buffer that is not read again.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buf);
    while (len--)
        *p++ = 0;
}

// Gathers the differences of all bytes and tests them once at the end. An early exit at the first
// difference would let the running time tell how many leading bytes matched. A zero len compares
// equal.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t len) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < len; ++i)
        diff |= static_cast<uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

void SetRandomSource(RandomSource source) {
    gRandomSource.store(source);
}

CHIP_ERROR DRBG_get_bytes(uint8_t* buf, size_t len) {
    VerifyOrReturnError(buf != nullptr && len > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // Loaded once into a local, so that the null check and the call see the same pointer even if
    // SetRandomSource runs in between.
    const RandomSource source = gRandomSource.load();
    VerifyOrReturnError(source != nullptr && source(buf, len) == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// Empty input is valid, with or without a pointer. out must have room for 32 bytes; no length is
// passed to check that.
CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t len, uint8_t* out) {
    VerifyOrReturnError((data != nullptr || len == 0) && out != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // The final 0 selects SHA-256; 1 would give SHA-224.
    VerifyOrReturnError(mbedtls_sha256_ret(data, len, out, 0) == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// The header keeps the context as a plain byte array so that its users need no mbedTLS headers.
// This check is what ties that array's size to the real struct; if it fails, enlarge mContext.
static_assert(sizeof(mbedtls_sha256_context) <= 128, "Hash_SHA256_stream context too small");

// Placement new makes the context an object inside mContext. It is initialised but not started, so
// AddData, GetDigest and Finish refuse until Begin.
Hash_SHA256_stream::Hash_SHA256_stream() {
    mbedtls_sha256_init(new (mContext) mbedtls_sha256_context);
}
Hash_SHA256_stream::~Hash_SHA256_stream() {
    Clear();
}

// May be called again at any time: it resets the running state, so whatever was added before is
// dropped and a new message starts.
CHIP_ERROR Hash_SHA256_stream::Begin() {
    auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(mContext);
    VerifyOrReturnError(mbedtls_sha256_starts_ret(ctx, 0) == 0, CHIP_ERROR_INTERNAL);
    mStarted = true;
    return CHIP_NO_ERROR;
}

// An empty span is accepted and changes nothing; the SPAKE2+ transcript relies on this for its
// empty identities.
CHIP_ERROR Hash_SHA256_stream::AddData(ByteSpan data) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(mContext);
    VerifyOrReturnError(mbedtls_sha256_update_ret(ctx, data.data(), data.size()) == 0,
                        CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Finishing pads and closes a context, so it is done on a clone and the running hash stays
    // usable. Adding "ab", calling GetDigest, then adding "c" and calling Finish gives the hash of
    // "ab" and then that of "abc".
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    mbedtls_sha256_clone(&copy, reinterpret_cast<mbedtls_sha256_context*>(mContext));
    const int rc = mbedtls_sha256_finish_ret(&copy, out.data());
    mbedtls_sha256_free(&copy);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    out.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out) {
    VerifyOrReturnError(mStarted, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(mContext);
    VerifyOrReturnError(mbedtls_sha256_finish_ret(ctx, out.data()) == 0, CHIP_ERROR_INTERNAL);
    out.reduce_size(kSHA256_Hash_Length);
    // The context is now used up. Clearing the flag makes a further AddData or Finish fail until
    // Begin, instead of hashing on from the padded state.
    mStarted = false;
    return CHIP_NO_ERROR;
}

void Hash_SHA256_stream::Clear() {
    auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(mContext);
    // Freeing wipes the state, which may stem from secret input. The init after it leaves a valid
    // context, so the object can be started again and the destructor can call Clear after an
    // earlier Clear.
    mbedtls_sha256_free(ctx);
    mbedtls_sha256_init(ctx);
    mStarted = false;
}

// An empty key is refused, an empty message is not. Exactly 32 bytes are written even if outLen is
// larger; a shorter buffer is refused rather than given a truncated MAC.
CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t keyLen, const uint8_t* msg, size_t msgLen,
                       uint8_t* out, size_t outLen) {
    VerifyOrReturnError(
        key != nullptr && keyLen > 0 && (msg != nullptr || msgLen == 0) && out != nullptr,
        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(outLen >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    VerifyOrReturnError(mbedtls_md_hmac(Sha256Info(), key, keyLen, msg, msgLen, out) == 0,
                        CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// A null salt of length 0 is allowed, and HKDF then uses 32 zero bytes in its place. The output is
// limited to 255 hash blocks, 255 * 32 = 8160 bytes; asking for more ends in INTERNAL.
CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secretLen, const uint8_t* salt, size_t saltLen,
                       const uint8_t* info, size_t infoLen, uint8_t* out, size_t outLen) {
    VerifyOrReturnError(secret != nullptr && secretLen > 0 && (salt != nullptr || saltLen == 0) &&
                            (info != nullptr || infoLen == 0) && out != nullptr && outLen > 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mbedtls_hkdf(Sha256Info(), salt, saltLen, secret, secretLen, info, infoLen,
                                     out, outLen) == 0,
                        CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// The running time grows with iterations and with each further 32 bytes of output. Only a count of
// zero is refused here; the range constants of crypto.h play no part.
CHIP_ERROR PBKDF2_SHA256(const uint8_t* password, size_t passwordLen, const uint8_t* salt,
                         size_t saltLen, uint32_t iterations, uint8_t* out, size_t outLen) {
    VerifyOrReturnError(
        password != nullptr && salt != nullptr && out != nullptr && iterations > 0 && outLen > 0,
        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The last argument 1 allocates the HMAC buffers, which PBKDF2 needs. From here on errors are
    // carried in rc so that the context is freed on each path.
    int rc = mbedtls_md_setup(&md, Sha256Info(), 1);
    if (rc == 0) {
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, password, passwordLen, salt, saltLen, iterations,
                                       static_cast<uint32_t>(outLen), out);
    }
    mbedtls_md_free(&md);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t len, const uint8_t* aad, size_t aadLen,
                           const uint8_t* key, const uint8_t* nonce, size_t nonceLen,
                           uint8_t* ciphertext, uint8_t* tag, size_t tagLen) {
    VerifyOrReturnError((plaintext != nullptr && ciphertext != nullptr) || len == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(key != nullptr && nonce != nullptr && nonceLen > 0 && tag != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(aad != nullptr || aadLen == 0, CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    // The key length is fixed, so key must point to 16 bytes. mbedTLS takes it in bits: 16 * 8 =
    // 128.
    int rc = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, kAES_CCM128_Key_Length * 8);
    if (rc == 0) {
        // Nonce and message length share 15 bytes of the CCM block: a 13-byte nonce leaves 2 for
        // the length, so at most 65535 bytes can be encrypted. Longer input, or a nonce or tag
        // length that CCM does not know, ends in INTERNAL. The same nonce must not be used twice
        // with one key.
        rc = mbedtls_ccm_encrypt_and_tag(&ctx, len, nonce, nonceLen, aad, aadLen, plaintext,
                                         ciphertext, tag, tagLen);
    }
    mbedtls_ccm_free(&ctx);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t len, const uint8_t* aad, size_t aadLen,
                           const uint8_t* tag, size_t tagLen, const uint8_t* key,
                           const uint8_t* nonce, size_t nonceLen, uint8_t* plaintext) {
    VerifyOrReturnError((plaintext != nullptr && ciphertext != nullptr) || len == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(key != nullptr && nonce != nullptr && nonceLen > 0 && tag != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(aad != nullptr || aadLen == 0, CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    int rc = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, kAES_CCM128_Key_Length * 8);
    if (rc == 0) {
        rc = mbedtls_ccm_auth_decrypt(&ctx, len, nonce, nonceLen, aad, aadLen, ciphertext,
                                      plaintext, tag, tagLen);
    }
    mbedtls_ccm_free(&ctx);
    // Tested before the general check so that callers can tell a forged or damaged message, or a
    // wrong key, from a failed call such as one with an unsupported nonce length.
    if (rc == MBEDTLS_ERR_CCM_AUTH_FAILED)
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    return CHIP_NO_ERROR;
}

// Copies the bytes without checking that they form a point on the curve. That happens in
// ReadPoint, when the key is used to verify or to derive a secret.
P256PublicKey::P256PublicKey(const uint8_t (&bytes)[kP256_PublicKey_Length]) {
    memcpy(mBytes, bytes, sizeof(mBytes));
}

// A plain memcmp is enough because public keys are not secret.
bool P256PublicKey::Matches(const P256PublicKey& other) const {
    return memcmp(mBytes, other.mBytes, sizeof(mBytes)) == 0;
}

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg, size_t len,
                                                       const uint8_t* signature,
                                                       size_t sigLen) const {
    uint8_t hash[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, len, hash));
    return ECDSA_validate_hash_signature(hash, sizeof(hash), signature, sigLen);
}

// Takes a SHA-256 digest only. A signature of the wrong length counts as a bad signature rather
// than a bad argument, so callers have one code for a signature that does not hold.
CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash, size_t hashLen,
                                                        const uint8_t* signature,
                                                        size_t sigLen) const {
    VerifyOrReturnError(hash != nullptr && hashLen == kSHA256_Hash_Length && signature != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(sigLen == kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_INVALID_SIGNATURE);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    // ReadPoint would report INVALID_ARGUMENT; the code is replaced so that an unusable key reads
    // as a failed verification.
    Point q;
    VerifyOrReturnError(ReadPoint(g, mBytes, sizeof(mBytes), q).IsSuccess(),
                        CHIP_ERROR_INVALID_SIGNATURE);
    Mpi r, s;
    ReturnErrorOnFailure(ReadScalar(signature, kP256_FE_Length, r));
    ReturnErrorOnFailure(ReadScalar(signature + kP256_FE_Length, kP256_FE_Length, s));
    // mbedTLS also refuses r or s outside [1, order), so the scalars need no range check above.
    // Any failure in here, even lack of memory, means not verified.
    VerifyOrReturnError(mbedtls_ecdsa_verify(&g.grp, hash, hashLen, &q.p, &r.v, &s.v) == 0,
                        CHIP_ERROR_INVALID_SIGNATURE);
    return CHIP_NO_ERROR;
}

P256Keypair::~P256Keypair() {
    Clear();
}

// Only the private half is wiped. Pubkey() still returns the old public key afterwards, so use
// IsInitialized to tell whether there is a key pair.
void P256Keypair::Clear() {
    ClearSecretData(mPrivate, sizeof(mPrivate));
    mInitialized = false;
}

CHIP_ERROR P256Keypair::Initialize() {
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    Mpi d;
    Point q;
    VerifyOrReturnError(mbedtls_ecp_gen_keypair(&g.grp, &d.v, &q.p, MbedRng, nullptr) == 0,
                        CHIP_ERROR_INTERNAL);
    ReturnErrorOnFailure(WriteScalar(d, mPrivate, sizeof(mPrivate)));
    uint8_t pub[kP256_PublicKey_Length];
    ReturnErrorOnFailure(WritePoint(g, q, pub));
    mPublicKey = P256PublicKey(pub);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Serialize(MutableByteSpan& out) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out.size() >= kP256_SerializedKeypair_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out.data(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    // The layout is bytes 0 to 64 public key and 65 to 96 private scalar, which Deserialize relies
    // on. The scalar leaves the object in clear, so the caller must protect and wipe the buffer.
    memcpy(out.data() + kP256_PublicKey_Length, mPrivate, kP256_PrivateKey_Length);
    out.reduce_size(kP256_SerializedKeypair_Length);
    return CHIP_NO_ERROR;
}

// The members are written only once every check has passed, so rejected input leaves a key that
// was already loaded as it was.
CHIP_ERROR P256Keypair::Deserialize(ByteSpan in) {
    VerifyOrReturnError(in.size() == kP256_SerializedKeypair_Length, CHIP_ERROR_INVALID_ARGUMENT);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    // The public half must be the private scalar times G, or signatures would not verify.
    Mpi d;
    ReturnErrorOnFailure(
        ReadScalar(in.data() + kP256_PublicKey_Length, kP256_PrivateKey_Length, d));
    // Zero or a value at or above the group order is not a private key.
    VerifyOrReturnError(mbedtls_ecp_check_privkey(&g.grp, &d.v) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    Point q, expected;
    ReturnErrorOnFailure(ReadPoint(g, in.data(), kP256_PublicKey_Length, q));
    VerifyOrReturnError(mbedtls_ecp_mul(&g.grp, &expected.p, &d.v, &g.grp.G, MbedRng, nullptr) == 0,
                        CHIP_ERROR_INTERNAL);
    VerifyOrReturnError(mbedtls_ecp_point_cmp(&q.p, &expected.p) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t pub[kP256_PublicKey_Length];
    memcpy(pub, in.data(), sizeof(pub));
    mPublicKey = P256PublicKey(pub);
    memcpy(mPrivate, in.data() + kP256_PublicKey_Length, kP256_PrivateKey_Length);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg, size_t len, uint8_t* out,
                                       size_t outLen) const {
    uint8_t hash[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, len, hash));
    return ECDSA_sign_hash(hash, sizeof(hash), out, outLen);
}

// Signs with a fresh random nonce from MbedRng, so two signatures over the same hash differ.
// Without a working random source it fails.
CHIP_ERROR P256Keypair::ECDSA_sign_hash(const uint8_t* hash, size_t hashLen, uint8_t* out,
                                        size_t outLen) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(hash != nullptr && hashLen == kSHA256_Hash_Length && out != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(outLen >= kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_BUFFER_TOO_SMALL);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    Mpi d, r, s;
    ReturnErrorOnFailure(ReadScalar(mPrivate, sizeof(mPrivate), d));
    VerifyOrReturnError(
        mbedtls_ecdsa_sign(&g.grp, &r.v, &s.v, &d.v, hash, hashLen, MbedRng, nullptr) == 0,
        CHIP_ERROR_INTERNAL);
    // Each half takes exactly 32 bytes, with leading zeros kept, so s starts at offset 32 even
    // when r happens to be a smaller number.
    ReturnErrorOnFailure(WriteScalar(r, out, kP256_FE_Length));
    return WriteScalar(s, out + kP256_FE_Length, kP256_FE_Length);
}

// mbedTLS signs a request only through its own pk context, so the key pair is copied into a
// temporary one. Errors are carried in rc through the steps, so that both contexts are freed in
// one place and the copied private key is wiped.
CHIP_ERROR P256Keypair::NewCertificateSigningRequest(MutableByteSpan& out) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out.size() >= kMIN_CSR_Buffer_Size, CHIP_ERROR_BUFFER_TOO_SMALL);
    mbedtls_pk_context pk;
    mbedtls_x509write_csr csr;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_csr_init(&csr);
    int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc == 0) {
        mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
        rc = mbedtls_ecp_group_load(&kp->grp, MBEDTLS_ECP_DP_SECP256R1);
        if (rc == 0)
            rc = mbedtls_mpi_read_binary(&kp->d, mPrivate, sizeof(mPrivate));
        if (rc == 0) {
            rc = mbedtls_ecp_point_read_binary(&kp->grp, &kp->Q, mPublicKey.ConstBytes(),
                                               kP256_PublicKey_Length);
        }
    }
    // The subject is a placeholder: the certificate authority sets the real one.
    if (rc == 0)
        rc = mbedtls_x509write_csr_set_subject_name(&csr, "O=CSR");
    int len = 0;
    if (rc == 0) {
        // csr only stores a pointer to pk, so pk must stay alive until the request has been
        // written.
        mbedtls_x509write_csr_set_key(&csr, &pk);
        mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
        // Written at the end of the buffer.
        len = mbedtls_x509write_csr_der(&csr, out.data(), out.size(), MbedRng, nullptr);
    }
    mbedtls_x509write_csr_free(&csr);
    mbedtls_pk_free(&pk);
    // If a setup step failed, len is still 0 and the result is INTERNAL. If only the writing
    // failed, len is the negative mbedTLS code, and a lack of space is told apart so that the
    // caller can retry with a larger buffer.
    VerifyOrReturnError(rc == 0 && len > 0, len == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL
                                                ? CHIP_ERROR_BUFFER_TOO_SMALL
                                                : CHIP_ERROR_INTERNAL);
    // Moves the request to the front. With a 255-byte buffer and a 200-byte request it lies in
    // bytes 55 to 254 and goes to 0 to 199; source and target overlap, so memcpy would not do.
    memmove(out.data(), out.data() + out.size() - static_cast<size_t>(len),
            static_cast<size_t>(len));
    out.reduce_size(static_cast<size_t>(len));
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote, uint8_t* out,
                                           size_t outLen) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(outLen >= kP256_ECDH_Secret_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    Point q;
    // The peer's key is checked to lie on the curve before the private scalar is multiplied with
    // it.
    ReturnErrorOnFailure(ReadPoint(g, remote.ConstBytes(), kP256_PublicKey_Length, q));
    Mpi d, z;
    ReturnErrorOnFailure(ReadScalar(mPrivate, sizeof(mPrivate), d));
    VerifyOrReturnError(
        mbedtls_ecdh_compute_shared(&g.grp, &z.v, &q.p, &d.v, MbedRng, nullptr) == 0,
        CHIP_ERROR_INTERNAL);
    // Leading zeros of X are kept, so both sides feed the same 32 bytes into their key derivation.
    return WriteScalar(z, out, kP256_ECDH_Secret_Length);
}

// The body is built in a local buffer first, because the sequence header in front of it depends on
// its length. That also lets outAsn1 overlap raw.
CHIP_ERROR EcdsaRawSignatureToAsn1(size_t feLen, ByteSpan raw, MutableByteSpan& outAsn1) {
    VerifyOrReturnError(feLen > 0 && feLen <= 66 && raw.size() == 2 * feLen,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Each integer: tag, length, an optional zero byte for a set top bit, the value without
    // leading zeros (at least one byte).
    uint8_t body[2 * (3 + 66)];
    size_t n = 0;
    for (int half = 0; half < 2; ++half) {
        const uint8_t* v = raw.data() + half * feLen;
        size_t len = feLen;
        // Stops at the last byte, so a zero half is still written as the integer 02 01 00. With
        // feLen 3, the half 00 00 9F shrinks to 9F; its top bit is set and would read as negative,
        // so it becomes 02 02 00 9F.
        while (len > 1 && *v == 0) {
            ++v;
            --len;
        }
        const bool pad = (*v & 0x80) != 0;
        body[n++] = 0x02;
        body[n++] = static_cast<uint8_t>(len + (pad ? 1 : 0));
        if (pad)
            body[n++] = 0;
        memcpy(body + n, v, len);
        n += len;
    }
    // DER gives lengths below 128 in one byte and longer ones behind 0x81. P-256 gives at most 2 *
    // (2 + 33) = 70, so two header bytes. With feLen 66 the body can reach 2 * (2 + 67) = 138,
    // giving 30 81 8A. The cap on feLen keeps the length within that single byte.
    const size_t headLen = n < 0x80 ? 2 : 3;
    VerifyOrReturnError(outAsn1.size() >= headLen + n, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t* o = outAsn1.data();
    *o++ = 0x30;
    if (headLen == 3)
        *o++ = 0x81;
    *o++ = static_cast<uint8_t>(n);
    memcpy(o, body, n);
    outAsn1.reduce_size(headLen + n);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t feLen, ByteSpan asn1, MutableByteSpan& outRaw) {
    VerifyOrReturnError(feLen > 0 && outRaw.size() >= 2 * feLen, CHIP_ERROR_BUFFER_TOO_SMALL);
    // The cast only suits mbedTLS's pointer type: the parser moves p and does not write to the
    // input.
    unsigned char* p = const_cast<unsigned char*>(asn1.data());
    const unsigned char* end = p + asn1.size();
    size_t len = 0;
    // The sequence must fill the input exactly, so trailing bytes after it are refused.
    VerifyOrReturnError(mbedtls_asn1_get_tag(
                            &p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
                            p + len == end,
                        CHIP_ERROR_INVALID_SIGNATURE);
    for (int half = 0; half < 2; ++half) {
        size_t ilen = 0;
        VerifyOrReturnError(
            mbedtls_asn1_get_tag(&p, end, &ilen, MBEDTLS_ASN1_INTEGER) == 0 && ilen > 0,
            CHIP_ERROR_INVALID_SIGNATURE);
        const unsigned char* v = p;
        // Stays within the input, because mbedtls_asn1_get_tag has checked the length against end.
        p += ilen;
        // Negative integers are not signatures.
        VerifyOrReturnError((v[0] & 0x80) == 0, CHIP_ERROR_INVALID_SIGNATURE);
        // Drops the sign byte and any other leading zeros. This must come before the size check: a
        // P-256 value with its top bit set takes 33 bytes in DER but fits in 32 once stripped. A
        // zero integer ends with ilen 0 and is written as all zeros.
        while (ilen > 0 && *v == 0) {
            ++v;
            --ilen;
        }
        VerifyOrReturnError(ilen <= feLen, CHIP_ERROR_INVALID_SIGNATURE);
        uint8_t* dst = outRaw.data() + half * feLen;
        // Right-aligns the value in its half: 9F with feLen 3 becomes 00 00 9F.
        memset(dst, 0, feLen - ilen);
        memcpy(dst + feLen - ilen, v, ilen);
    }
    // Nothing may follow the second integer inside the sequence.
    VerifyOrReturnError(p == end, CHIP_ERROR_INVALID_SIGNATURE);
    outRaw.reduce_size(2 * feLen);
    return CHIP_NO_ERROR;
}

// --- SPAKE2+ ---

Spake2p_P256_SHA256_HKDF_HMAC::~Spake2p_P256_SHA256_HKDF_HMAC() {
    Clear();
}

// Returning to kIdle makes the round functions, KeyConfirm and GetKeys refuse until a new Begin
// call. Shares and context are not wiped, because shares travel in the open and Begin overwrites
// the context.
void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
    ClearSecretData(mW0, sizeof(mW0));
    ClearSecretData(mW1OrL, sizeof(mW1OrL));
    ClearSecretData(mScalar, sizeof(mScalar));
    ClearSecretData(mZ, sizeof(mZ));
    ClearSecretData(mV, sizeof(mV));
    ClearSecretData(mKe, sizeof(mKe));
    ClearSecretData(mKcPeer, sizeof(mKcPeer));
    mState = State::kIdle;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(uint32_t passcode, ByteSpan salt,
                                                      uint32_t iterations,
                                                      uint8_t (&w0)[kP256_FE_Length],
                                                      uint8_t (&w1)[kP256_FE_Length]) {
    // The passcode enters PBKDF2 as 4 little-endian bytes, not as decimal digits: 1000 becomes E8
    // 03 00 00. Both sides must encode it alike or their scalars differ.
    uint8_t pass[4];
    Encoding::LittleEndian::Put32(pass, passcode);
    // Bytes 0 to 39 give w0 and 40 to 79 give w1. Each half is 8 bytes longer than the group
    // order, so that reducing it modulo the order leaves practically no bias.
    uint8_t ws[2 * kSpake2p_WS_Length];
    ReturnErrorOnFailure(
        PBKDF2_SHA256(pass, sizeof(pass), salt.data(), salt.size(), iterations, ws, sizeof(ws)));
    Group g;
    // Errors are collected in err rather than returned, so that ws is wiped however the loop ends.
    CHIP_ERROR err = g.ok ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
    for (int i = 0; i < 2 && err.IsSuccess(); ++i) {
        Mpi s, r;
        err = ReadScalar(ws + i * kSpake2p_WS_Length, kSpake2p_WS_Length, s);
        if (err.IsSuccess() && mbedtls_mpi_mod_mpi(&r.v, &s.v, &g.grp.N) != 0) {
            err = CHIP_ERROR_INTERNAL;
        }
        if (err.IsSuccess())
            err = WriteScalar(r, i == 0 ? w0 : w1, kP256_FE_Length);
    }
    ClearSecretData(ws, sizeof(ws));
    return err;
}

// A verifier can store L in place of w1: L lets it check a prover, but does not give the w1 needed
// to act as one.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(const uint8_t (&w1)[kP256_FE_Length],
                                                   uint8_t (&L)[kP256_Point_Length]) {
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    Mpi s;
    ReturnErrorOnFailure(ReadScalar(w1, sizeof(w1), s));
    Point p;
    // mbedTLS refuses a scalar outside [1, order), so a w1 of zero comes back as INVALID_ARGUMENT.
    VerifyOrReturnError(mbedtls_ecp_mul(&g.grp, &p.p, &s.v, &g.grp.G, MbedRng, nullptr) == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    return WritePoint(g, p, L);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::BeginVerifier(ByteSpan context,
                                                        const uint8_t (&w0)[kP256_FE_Length],
                                                        const uint8_t (&L)[kP256_Point_Length]) {
    // Checked before Clear, so a refused call leaves an exchange in progress untouched.
    VerifyOrReturnError(context.size() <= sizeof(mContext), CHIP_ERROR_INVALID_ARGUMENT);
    // Drops all secrets of an earlier exchange, so one object can serve several in turn.
    Clear();
    mRole = Role::kVerifier;
    memcpy(mContext, context.data(), context.size());
    mContextLen = context.size();
    memcpy(mW0, w0, sizeof(mW0));
    // L is only copied here; whether it is a valid point shows in ComputeRoundTwo.
    memcpy(mW1OrL, L, sizeof(mW1OrL));
    mState = State::kStarted;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::BeginProver(ByteSpan context,
                                                      const uint8_t (&w0)[kP256_FE_Length],
                                                      const uint8_t (&w1)[kP256_FE_Length]) {
    VerifyOrReturnError(context.size() <= sizeof(mContext), CHIP_ERROR_INVALID_ARGUMENT);
    Clear();
    mRole = Role::kProver;
    memcpy(mContext, context.data(), context.size());
    mContextLen = context.size();
    memcpy(mW0, w0, sizeof(mW0));
    // Fills the first 32 of the 65 bytes; the others are zero after Clear. mRole decides how the
    // field is read later.
    memcpy(mW1OrL, w1, sizeof(w1));
    mState = State::kStarted;
    return CHIP_NO_ERROR;
}

// The state advances only at the end, so a failed call may be repeated, while a second call after
// success is refused. That keeps one share and one scalar per exchange.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeRoundOne(uint8_t (&share)[kP256_Point_Length],
                                                          const uint8_t* fixedScalar) {
    VerifyOrReturnError(mState == State::kStarted, CHIP_ERROR_INCORRECT_STATE);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    if (fixedScalar != nullptr) {
        memcpy(mScalar, fixedScalar, sizeof(mScalar));
    } else {
        ReturnErrorOnFailure(RandomScalar(g, mScalar));
    }
    // X = x*G + w0*M (prover), Y = y*G + w0*N (verifier).
    Point blind, gen, out;
    ReturnErrorOnFailure(
        ReadPoint(g, mRole == Role::kProver ? kSpakeMUncompressed : kSpakeNUncompressed,
                  kP256_Point_Length, blind));
    // MulAdd takes a Point holder, so the generator is copied out of the group.
    VerifyOrReturnError(mbedtls_ecp_copy(&gen.p, &g.grp.G) == 0, CHIP_ERROR_NO_MEMORY);
    Mpi s, w0;
    ReturnErrorOnFailure(ReadScalar(mScalar, sizeof(mScalar), s));
    ReturnErrorOnFailure(ReadScalar(mW0, sizeof(mW0), w0));
    ReturnErrorOnFailure(MulAdd(g, out, s, gen, w0, blind));
    // Kept as a member because round two hashes our share and KeyConfirm checks the peer's MAC
    // over it.
    ReturnErrorOnFailure(WritePoint(g, out, mShare));
    memcpy(share, mShare, sizeof(share));
    mState = State::kRoundOne;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeRoundTwo(
    const uint8_t (&peerShare)[kP256_Point_Length], uint8_t (&confirmation)[kSHA256_Hash_Length]) {
    VerifyOrReturnError(mState == State::kRoundOne, CHIP_ERROR_INCORRECT_STATE);
    Group g;
    VerifyOrReturnError(g.ok, CHIP_ERROR_INTERNAL);
    Point peer, blind, unblinded, z, v;
    // The share comes from the peer, so a malformed or off-curve one is reported as a protocol
    // error rather than as a bad argument of the caller.
    VerifyOrReturnError(ReadPoint(g, peerShare, sizeof(peerShare), peer).IsSuccess(),
                        CHIP_ERROR_INVALID_PASE_PARAMETER);
    // The peer blinded with the other constant: N for the verifier's Y, M for the prover's X.
    ReturnErrorOnFailure(
        ReadPoint(g, mRole == Role::kProver ? kSpakeNUncompressed : kSpakeMUncompressed,
                  kP256_Point_Length, blind));
    Mpi one, negW0, w0, s;
    ReturnErrorOnFailure(ReadScalar(mW0, sizeof(mW0), w0));
    // mbedtls_ecp_muladd only adds, so the subtraction is done by multiplying with order - w0. In
    // a group of order 7 with w0 = 3 this gives 4, and 4 * Q equals -3 * Q.
    VerifyOrReturnError(
        mbedtls_mpi_lset(&one.v, 1) == 0 && mbedtls_mpi_sub_mpi(&negW0.v, &g.grp.N, &w0.v) == 0,
        CHIP_ERROR_NO_MEMORY);
    // peer - w0 * blind
    ReturnErrorOnFailure(MulAdd(g, unblinded, one, peer, negW0, blind));
    ReturnErrorOnFailure(ReadScalar(mScalar, sizeof(mScalar), s));
    // Both sides reach Z = x*y*G. P-256 has cofactor 1, so no cofactor multiplication is needed.
    ReturnErrorOnFailure(Mul(g, z, s, unblinded));
    // V is w1*y*G on either side: the prover multiplies y*G by w1, the verifier multiplies L =
    // w1*G by y. So V agrees only if the prover knows the w1 behind L.
    if (mRole == Role::kProver) {
        // V = w1 * (Y - w0*N)
        Mpi w1;
        ReturnErrorOnFailure(ReadScalar(mW1OrL, kP256_FE_Length, w1));
        ReturnErrorOnFailure(Mul(g, v, w1, unblinded));
    } else {
        // V = y * L
        Point l;
        ReturnErrorOnFailure(ReadPoint(g, mW1OrL, kP256_Point_Length, l));
        ReturnErrorOnFailure(Mul(g, v, s, l));
    }
    ReturnErrorOnFailure(WritePoint(g, z, mZ));
    ReturnErrorOnFailure(WritePoint(g, v, mV));
    memcpy(mPeerShare, peerShare, sizeof(mPeerShare));

    // The transcript wants X before Y whatever our role is. In the order "ours, peer's" the two
    // sides would hash different data and derive different keys.
    const uint8_t* xShare = mRole == Role::kProver ? mShare : mPeerShare;
    const uint8_t* yShare = mRole == Role::kProver ? mPeerShare : mShare;

    // TT: every item preceded by its length as 8 bytes little-endian.
    Hash_SHA256_stream tt;
    ReturnErrorOnFailure(tt.Begin());
    // The length prefix marks where each item ends, so that different splits of the same bytes
    // hash differently. A 65-byte point is preceded by 41 and seven zero bytes; an empty item adds
    // just eight zero bytes.
    auto add = [&tt](const uint8_t* data, size_t len) {
        uint8_t lenBytes[8];
        Encoding::LittleEndian::Put64(lenBytes, len);
        ReturnErrorOnFailure(tt.AddData(ByteSpan(lenBytes, 8)));
        return tt.AddData(ByteSpan(data, len));
    };
    ReturnErrorOnFailure(add(mContext, mContextLen));
    ReturnErrorOnFailure(add(nullptr, 0));  // prover identity
    ReturnErrorOnFailure(add(nullptr, 0));  // verifier identity
    ReturnErrorOnFailure(add(kSpakeMUncompressed, sizeof(kSpakeMUncompressed)));
    ReturnErrorOnFailure(add(kSpakeNUncompressed, sizeof(kSpakeNUncompressed)));
    ReturnErrorOnFailure(add(xShare, kP256_Point_Length));
    ReturnErrorOnFailure(add(yShare, kP256_Point_Length));
    ReturnErrorOnFailure(add(mZ, sizeof(mZ)));
    ReturnErrorOnFailure(add(mV, sizeof(mV)));
    // Z, V and w0 are not sent to the peer; hashing them is what makes the keys depend on the
    // passcode. The order of the items is part of the protocol and must not change.
    ReturnErrorOnFailure(add(mW0, sizeof(mW0)));
    uint8_t kaKe[kSHA256_Hash_Length];
    MutableByteSpan kaKeSpan(kaKe);
    ReturnErrorOnFailure(tt.Finish(kaKeSpan));

    static constexpr char kInfo[] = "ConfirmationKeys";
    uint8_t kc[kSHA256_Hash_Length];
    // Only Ka, the first 16 bytes, goes in here; Ke, the other 16, is kept as the session secret.
    // The -1 leaves out the string's terminating zero, which the peer does not hash. The 32 bytes
    // of output are KcA followed by KcB.
    CHIP_ERROR err = HKDF_SHA256(kaKe, 16, nullptr, 0, reinterpret_cast<const uint8_t*>(kInfo),
                                 sizeof(kInfo) - 1, kc, sizeof(kc));
    if (err.IsSuccess()) {
        memcpy(mKe, kaKe + 16, sizeof(mKe));
        // KcA confirms the prover (MAC over Y), KcB the verifier (MAC over X).
        const uint8_t* ourKey = mRole == Role::kProver ? kc : kc + 16;
        const uint8_t* ourData = mRole == Role::kProver ? yShare : xShare;
        // The peer's key is kept for KeyConfirm, while our own is needed just once, below.
        memcpy(mKcPeer, mRole == Role::kProver ? kc + 16 : kc, sizeof(mKcPeer));
        err = HMAC_SHA256(ourKey, 16, ourData, kP256_Point_Length, confirmation,
                          sizeof(confirmation));
    }
    // HKDF and HMAC errors are held in err until here, so that the intermediate keys are wiped on
    // failure too.
    ClearSecretData(kaKe, sizeof(kaKe));
    ClearSecretData(kc, sizeof(kc));
    ReturnErrorOnFailure(err);
    mState = State::kRoundTwo;
    return CHIP_NO_ERROR;
}

// Proves that the peer derived the same keys, and so knows the passcode or its verifier data. On a
// mismatch the state stays at kRoundTwo, so GetKeys keeps refusing to hand out Ke.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::KeyConfirm(
    const uint8_t (&peerConfirmation)[kSHA256_Hash_Length]) {
    VerifyOrReturnError(mState == State::kRoundTwo, CHIP_ERROR_INCORRECT_STATE);
    // The peer's MAC covers our own share.
    uint8_t expected[kSHA256_Hash_Length];
    ReturnErrorOnFailure(
        HMAC_SHA256(mKcPeer, sizeof(mKcPeer), mShare, sizeof(mShare), expected, sizeof(expected)));
    VerifyOrReturnError(
        IsBufferContentEqualConstantTime(expected, peerConfirmation, sizeof(expected)),
        CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    mState = State::kConfirmed;
    return CHIP_NO_ERROR;
}

// Can be called repeatedly until Clear or a new Begin; on success the span is shortened to 16
// bytes.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::GetKeys(MutableByteSpan& ke) const {
    VerifyOrReturnError(mState == State::kConfirmed, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(ke.size() >= sizeof(mKe), CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(ke.data(), mKe, sizeof(mKe));
    ke.reduce_size(sizeof(mKe));
    return CHIP_NO_ERROR;
}

// Has no state check: before round two and after Clear both points read as zeros.
void Spake2p_P256_SHA256_HKDF_HMAC::GetZV(uint8_t (&z)[kP256_Point_Length],
                                          uint8_t (&v)[kP256_Point_Length]) const {
    memcpy(z, mZ, sizeof(z));
    memcpy(v, mV, sizeof(v));
}

}  // namespace chip::Crypto
