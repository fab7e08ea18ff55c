// The key-encryption key of the firmware's Matter store: a wrapped AES-128 key of the key store,
// used by the network processor's engine. What it seals is checked against mbedTLS's AES-CCM,
// and the operational keystore sealed under it is checked for what reaches storage: the fabric's
// private key never does, in the clear, and a restart opens the sealed key again.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chip/crypto/persistent_storage_operational_keystore.h"
#include "chip/storage/storage.h"
#include "firmware_env.h"
#include "matter_glue/platform/onp/key_encryption_key_provider.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "mbedtls/ccm.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_csr.h"
#include "onp_fixture.h"
#include "psa/crypto.h"
#include "vesk_chip_control.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_nwp_control.h"

using namespace chip;
using chip::DeviceLayer::ONP::KeyStoreKeyEncryptionKeyProvider;

namespace {

// Checks the key-encryption key provider from three sides: the bytes it seals, the key record it
// keeps under kKekId, and its use by the operational keystore. The fixture erases the simulated
// processor's flash before each test, so a provider finds no key there unless the test stores one
// first. Provider and keystore calls run on the Matter thread, while direct key store and PSA
// calls run in a firmware task. A restart is played by building a second provider, which has to
// find its key in the store.
constexpr uint32_t kKekId = KeyStoreKeyEncryptionKeyProvider::kKekRecordId;

// The server's storage over the port's key-value store, remembering every value it was given.
class RecordingStorage : public PersistentStorageDelegate {
  public:
    // The delegate must be tied to the port's store before a keystore is given this object.
    RecordingStorage() { (void)mKvs.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl()); }
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        return mKvs.SyncGetKeyValue(key, buffer, size);
    }
    // The copy is taken before the write is tried, so a value counts as written even if the store
    // then refuses it.
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const auto* bytes = static_cast<const uint8_t*>(value);
        written.emplace_back(bytes, bytes + size);
        return mKvs.SyncSetKeyValue(key, value, size);
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override { return mKvs.SyncDeleteKeyValue(key); }
    // Grows for the life of the object: a value later replaced or deleted is still here to be
    // searched.
    std::vector<std::vector<uint8_t>> written;

  private:
    KvsPersistentStorageDelegate mKvs;
};

// Looks for the needle as one unbroken run of bytes; needle must point to at least length readable
// bytes.
bool contains(const std::vector<uint8_t>& haystack, const uint8_t* needle, size_t length) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + length) != haystack.end();
}

// Every file of the simulated chip's state (the NVM store, the processor's flash).
std::vector<std::vector<uint8_t>> state_files() {
    std::vector<std::vector<uint8_t>> files;
    // Walks subfolders too, so the search does not depend on how the simulation lays out its
    // files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vesk_chip_state_dir())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// Takes the public key out of the signing request, as the receiver of the request would. The span
// must be cut to the request's true length, because the DER parser is given exactly csr.size()
// bytes. A failed step is reported but does not stop the function.
Crypto::P256PublicKey key_from_csr(ByteSpan csr) {
    uint8_t pub[65] = {};
    firmware_env::run_in_task([&] {
        // Parsing and the point export run under the same PSA lock, taken before psa_crypto_init
        // and given back only after the parsed request is freed.
        vesk_hal_crypto_psa_lock();
        // Calling this again after an earlier success is allowed and does nothing, so the order of
        // the tests does not matter.
        EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
        mbedtls_x509_csr parsed;
        mbedtls_x509_csr_init(&parsed);
        EXPECT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr.data(), csr.size()), 0);
        size_t len = 0;
        mbedtls_ecp_keypair* kp = mbedtls_pk_ec(parsed.pk);
        // The uncompressed form is one 0x04 byte and two 32-byte coordinates, 65 bytes in all,
        // which fills pub exactly.
        EXPECT_EQ(mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                                 &len, pub, sizeof(pub)),
                  0);
        mbedtls_x509_csr_free(&parsed);
        vesk_hal_crypto_psa_unlock();
    });
    return Crypto::P256PublicKey(pub);
}

class KeyEncryptionTest : public testing::Test {
  protected:
    // Brings the stack up, then takes the processor back to a known state. Wrapping is switched on
    // each time because one of the tests switches it off.
    void SetUp() override {
        onp_test::start();
        vesk_nwp_flash_erase_all();
        vesk_nwp_crypto_set_wrap_supported(true);
    }
    void TearDown() override {
        // Drops the provider's key on the thread that used it, before the fixture is destroyed.
        onp_test::on_matter_thread([&] { kek.Clear(); });
    }

    // Puts a key of known bytes in the provider's slot, in place of one the provider would make.
    // It must run before the provider's first use in a test.
    static void store_plain_kek(const std::vector<uint8_t>& bytes) {
        firmware_env::run_in_task([&] {
            VeskHalCryptoKey* key = nullptr;
            ASSERT_EQ(vesk_hal_crypto_key_init_raw(&key, VeskHalCryptoKeyTypeAes128, bytes.data(),
                                                   bytes.size()),
                      VeskHalCryptoStatusOk);
            EXPECT_EQ(
                vesk_hal_crypto_storage_write_ex(key, VeskHalCryptoPartitionMain, kKekId, nullptr),
                VeskHalCryptoStatusOk);
            // The handle is still the caller's after the write, so it is freed here.
            vesk_hal_crypto_key_free(key);
        });
    }

    // gtest builds a new fixture for each test, so the provider starts without a key in RAM.
    KeyStoreKeyEncryptionKeyProvider kek;
};

// Checks both directions against mbedTLS. A sealed value is a 13-byte nonce, the ciphertext and a
// 16-byte tag, so 97 bytes become 13 + 97 + 16 = 126.
TEST_F(KeyEncryptionTest, SealingIsAesCcmUnderTheStoredKey) {
    // A plain key, so that mbedTLS can check the engine's work with the same key.
    const std::vector<uint8_t> key = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                      0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};
    store_plain_kek(key);
    const uint8_t aad[] = {'O', 'P', 'R', 'S', 1, 'k', 3, 0};
    // The empty value has a tag and no ciphertext, 16 is exactly one AES block, and 97 is six
    // blocks and one byte, so the last block is partly filled.
    for (size_t length : {size_t{0}, size_t{1}, size_t{16}, size_t{97}, size_t{1024}}) {
        std::vector<uint8_t> plain(length);
        // Gives 5, 18, 31 and so on. As 13 is odd, the bytes repeat only after 256, so swapped or
        // repeated blocks would show.
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i * 13 + 5);
        std::vector<uint8_t> sealed(length + KeyStoreKeyEncryptionKeyProvider::kOverhead);
        onp_test::on_matter_thread([&] {
            // The span goes in with the buffer's capacity and comes back with the length written;
            // here the two must agree.
            MutableByteSpan out(sealed.data(), sealed.size());
            ASSERT_EQ(kek.Wrap(ByteSpan(aad), ByteSpan(plain.data(), length), out), CHIP_NO_ERROR);
            EXPECT_EQ(out.size(), sealed.size());
        });
        mbedtls_ccm_context ccm;
        mbedtls_ccm_init(&ccm);
        ASSERT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
        // One byte more than needed, so that at length 0 the vector still has a real buffer to
        // point to.
        std::vector<uint8_t> opened(length + 1);
        // The nonce is read from the sealed value itself, as the provider chooses it and does not
        // return it separately.
        EXPECT_EQ(mbedtls_ccm_auth_decrypt(&ccm, length, sealed.data(), 13, aad, sizeof(aad),
                                           sealed.data() + 13, opened.data(),
                                           sealed.data() + 13 + length, 16),
                  0)
            << length;
        opened.resize(length);
        EXPECT_EQ(opened, plain) << length;

        // And what mbedTLS seals, the engine opens; a flipped bit it refuses.
        const uint8_t nonce[13] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3};
        // 29 is the 13-byte nonce and the 16-byte tag around the ciphertext.
        std::vector<uint8_t> theirs(length + 29);
        memcpy(theirs.data(), nonce, 13);
        ASSERT_EQ(
            mbedtls_ccm_encrypt_and_tag(&ccm, length, nonce, 13, aad, sizeof(aad), plain.data(),
                                        theirs.data() + 13, theirs.data() + 13 + length, 16),
            0);
        mbedtls_ccm_free(&ccm);
        onp_test::on_matter_thread([&] {
            std::vector<uint8_t> buf(length + 1);
            MutableByteSpan out(buf.data(), buf.size());
            ASSERT_EQ(kek.Unwrap(ByteSpan(aad), ByteSpan(theirs.data(), theirs.size()), out),
                      CHIP_NO_ERROR);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), plain);
            // The flipped byte moves with the length. At 0, 1 and 16 it lies in the tag (for 16,
            // index 36 of a tag at 29 to 44); at 97 and 1024 it lies in the ciphertext (for 97,
            // index 77 of 13 to 109).
            theirs[theirs.size() - 1 - length / 2] ^= 0x01;
            // A call changes the span's size, so it is set back to the whole buffer before the
            // next one.
            out = MutableByteSpan(buf.data(), buf.size());
            EXPECT_EQ(kek.Unwrap(ByteSpan(aad), ByteSpan(theirs.data(), theirs.size()), out),
                      CHIP_ERROR_INTEGRITY_CHECK_FAILED);
            // A refused value must yield no plaintext length, so a caller going by the span has
            // nothing to read.
            EXPECT_EQ(out.size(), 0u);
            const uint8_t other_aad[] = {'O', 'P', 'R', 'S', 1, 'k', 4, 0};
            // Flipping the same bit again restores the sealed value, leaving the changed
            // associated data as the only reason for refusal.
            theirs[theirs.size() - 1 - length / 2] ^= 0x01;
            out = MutableByteSpan(buf.data(), buf.size());
            EXPECT_EQ(kek.Unwrap(ByteSpan(other_aad), ByteSpan(theirs.data(), theirs.size()), out),
                      CHIP_ERROR_INTEGRITY_CHECK_FAILED);
        });
    }
}

TEST_F(KeyEncryptionTest, FirstUseStoresAWrappedKeyAndLaterUsesReadIt) {
    const uint8_t secret[] = "operational key";
    // sizeof counts the closing zero, so 16 bytes are sealed here and the same 16 are compared at
    // the end.
    std::vector<uint8_t> sealed(sizeof(secret) + KeyStoreKeyEncryptionKeyProvider::kOverhead);
    onp_test::on_matter_thread([&] {
        MutableByteSpan out(sealed.data(), sealed.size());
        // SetUp left no key in the flash, so this first call has to make one and store it before
        // it can seal.
        ASSERT_EQ(kek.Wrap(ByteSpan(), ByteSpan(secret), out), CHIP_NO_ERROR);
    });
    firmware_env::run_in_task([] {
        VeskHalCryptoKey* stored = nullptr;
        ASSERT_EQ(vesk_hal_crypto_storage_read(&stored, VeskHalCryptoPartitionMain,
                                               VeskHalCryptoKeyTypeAes128, kKekId),
                  VeskHalCryptoStatusOk);
        // The record must hold the wrapped form, which is what keeps the key's own bytes out of
        // the store.
        EXPECT_TRUE(vesk_hal_crypto_key_is_wrapped(stored));
        vesk_hal_crypto_key_free(stored);
    });
    // A second provider (the next boot) reads the same key.
    KeyStoreKeyEncryptionKeyProvider next;
    // This provider has no key in RAM and so must read the stored one; a newly made key would fail
    // the tag check.
    onp_test::on_matter_thread([&] {
        uint8_t buf[sizeof(secret)];
        MutableByteSpan out(buf);
        EXPECT_EQ(next.Unwrap(ByteSpan(), ByteSpan(sealed.data(), sealed.size()), out),
                  CHIP_NO_ERROR);
        EXPECT_EQ(memcmp(buf, secret, sizeof(secret)), 0);
        next.Clear();
    });
}

TEST_F(KeyEncryptionTest, NoKeyIsStoredInTheClearOrIntoAReadOnlyStore) {
    // Without wrapping, the provider has to fail rather than fall back to storing a plain key.
    vesk_nwp_crypto_set_wrap_supported(false);
    const uint8_t secret[] = "x";
    uint8_t buf[64];
    onp_test::on_matter_thread([&] {
        MutableByteSpan out(buf);
        EXPECT_EQ(kek.Wrap(ByteSpan(), ByteSpan(secret), out), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    });
    // Wrapping works again from here, so the next refusal can come only from the read-only store.
    vesk_nwp_crypto_set_wrap_supported(true);
    firmware_env::run_in_task(
        [] { vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessModeReadOnly); });
    onp_test::on_matter_thread([&] {
        MutableByteSpan out(buf);
        // Only the failure is fixed here, not which error it is.
        EXPECT_NE(kek.Wrap(ByteSpan(), ByteSpan(secret), out), CHIP_NO_ERROR);
    });
    firmware_env::run_in_task([] {
        // The access mode is put back for the tests that follow, and the read then shows that
        // neither attempt left a key behind.
        vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessModeReadWrite);
        VeskHalCryptoKey* stored = nullptr;
        EXPECT_EQ(vesk_hal_crypto_storage_read(&stored, VeskHalCryptoPartitionMain,
                                               VeskHalCryptoKeyTypeAes128, kKekId),
                  VeskHalCryptoStatusNotFound);
    });
}

// Takes a fabric key through its whole life: made, activated, committed, searched for in storage,
// reopened by a new keystore and removed.
TEST_F(KeyEncryptionTest, OperationalKeyIsStoredSealedAndReopensAfterARestart) {
    constexpr FabricIndex kFabric = 7;
    const uint8_t message[] = "Sigma3 TBS";
    RecordingStorage storage;
    Crypto::P256PublicKey pub;
    Crypto::PersistentStorageOperationalKeystore keystore;
    uint8_t csr[400];
    MutableByteSpan csr_span(csr);
    onp_test::on_matter_thread([&] {
        ASSERT_EQ(keystore.Init(&storage, &kek), CHIP_NO_ERROR);
        // Shrinks csr_span to the request's length, which key_from_csr relies on.
        ASSERT_EQ(keystore.NewOpKeypairForFabric(kFabric, csr_span), CHIP_NO_ERROR);
    });
    // Done between two Matter thread rounds, since the parsing runs in a firmware task of its own.
    pub = key_from_csr(csr_span);
    onp_test::on_matter_thread([&] {
        // Activation needs the public key that matches the pending pair, and only an activated
        // pair can be committed.
        ASSERT_EQ(keystore.ActivateOpKeypairForFabric(kFabric, pub), CHIP_NO_ERROR);
        ASSERT_EQ(keystore.CommitOpKeypairForFabric(kFabric), CHIP_NO_ERROR);
        keystore.Finish();
    });
    // Without this, a keystore that wrote nothing would pass the searches below.
    ASSERT_FALSE(storage.written.empty());

    // What was stored, opened with the key: the key pair, whose private half appears nowhere.
    uint8_t pair[Crypto::kP256_SerializedKeypair_Length] = {};
    onp_test::on_matter_thread([&] {
        uint8_t sealed[Crypto::PersistentStorageOperationalKeystore::kMaxRecordLength];
        uint16_t size = sizeof(sealed);
        // The 7 in the name is kFabric, so the two must change together.
        ASSERT_EQ(storage.SyncGetKeyValue("f/7/k", sealed, size), CHIP_NO_ERROR);
        MutableByteSpan out(pair);
        ASSERT_EQ(Crypto::UnsealFabricRecord(kek, 'k', kFabric, ByteSpan(sealed, size), out),
                  CHIP_NO_ERROR);
        ASSERT_EQ(out.size(), sizeof(pair));
    });
    // The pair is the 65-byte public key followed by the 32-byte private key. A matching first
    // part shows that the right record was opened, and so that priv points to the real secret.
    ASSERT_EQ(memcmp(pair, pub.ConstBytes(), Crypto::kP256_PublicKey_Length), 0);
    const uint8_t* priv = pair + Crypto::kP256_PublicKey_Length;
    // Goes through each value ever handed to the storage, not just the last one under each name.
    for (const auto& blob : storage.written)
        EXPECT_FALSE(contains(blob, priv, Crypto::kP256_PrivateKey_Length));
    const auto files = state_files();
    // An empty list would make the loop after it pass without looking at anything.
    EXPECT_FALSE(files.empty());
    for (const auto& file : files)
        EXPECT_FALSE(contains(file, priv, Crypto::kP256_PrivateKey_Length));

    // The next boot: new provider, new keystore, the same state.
    KeyStoreKeyEncryptionKeyProvider next;
    onp_test::on_matter_thread([&] {
        Crypto::PersistentStorageOperationalKeystore restarted;
        ASSERT_EQ(restarted.Init(&storage, &next), CHIP_NO_ERROR);
        EXPECT_TRUE(restarted.HasOpKeypairForFabric(kFabric));
        uint8_t signature[64];
        MutableByteSpan sig(signature);
        ASSERT_EQ(restarted.SignWithOpKeypair(kFabric, ByteSpan(message), sig), CHIP_NO_ERROR);
        // The public key comes from the first keystore's request, so a valid signature proves that
        // the same private key was reopened.
        EXPECT_EQ(pub.ECDSA_validate_msg_signature(message, sizeof(message), signature, 64),
                  CHIP_NO_ERROR);
        // Takes the fabric's key out of the store, which other tests share.
        EXPECT_EQ(restarted.RemoveOpKeypairForFabric(kFabric), CHIP_NO_ERROR);
        next.Clear();
    });
}

}  // namespace
