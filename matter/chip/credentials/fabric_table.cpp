/*
 * Holds the fabrics a node belongs to in a fixed set of slots, backed by key-value storage and an
 * operational keystore. Init fills the slots from storage, and one change at a time is held apart
 * in mPending until a commit writes it out or a revert drops it. Adding a fabric takes a key and a
 * root certificate, in either order, then the NOC, then the commit; an update takes a key, a NOC
 * and the commit, and reuses the stored root and epoch key. While a change is pending, lookups by
 * index and the CASE view answer with the pending data. Deleting a fabric or relabelling a stored
 * one writes to storage at once.
 */
#include "chip/credentials/fabric_table.h"

#include <cstdio>
#include <cstring>

#include "chip/tlv/tlv.h"

namespace chip {

using namespace chip::TLV;

namespace {

// This list decides what Init loads: a fabric whose records exist but whose index is not in the
// list is not looked at.
constexpr char kIndexListKey[] = "g/fidx";

// The kind byte that binds a sealed epoch key to the meta record.
constexpr char kMetaKind = 'm';
// Vendor id, label (up to 32) and the sealed epoch key, in TLV.
constexpr size_t kMetaBufferLength = 80 + kIPKLength + Crypto::kSealedRecordOverhead;

// Per-fabric keys: root, intermediate, node certificate, metadata ('k', the operational key,
// belongs to the keystore).
void FabricKey(char (&out)[kMaxPersistentStorageKeyLength], FabricIndex index, char what) {
    // The index is written in hex, so index 10 with kind 'r' gives "f/a/r" and index 254 gives
    // "f/fe/r".
    snprintf(out, sizeof(out), "f/%x/%c", index, what);
}

}  // namespace

// ---- FabricInfo ---------------------------------------------------------------------------

void FabricInfo::Clear() {
    // The key material is wiped explicitly. For the certificates and the label, setting the
    // lengths to zero is enough, and their old bytes stay in the buffers.
    Crypto::ClearSecretData(mEpochKey, sizeof(mEpochKey));
    Crypto::ClearSecretData(&mCase.operationalIPK, sizeof(mCase.operationalIPK));
    mIndex = kUndefinedFabricIndex;
    mVendorId = 0;
    mLabelLen = 0;
    mRcacLen = mIcacLen = mNocLen = 0;
    mCompressedFabricId = 0;
    mCase = CASEFabric();
}

// Fills everything except the label, which the callers handle themselves: LoadFabric copies it
// afterwards, and an update carries it over with AssignFrom beforehand.
CHIP_ERROR FabricInfo::Set(FabricIndex index, ByteSpan rcac, ByteSpan icac, ByteSpan noc,
                           VendorId vendor, ByteSpan epochKey,
                           const Crypto::OperationalKeystore* keystore) {
    VerifyOrReturnError(rcac.size() <= sizeof(mRcac) && icac.size() <= sizeof(mIcac) &&
                            noc.size() <= sizeof(mNoc) && epochKey.size() == kIPKLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Both certificates are parsed before the first field is written, so one that does not parse
    // leaves the object as it was.
    NodeId node = 0;
    Credentials::FabricId fabric = 0;
    ReturnErrorOnFailure(Credentials::ExtractNodeIdFabricIdFromOpCert(noc, node, fabric));
    uint8_t root[Crypto::kP256_PublicKey_Length];
    ReturnErrorOnFailure(Credentials::ExtractPublicKeyFromChipCert(rcac, root));
    memcpy(mRcac, rcac.data(), rcac.size());
    mRcacLen = rcac.size();
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!icac.empty())
        memcpy(mIcac, icac.data(), icac.size());
    mIcacLen = icac.size();
    memcpy(mNoc, noc.data(), noc.size());
    mNocLen = noc.size();
    memcpy(mEpochKey, epochKey.data(), kIPKLength);
    mIndex = index;
    mVendorId = vendor;
    mCase.fabricIndex = index;
    mCase.operationalKeystore = keystore;
    mCase.fabricId = fabric;
    mCase.nodeId = node;
    memcpy(mCase.rootPublicKey, root, sizeof(root));
    uint8_t cfid[kCompressedFabricIdLength];
    ReturnErrorOnFailure(ComputeCompressedFabricId(mCase.rootPublicKey, fabric, cfid));
    // Folds the bytes with the first one most significant: 0x12 followed by 0x34 gives 0x1234.
    mCompressedFabricId = 0;
    for (uint8_t b : cfid)
        mCompressedFabricId = (mCompressedFabricId << 8) | b;
    // Needs the compressed id computed above. The operational IPK is not stored; it is derived
    // again from the epoch key each time a fabric is loaded.
    ReturnErrorOnFailure(DeriveOperationalIPK(ByteSpan(mEpochKey), cfid, mCase.operationalIPK));
    RefreshCaseView();
    return CHIP_NO_ERROR;
}

// The CASE view holds spans, not copies, so they must be set again whenever the buffers of this
// object or their lengths change.
void FabricInfo::RefreshCaseView() {
    mCase.rcac = ByteSpan(mRcac, mRcacLen);
    mCase.icac = ByteSpan(mIcac, mIcacLen);
    mCase.noc = ByteSpan(mNoc, mNocLen);
}

void FabricInfo::AssignFrom(const FabricInfo& other) {
    mIndex = other.mIndex;
    mVendorId = other.mVendorId;
    memcpy(mLabel, other.mLabel, sizeof(mLabel));
    mLabelLen = other.mLabelLen;
    mCompressedFabricId = other.mCompressedFabricId;
    memcpy(mEpochKey, other.mEpochKey, sizeof(mEpochKey));
    memcpy(mRcac, other.mRcac, sizeof(mRcac));
    memcpy(mIcac, other.mIcac, sizeof(mIcac));
    memcpy(mNoc, other.mNoc, sizeof(mNoc));
    mRcacLen = other.mRcacLen;
    mIcacLen = other.mIcacLen;
    mNocLen = other.mNocLen;
    // This copies spans that still point into the other object's buffers, so the refresh must
    // follow. On a commit the source is mPending, which is cleared and later reused for another
    // fabric.
    mCase = other.mCase;
    RefreshCaseView();
}

// ---- FabricTable --------------------------------------------------------------------------

CHIP_ERROR FabricTable::Init(const InitParams& params) {
    VerifyOrReturnError(params.storage != nullptr && params.operationalKeystore != nullptr &&
                            params.keyEncryptionKeyProvider != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = params.storage;
    mKeystore = params.operationalKeystore;
    mKek = params.keyEncryptionKeyProvider;
    for (auto& f : mFabrics)
        f.Clear();
    // Runs after mKeystore is set, so that a key still pending in the keystore is dropped as well.
    RevertPendingFabricData();

    uint8_t buf[64];
    uint16_t size = sizeof(buf);
    // No list yet means no fabric was ever stored, which is a normal start with an empty table.
    // Other storage errors are passed on.
    const CHIP_ERROR err = mStorage->SyncGetKeyValue(kIndexListKey, buf, size);
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        return CHIP_NO_ERROR;
    ReturnErrorOnFailure(err);
    TLVReader r;
    r.Init(buf, size);
    TLVType outer, list;
    // Expects what StoreIndexList writes: an anonymous structure with an array under tag 1 that
    // holds one anonymous number per fabric.
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(kTLVType_Array, ContextTag(1)));
    ReturnErrorOnFailure(r.EnterContainer(list));
    // Advances only after a successful load, so the slots fill without gaps: for a list of 1, 2, 3
    // where 2 does not load, fabrics 1 and 3 land in slots 0 and 1.
    size_t slot = 0;
    CHIP_ERROR next;
    while ((next = r.Next()) == CHIP_NO_ERROR && slot < kMaxFabrics) {
        FabricIndex index;
        ReturnErrorOnFailure(r.Get(index));
        // A fabric that does not load is skipped, not fatal: the others still work.
        if (LoadFabric(index, mFabrics[slot]).IsSuccess()) {
            ++slot;
        } else {
            // The load may have failed after some fields were set; clearing wipes the epoch key
            // and frees the slot for the next index in the list.
            mFabrics[slot].Clear();
        }
    }
    return CHIP_NO_ERROR;
}

void FabricTable::Shutdown() {
    for (auto& f : mFabrics)
        f.Clear();
    // Must come before mKeystore is set to null, or the keystore would keep its pending key.
    // Registered delegates stay in the list.
    RevertPendingFabricData();
    mStorage = nullptr;
    mKeystore = nullptr;
    mKek = nullptr;
}

CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Adding a delegate twice succeeds without a change. Linking it again would break the list: a
    // delegate already at the head would become its own successor and the notify loops would not
    // end.
    for (Delegate* d = mDelegates; d != nullptr; d = d->next) {
        if (d == delegate)
            return CHIP_NO_ERROR;
    }
    // The list runs through the delegates' own next fields, so a delegate must outlive its
    // registration. The newest one is called first.
    delegate->next = mDelegates;
    mDelegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // Walks the links rather than the nodes, so the head needs no special case. A delegate that is
    // not in the list is ignored.
    for (Delegate** link = &mDelegates; *link != nullptr; link = &(*link)->next) {
        if (*link == delegate) {
            *link = delegate->next;
            return;
        }
    }
}

void FabricTable::NotifyRemoved(FabricIndex index) {
    for (Delegate* d = mDelegates; d != nullptr;) {
        Delegate* next = d->next;  // a delegate may remove itself
        d->OnFabricRemoved(*this, index);
        d = next;
    }
}

// Called as soon as a NOC is accepted, before the commit, which has its own callback. The next
// pointer is read after the call, so a delegate must not go away inside OnFabricUpdated.
void FabricTable::NotifyUpdated(FabricIndex index) {
    for (Delegate* d = mDelegates; d != nullptr; d = d->next)
        d->OnFabricUpdated(*this, index);
}

CHIP_ERROR FabricTable::LoadFabric(FabricIndex index, FabricInfo& f) {
    char key[kMaxPersistentStorageKeyLength];
    uint8_t rcac[Credentials::kMaxCHIPCertLength], icac[Credentials::kMaxCHIPCertLength],
        noc[Credentials::kMaxCHIPCertLength];
    // Each length goes in as the buffer's capacity and comes back as the size of the stored value.
    uint16_t rcacLen = sizeof(rcac), icacLen = sizeof(icac), nocLen = sizeof(noc);
    FabricKey(key, index, 'r');
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, rcac, rcacLen));
    FabricKey(key, index, 'n');
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, noc, nocLen));
    FabricKey(key, index, 'i');
    // The intermediate certificate is optional, and StoreFabric deletes its record for a fabric
    // without one, so a failed read counts as an empty ICAC.
    if (mStorage->SyncGetKeyValue(key, icac, icacLen) != CHIP_NO_ERROR)
        icacLen = 0;

    uint8_t meta[kMetaBufferLength];
    uint16_t metaLen = sizeof(meta);
    FabricKey(key, index, kMetaKind);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, meta, metaLen));
    TLVReader r;
    r.Init(meta, metaLen);
    TLVType outer;
    VendorId vendor = 0;
    ByteSpan sealedEpoch;
    CharSpan label;
    // The fields are read in sequence, so their order must stay the one StoreFabric writes: vendor
    // id, label, sealed epoch key.
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(0)));
    ReturnErrorOnFailure(r.Get(vendor));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(label));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(sealedEpoch));
    // The label is copied into a fixed buffer further down, so a longer one has to be refused
    // here.
    VerifyOrReturnError(label.size() <= kMaxFabricLabelLength, CHIP_ERROR_INVALID_STRING_LENGTH);
    // Without its operational key a fabric could not sign, so it counts as not loadable and Init
    // skips it.
    VerifyOrReturnError(mKeystore->HasOpKeypairForFabric(index), CHIP_ERROR_KEY_NOT_FOUND);

    uint8_t epoch[kIPKLength + Crypto::kSealedRecordOverhead];
    MutableByteSpan epochSpan(epoch);
    // Kind and index must be the same values StoreFabric sealed with. The buffer is larger than a
    // key, and Set then insists on exactly kIPKLength bytes.
    CHIP_ERROR err = Crypto::UnsealFabricRecord(*mKek, kMetaKind, index, sealedEpoch, epochSpan);
    if (err.IsSuccess()) {
        err = f.Set(index, ByteSpan(rcac, rcacLen), ByteSpan(icac, icacLen), ByteSpan(noc, nocLen),
                    vendor, epochSpan, mKeystore);
    }
    // The plain key is wiped on success and on failure alike, which is why the error is returned
    // only afterwards.
    Crypto::ClearSecretData(epoch, sizeof(epoch));
    ReturnErrorOnFailure(err);
    if (!label.empty())  // an empty string reads as a null span
        memcpy(f.mLabel, label.data(), label.size());
    f.mLabelLen = label.size();
    return CHIP_NO_ERROR;
}

// Rewrites the whole fabric, even for a mere label change. The operational key is not included,
// because the keystore commits that itself.
CHIP_ERROR FabricTable::StoreFabric(const FabricInfo& f) {
    char key[kMaxPersistentStorageKeyLength];
    FabricKey(key, f.mIndex, 'r');
    ReturnErrorOnFailure(
        mStorage->SyncSetKeyValue(key, f.mRcac, static_cast<uint16_t>(f.mRcacLen)));
    FabricKey(key, f.mIndex, 'i');
    if (f.mIcacLen > 0) {
        ReturnErrorOnFailure(
            mStorage->SyncSetKeyValue(key, f.mIcac, static_cast<uint16_t>(f.mIcacLen)));
    } else {
        // An update may go from a chain with an intermediate to one without. A leftover record
        // would be paired with the new NOC at the next load.
        mStorage->SyncDeleteKeyValue(key);
    }
    FabricKey(key, f.mIndex, 'n');
    ReturnErrorOnFailure(mStorage->SyncSetKeyValue(key, f.mNoc, static_cast<uint16_t>(f.mNocLen)));

    uint8_t sealed[kIPKLength + Crypto::kSealedRecordOverhead];
    MutableByteSpan sealedSpan(sealed);
    // The epoch key goes to storage in sealed form, bound to this index and the meta kind.
    ReturnErrorOnFailure(
        Crypto::SealFabricRecord(*mKek, kMetaKind, f.mIndex, ByteSpan(f.mEpochKey), sealedSpan));
    uint8_t meta[kMetaBufferLength];
    TLVWriter w;
    w.Init(meta, sizeof(meta));
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(0), f.mVendorId));
    ReturnErrorOnFailure(w.Put(ContextTag(1), f.GetFabricLabel()));
    ReturnErrorOnFailure(w.Put(ContextTag(2), ByteSpan(sealedSpan)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    FabricKey(key, f.mIndex, kMetaKind);
    return mStorage->SyncSetKeyValue(key, meta, static_cast<uint16_t>(w.GetLengthWritten()));
}

// Lists the slots in mFabrics and not mPending, so callers change the slot first: a commit fills
// it and Delete clears it before this call.
CHIP_ERROR FabricTable::StoreIndexList() {
    uint8_t buf[64];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    TLVType outer, list;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(1), kTLVType_Array, list));
    for (const auto& f : mFabrics) {
        if (f.IsInitialized())
            ReturnErrorOnFailure(w.Put(AnonymousTag(), f.mIndex));
    }
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.EndContainer(outer));
    return mStorage->SyncSetKeyValue(kIndexListKey, buf,
                                     static_cast<uint16_t>(w.GetLengthWritten()));
}

void FabricTable::DeleteFabricKeys(FabricIndex index) {
    char key[kMaxPersistentStorageKeyLength];
    // Covers the four records StoreFabric writes. A new kind of record has to be added here too,
    // or it would outlive its fabric.
    for (char what : {'r', 'i', 'n', kMetaKind}) {
        FabricKey(key, index, what);
        mStorage->SyncDeleteKeyValue(key);
    }
    (void)mKeystore->RemoveOpKeypairForFabric(index);
}

// Gives the lowest free index: with 1 and 3 in use the result is 2, and the index of a deleted
// fabric can come back. The pending fabric is not looked at, because AllocatePendingOperationalKey
// refuses to run while there is one.
CHIP_ERROR FabricTable::AllocateIndex(FabricIndex& index) const {
    for (unsigned candidate = 1; candidate <= 254; ++candidate) {
        bool used = false;
        for (const auto& f : mFabrics)
            used = used || f.mIndex == candidate;
        if (!used) {
            index = static_cast<FabricIndex>(candidate);
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR FabricTable::AllocatePendingOperationalKey(std::optional<FabricIndex> index,
                                                      MutableByteSpan& outCsr) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Once a NOC took the pending key, the key is no longer to be replaced.
    VerifyOrReturnError(!mPending.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    FabricIndex keyIndex = kUndefinedFabricIndex;
    // A given index means a new key for an existing fabric; without one, the key is for a fabric
    // still to be added and gets the index that fabric will take.
    if (index.has_value()) {
        VerifyOrReturnError(FindFabricWithIndex(*index) != nullptr,
                            CHIP_ERROR_INVALID_FABRIC_INDEX);
        keyIndex = *index;
    } else {
        VerifyOrReturnError(FabricCount() < kMaxFabrics, CHIP_ERROR_NO_MEMORY);
        ReturnErrorOnFailure(AllocateIndex(keyIndex));
    }
    // A CSR again (for this or another fabric) replaces the earlier pending key.
    mKeystore->RevertPendingKeypair();
    // Cleared before the request, so that a failure leaves no key marked as usable.
    mPendingKeyValid = false;
    ReturnErrorOnFailure(mKeystore->NewOpKeypairForFabric(keyIndex, outCsr));
    mPendingKeyValid = true;
    // Remembered because a key made for an update is refused when adding a fabric, and the other
    // way round.
    mPendingKeyIsUpdate = index.has_value();
    mPendingKeyIndex = keyIndex;
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(ByteSpan rcac) {
    // One root per attempt: a second is refused until the pending data is committed or reverted.
    VerifyOrReturnError(!mPending.IsInitialized() && mPendingRcacLen == 0,
                        CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(rcac.size() <= sizeof(mPendingRcac), CHIP_ERROR_INVALID_ARGUMENT);
    // Validated before it is copied, so a refused root leaves mPendingRcacLen at zero and another
    // can be offered.
    ReturnErrorOnFailure(Credentials::ValidateChipRCAC(rcac));
    memcpy(mPendingRcac, rcac.data(), rcac.size());
    mPendingRcacLen = rcac.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::AddNewPendingFabricWithOperationalKeystore(ByteSpan noc, ByteSpan icac,
                                                                   VendorId vendorId,
                                                                   ByteSpan ipkEpochKey,
                                                                   FabricIndex& outIndex) {
    VerifyOrReturnError(mPendingRcacLen > 0 && mPendingKeyValid && !mPendingKeyIsUpdate &&
                            !mPending.IsInitialized(),
                        CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(FabricCount() < kMaxFabrics, CHIP_ERROR_NO_MEMORY);
    const ByteSpan rcac(mPendingRcac, mPendingRcacLen);
    Credentials::OperationalIdentity id;
    ReturnErrorOnFailure(Credentials::ValidateChipNOCChain(noc, icac, rcac, id));
    uint8_t root[65];
    ReturnErrorOnFailure(Credentials::ExtractPublicKeyFromChipCert(rcac, root));
    // A fabric is identified by its id together with the root public key. The same fabric id under
    // another root is a different fabric and is accepted.
    for (const auto& f : mFabrics) {
        if (f.IsInitialized() && f.GetFabricId() == id.fabricId &&
            memcmp(f.GetRootPubkey(), root, 65) == 0) {
            return CHIP_ERROR_DUPLICATE_KEY_ID;  // the same fabric again
        }
    }
    // The index the key was made for; no fabric can have taken it since.
    const FabricIndex index = mPendingKeyIndex;
    for (const auto& f : mFabrics)
        VerifyOrReturnError(f.mIndex != index, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(mPending.Set(index, rcac, icac, noc, vendorId, ipkEpochKey, mKeystore));
    // Last: activation makes the key sign for the fabric, and fails for a NOC of another key.
    const CHIP_ERROR err =
        mKeystore->ActivateOpKeypairForFabric(index, Crypto::P256PublicKey(id.publicKey));
    // The pending root and the key flags are kept, so the checks at the top still let another NOC
    // be tried.
    if (!err.IsSuccess()) {
        mPending.Clear();
        return err;
    }
    mPendingIsUpdate = false;
    outIndex = index;
    // Delegates hear of the fabric while it is still pending; nothing has been written to storage
    // at this point.
    NotifyUpdated(index);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::UpdatePendingFabricWithOperationalKeystore(FabricIndex index, ByteSpan noc,
                                                                   ByteSpan icac) {
    // The key must have been requested for this very index, so a key made for fabric 1 cannot be
    // used to update fabric 2.
    VerifyOrReturnError(mPendingKeyValid && mPendingKeyIsUpdate && mPendingKeyIndex == index &&
                            !mPending.IsInitialized(),
                        CHIP_ERROR_INCORRECT_STATE);
    // No fabric is pending here, so this finds the stored slot and not mPending. The copies into
    // mPending below therefore never have the same object as their source.
    const FabricInfo* existing = FindFabricWithIndex(index);
    VerifyOrReturnError(existing != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    Credentials::OperationalIdentity id;
    // Checked against the root the fabric already has, so an update cannot move it to another
    // root. The fabric id must stay the same too, while the node id may change.
    ReturnErrorOnFailure(Credentials::ValidateChipNOCChain(noc, icac, existing->GetRCAC(), id));
    VerifyOrReturnError(id.fabricId == existing->GetFabricId(), CHIP_ERROR_INVALID_ARGUMENT);
    // Carries the label over, which Set does not touch. Set then replaces the certificates and
    // derives the keys again from the same epoch key.
    mPending.AssignFrom(*existing);
    CHIP_ERROR err = mPending.Set(index, existing->GetRCAC(), icac, noc, existing->GetVendorId(),
                                  ByteSpan(existing->mEpochKey), mKeystore);
    if (err.IsSuccess())
        err = mKeystore->ActivateOpKeypairForFabric(index, Crypto::P256PublicKey(id.publicKey));
    if (!err.IsSuccess()) {
        mPending.Clear();
        return err;
    }
    mPendingIsUpdate = true;
    NotifyUpdated(index);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::CommitPendingFabricData() {
    VerifyOrReturnError(mPending.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    FabricInfo* slot = nullptr;
    for (auto& f : mFabrics) {
        // An update goes back to the slot with its own index, and a new fabric takes the first
        // free one.
        if (mPendingIsUpdate ? f.mIndex == mPending.mIndex : !f.IsInitialized()) {
            slot = &f;
            break;
        }
    }
    VerifyOrReturnError(slot != nullptr, CHIP_ERROR_NO_MEMORY);
    // Data and key first, the list of fabrics last: an interrupted commit leaves no half fabric
    // listed.
    ReturnErrorOnFailure(StoreFabric(mPending));
    ReturnErrorOnFailure(mKeystore->CommitOpKeypairForFabric(mPending.mIndex));
    // The slot changes only once the records and the key are stored; if either step fails, the
    // function has already returned and the slot still has its old content. It must be filled
    // before the list is written, or a new fabric would be missing from it.
    slot->AssignFrom(mPending);
    const CHIP_ERROR err = StoreIndexList();
    // Saved because the revert below resets mPending and its index, which the delegates still
    // need.
    const FabricIndex index = mPending.mIndex;
    RevertPendingFabricData();
    // A failed write of the list is reported only after the pending state is cleaned up, and the
    // delegates are then not told of a commit.
    ReturnErrorOnFailure(err);
    for (Delegate* d = mDelegates; d != nullptr; d = d->next)
        d->OnFabricCommitted(*this, index);
    return CHIP_NO_ERROR;
}

// Ends every kind of pending change, and also serves as the cleanup after a successful commit.
// Calling it with nothing pending does no harm to the table, so Init and Shutdown use it freely.
void FabricTable::RevertPendingFabricData() {
    mPending.Clear();
    mPendingIsUpdate = false;
    mPendingRcacLen = 0;
    // The keystore's pending key goes with it (committed keys sign again).
    if (mKeystore != nullptr)
        mKeystore->RevertPendingKeypair();
    mPendingKeyValid = false;
    mPendingKeyIsUpdate = false;
    mPendingKeyIndex = kUndefinedFabricIndex;
}

CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    for (auto& f : mFabrics) {
        if (f.IsInitialized() && f.mIndex == index) {
            // The slot is cleared first so that the new list leaves it out, and the records go
            // after the list. If this is interrupted in between, unlisted records remain rather
            // than a listed fabric without data.
            f.Clear();
            const CHIP_ERROR err = StoreIndexList();
            DeleteFabricKeys(index);
            // An update pending for this fabric has nothing left to update, so it is dropped too.
            if (mPending.mIndex == index)
                RevertPendingFabricData();
            NotifyRemoved(index);
            // An error from writing the list does not stop the removal; it is returned once the
            // records are gone and the delegates were told.
            return err;
        }
    }
    return CHIP_ERROR_NOT_FOUND;
}

void FabricTable::DeleteAllFabrics() {
    for (auto& f : mFabrics) {
        if (f.IsInitialized())
            Delete(f.mIndex);
    }
    // Also drops a fabric that was being added, which has no slot and so is not reached by the
    // loop.
    RevertPendingFabricData();
}

CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex index, CharSpan label) {
    VerifyOrReturnError(label.size() <= kMaxFabricLabelLength, CHIP_ERROR_INVALID_ARGUMENT);
    for (auto& f : mFabrics) {
        if (f.IsInitialized() && f.mIndex == index) {
            // The old label is kept so that a failed store can be undone and the table goes on
            // showing the earlier name.
            const size_t oldLen = f.mLabelLen;
            char old[kMaxFabricLabelLength];
            memcpy(old, f.mLabel, sizeof(old));
            if (!label.empty())
                memcpy(f.mLabel, label.data(), label.size());
            f.mLabelLen = label.size();
            const CHIP_ERROR err = StoreFabric(f);
            if (!err.IsSuccess()) {
                memcpy(f.mLabel, old, sizeof(old));
                f.mLabelLen = oldLen;
            }
            return err;
        }
    }
    // Reached when no slot has this index, so this is a fabric still being added. Its label stays
    // in memory until the commit stores it with the rest.
    if (mPending.IsInitialized() && mPending.mIndex == index) {
        if (!label.empty())
            memcpy(mPending.mLabel, label.data(), label.size());
        mPending.mLabelLen = label.size();
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_FABRIC_INDEX;
}

// The pending entry is checked first, so a fabric being updated is seen with its new certificates.
// The pointer leads into the table, and a later commit, revert or delete changes or clears what it
// points to.
const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    if (index == kUndefinedFabricIndex)
        return nullptr;
    if (mPending.IsInitialized() && mPending.mIndex == index)
        return &mPending;
    for (const auto& f : mFabrics) {
        if (f.IsInitialized() && f.mIndex == index)
            return &f;
    }
    return nullptr;
}

// Counts filled slots and not a pending fabric, so adding one needs a count below kMaxFabrics.
uint8_t FabricTable::FabricCount() const {
    uint8_t n = 0;
    for (const auto& f : mFabrics)
        n += f.IsInitialized() ? 1 : 0;
    return n;
}

// Meant to be called with i from 0 to kMaxFabrics inclusive. A null result can simply be an empty
// slot, so a caller must not take it as the end.
const CASEFabric* FabricTable::GetCaseFabric(size_t i) const {
    if (i < kMaxFabrics) {
        // A fabric being updated answers with its pending certificates.
        if (!mFabrics[i].IsInitialized())
            return nullptr;
        if (mPendingIsUpdate && mPending.mIndex == mFabrics[i].mIndex) {
            return &mPending.GetCASEFabric();
        }
        return &mFabrics[i].GetCASEFabric();
    }
    // A fabric being added has no slot yet, so it gets the extra position after the last one. That
    // makes it available for CASE before it is committed.
    if (i == kMaxFabrics && mPending.IsInitialized() && !mPendingIsUpdate) {
        return &mPending.GetCASEFabric();
    }
    return nullptr;
}

}  // namespace chip
