// Operational Credentials: attestation, CSR, NOCs, fabrics and trusted roots.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/app/clusters/cluster_util.h"
#include "chip/app/events.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "chip/platform/providers.h"
#include "chip/transport/session_manager.h"

namespace chip::app::Clusters {

using namespace Internal;
using TLV::ContextTag;

namespace {

// The numbers go out as they are in field 0 of the NOC response, so an existing value must not be
// renumbered. Failures that happen before the NOC rules apply, such as a missing fail-safe, are
// answered with an interaction status instead.
enum class NocStatus : uint8_t {
    kOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNodeOpId = 2,
    kInvalidNoc = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
    kLabelConflict = 10,
    kInvalidFabricIndex = 11,
};

// Queues response command 0x08, shared by AddNOC, UpdateNOC, UpdateFabricLabel and RemoveFabric.
// Field 1 is left out when no fabric is given, which is how the error paths call it; the success
// paths pass the index they acted on.
void NocResponse(CommandHandler* h, const ConcreteCommandPath& path, NocStatus status,
                 FabricIndex fabric = kUndefinedFabricIndex) {
    (void)AddFieldsResponse(h, path, 0x08, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
        ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(status)));
        if (fabric != kUndefinedFabricIndex)
            ReturnErrorOnFailure(w.Put(ContextTag(1), fabric));
        return CHIP_NO_ERROR;
    });
}

// Accepts the two kinds of subject that may administer a fabric over CASE: an operational node id,
// or a CASE Authenticated Tag. For a tag the upper 32 bits must be 0xFFFFFFFD and the low 16 bits,
// its version, must not be zero. So 0xFFFFFFFD00010002 passes, while 0xFFFFFFFD00010000 and 0 are
// refused.
bool IsValidCaseAdminSubject(NodeId s) {
    const bool operational = s >= 1 && s <= 0xFFFFFFEFFFFFFFFFull;
    const bool cat = (s & 0xFFFFFFFF00000000ull) == 0xFFFFFFFD00000000ull && (s & 0xFFFF) != 0;
    return operational || cat;
}

// Signs elements || attestation challenge of the session with the DAC key.
CHIP_ERROR SignWithChallenge(CommandHandler* h, ByteSpan elements, uint8_t (&sig)[64]) {
    // Needs both an attestation provider and a secure session, because the challenge comes from
    // the session. Without either one nothing is signed and the callers answer Failure.
    auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
    SecureSession* session = h->GetSecureSession();
    VerifyOrReturnError(dac != nullptr && session != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Static, which keeps a payload-sized buffer off the stack. It is refilled from the start on
    // each call and holds nothing of use between calls.
    static uint8_t tbs[kMaxIMPayload];
    // The 16 bytes are the attestation challenge appended below, so the elements may take at most
    // kMaxIMPayload minus 16 bytes.
    VerifyOrReturnError(elements.size() + 16 <= sizeof(tbs), CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(tbs, elements.data(), elements.size());
    // The challenge ties the signature to this session. It is signed but not sent in the response;
    // the peer takes it from its own side of the session to verify, so the order of elements first
    // and challenge second must stay.
    memcpy(tbs + elements.size(), session->GetAttestationChallenge(), 16);
    MutableByteSpan out(sig);
    return dac->SignWithDeviceAttestationKey(ByteSpan(tbs, elements.size() + 16), out);
}

// Reads the nonce in field 0 and, when the caller passes flag, an optional boolean in field 1. A
// false return with tlvError still at CHIP_NO_ERROR means the fields parsed but held no nonce. The
// length is not checked here; both callers demand 32 bytes themselves.
bool GetNonce(TLV::TLVReader& fields, ByteSpan& nonce, CHIP_ERROR& tlvError,
              std::optional<bool>* flag = nullptr) {
    bool seen = false;
    tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
        if (tag == 0) {
            seen = true;
            return fields.Get(nonce);
        }
        // With flag null, as in AttestationRequest, field 1 is passed over like an unknown tag.
        // With flag set but the field absent, the optional stays empty and the caller picks the
        // default.
        if (tag == 1 && flag != nullptr) {
            bool b;
            ReturnErrorOnFailure(fields.Get(b));
            *flag = b;
        }
        return CHIP_NO_ERROR;
    });
    return tlvError == CHIP_NO_ERROR && seen;
}

}  // namespace

// Handles one command and tells the caller what is left to do. kHandled means a response or status
// has already been added to h; kFailed means the fields could not be read or a required one was
// absent, and nothing was added. The commands depend on each other through the fail-safe context
// and the pending data in the fabric table: for a new fabric, the root certificate and CSRRequest
// prepare what AddNOC then uses.
CommandDispatch DispatchOperationalCredentialsCommand(CommandHandler* h,
                                                      const ConcreteCommandPath& path,
                                                      TLV::TLVReader& fields,
                                                      CHIP_ERROR& tlvError) {
    Server& server = Server::GetInstance();
    FabricTable& fabrics = server.GetFabricTable();
    FailSafeContext& fs = server.GetFailSafeContext();
    // Is kUndefinedFabricIndex on a session that belongs to no fabric yet, such as a PASE session
    // before AddNOC. The fail-safe checks below are made against this index.
    const FabricIndex accessing = h->GetAccessingFabricIndex();
    switch (path.command) {
        case 0x00: {  // AttestationRequest
            ByteSpan nonce;
            if (!GetNonce(fields, nonce, tlvError))
                return CommandDispatch::kFailed;
            if (nonce.size() != 32) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
            static uint8_t cd[600];
            MutableByteSpan cdSpan(cd);
            if (dac == nullptr || dac->GetCertificationDeclaration(cdSpan) != CHIP_NO_ERROR) {
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            // Has room for the largest input: a declaration of 600 bytes and a nonce of 32, plus a
            // few bytes of tags and lengths, come to well under 800.
            static uint8_t elements[800];
            TLV::TLVWriter w;
            w.Init(elements, sizeof(elements));
            TLV::TLVType st;
            // Each later step runs just when err is still clear, so the first failure is carried
            // through to the one exit after signing.
            CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st);
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(1), ByteSpan(cdSpan));
            // Echoing the nonce inside the signed elements lets the requester see that the answer
            // was made for this request and not replayed.
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(2), nonce);
            // The timestamp field is written as a constant 0; no clock is read.
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(3), uint32_t{0});
            if (err == CHIP_NO_ERROR)
                err = w.EndContainer(st);
            if (err == CHIP_NO_ERROR)
                err = w.Finalize();
            uint8_t sig[64];
            const ByteSpan elementsSpan(elements, w.GetLengthWritten());
            if (err == CHIP_NO_ERROR)
                err = SignWithChallenge(h, elementsSpan, sig);
            if (err != CHIP_NO_ERROR) {
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x01, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                // These must be the very bytes that were signed. Encoding the structure a second
                // time could give different bytes and make the signature fail to verify.
                ReturnErrorOnFailure(rw.Put(ContextTag(0), elementsSpan));
                return rw.Put(ContextTag(1), ByteSpan(sig));
            });
            return CommandDispatch::kHandled;
        }
        case 0x02: {  // CertificateChainRequest
            uint8_t type = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(type);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            auto* dac = Credentials::GetDeviceAttestationCredentialsProvider();
            static uint8_t cert[Credentials::kMaxDERCertLength];
            MutableByteSpan span(cert);
            // Starts as an error so that an unknown type and a missing provider both reach the
            // failure exit without a branch of their own.
            CHIP_ERROR err = CHIP_ERROR_INVALID_ARGUMENT;
            if (dac != nullptr && type == 1)
                err = dac->GetDeviceAttestationCert(span);
            else if (dac != nullptr && type == 2)
                err = dac->GetProductAttestationIntermediateCert(span);
            // Tells a bad request from a device problem. Type 1 or 2 with a failing or missing
            // provider gives Failure, while a type such as 7 matches neither branch above and
            // gives InvalidCommand.
            if (err != CHIP_NO_ERROR) {
                (void)h->AddStatus(
                    path, type == 1 || type == 2 ? Status::Failure : Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x03, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                return rw.Put(ContextTag(0), ByteSpan(span));
            });
            return CommandDispatch::kHandled;
        }
        case 0x04: {  // CSRRequest
            ByteSpan nonce;
            std::optional<bool> forUpdate;
            if (!GetNonce(fields, nonce, tlvError, &forUpdate))
                return CommandDispatch::kFailed;
            if (nonce.size() != 32) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            // The key pair made below is pending state that belongs to a fail-safe period, so none
            // is created unless the accessing fabric holds the fail-safe.
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            // Once a NOC has been added or updated in this fail-safe period, the pending key has
            // served its purpose and another request is refused.
            if (fs.AddNocCommandHasBeenInvoked() || fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // An absent flag counts as false, meaning a key for a new fabric.
            const bool update = forUpdate.value_or(false);
            // An update replaces the credentials of the accessing fabric, so a session without a
            // fabric has nothing to update.
            if (update && accessing == kUndefinedFabricIndex) {
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            uint8_t csr[Crypto::kMIN_CSR_Buffer_Size + 100];
            MutableByteSpan csrSpan(csr);
            // Creates the pending operational key and writes its signing request into csrSpan.
            // Passing the accessing index binds the key to that existing fabric; nullopt leaves it
            // for a fabric still to be added.
            CHIP_ERROR err = fabrics.AllocatePendingOperationalKey(
                update ? std::optional<FabricIndex>(accessing) : std::nullopt, csrSpan);
            // Remembered so that AddNOC and UpdateNOC can check that the key was requested for
            // their own purpose.
            fs.SetCsrRequestForUpdateNoc(update);
            uint8_t elements[600];
            TLV::TLVWriter w;
            w.Init(elements, sizeof(elements));
            TLV::TLVType st;
            if (err == CHIP_NO_ERROR)
                err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st);
            // Same layout idea as the attestation elements, but with the signing request in field
            // 1 and no timestamp.
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(1), ByteSpan(csrSpan));
            if (err == CHIP_NO_ERROR)
                err = w.Put(ContextTag(2), nonce);
            if (err == CHIP_NO_ERROR)
                err = w.EndContainer(st);
            if (err == CHIP_NO_ERROR)
                err = w.Finalize();
            uint8_t sig[64];
            const ByteSpan elementsSpan(elements, w.GetLengthWritten());
            // The attestation key signs the new operational key's request, which proves to the
            // requester that the key was made on the attested device.
            if (err == CHIP_NO_ERROR)
                err = SignWithChallenge(h, elementsSpan, sig);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "CSRRequest failed: %s", err.AsString());
                (void)h->AddStatus(path, Status::Failure);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x05, [&](TLV::TLVWriter& rw) -> CHIP_ERROR {
                ReturnErrorOnFailure(rw.Put(ContextTag(0), elementsSpan));
                return rw.Put(ContextTag(1), ByteSpan(sig));
            });
            return CommandDispatch::kHandled;
        }
        // Both commands share parsing and state checks, then part ways: UpdateNOC finishes in its
        // own branch, and the code after it serves AddNOC alone. For UpdateNOC, fields 2 to 4 are
        // not required and their values go unused.
        case 0x06:    // AddNOC
        case 0x07: {  // UpdateNOC
            ByteSpan noc, icac, ipk;
            NodeId adminSubject = 0;
            uint16_t adminVendor = 0;
            uint32_t seen = 0;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                seen |= 1u << tag;
                switch (tag) {
                    case 0:
                        return fields.Get(noc);
                    case 1:
                        // A null intermediate certificate leaves icac empty, the same as leaving
                        // the field out.
                        return fields.IsNull() ? CHIP_NO_ERROR : fields.Get(icac);
                    case 2:
                        return fields.Get(ipk);
                    case 3:
                        return fields.Get(adminSubject);
                    case 4:
                        return fields.Get(adminVendor);
                    default:
                        return CHIP_NO_ERROR;
                }
            });
            // One bit per field tag. 0x1D is binary 11101: NOC, IPK, admin subject and admin
            // vendor, with bit 1, the intermediate certificate, left optional. An AddNOC lacking
            // the IPK gives 0x19, which does not cover 0x1D, and fails. UpdateNOC needs just bit
            // 0, the NOC.
            const uint32_t required = path.command == 0x06 ? 0x1D : 0x01;
            if (tlvError != CHIP_NO_ERROR || (seen & required) != required)
                return CommandDispatch::kFailed;
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            // One AddNOC or UpdateNOC may succeed per fail-safe period. The flags are set on
            // success alone, so a refused command does not use up the chance.
            if (fs.AddNocCommandHasBeenInvoked() || fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // The key must exist and must have been requested for the same purpose. A CSRRequest
            // made for an update followed by AddNOC ends here with kMissingCsr, and so does the
            // reverse.
            if (!fabrics.HasPendingOperationalKey() ||
                fs.IsCsrRequestForUpdateNoc() != (path.command == 0x07)) {
                NocResponse(h, path, NocStatus::kMissingCsr);
                return CommandDispatch::kHandled;
            }
            if (path.command == 0x07) {
                // The fabric keeps its index, so the response names the accessing fabric and,
                // unlike AddNOC, no access entry is created.
                const CHIP_ERROR err =
                    fabrics.UpdatePendingFabricWithOperationalKeystore(accessing, noc, icac);
                if (err != CHIP_NO_ERROR) {
                    NocResponse(h, path, NocStatus::kInvalidNoc);
                    return CommandDispatch::kHandled;
                }
                fs.SetUpdateNocCommandInvoked();
                NocResponse(h, path, NocStatus::kOk, accessing);
                return CommandDispatch::kHandled;
            }
            // Checked after the UpdateNOC branch because that command carries no IPK; there the
            // span is normally empty and would fail this test.
            if (ipk.size() != kIPKLength) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // Must come before the fabric is added: a subject that cannot administer would leave a
            // fabric without a usable administrator, and here there is still nothing to undo.
            if (!IsValidCaseAdminSubject(adminSubject)) {
                NocResponse(h, path, NocStatus::kInvalidAdminSubject);
                return CommandDispatch::kHandled;
            }
            FabricIndex newIndex = kUndefinedFabricIndex;
            const CHIP_ERROR err = fabrics.AddNewPendingFabricWithOperationalKeystore(
                noc, icac, adminVendor, ipk, newIndex);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "AddNOC refused: %s", err.AsString());
                // The default covers certificate problems and any error not listed below. The
                // table's own errors are translated: no memory becomes kTableFull, a duplicate
                // becomes kFabricConflict, and a wrong state becomes kMissingCsr.
                NocStatus s = NocStatus::kInvalidNoc;
                if (err == CHIP_ERROR_NO_MEMORY)
                    s = NocStatus::kTableFull;
                else if (err == CHIP_ERROR_DUPLICATE_KEY_ID)
                    s = NocStatus::kFabricConflict;
                else if (err == CHIP_ERROR_INCORRECT_STATE)
                    s = NocStatus::kMissingCsr;
                NocResponse(h, path, s);
                return CommandDispatch::kHandled;
            }
            // Gives the new fabric its administrator. The commissioner returns over CASE as
            // adminSubject, and this entry is what grants it Administer privilege then.
            Access::Entry entry;
            entry.fabricIndex = newIndex;
            entry.privilege = Access::Privilege::kAdminister;
            entry.authMode = Access::AuthMode::kCase;
            entry.subjectCount = 1;
            entry.subjects[0] = adminSubject;
            // A fabric without its administrator entry must not remain, so the pending fabric is
            // reverted. This happens before SetAddNocCommandInvoked, so the fail-safe does not
            // count the command as done. A full access list is reported as kTableFull too.
            if (Access::GetAccessControl().AppendEntry(entry) != CHIP_NO_ERROR) {
                fabrics.RevertPendingFabricData();
                NocResponse(h, path, NocStatus::kTableFull);
                return CommandDispatch::kHandled;
            }
            // Logged before the session is moved to the new fabric, so the change is recorded
            // under the identity the session had when the command arrived.
            LogAclChange(newIndex, h->GetSubjectDescriptor(), AclChange::kAdded, &entry);
            // From here on a second NOC command or a new root is refused for this fail-safe
            // period, and RemoveFabric can recognise the fabric as not yet committed.
            fs.SetAddNocCommandInvoked(newIndex);
            // The commissioner's PASE session now belongs to the new fabric.
            if (SecureSession* s = h->GetSecureSession())
                s->SetFabricIndex(newIndex);
            // Adding a fabric changes the NOCs, the fabric list, the fabric count, the trusted
            // roots and, through the new entry, the access control list. Subscribers learn of each
            // through its own report.
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0000);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0003);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0004);
            MatterReportingAttributeChangeCallback(0, Ids::kAccessControl, 0x0000);
            NocResponse(h, path, NocStatus::kOk, newIndex);
            return CommandDispatch::kHandled;
        }
        case 0x09: {  // UpdateFabricLabel
            CharSpan label;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(label);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            // The limit is in bytes, since size() counts bytes and not characters.
            if (label.size() > kMaxFabricLabelLength) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // Labels must be unique among fabrics, compared byte for byte, so a difference in case
            // is enough to tell two apart. The accessing fabric is skipped, which lets it set its
            // present label again, and an empty label conflicts with nothing, so several fabrics
            // may go unnamed.
            bool conflict = false;
            fabrics.ForEachFabric([&](const FabricInfo& f) {
                if (f.GetFabricIndex() != accessing && label.size() > 0 &&
                    f.GetFabricLabel().size() == label.size() &&
                    memcmp(f.GetFabricLabel().data(), label.data(), label.size()) == 0)
                    conflict = true;
            });
            if (conflict) {
                NocResponse(h, path, NocStatus::kLabelConflict);
                return CommandDispatch::kHandled;
            }
            // The label was vetted above, so a refusal here is reported as a problem with the
            // accessing index.
            if (fabrics.SetFabricLabel(accessing, label) != CHIP_NO_ERROR) {
                NocResponse(h, path, NocStatus::kInvalidFabricIndex);
                return CommandDispatch::kHandled;
            }
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            NocResponse(h, path, NocStatus::kOk, accessing);
            return CommandDispatch::kHandled;
        }
        case 0x0A: {  // RemoveFabric
            uint8_t index = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(index);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            const FabricInfo* f = fabrics.FindFabricWithIndex(index);
            // Refuses an index without a fabric, the undefined index, and the fabric that AddNOC
            // created under the present fail-safe. That last one is still pending, and its removal
            // belongs to the fail-safe being rolled back.
            if (f == nullptr || index == kUndefinedFabricIndex ||
                (fabrics.HasPendingFabric() && fs.GetFabricIndex() == index &&
                 fs.AddNocCommandHasBeenInvoked())) {
                NocResponse(h, path, NocStatus::kInvalidFabricIndex);
                return CommandDispatch::kHandled;
            }
            // The answer goes out first; the fabric's sessions end shortly after.
            NocResponse(h, path, NocStatus::kOk, index);
            // Announces the departure as event 0x02 of Basic Information, with the index in field
            // 0. It is logged under the undefined index, so it is not tied to the fabric that is
            // about to go.
            EventNumber number;
            (void)EventManagement::Instance().LogEvent(
                {0, Ids::kBasicInformation, 0x02}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                [index](TLV::TLVWriter& w) { return w.Put(ContextTag(0), index); }, number);
            // Group data is kept under the fabric index and is dropped before the table entry that
            // owns this index.
            GetGroupData().RemoveFabric(index);
            const CHIP_ERROR err = fabrics.Delete(index);
            if (err != CHIP_NO_ERROR)
                ChipLogError(Zcl, "RemoveFabric %u: %s", index, err.AsString());
            // The same four attributes as in AddNOC, because the fabric's NOC, descriptor, count
            // and root all go with it.
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0000);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0001);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0003);
            MatterReportingAttributeChangeCallback(0, Ids::kOperationalCredentials, 0x0004);
            return CommandDispatch::kHandled;
        }
        case 0x0B: {  // AddTrustedRootCertificate
            ByteSpan root;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(root);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            if (!fs.IsFailSafeArmed(accessing)) {
                (void)h->AddStatus(path, Status::FailsafeRequired);
                return CommandDispatch::kHandled;
            }
            // One root is accepted per fail-safe period, and it must come before the NOC, whose
            // chain is checked against it.
            if (fs.AddTrustedRootCertHasBeenInvoked() || fs.AddNocCommandHasBeenInvoked() ||
                fs.UpdateNocCommandHasBeenInvoked()) {
                (void)h->AddStatus(path, Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // The root is held as pending, to be used by a following AddNOC.
            const CHIP_ERROR err = fabrics.AddNewPendingTrustedRootCert(root);
            if (err != CHIP_NO_ERROR) {
                ChipLogError(Zcl, "AddTrustedRootCertificate refused: %s", err.AsString());
                (void)h->AddStatus(path, Status::InvalidCommand);
                return CommandDispatch::kHandled;
            }
            // Set after success alone, so a refused certificate can be followed by another attempt
            // in the same period.
            fs.SetAddTrustedRootCertInvoked();
            (void)h->AddStatus(path, Status::Success);
            return CommandDispatch::kHandled;
        }
        default:
            return CommandDispatch::kUnknownCommand;
    }
}

namespace {

// Serves reads of this cluster's attributes straight from the fabric table and keeps no copy, so a
// read reflects the table at that moment.
class OperationalCredentialsAttrAccess : public AttributeAccessInterface {
  public:
    OperationalCredentialsAttrAccess()
        : AttributeAccessInterface(0, Ids::kOperationalCredentials) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        const FabricIndex accessing = enc.AccessingFabricIndex();
        // The committed fabrics, and the one being commissioned on its own session.
        auto forEach = [&](auto&& fn) -> CHIP_ERROR {
            // The visitor cannot stop the table's iteration, so after a failure the remaining
            // fabrics are skipped and the first error is the one returned.
            CHIP_ERROR err = CHIP_NO_ERROR;
            bool sawAccessing = false;
            fabrics.ForEachFabric([&](const FabricInfo& f) {
                if (err == CHIP_NO_ERROR) {
                    sawAccessing = sawAccessing || f.GetFabricIndex() == accessing;
                    err = fn(f);
                }
            });
            // A fabric still pending may be missing from the iteration, so it is looked up by
            // index. With fabrics 1 and 2 in the table and a session on pending fabric 3, fn runs
            // for 1, 2 and then 3. For a session on fabric 1, sawAccessing is true and nothing is
            // listed twice.
            if (err == CHIP_NO_ERROR && !sawAccessing && accessing != kUndefinedFabricIndex) {
                if (const FabricInfo* p = fabrics.FindFabricWithIndex(accessing))
                    err = fn(*p);
            }
            return err;
        };
        switch (path.attribute) {
            case 0x0000:  // NOCs: only the accessing fabric's
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    return forEach([&](const FabricInfo& f) -> CHIP_ERROR {
                        // Applied whether or not the read asked for fabric filtering, so another
                        // fabric's certificates are left out in both cases. The fabric list below
                        // filters just on request.
                        if (f.GetFabricIndex() != accessing)
                            return CHIP_NO_ERROR;
                        return le.EncodeItem([&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), f.GetNOC()));
                            // A chain without an intermediate certificate is shown as an explicit
                            // null, so the field is present either way.
                            if (f.GetICAC().empty())
                                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
                            else
                                ReturnErrorOnFailure(w.Put(ContextTag(2), f.GetICAC()));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(kFabricIndexTag), f.GetFabricIndex()));
                            return w.EndContainer(st);
                        });
                    });
                });
            case 0x0001:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    return forEach([&](const FabricInfo& f) -> CHIP_ERROR {
                        if (enc.IsFabricFiltered() && f.GetFabricIndex() != accessing)
                            return CHIP_NO_ERROR;
                        return le.EncodeItem([&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            // 65 bytes is the length of an uncompressed P-256 public key: one
                            // format byte and two 32-byte coordinates. GetRootPubkey carries no
                            // length of its own, hence the explicit span.
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(1), ByteSpan(f.GetRootPubkey(), 65)));
                            ReturnErrorOnFailure(w.Put(ContextTag(2), f.GetVendorId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(3), f.GetFabricId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(4), f.GetNodeId()));
                            ReturnErrorOnFailure(w.Put(ContextTag(5), f.GetFabricLabel()));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(kFabricIndexTag), f.GetFabricIndex()));
                            return w.EndContainer(st);
                        });
                    });
                });
            case 0x0002:
                return enc.Encode(uint64_t{kMaxFabrics});
            case 0x0003:
                return enc.Encode(uint64_t{fabrics.FabricCount()});
            case 0x0004:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    // One root per fabric and no filtering, so two fabrics under the same root
                    // list it twice.
                    return forEach(
                        [&](const FabricInfo& f) -> CHIP_ERROR { return le.Encode(f.GetRCAC()); });
                });
            case 0x0005:
                // For a session without a fabric this is the undefined index, which tells the
                // reader that it belongs to none.
                return enc.Encode(uint64_t{accessing});
            default:
                // Nothing is encoded for other attributes, and success is returned rather than an
                // error.
                return CHIP_NO_ERROR;
        }
    }
};

}  // namespace

namespace Internal {

AttributeAccessInterface& OperationalCredentialsAccess() {
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // while the program runs.
    static OperationalCredentialsAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
