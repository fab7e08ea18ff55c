// The fabrics this node belongs to: root, optional intermediate and node certificates, IPK,
// vendor id and label, persisted in the key-value store (the epoch key sealed under the
// key-encryption key); the operational keys live in the operational keystore, which signs for
// CASE. Additions and updates are staged as pending and become real only on commit (the end of
// a fail-safe); a revert forgets them. Stack thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/credentials/chip_cert.h"
#include "chip/crypto/key_encryption.h"
#include "chip/crypto/operational_keystore.h"
#include "chip/secure_channel/case.h"
#include "chip/storage/storage.h"

namespace chip {

inline constexpr uint8_t kMaxFabrics = 5;
inline constexpr size_t kMaxFabricLabelLength = 32;

class FabricInfo {
  public:
    FabricIndex GetFabricIndex() const { return mIndex; }
    Credentials::FabricId GetFabricId() const { return mCase.fabricId; }
    NodeId GetNodeId() const { return mCase.nodeId; }
    VendorId GetVendorId() const { return mVendorId; }
    CharSpan GetFabricLabel() const { return CharSpan(mLabel, mLabelLen); }
    uint64_t GetCompressedFabricId() const { return mCompressedFabricId; }
    const uint8_t* GetRootPubkey() const { return mCase.rootPublicKey; }
    ByteSpan GetRCAC() const { return ByteSpan(mRcac, mRcacLen); }
    ByteSpan GetICAC() const { return ByteSpan(mIcac, mIcacLen); }
    ByteSpan GetNOC() const { return ByteSpan(mNoc, mNocLen); }
    const CASEFabric& GetCASEFabric() const { return mCase; }
    bool IsInitialized() const { return mIndex != kUndefinedFabricIndex; }

  private:
    friend class FabricTable;
    CHIP_ERROR Set(FabricIndex index, ByteSpan rcac, ByteSpan icac, ByteSpan noc, VendorId vendor,
                   ByteSpan epochKey, const Crypto::OperationalKeystore* keystore);
    void RefreshCaseView();
    void Clear();
    void AssignFrom(const FabricInfo& other);

    FabricIndex mIndex = kUndefinedFabricIndex;
    VendorId mVendorId = 0;
    char mLabel[kMaxFabricLabelLength] = {};
    size_t mLabelLen = 0;
    uint64_t mCompressedFabricId = 0;
    uint8_t mEpochKey[kIPKLength] = {};
    uint8_t mRcac[Credentials::kMaxCHIPCertLength] = {};
    uint8_t mIcac[Credentials::kMaxCHIPCertLength] = {};
    uint8_t mNoc[Credentials::kMaxCHIPCertLength] = {};
    size_t mRcacLen = 0, mIcacLen = 0, mNocLen = 0;
    CASEFabric mCase;
};

class FabricTable : public CASEFabricSource {
  public:
    class Delegate {
      public:
        virtual ~Delegate() = default;
        virtual void OnFabricRemoved(const FabricTable& table, FabricIndex index) {
            (void)table;
            (void)index;
        }
        virtual void OnFabricCommitted(const FabricTable& table, FabricIndex index) {
            (void)table;
            (void)index;
        }
        // A pending fabric was added or updated (commissioning goes on over CASE before the
        // commit, so the node must be found under its pending operational identity).
        virtual void OnFabricUpdated(const FabricTable& table, FabricIndex index) {
            (void)table;
            (void)index;
        }
        Delegate* next = nullptr;
    };

    struct InitParams {
        PersistentStorageDelegate* storage = nullptr;
        Crypto::OperationalKeystore* operationalKeystore = nullptr;
        // Seals the epoch keys in the stored fabric records.
        Crypto::KeyEncryptionKeyProvider* keyEncryptionKeyProvider = nullptr;
    };

    // Loads the committed fabrics; a fabric whose record does not unseal or whose key pair is
    // missing is skipped. Everything in params must outlive the table.
    CHIP_ERROR Init(const InitParams& params);
    void Shutdown();

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    // A fresh operational key in the keystore for the fabric being added (no index: the index
    // it will get) or updated; gives the CSR.
    CHIP_ERROR AllocatePendingOperationalKey(std::optional<FabricIndex> index,
                                             MutableByteSpan& outCsr);
    bool HasPendingOperationalKey() const { return mPendingKeyValid; }
    // The root of the fabric about to be added (checked as a valid RCAC).
    CHIP_ERROR AddNewPendingTrustedRootCert(ByteSpan rcac);
    // Adds the pending fabric: the NOC chain must lead to the pending root and hold the
    // pending key; a fabric with the same root key and fabric id must not exist.
    CHIP_ERROR AddNewPendingFabricWithOperationalKeystore(ByteSpan noc, ByteSpan icac,
                                                          VendorId vendorId, ByteSpan ipkEpochKey,
                                                          FabricIndex& outIndex);
    CHIP_ERROR UpdatePendingFabricWithOperationalKeystore(FabricIndex index, ByteSpan noc,
                                                          ByteSpan icac);
    CHIP_ERROR CommitPendingFabricData();
    void RevertPendingFabricData();
    bool HasPendingFabric() const { return mPending.IsInitialized(); }

    CHIP_ERROR Delete(FabricIndex index);
    CHIP_ERROR SetFabricLabel(FabricIndex index, CharSpan label);
    void DeleteAllFabrics();

    // Committed fabrics, and the pending one if its index is asked for.
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    uint8_t FabricCount() const;
    template <typename F>
    void ForEachFabric(F&& f) const {
        for (const auto& fi : mFabrics) {
            if (fi.IsInitialized())
                f(fi);
        }
    }

    // The fabrics as the node is reachable now: the committed ones, a pending update in place
    // of the fabric it updates, and a pending new fabric.
    template <typename F>
    void ForEachFabricWithPending(F&& f) const {
        const bool update = mPending.IsInitialized() && mPendingIsUpdate;
        for (const auto& fi : mFabrics) {
            if (fi.IsInitialized())
                f(update && fi.mIndex == mPending.mIndex ? mPending : fi);
        }
        if (mPending.IsInitialized() && !mPendingIsUpdate)
            f(mPending);
    }

    // CASEFabricSource: the committed fabrics (and the pending one, so that the commissioner
    // can open CASE before CommissioningComplete).
    size_t CaseFabricSlotCount() const override { return kMaxFabrics + 1; }
    const CASEFabric* GetCaseFabric(size_t i) const override;

  private:
    CHIP_ERROR StoreFabric(const FabricInfo& f);
    CHIP_ERROR StoreIndexList();
    CHIP_ERROR LoadFabric(FabricIndex index, FabricInfo& f);
    void DeleteFabricKeys(FabricIndex index);
    CHIP_ERROR AllocateIndex(FabricIndex& index) const;
    void NotifyRemoved(FabricIndex index);
    void NotifyUpdated(FabricIndex index);

    PersistentStorageDelegate* mStorage = nullptr;
    Crypto::OperationalKeystore* mKeystore = nullptr;
    Crypto::KeyEncryptionKeyProvider* mKek = nullptr;
    FabricInfo mFabrics[kMaxFabrics];
    FabricInfo mPending;  // a new fabric, or the updated copy of an existing one
    bool mPendingIsUpdate = false;
    uint8_t mPendingRcac[Credentials::kMaxCHIPCertLength] = {};
    size_t mPendingRcacLen = 0;
    bool mPendingKeyValid = false;
    bool mPendingKeyIsUpdate = false;
    FabricIndex mPendingKeyIndex = kUndefinedFabricIndex;  // the fabric the keystore holds it for
    Delegate* mDelegates = nullptr;
};

}  // namespace chip
