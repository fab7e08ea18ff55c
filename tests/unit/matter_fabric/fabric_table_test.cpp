#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include "cert_builder.h"
#include "chip/credentials/fabric_table.h"
#include "chip/platform/posix/kvs_file.h"
#include "chip/platform/posix/random_posix.h"
#include "temp_dir.h"

using namespace chip;
using namespace chip::testing;

namespace {

constexpr uint64_t kFabricId = 0x1234;
const uint8_t kEpochKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The public key of a CSR, after checking its self-signature with mbedTLS.
Crypto::P256PublicKey KeyFromCsr(ByteSpan csr) {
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

struct RemovedRecorder : FabricTable::Delegate {
    std::vector<FabricIndex> removed;
    void OnFabricRemoved(const FabricTable&, FabricIndex index) override {
        removed.push_back(index);
    }
};

class Fabrics : public ::testing::Test {
  protected:
    void SetUp() override {
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        ASSERT_EQ(kvs.Init(dir.File("kvs").c_str()), CHIP_NO_ERROR);
        ASSERT_EQ(storage.Init(&kvs), CHIP_NO_ERROR);
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(rootKey.Initialize(), CHIP_NO_ERROR);
        rcac = IssueCert({}, rootKey.Pubkey(), rootKey);
    }
    // The commissioning steps up to the pending fabric: CSR, root, NOC for the CSR's key.
    CHIP_ERROR AddPending(NodeId node, FabricIndex& index, uint64_t fabricId = kFabricId) {
        uint8_t csr[400];
        MutableByteSpan csrSpan(csr);
        ReturnErrorOnFailure(table.AllocatePendingOperationalKey(std::nullopt, csrSpan));
        CertSpec spec;
        spec.kind = CertSpec::Kind::kNode;
        spec.subjectId = node;
        spec.fabricId = fabricId;
        noc = IssueCert(spec, KeyFromCsr(csrSpan), rootKey);
        ReturnErrorOnFailure(
            table.AddNewPendingTrustedRootCert(ByteSpan(rcac.data(), rcac.size())));
        return table.AddNewPendingFabricWithOperationalKeystore(
            ByteSpan(noc.data(), noc.size()), ByteSpan(), 0xFFF1, ByteSpan(kEpochKey), index);
    }

    TempDir dir;
    DeviceLayer::PersistedStorage::KeyValueStoreManagerImplFile kvs;
    KvsPersistentStorageDelegate storage;
    FabricTable table;
    Crypto::P256Keypair rootKey;
    std::vector<uint8_t> rcac, noc;
};

TEST_F(Fabrics, CommittedFabricIsPersistedAndReloadsWithItsKey) {
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(table.FabricCount(), 0);  // pending is not committed
    ASSERT_NE(table.FindFabricWithIndex(index), nullptr);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    EXPECT_EQ(table.FabricCount(), 1);
    ASSERT_EQ(table.SetFabricLabel(index, CharSpan("Kitchen", 7)), CHIP_NO_ERROR);
    const uint64_t cfid = table.FindFabricWithIndex(index)->GetCompressedFabricId();

    FabricTable reloaded;
    ASSERT_EQ(reloaded.Init(&storage), CHIP_NO_ERROR);
    const FabricInfo* f = reloaded.FindFabricWithIndex(index);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetNodeId(), 0xABCu);
    EXPECT_EQ(f->GetFabricId(), kFabricId);
    EXPECT_EQ(f->GetVendorId(), 0xFFF1);
    EXPECT_EQ(std::string(f->GetFabricLabel().data(), f->GetFabricLabel().size()), "Kitchen");
    EXPECT_EQ(f->GetCompressedFabricId(), cfid);
    // The operational key came back: it signs what the NOC's key verifies.
    const uint8_t msg[] = "m";
    uint8_t sig[64];
    ASSERT_EQ(f->GetCASEFabric().operationalKey->ECDSA_sign_msg(msg, 1, sig, sizeof(sig)),
              CHIP_NO_ERROR);
    uint8_t nocKey[65];
    ASSERT_EQ(Credentials::ExtractPublicKeyFromChipCert(f->GetNOC(), nocKey), CHIP_NO_ERROR);
    EXPECT_EQ(Crypto::P256PublicKey(nocKey).ECDSA_validate_msg_signature(msg, 1, sig, 64),
              CHIP_NO_ERROR);
}

TEST_F(Fabrics, RevertLeavesNoTrace) {
    const size_t entriesBefore = kvs.EntryCount();
    FabricIndex index = 0;
    ASSERT_EQ(AddPending(0xABC, index), CHIP_NO_ERROR);
    table.RevertPendingFabricData();
    EXPECT_EQ(table.FindFabricWithIndex(index), nullptr);
    EXPECT_FALSE(table.HasPendingOperationalKey());
    EXPECT_EQ(kvs.EntryCount(), entriesBefore);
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
    const auto wrongNoc = IssueCert(spec, other.Pubkey(), rootKey);
    ASSERT_EQ(table.AddNewPendingTrustedRootCert(ByteSpan(rcac.data(), rcac.size())),
              CHIP_NO_ERROR);
    FabricIndex index;
    EXPECT_EQ(
        table.AddNewPendingFabricWithOperationalKeystore(ByteSpan(wrongNoc.data(), wrongNoc.size()),
                                                         ByteSpan(), 1, ByteSpan(kEpochKey), index),
        CHIP_ERROR_INVALID_ARGUMENT);
    table.RevertPendingFabricData();

    ASSERT_EQ(AddPending(7, index), CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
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
    EXPECT_EQ(table.Delete(index), CHIP_ERROR_NOT_FOUND);
    FabricTable reloaded;
    ASSERT_EQ(reloaded.Init(&storage), CHIP_NO_ERROR);
    EXPECT_EQ(reloaded.FabricCount(), 0);
    table.RemoveFabricDelegate(&recorder);
}

}  // namespace
