/*
 * Takes a fabric table through its life over a real key-value file: adding, updating, committing,
 * reverting, reloading and deleting a fabric. The fixture stacks file, storage, key-encryption
 * key, keystore and table, and acts as the certificate authority that signs node certificates for
 * the keys the table generates. A change first stays pending and is then either committed or
 * reverted, and the tests check both memory and storage after each outcome. A restart is imitated
 * with a second keystore and table over the same storage.
 */
#include <gtest/gtest.h>

#include "cert_builder.h"
#include "chip/credentials/fabric_table.h"
#include "chip/crypto/persistent_storage_operational_keystore.h"
#include "chip/platform/posix/kvs_file.h"
#include "chip/platform/posix/random_posix.h"
#include "csr_key.h"
#include "temp_dir.h"

#include <fstream>
#include <iterator>

using namespace chip;
using namespace chip::testing;

namespace {

constexpr uint64_t kFabricId = 0x1234;
// Sixteen different bytes, a pattern that a search of the stored file will not hit by chance.
const uint8_t kEpochKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Keeps each index it is told about, so a test sees a missing, wrong or repeated notification.
struct RemovedRecorder : FabricTable::Delegate {
    std::vector<FabricIndex> removed;
    void OnFabricRemoved(const FabricTable&, FabricIndex index) override {
        removed.push_back(index);
    }
};

// The set-up order matters: each layer is initialised with the one before it, from the file up to
// the table. Every test gets its own directory and so starts without fabrics.
class Fabrics : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first because the key-encryption key and the root key made below need random
        // numbers.
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        ASSERT_EQ(kvs.Init(dir.File("kvs").c_str()), CHIP_NO_ERROR);
        ASSERT_EQ(storage.Init(&kvs), CHIP_NO_ERROR);
        uint8_t kekBytes[16];
        ASSERT_EQ(Crypto::DRBG_get_bytes(kekBytes, sizeof(kekBytes)), CHIP_NO_ERROR);
        ASSERT_EQ(kek.SetKek(ByteSpan(kekBytes)), CHIP_NO_ERROR);
        ASSERT_EQ(keystore.Init(&storage, &kek), CHIP_NO_ERROR);
        ASSERT_EQ(table.Init(Params(keystore, kek)), CHIP_NO_ERROR);
        ASSERT_EQ(rootKey.Initialize(), CHIP_NO_ERROR);
        // Subject key and signing key are the same, which makes this a self-signed root.
        rcac = IssueCert({}, rootKey.Pubkey(), rootKey);
    }
    // The result only points to its arguments, so the keystore and the key provider must outlive
    // any table set up with it.
    FabricTable::InitParams Params(Crypto::OperationalKeystore& ks,
                                   Crypto::KeyEncryptionKeyProvider& k) {
        FabricTable::InitParams p;
        p.storage = &storage;
        p.operationalKeystore = &ks;
        p.keyEncryptionKeyProvider = &k;
        return p;
    }
    // As after a restart: a fresh keystore over the same storage.
    CHIP_ERROR Reload(FabricTable& t, Crypto::PersistentStorageOperationalKeystore& ks,
                      Crypto::KeyEncryptionKeyProvider& k) {
        // The keystore comes before the table, which is handed one that already has its storage
        // and key.
        ReturnErrorOnFailure(ks.Init(&storage, &k));
        return t.Init(Params(ks, k));
    }
    // Signs through the fabric's CASE view and checks the signature with its NOC's key.
    static CHIP_ERROR SignsForItsNoc(const FabricInfo& f) {
        // The array includes the closing zero, so six bytes are signed. The check below uses
        // sizeof(msg) and covers the same six.
        const uint8_t msg[] = "sigma";
        uint8_t sig[64];
        MutableByteSpan sigSpan(sig);
        const CASEFabric& c = f.GetCASEFabric();
        ReturnErrorOnFailure(
            c.operationalKeystore->SignWithOpKeypair(c.fabricIndex, ByteSpan(msg), sigSpan));
        // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
        uint8_t nocKey[65];
        ReturnErrorOnFailure(Credentials::ExtractPublicKeyFromChipCert(c.noc, nocKey));
        return Crypto::P256PublicKey(nocKey).ECDSA_validate_msg_signature(msg, sizeof(msg), sig,
                                                                          64);
    }
    std::vector<uint8_t> FileBytes() const {
        // Reads the file itself instead of asking the storage layer, so that record names and any
        // leftovers are searched too.
        std::ifstream in(dir.File("kvs"), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static bool Contains(const std::vector<uint8_t>& hay, ByteSpan needle) {
        // std::search returns the end only when nothing matches. An empty needle would count as
        // found in any non-empty file.
        return std::search(hay.begin(), hay.end(), needle.data(), needle.data() + needle.size()) !=
               hay.end();
    }
    // A NOC of the fabric for the key of a CSR.
    std::vector<uint8_t> NocFor(ByteSpan csr, NodeId node, uint64_t fabricId = kFabricId) {
        CertSpec spec;
        spec.kind = CertSpec::Kind::kNode;
        spec.subjectId = node;
        spec.fabricId = fabricId;
        // KeyFromCsr also checks the request's own signature, so the certificate is issued for the
        // key that signed it.
        return IssueCert(spec, KeyFromCsr(csr), rootKey);
    }
    // The commissioning steps up to the pending fabric: CSR, root, NOC for the CSR's key.
    CHIP_ERROR AddPending(NodeId node, FabricIndex& index, uint64_t fabricId = kFabricId) {
        uint8_t csr[400];
        MutableByteSpan csrSpan(csr);
        // No fabric index yet, because the key is for a new fabric; an update passes the existing
        // index instead. Afterwards csrSpan covers just the request that was written.
        ReturnErrorOnFailure(table.AllocatePendingOperationalKey(std::nullopt, csrSpan));
        // Kept in the fixture because later checks compare the stored key and certificate with it.
        noc = NocFor(csrSpan, node, fabricId);
        ReturnErrorOnFailure(
            table.AddNewPendingTrustedRootCert(ByteSpan(rcac.data(), rcac.size())));
        // The empty span stands for the intermediate certificate: the root signs the node
        // certificate directly. A failure at any step returns at once without reverting, so the
        // caller has to revert before trying again.
        return table.AddNewPendingFabricWithOperationalKeystore(
            ByteSpan(noc.data(), noc.size()), ByteSpan(), 0xFFF1, ByteSpan(kEpochKey), index);
    }

    // Members are destroyed in reverse order, so the table goes before the keystore and storage it
    // was given, and the directory goes last.
    TempDir dir;
    DeviceLayer::PersistedStorage::KeyValueStoreManagerImplFile kvs;
    KvsPersistentStorageDelegate storage;
    Crypto::AesCcmKeyEncryptionKeyProvider kek;
    Crypto::PersistentStorageOperationalKeystore keystore;
    FabricTable table;
    Crypto::P256Keypair rootKey;
    std::vector<uint8_t> rcac, noc;
};

TEST_F(Fabrics, CommittedFabricIsPersistedAndReloadsWithItsKey) {
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(table.FabricCount(), 0);  // pending is not committed
    // A pending fabric can already be looked up by index, although it is not yet counted.
    ASSERT_NE(table.FindFabricWithIndex(index), nullptr);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    EXPECT_EQ(table.FabricCount(), 1);
    // Set after the commit, so finding the label after the reload shows that it is stored without
    // another commit.
    ASSERT_EQ(table.SetFabricLabel(index, CharSpan("Kitchen", 7)), CHIP_NO_ERROR);
    const uint64_t cfid = table.FindFabricWithIndex(index)->GetCompressedFabricId();

    // The first table stays alive next to the reloaded one, so that the derived keys of both can
    // be compared at the end.
    Crypto::PersistentStorageOperationalKeystore ks;
    FabricTable reloaded;
    ASSERT_EQ(Reload(reloaded, ks, kek), CHIP_NO_ERROR);
    const FabricInfo* f = reloaded.FindFabricWithIndex(index);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetNodeId(), 0xABCu);
    EXPECT_EQ(f->GetFabricId(), kFabricId);
    EXPECT_EQ(f->GetVendorId(), 0xFFF1);
    EXPECT_EQ(std::string(f->GetFabricLabel().data(), f->GetFabricLabel().size()), "Kitchen");
    EXPECT_EQ(f->GetCompressedFabricId(), cfid);
    // The operational key came back: it signs what the NOC's key verifies.
    EXPECT_EQ(SignsForItsNoc(*f), CHIP_NO_ERROR);
    // And so did the IPK: the same derived operational IPK as before the restart.
    EXPECT_EQ(memcmp(f->GetCASEFabric().operationalIPK,
                     table.FindFabricWithIndex(index)->GetCASEFabric().operationalIPK, kIPKLength),
              0);
}

// What the key-value file holds after commissioning: no private key and no epoch key, in any
// record; the sealed key record unseals under the KEK to the NOC's key.
TEST_F(Fabrics, StoredFileHoldsNeitherThePrivateKeyNorTheEpochKey) {
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);

    uint8_t record[200];
    uint16_t recordLen = sizeof(record);
    // The 1 is the fabric index, which the first fabric gets, and k is the key record. The m
    // record read further down holds the fabric's metadata.
    ASSERT_EQ(storage.SyncGetKeyValue("f/1/k", record, recordLen), CHIP_NO_ERROR);
    uint8_t plain[200];
    MutableByteSpan plainSpan(plain);
    ASSERT_EQ(Crypto::UnsealFabricRecord(kek, 'k', index, ByteSpan(record, recordLen), plainSpan),
              CHIP_NO_ERROR);
    ASSERT_EQ(plainSpan.size(), Crypto::kP256_SerializedKeypair_Length);
    uint8_t nocKey[65];
    ASSERT_EQ(Credentials::ExtractPublicKeyFromChipCert(ByteSpan(noc.data(), noc.size()), nocKey),
              CHIP_NO_ERROR);
    // The serialized pair starts with the 65-byte public key; the 32 private bytes follow, which
    // is why the span below starts at 65.
    EXPECT_EQ(memcmp(plain, nocKey, 65), 0);
    const ByteSpan privateKey = plainSpan.SubSpan(65, 32);

    const std::vector<uint8_t> file = FileBytes();
    // Without this check an empty or unreadable file would pass both searches below and prove
    // nothing.
    ASSERT_GT(file.size(), 500u);  // the certificates are there
    EXPECT_FALSE(Contains(file, privateKey));
    EXPECT_FALSE(Contains(file, ByteSpan(kEpochKey)));
    // Each write seals afresh: a label change rewrites the meta record with a new nonce.
    uint8_t meta1[200], meta2[200];
    uint16_t len1 = sizeof(meta1), len2 = sizeof(meta2);
    ASSERT_EQ(storage.SyncGetKeyValue("f/1/m", meta1, len1), CHIP_NO_ERROR);
    // No label was set before, so writing an empty one keeps the record the same length. The two
    // versions can then be compared byte for byte.
    ASSERT_EQ(table.SetFabricLabel(index, CharSpan("", 0)), CHIP_NO_ERROR);
    ASSERT_EQ(storage.SyncGetKeyValue("f/1/m", meta2, len2), CHIP_NO_ERROR);
    ASSERT_EQ(len1, len2);
    EXPECT_NE(memcmp(meta1, meta2, len1), 0);
}

// Under another KEK nothing unseals: the fabric is not loaded, and nothing crashes.
TEST_F(Fabrics, AnotherKekLoadsNoFabric) {
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    Crypto::AesCcmKeyEncryptionKeyProvider otherKek;
    const uint8_t other[16] = {9};
    ASSERT_EQ(otherKek.SetKek(ByteSpan(other)), CHIP_NO_ERROR);
    Crypto::PersistentStorageOperationalKeystore ks;
    FabricTable reloaded;
    // The reload itself succeeds: a fabric whose records cannot be unsealed is left out and does
    // not make Init fail.
    ASSERT_EQ(Reload(reloaded, ks, otherKek), CHIP_NO_ERROR);
    EXPECT_EQ(reloaded.FabricCount(), 0);
    const uint8_t msg[] = "m";
    uint8_t sig[64];
    MutableByteSpan sigSpan(sig);
    // Asks the keystore directly, as the table has no fabric to go through. The error shows that
    // the key record is still there but does not unseal, which differs from having no key.
    EXPECT_EQ(ks.SignWithOpKeypair(index, ByteSpan(msg), sigSpan),
              CHIP_ERROR_INTEGRITY_CHECK_FAILED);
}

// UpdateNOC: the new key signs for the fabric as soon as the new NOC is pending; a revert
// returns to the old key and NOC, a commit keeps the new ones across a restart.
TEST_F(Fabrics, UpdateSwitchesKeysOnlyWhileActiveAndOnCommit) {
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    const std::vector<uint8_t> oldNoc = noc;

    // The revert comes first, so the commit round starts from the original certificate and also
    // shows that an update can follow a reverted one.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "revert");
        uint8_t csr[400];
        MutableByteSpan csrSpan(csr);
        // Passing the index ties the new key to the existing fabric.
        ASSERT_EQ(table.AllocatePendingOperationalKey(index, csrSpan), CHIP_NO_ERROR);
        // Until the NOC arrives the committed key still signs.
        ASSERT_EQ(SignsForItsNoc(*table.FindFabricWithIndex(index)), CHIP_NO_ERROR);
        // Node and fabric ids stay the same; the new key is what sets this certificate apart from
        // the old one.
        const std::vector<uint8_t> newNoc = NocFor(csrSpan, 0xABC);
        // Unlike adding a fabric, an update passes no epoch key, and no root is added before it.
        ASSERT_EQ(table.UpdatePendingFabricWithOperationalKeystore(
                      index, ByteSpan(newNoc.data(), newNoc.size()), ByteSpan()),
                  CHIP_NO_ERROR);
        const FabricInfo* pending = table.FindFabricWithIndex(index);
        ASSERT_TRUE(pending->GetNOC().data_equal(ByteSpan(newNoc.data(), newNoc.size())));
        EXPECT_EQ(SignsForItsNoc(*pending), CHIP_NO_ERROR);
        if (commit) {
            ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
        } else {
            table.RevertPendingFabricData();
        }
        // Looked up again after the commit or revert, so that the checks do not depend on the
        // earlier pointer.
        const FabricInfo* now = table.FindFabricWithIndex(index);
        const std::vector<uint8_t>& expected = commit ? newNoc : oldNoc;
        EXPECT_TRUE(now->GetNOC().data_equal(ByteSpan(expected.data(), expected.size())));
        EXPECT_EQ(SignsForItsNoc(*now), CHIP_NO_ERROR);
    }
    Crypto::PersistentStorageOperationalKeystore ks;
    FabricTable reloaded;
    ASSERT_EQ(Reload(reloaded, ks, kek), CHIP_NO_ERROR);
    ASSERT_NE(reloaded.FindFabricWithIndex(index), nullptr);
    // The certificate of the commit round went out of scope with the loop, so the check is that
    // the old one is gone and that the key fits whatever was loaded.
    EXPECT_FALSE(reloaded.FindFabricWithIndex(index)->GetNOC().data_equal(
        ByteSpan(oldNoc.data(), oldNoc.size())));
    EXPECT_EQ(SignsForItsNoc(*reloaded.FindFabricWithIndex(index)), CHIP_NO_ERROR);
}

TEST_F(Fabrics, RevertLeavesNoTrace) {
    // Counted before anything is added, so a record left behind by the revert would show as a
    // difference.
    const size_t entriesBefore = kvs.EntryCount();
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    table.RevertPendingFabricData();
    EXPECT_EQ(table.FindFabricWithIndex(index), nullptr);
    EXPECT_FALSE(table.HasPendingOperationalKey());
    EXPECT_EQ(kvs.EntryCount(), entriesBefore);
    // The revert has dropped everything pending, so there is nothing left to commit.
    EXPECT_EQ(table.CommitPendingFabricData(), CHIP_ERROR_INCORRECT_STATE);
}

TEST_F(Fabrics, RejectsANocForAnotherKeyAndTheSameFabricTwice) {
    uint8_t csr[400];
    MutableByteSpan csrSpan(csr);
    ASSERT_EQ(table.AllocatePendingOperationalKey(std::nullopt, csrSpan), CHIP_NO_ERROR);
    Crypto::P256Keypair other;
    ASSERT_EQ(other.Initialize(), CHIP_NO_ERROR);
    CertSpec spec;
    spec.kind = CertSpec::Kind::kNode;
    spec.subjectId = 5;
    spec.fabricId = kFabricId;
    // Signed by the right root for the right fabric, but for a key other than the pending one. The
    // refusal therefore comes from the key alone.
    const auto wrongNoc = IssueCert(spec, other.Pubkey(), rootKey);
    ASSERT_EQ(table.AddNewPendingTrustedRootCert(ByteSpan(rcac.data(), rcac.size())),
              CHIP_NO_ERROR);
    FabricIndex index;
    EXPECT_EQ(
        table.AddNewPendingFabricWithOperationalKeystore(ByteSpan(wrongNoc.data(), wrongNoc.size()),
                                                         ByteSpan(), 1, ByteSpan(kEpochKey), index),
        CHIP_ERROR_INVALID_ARGUMENT);
    // The key and root of the failed attempt may still be pending. Clearing them lets AddPending
    // start from the beginning.
    table.RevertPendingFabricData();

    ASSERT_EQ(AddPending(7, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    // Another node id does not make another fabric: root and fabric id are those of the one just
    // committed.
    EXPECT_EQ(AddPending(8, index), CHIP_ERROR_DUPLICATE_KEY_ID);
    table.RevertPendingFabricData();
    // Another fabric id under the same root is another fabric.
    ASSERT_EQ(AddPending(8, index, kFabricId + 1), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    EXPECT_EQ(table.FabricCount(), 2);
}

TEST_F(Fabrics, DeleteTellsDelegatesAndPersists) {
    RemovedRecorder recorder;
    ASSERT_EQ(table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(1, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    ASSERT_EQ(table.Delete(index), CHIP_NO_ERROR);
    EXPECT_EQ(recorder.removed, std::vector<FabricIndex>{index});
    // The first call removed the fabric, so a second one finds nothing to delete.
    EXPECT_EQ(table.Delete(index), CHIP_ERROR_NOT_FOUND);
    EXPECT_FALSE(keystore.HasOpKeypairForFabric(index));
    EXPECT_EQ(kvs.EntryCount(), 1u);  // the (empty) list of fabrics only
    Crypto::PersistentStorageOperationalKeystore ks;
    FabricTable reloaded;
    // A restart must not bring the fabric back from records left in storage.
    ASSERT_EQ(Reload(reloaded, ks, kek), CHIP_NO_ERROR);
    EXPECT_EQ(reloaded.FabricCount(), 0);
    // The recorder is local to this test while the table belongs to the fixture and is destroyed
    // later, so the table must not keep a pointer to it.
    table.RemoveFabricDelegate(&recorder);
}

}  // namespace
