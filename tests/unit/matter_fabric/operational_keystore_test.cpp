/*
 * Follows a fabric's operational key through its life: created as pending, activated, committed to
 * storage as a sealed record, then reverted, removed or damaged. The fixture joins the keystore to
 * an in-memory storage and a KEK provider with a random key, so tests can inspect and corrupt the
 * stored bytes directly. Whether a key is usable is judged by signing through the keystore and
 * verifying under the public key taken from the CSR. Another keystore on the same storage stands
 * for a restarted device, or for a foreign one when its KEK differs. The last test drives the KEK
 * provider alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chip/crypto/persistent_storage_operational_keystore.h"
#include "chip/platform/posix/random_posix.h"
#include "csr_key.h"

using namespace chip;
using namespace chip::Crypto;
using namespace chip::testing;

namespace {

// An in-memory delegate with its map left open, so that tests can count, copy, damage and move
// records without going through the interface.
struct MapStorage : PersistentStorageDelegate {
    std::map<std::string, std::vector<uint8_t>> entries;
    // On return size is the value's full length, even when the buffer is too small and nothing was
    // copied. A missing key leaves size as it was.
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = entries.find(key);
        if (it == entries.end())
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        // The capacity is saved first, because the next line overwrites it with the stored length.
        const uint16_t have = size;
        size = static_cast<uint16_t>(it->second.size());
        if (have < it->second.size())
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (size > 0)
            memcpy(buffer, it->second.data(), size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const auto* p = static_cast<const uint8_t*>(value);
        // Replaces the earlier value completely, so a shorter record keeps no tail of a longer
        // one.
        entries[key].assign(p, p + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return entries.erase(key) == 1 ? CHIP_NO_ERROR
                                       : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
};

// The array's length includes the terminating zero, so 11 bytes are signed and the same 11
// verified.
const uint8_t kMessage[] = "Sigma2 TBS";

class Keystore : public ::testing::Test {
  protected:
    // The order matters: the KEK bytes are drawn from the random source, and the KEK is set before
    // the keystore is handed its provider.
    void SetUp() override {
        SetRandomSource(DeviceLayer::Posix::RandomFill);
        uint8_t k[16];
        ASSERT_EQ(DRBG_get_bytes(k, sizeof(k)), CHIP_NO_ERROR);
        ASSERT_EQ(kek.SetKek(ByteSpan(k)), CHIP_NO_ERROR);
        ASSERT_EQ(keystore.Init(&storage, &kek), CHIP_NO_ERROR);
    }
    // A new pending key for the fabric; its public key, from the CSR.
    P256PublicKey NewKey(PersistentStorageOperationalKeystore& ks, FabricIndex index) {
        uint8_t csr[400];
        MutableByteSpan csrSpan(csr);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return a key.
        EXPECT_EQ(ks.NewOpKeypairForFabric(index, csrSpan), CHIP_NO_ERROR);
        return KeyFromCsr(csrSpan);
    }
    // Signs with the keystore; the signature must verify under key.
    static CHIP_ERROR SignVerifies(const OperationalKeystore& ks, FabricIndex index,
                                   const P256PublicKey& key) {
        uint8_t sig[64];
        MutableByteSpan sigSpan(sig);
        // A keystore error is passed on unchanged, so a caller can tell a refusal to sign from a
        // signature that does not verify.
        ReturnErrorOnFailure(ks.SignWithOpKeypair(index, ByteSpan(kMessage), sigSpan));
        VerifyOrReturnError(sigSpan.size() == 64, CHIP_ERROR_INTERNAL);
        return key.ECDSA_validate_msg_signature(kMessage, sizeof(kMessage), sig, 64);
    }
    // Takes a fresh key through activation and commit. Afterwards its record is in storage under
    // "f/<index>/k" and nothing is pending, so a test can ask for the next key at once.
    P256PublicKey Committed(FabricIndex index) {
        const P256PublicKey key = NewKey(keystore, index);
        EXPECT_EQ(keystore.ActivateOpKeypairForFabric(index, key), CHIP_NO_ERROR);
        EXPECT_EQ(keystore.CommitOpKeypairForFabric(index), CHIP_NO_ERROR);
        return key;
    }

    // Members are destroyed in reverse order, so the keystore goes before the storage and the KEK
    // provider whose addresses it was given.
    MapStorage storage;
    AesCcmKeyEncryptionKeyProvider kek;
    PersistentStorageOperationalKeystore keystore;
};

TEST_F(Keystore, NewActivateCommitAndReloadAfterRestart) {
    const P256PublicKey key = NewKey(keystore, 3);
    EXPECT_TRUE(keystore.HasPendingOpKeypair());
    // Not active yet: no key signs for the fabric.
    EXPECT_FALSE(keystore.HasOpKeypairForFabric(3));
    EXPECT_EQ(SignVerifies(keystore, 3, key), CHIP_ERROR_INVALID_FABRIC_INDEX);
    // The index matches the pending key, so the error is about the missing activation and not
    // about the fabric.
    EXPECT_EQ(keystore.CommitOpKeypairForFabric(3), CHIP_ERROR_INCORRECT_STATE);

    // Activation must name both the pending key and its fabric. Each is wrong once here, and
    // neither failure discards the pending key, as the right pair still succeeds afterwards.
    P256Keypair other;
    ASSERT_EQ(other.Initialize(), CHIP_NO_ERROR);
    EXPECT_EQ(keystore.ActivateOpKeypairForFabric(3, other.Pubkey()), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(keystore.ActivateOpKeypairForFabric(4, key), CHIP_ERROR_INVALID_FABRIC_INDEX);
    ASSERT_EQ(keystore.ActivateOpKeypairForFabric(3, key), CHIP_NO_ERROR);
    EXPECT_TRUE(keystore.HasOpKeypairForFabric(3));
    EXPECT_EQ(SignVerifies(keystore, 3, key), CHIP_NO_ERROR);
    EXPECT_TRUE(storage.entries.empty());  // active is not committed

    ASSERT_EQ(keystore.CommitOpKeypairForFabric(3), CHIP_NO_ERROR);
    EXPECT_FALSE(keystore.HasPendingOpKeypair());
    EXPECT_EQ(storage.entries.count("f/3/k"), 1u);
    EXPECT_EQ(SignVerifies(keystore, 3, key), CHIP_NO_ERROR);

    // This object never had a pending key, so its signature can come only from the stored record
    // opened with the same KEK.
    PersistentStorageOperationalKeystore restarted;
    ASSERT_EQ(restarted.Init(&storage, &kek), CHIP_NO_ERROR);
    EXPECT_TRUE(restarted.HasOpKeypairForFabric(3));
    EXPECT_FALSE(restarted.HasOpKeypairForFabric(4));
    EXPECT_EQ(SignVerifies(restarted, 3, key), CHIP_NO_ERROR);
}

TEST_F(Keystore, RevertForgetsThePendingKeyAndTheCommittedOneSignsAgain) {
    const P256PublicKey old = Committed(1);
    // A copy of the bytes. Sealing takes a fresh nonce each time, so even a rewrite of the same
    // key would show up in the comparison after the revert.
    const std::vector<uint8_t> stored = storage.entries["f/1/k"];
    const P256PublicKey fresh = NewKey(keystore, 1);
    ASSERT_EQ(keystore.ActivateOpKeypairForFabric(1, fresh), CHIP_NO_ERROR);
    // While it is active, the uncommitted key signs in place of the committed one.
    EXPECT_EQ(SignVerifies(keystore, 1, fresh), CHIP_NO_ERROR);
    keystore.RevertPendingKeypair();
    EXPECT_FALSE(keystore.HasPendingOpKeypair());
    EXPECT_EQ(SignVerifies(keystore, 1, old), CHIP_NO_ERROR);
    EXPECT_EQ(storage.entries["f/1/k"], stored);
    // With nothing pending no index can match, hence a different error from that for a pending key
    // that is not yet activated.
    EXPECT_EQ(keystore.CommitOpKeypairForFabric(1), CHIP_ERROR_INVALID_FABRIC_INDEX);
}

TEST_F(Keystore, OnePendingKeyAtATimeAndOnlyForValidIndices) {
    uint8_t csr[400];
    MutableByteSpan csrSpan(csr);
    EXPECT_EQ(keystore.NewOpKeypairForFabric(kUndefinedFabricIndex, csrSpan),
              CHIP_ERROR_INVALID_FABRIC_INDEX);
    const P256PublicKey first = NewKey(keystore, 2);
    // The refused call may have changed the span's length, so it is built again over the whole
    // buffer.
    csrSpan = MutableByteSpan(csr);
    // Fabric 2 holds the one pending slot, so 5 is refused although it is a valid index.
    EXPECT_EQ(keystore.NewOpKeypairForFabric(5, csrSpan), CHIP_ERROR_INVALID_FABRIC_INDEX);
    // The same fabric again: a new key replaces the first.
    const P256PublicKey second = NewKey(keystore, 2);
    EXPECT_FALSE(second.Matches(first));
    EXPECT_EQ(keystore.ActivateOpKeypairForFabric(2, first), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(keystore.ActivateOpKeypairForFabric(2, second), CHIP_NO_ERROR);
    // A CSR buffer too small leaves no pending key behind.
    keystore.RevertPendingKeypair();
    // A CSR carries a 65-byte public key, so 8 bytes can never hold one. The slot was emptied just
    // before, so a key found afterwards could only come from this failed call.
    uint8_t tiny[8];
    MutableByteSpan tinySpan(tiny);
    EXPECT_NE(keystore.NewOpKeypairForFabric(2, tinySpan), CHIP_NO_ERROR);
    EXPECT_FALSE(keystore.HasPendingOpKeypair());
}

TEST_F(Keystore, RemoveDeletesCommittedAndPendingKeys) {
    const P256PublicKey key = Committed(1);
    // Puts a pending key beside the committed one, so that a single removal has to clear both
    // places.
    NewKey(keystore, 1);
    ASSERT_EQ(keystore.RemoveOpKeypairForFabric(1), CHIP_NO_ERROR);
    EXPECT_FALSE(keystore.HasPendingOpKeypair());
    EXPECT_FALSE(keystore.HasOpKeypairForFabric(1));
    EXPECT_TRUE(storage.entries.empty());
    EXPECT_EQ(SignVerifies(keystore, 1, key), CHIP_ERROR_INVALID_FABRIC_INDEX);
    EXPECT_EQ(keystore.RemoveOpKeypairForFabric(1), CHIP_ERROR_INVALID_FABRIC_INDEX);
    // A pending key alone is removable too.
    NewKey(keystore, 2);
    EXPECT_EQ(keystore.RemoveOpKeypairForFabric(2), CHIP_NO_ERROR);
    EXPECT_FALSE(keystore.HasPendingOpKeypair());
}

// The stored record: version, nonce, sealed key pair, tag; no private-key bytes in it, and a
// fresh nonce on every write.
TEST_F(Keystore, RecordIsSealedWithAFreshNonce) {
    const P256PublicKey key = Committed(1);
    const std::vector<uint8_t> record = storage.entries["f/1/k"];
    // 1 version byte, 13 of nonce, the 97-byte key pair and a 16-byte tag make 127 bytes.
    ASSERT_EQ(record.size(), 1u + 13 + kP256_SerializedKeypair_Length + 16);
    EXPECT_EQ(record[0], kSealedRecordVersion);
    uint8_t plain[200];
    MutableByteSpan plainSpan(plain);
    ASSERT_EQ(UnsealFabricRecord(kek, 'k', 1, ByteSpan(record.data(), record.size()), plainSpan),
              CHIP_NO_ERROR);
    ASSERT_EQ(plainSpan.size(), kP256_SerializedKeypair_Length);
    // The serialized pair is the 65-byte public key followed by the 32-byte private key, which is
    // why priv starts at offset 65.
    EXPECT_EQ(memcmp(plain, key.ConstBytes(), 65), 0);
    const uint8_t* priv = plain + 65;
    // The search returns end() only if the 32 bytes occur at no offset of the record, its header
    // and tag included.
    EXPECT_EQ(std::search(record.begin(), record.end(), priv, priv + 32), record.end());
    // Neither the public key is there in the clear (the whole pair is encrypted).
    EXPECT_EQ(std::search(record.begin(), record.end(), plain, plain + 65), record.end());

    // The same key pair sealed twice gives different records.
    uint8_t resealed[200];
    MutableByteSpan resealedSpan(resealed);
    ASSERT_EQ(SealFabricRecord(kek, 'k', 1, plainSpan, resealedSpan), CHIP_NO_ERROR);
    ASSERT_EQ(resealedSpan.size(), record.size());
    // Compares bytes 1 to 13, the nonce alone; the version byte before them is the same in both
    // records.
    EXPECT_NE(memcmp(resealed + 1, record.data() + 1, 13), 0);
}

// A damaged, moved or foreign record gives an error and no signature, never a crash or a
// signature with a wrong key.
TEST_F(Keystore, TamperedMovedOrForeignRecordsDoNotLoad) {
    const P256PublicKey key = Committed(1);
    const std::vector<uint8_t> good = storage.entries["f/1/k"];
    // Each case damages its own copy of a good record in place and names the exact error that
    // signing must return.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        CHIP_ERROR expected;
    };
    // Byte 0 is the version, 1 to 13 the nonce and the ciphertext starts at 14, so r[1] hits the
    // nonce and r[40] the ciphertext. A wrong version has its own error, and it wins over a wrong
    // length: the clear pair has 97 bytes instead of 127, but it is its first byte, 4, that is
    // reported. With the version byte intact, any change of content or length here counts as
    // failed integrity.
    const Case cases[] = {
        {"version", [](auto& r) { r[0] = 2; }, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE},
        {"nonce", [](auto& r) { r[1] ^= 1; }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"ciphertext", [](auto& r) { r[40] ^= 0x80; }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"tag", [](auto& r) { r.back() ^= 1; }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"truncated", [](auto& r) { r.resize(r.size() - 1); }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"shorter than a tag", [](auto& r) { r.resize(10); }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"empty", [](auto& r) { r.clear(); }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"extended", [](auto& r) { r.push_back(0); }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"oversized", [](auto& r) { r.resize(400); }, CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        // A clear key pair as the table stored it before sealing.
        {"clear key pair", [](auto& r) { r.assign(97, 0x04); },
         CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the good record each time, so the damage of one case does not carry over
        // into the next.
        std::vector<uint8_t> record = good;
        c.damage(record);
        storage.entries["f/1/k"] = record;
        uint8_t sig[64] = {};
        MutableByteSpan sigSpan(sig);
        EXPECT_EQ(keystore.SignWithOpKeypair(1, ByteSpan(kMessage), sigSpan), c.expected);
        EXPECT_EQ(sigSpan.size(), 64u);  // untouched length: nothing was delivered
    }

    // The good record under another fabric's name is bound to fabric 1 and does not unseal.
    storage.entries["f/1/k"] = good;
    // Both names now hold the same bytes, so the two results below differ only because of the
    // fabric index used for unsealing.
    storage.entries["f/2/k"] = good;
    EXPECT_EQ(SignVerifies(keystore, 2, key), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    EXPECT_EQ(SignVerifies(keystore, 1, key), CHIP_NO_ERROR);

    // Another KEK opens nothing.
    AesCcmKeyEncryptionKeyProvider otherKek;
    const uint8_t other[16] = {1, 2, 3};
    ASSERT_EQ(otherKek.SetKek(ByteSpan(other)), CHIP_NO_ERROR);
    PersistentStorageOperationalKeystore foreign;
    ASSERT_EQ(foreign.Init(&storage, &otherKek), CHIP_NO_ERROR);
    EXPECT_EQ(SignVerifies(foreign, 1, key), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
}

// The software KEK: aad is bound, and the provider refuses to work without a key.
TEST(AesCcmKek, BindsAadAndNeedsAKey) {
    // A plain TEST does not run the Keystore fixture's SetUp, so the random source is installed
    // here as well.
    SetRandomSource(DeviceLayer::Posix::RandomFill);
    AesCcmKeyEncryptionKeyProvider kek;
    // 16 characters and the terminator make 17 bytes, so the length is not a multiple of the
    // 16-byte AES block.
    const uint8_t secret[] = "epoch key 16 byt";
    uint8_t wrapped[64];
    MutableByteSpan wrappedSpan(wrapped);
    // The same span is passed to the successful Wrap below without being reset, so this refusal
    // has to leave it enough room.
    EXPECT_EQ(kek.Wrap(ByteSpan(), ByteSpan(secret), wrappedSpan), CHIP_ERROR_INCORRECT_STATE);
    const uint8_t shortKey[15] = {};
    EXPECT_EQ(kek.SetKek(ByteSpan(shortKey)), CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t k[16] = {7};
    ASSERT_EQ(kek.SetKek(ByteSpan(k)), CHIP_NO_ERROR);
    const uint8_t aad[] = {1, 2};
    ASSERT_EQ(kek.Wrap(ByteSpan(aad), ByteSpan(secret), wrappedSpan), CHIP_NO_ERROR);
    EXPECT_EQ(wrappedSpan.size(), sizeof(secret) + AesCcmKeyEncryptionKeyProvider::kOverhead);
    uint8_t out[64];
    MutableByteSpan outSpan(out);
    // As long as aad and different only in its last byte, so the failure is due to the content and
    // not the length.
    const uint8_t otherAad[] = {1, 3};
    EXPECT_EQ(kek.Unwrap(ByteSpan(otherAad), wrappedSpan, outSpan),
              CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    // A failed Unwrap leaves an empty span, so unauthenticated bytes are not taken for a result.
    // The span must be rebuilt before the next attempt, as its capacity is gone.
    EXPECT_EQ(outSpan.size(), 0u);
    outSpan = MutableByteSpan(out);
    ASSERT_EQ(kek.Unwrap(ByteSpan(aad), wrappedSpan, outSpan), CHIP_NO_ERROR);
    EXPECT_TRUE(outSpan.data_equal(ByteSpan(secret)));
    uint8_t small[4];
    MutableByteSpan smallSpan(small);
    EXPECT_EQ(kek.Wrap(ByteSpan(aad), ByteSpan(secret), smallSpan), CHIP_ERROR_BUFFER_TOO_SMALL);
}

}  // namespace
