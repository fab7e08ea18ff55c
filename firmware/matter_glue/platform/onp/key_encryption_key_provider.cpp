/*
 * Seals and opens small secrets with AES-CCM, composed from two passes of the crypto engine under
 * one stored key. Wrap and Unwrap check sizes, load the key through Init, then combine Mac, which
 * authenticates the additional data and plaintext, with Ctr, which encrypts or decrypts and yields
 * the mask for the tag. Wrap computes the MAC before encrypting, whereas Unwrap has to decrypt
 * first and releases the plaintext only after the tag matches. The key handle in mKek is shared by
 * all calls and stays loaded until Clear.
 */
#include "matter_glue/platform/onp/key_encryption_key_provider.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "chip/core/logging.h"
#include "matter_glue/platform/onp/crypto_storage.h"
#include "vesk_hal/crypto_storage.h"

namespace chip::DeviceLayer::ONP {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kNonceLength = Crypto::kAES_CCM_Nonce_Length;
constexpr size_t kTagLength = Crypto::kAES_CCM_Tag_Length;
// Bytes of the message length field (15 - nonce length).
constexpr size_t kLengthFieldSize = 15 - kNonceLength;
// Additional data this provider binds at most (the stack's is a few bytes).
constexpr size_t kMaxAadLength = 64;

// Rounds up to whole AES blocks: 0 stays 0, 1 gives 16 and 66 gives 80.
constexpr size_t Padded(size_t length) {
    return (length + kBlock - 1) / kBlock * kBlock;
}

// Zeroed heap scratch, wiped when it goes: it holds plaintext keys.
class Scratch {
  public:
    // The zero fill matters to the results: it is the CBC-MAC's padding and the zero block from
    // which Ctr obtains the tag mask.
    explicit Scratch(size_t size) : mSize(size), mData(static_cast<uint8_t*>(calloc(1, size))) {}
    ~Scratch() {
        Crypto::ClearSecretData(mData, mSize);
        free(mData);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return mData; }

  private:
    size_t mSize;
    uint8_t* mData;
};

// One complete engine operation, with the context released even when encryption fails. Length must
// be whole blocks and fit 16 bits. The longest input built here is a MAC over 64 bytes of
// additional data and 1024 of plaintext: 16 + 80 + 1024 = 1120 bytes.
CHIP_ERROR EngineEncrypt(const VeskHalCryptoKey* key, VeskHalCryptoAesMode mode, const uint8_t* iv,
                         const uint8_t* input, size_t length, uint8_t* output) {
    VeskHalCryptoAes* aes = nullptr;
    VeskHalCryptoStatus status = vesk_hal_crypto_aes_init(&aes, mode, key);
    if (status == VeskHalCryptoStatusOk) {
        status = vesk_hal_crypto_aes_encrypt(aes, iv, input, static_cast<uint16_t>(length), output);
        vesk_hal_crypto_aes_deinit(aes);
    }
    return TranslateVeskHalCryptoStatus(status);
}

struct KeyDeleter {
    void operator()(VeskHalCryptoKey* key) const {
        if (key != nullptr)
            vesk_hal_crypto_key_free(key);
    }
};

KeyStoreKeyEncryptionKeyProvider sInstance;

}  // namespace

// Does nothing once a key is loaded. Otherwise it adopts the stored record, or generates, wraps
// and stores a key when the record is not found. After a failure mKek stays null, so the next call
// tries again.
CHIP_ERROR KeyStoreKeyEncryptionKeyProvider::Init() {
    if (mKek != nullptr)
        return CHIP_NO_ERROR;
    VeskHalCryptoKey* stored = nullptr;
    VeskHalCryptoStatus status = vesk_hal_crypto_storage_read(
        &stored, VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, kKekRecordId);
    if (status == VeskHalCryptoStatusOk) {
        if (!vesk_hal_crypto_key_is_wrapped(stored))
            ChipLogError(DeviceLayer, "WARNING: Using unwrapped key-encryption key");
        mKek = stored;
        return CHIP_NO_ERROR;
    }
    // NotFound alone leads on to making a key.
    if (status != VeskHalCryptoStatusNotFound) {
        // A damaged or unreadable key is not replaced: what it sealed would be lost for good.
        ChipLogError(DeviceLayer, "Key-encryption key unreadable: %lu",
                     static_cast<unsigned long>(status));
        return TranslateVeskHalCryptoStatus(status);
    }

    VeskHalCryptoKey* plain = nullptr;
    status = vesk_hal_crypto_gen_random_key(&plain, VeskHalCryptoKeyTypeAes128);
    if (status != VeskHalCryptoStatusOk)
        return TranslateVeskHalCryptoStatus(status);
    // From here the plain key is freed on each way out, including success; only the wrapped form
    // is kept.
    std::unique_ptr<VeskHalCryptoKey, KeyDeleter> plain_owner(plain);
    VeskHalCryptoKey* wrapped = nullptr;
    status = vesk_hal_crypto_wrap_key(plain, &wrapped);
    if (status != VeskHalCryptoStatusOk) {
        ChipLogError(DeviceLayer, "Cannot wrap a key-encryption key: %lu",
                     static_cast<unsigned long>(status));
        return TranslateVeskHalCryptoStatus(status);
    }
    std::unique_ptr<VeskHalCryptoKey, KeyDeleter> wrapped_owner(wrapped);
    status = vesk_hal_crypto_storage_write_ex(wrapped, VeskHalCryptoPartitionMain, kKekRecordId,
                                              nullptr);
    if (status != VeskHalCryptoStatusOk) {
        ChipLogError(DeviceLayer, "Cannot store the key-encryption key: %lu",
                     static_cast<unsigned long>(status));
        return TranslateVeskHalCryptoStatus(status);
    }
    ChipLogProgress(DeviceLayer, "Key-encryption key made");
    // Adopted only after the write succeeded: data sealed with a key that was never stored could
    // not be opened after a restart. Ownership passes to mKek, to be freed by Clear.
    mKek = wrapped_owner.release();
    return CHIP_NO_ERROR;
}

void KeyStoreKeyEncryptionKeyProvider::Clear() {
    if (mKek != nullptr) {
        vesk_hal_crypto_key_free(mKek);
        mKek = nullptr;
    }
}

// Encrypts and decrypts alike, since CTR mode XORs the same key stream either way. Writes a full
// block to mask and payload.size() bytes to out.
CHIP_ERROR KeyStoreKeyEncryptionKeyProvider::Ctr(const uint8_t* nonce, ByteSpan payload,
                                                 uint8_t* mask, uint8_t* out) {
    uint8_t counter[kBlock] = {};
    // The counter block is a flags byte, the 13-byte nonce and a 2-byte counter starting at 0. The
    // flags hold the length field's size less one: 15 - 13 = 2, so 1.
    counter[0] = kLengthFieldSize - 1;
    memcpy(counter + 1, nonce, kNonceLength);
    // One zero block first: its key stream (counter 0) masks the tag.
    const size_t length = kBlock + Padded(payload.size());
    Scratch input(length), output(length);
    if (!payload.empty())
        memcpy(input.data() + kBlock, payload.data(), payload.size());
    ReturnErrorOnFailure(
        EngineEncrypt(mKek, VeskHalCryptoAesModeCTR, counter, input.data(), length, output.data()));
    memcpy(mask, output.data(), kBlock);
    if (!payload.empty())
        memcpy(out, output.data() + kBlock, payload.size());
    return CHIP_NO_ERROR;
}

// Builds the CCM input in one buffer: the first block with flags, nonce and message length, then
// the additional data behind its 2-byte length, then the payload, the last two each zero-padded to
// whole blocks. The layout must stay exact, or records sealed earlier no longer verify.
CHIP_ERROR KeyStoreKeyEncryptionKeyProvider::Mac(const uint8_t* nonce, ByteSpan aad,
                                                 ByteSpan payload, uint8_t* mac) {
    const size_t aad_blocks = aad.empty() ? 0 : Padded(2 + aad.size());
    const size_t length = kBlock + aad_blocks + Padded(payload.size());
    Scratch input(length), output(length);
    uint8_t* b = input.data();
    // With a 16-byte tag the middle term is 7 << 3 = 0x38 and the length term is 1, so the flags
    // are 0x39 without additional data and 0x79 with it.
    b[0] = static_cast<uint8_t>((aad.empty() ? 0 : 0x40) | ((kTagLength - 2) / 2) << 3 |
                                (kLengthFieldSize - 1));
    memcpy(b + 1, nonce, kNonceLength);
    // Big-endian length: 1024 bytes are written as 04 00. Wrap and Unwrap bound the size, so it
    // fits 16 bits.
    b[14] = static_cast<uint8_t>(payload.size() >> 8);
    b[15] = static_cast<uint8_t>(payload.size());
    if (!aad.empty()) {
        b[kBlock] = static_cast<uint8_t>(aad.size() >> 8);
        b[kBlock + 1] = static_cast<uint8_t>(aad.size());
        memcpy(b + kBlock + 2, aad.data(), aad.size());
    }
    if (!payload.empty())
        memcpy(b + kBlock + aad_blocks, payload.data(), payload.size());
    const uint8_t zero_iv[kBlock] = {};
    ReturnErrorOnFailure(
        EngineEncrypt(mKek, VeskHalCryptoAesModeCBC, zero_iv, b, length, output.data()));
    // Each CBC block depends on those before it, so the last one is the MAC over the whole input;
    // the rest is discarded.
    memcpy(mac, output.data() + length - kBlock, kBlock);
    return CHIP_NO_ERROR;
}

// Writes nonce, ciphertext and tag straight into out and shrinks it to fit: 32 bytes of plaintext
// give 13 + 32 + 16 = 61. The plaintext must not overlap out, because the nonce is written there
// before the plaintext is read.
CHIP_ERROR KeyStoreKeyEncryptionKeyProvider::Wrap(ByteSpan aad, ByteSpan plaintext,
                                                  MutableByteSpan& out) {
    VerifyOrReturnError(plaintext.size() <= kMaxPlaintextLength && aad.size() <= kMaxAadLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out.size() >= plaintext.size() + kOverhead, CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(Init());
    uint8_t* nonce = out.data();
    uint8_t* body = nonce + kNonceLength;
    uint8_t* tag = body + plaintext.size();
    // A fresh nonce for each call is essential: repeating one under the same key repeats the key
    // stream, and two ciphertexts would then reveal the XOR of their plaintexts.
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(nonce, kNonceLength));
    uint8_t mac[kBlock], mask[kBlock];
    ReturnErrorOnFailure(Mac(nonce, aad, plaintext, mac));
    ReturnErrorOnFailure(Ctr(nonce, plaintext, mask, body));
    for (size_t i = 0; i < kTagLength; ++i)
        tag[i] = static_cast<uint8_t>(mac[i] ^ mask[i]);
    out.reduce_size(plaintext.size() + kOverhead);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyStoreKeyEncryptionKeyProvider::Unwrap(ByteSpan aad, ByteSpan wrapped,
                                                    MutableByteSpan& out) {
    // Input shorter than nonce plus tag cannot be a sealed record. It is reported like a tag
    // mismatch and keeps the subtraction below from wrapping.
    VerifyOrReturnError(wrapped.size() >= kOverhead, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    const size_t length = wrapped.size() - kOverhead;
    VerifyOrReturnError(length <= kMaxPlaintextLength && aad.size() <= kMaxAadLength,
                        CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    VerifyOrReturnError(out.size() >= length, CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(Init());
    const uint8_t* nonce = wrapped.data();
    const uint8_t* body = nonce + kNonceLength;
    const uint8_t* tag = body + length;
    // Decrypted into scratch, so that unverified plaintext does not reach the caller. The extra
    // byte keeps the allocation non-zero for an empty payload.
    Scratch plain(length + 1);
    uint8_t mac[kBlock], mask[kBlock];
    ReturnErrorOnFailure(Ctr(nonce, ByteSpan(body, length), mask, plain.data()));
    ReturnErrorOnFailure(Mac(nonce, aad, ByteSpan(plain.data(), length), mac));
    // Turns the MAC into the expected tag by applying the same mask as Wrap.
    for (size_t i = 0; i < kTagLength; ++i)
        mac[i] = static_cast<uint8_t>(mac[i] ^ mask[i]);
    // Compared in constant time, so that the duration does not tell how many leading bytes
    // matched.
    if (!Crypto::IsBufferContentEqualConstantTime(mac, tag, kTagLength)) {
        out.reduce_size(0);
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    }
    if (length > 0)
        memcpy(out.data(), plain.data(), length);
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

Crypto::KeyEncryptionKeyProvider* GetKeyEncryptionKeyProvider() {
    return &sInstance;
}

}  // namespace chip::DeviceLayer::ONP
