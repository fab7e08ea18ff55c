/*
 * Answers interaction model requests from peers: reads, subscriptions, writes and commands. For a
 * new exchange the engine first names a delegate: reads and subscriptions go to a free
 * ReadHandler, a timed request to a TimedHandler, and the rest stay with the engine. A ReadHandler
 * builds reports chunk by chunk from a cursor and goes on when the peer confirms; a subscription
 * then lives on a timer and on marks set through the engine's attribute and event listeners.
 * Writes and invokes are handled within one call. Shutdown needs the exchange manager still alive,
 * since closing a handler cancels its timer through it.
 */
#include "chip/app/im_engine.h"

#include <cinttypes>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/system/clock.h"

namespace chip::app {

using Protocols::InteractionModel::MsgType;
using namespace chip::TLV;

namespace {

// Room kept free while attribute reports are written, for what closes the message.
constexpr size_t kReportTail = 16;
// Kept free while the command's response is written, so that the message can still be closed after
// a response that takes up the rest.
constexpr size_t kInvokeTail = 12;

// The engine that hears of attribute changes (the one initialised last).
InteractionModelEngine* gReportingEngine = nullptr;

System::Clock::Timestamp Now() {
    return System::Clock::SystemClock().GetMonotonicTimestamp();
}

CHIP_ERROR Send(Messaging::ExchangeContext* ec, MsgType type, System::PacketBufferHandle&& buf,
                bool expectResponse) {
    return ec->SendMessage(
        Protocols::kInteractionModel, static_cast<uint8_t>(type), std::move(buf),
        expectResponse ? Messaging::kSendFlagExpectResponse : Messaging::kSendFlagNone);
}

// Holds one outgoing message: Begin, then the fields through w, then End, after which buf can be
// moved out. The buffer is requested when the object is made, so a failed allocation shows up in
// Begin. If a step fails, the buffer goes away with the object and nothing has been sent.
struct MessageWriter {
    System::PacketBufferHandle buf = System::PacketBufferHandle::New(kMaxIMPayload);
    TLVWriter w;
    TLVType outer = kTLVType_NotSpecified;
    CHIP_ERROR Begin() {
        VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
        w.Init(buf->Start(), kMaxIMPayload);
        return w.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    }
    CHIP_ERROR End() {
        ReturnErrorOnFailure(EncodeRevisionAndEnd(w, outer));
        ReturnErrorOnFailure(w.Finalize());
        buf->SetDataLength(w.GetLengthWritten());
        return CHIP_NO_ERROR;
    }
};

// Serves report entries under context tag 0 and, with the anonymous tag, the entries of a write
// response. A failure can leave part of the entry in w, so a caller that wants to go on with the
// message must restore a copy of the writer.
CHIP_ERROR EncodeAttributeStatus(TLVWriter& w, Tag tag, const ConcreteAttributePath& path,
                                 Status status) {
    TLVType st;
    ReturnErrorOnFailure(w.StartContainer(tag, kTLVType_Structure, st));
    ReturnErrorOnFailure(EncodeAttributePathIB(w, ContextTag(0), path));
    ReturnErrorOnFailure(EncodeStatusIB(w, ContextTag(1), status));
    return w.EndContainer(st);
}

// Where a concrete path stops existing, as the status a concrete request gets.
Status ValidateAttributePath(const ConcreteAttributePath& p) {
    // Checks from the outside in, so the status names the first part that is missing: an unknown
    // cluster on a known endpoint gives UnsupportedCluster, whatever the attribute.
    if (emberAfFindEndpointType(p.endpoint) == nullptr)
        return Status::UnsupportedEndpoint;
    const EmberAfCluster* c = emberAfFindServerCluster(p.endpoint, p.cluster);
    if (c == nullptr)
        return Status::UnsupportedCluster;
    AttributeId id;
    for (size_t i = 0; AttributeAt(*c, i, id); ++i) {
        if (id == p.attribute)
            return Status::Success;
    }
    return Status::UnsupportedAttribute;
}

bool CommandIsAccepted(const EmberAfCluster& c, CommandId id) {
    // The list carries no length and ends at kInvalidCommandId. A null list accepts no command.
    for (const CommandId* p = c.acceptedCommandList; p != nullptr && *p != kInvalidCommandId; ++p) {
        if (*p == id)
            return true;
    }
    return false;
}

}  // namespace

// Turns a session into the identity that access checks use. A null or unsecured session keeps the
// default descriptor, and the cast to SecureSession comes only after IsSecure. The CATs are filled
// in just for sessions that are not PASE.
Access::SubjectDescriptor SubjectForSession(const Session* session) {
    Access::SubjectDescriptor d;
    if (session == nullptr || !session->IsSecure())
        return d;
    const auto* s = static_cast<const SecureSession*>(session);
    d.fabricIndex = s->GetFabricIndex();
    d.subject = s->GetPeerNodeId();
    if (s->GetSecureSessionType() == SecureSession::Type::kPASE) {
        d.authMode = Access::AuthMode::kPase;
    } else {
        d.authMode = Access::AuthMode::kCase;
        for (size_t i = 0; i < 3; ++i)
            d.cats[i] = s->GetCaseAuthTag(i);
    }
    return d;
}

// ---------------------------------------------------------------- ReadHandler

CHIP_ERROR ReadHandler::Start(InteractionModelEngine* engine, Kind kind,
                              Messaging::ExchangeContext* ec,
                              System::PacketBufferHandle&& request) {
    // Handlers are reused, so the counts, cursors and marks of a former request are reset before
    // parsing. The parsers append to these counts and rely on them starting at zero.
    mEngine = engine;
    mKind = kind;
    mExchange = ec;
    mCtx = AttributeAccessContext();
    mCtx.subject = SubjectForSession(ec->GetSession());
    // The local id is kept rather than the session, because a subscription can outlive it;
    // LiveSession looks it up again before a later report.
    mLocalSessionId = ec->GetSession()->IsSecure()
                          ? static_cast<SecureSession*>(ec->GetSession())->GetLocalSessionId()
                          : 0;
    mPathCount = 0;
    mFilterCount = 0;
    mCursor = Cursor();
    mDirtyCount = 0;
    mAllDirty = false;
    mEventPathCount = 0;
    mEventCursor = 0;
    mEventsDirty = false;
    TLVReader r;
    r.Init(request->Data());
    const CHIP_ERROR err = kind == Kind::kRead ? ParseRead(r) : ParseSubscribe(r);
    if (err != CHIP_NO_ERROR) {
        // The peer is told one of two causes: too many paths, or a request that is wrong in some
        // other way. mExchange stays set on this path until OnExchangeClosing clears it, and
        // AllocateReadHandler does not hand out the slot before that.
        const Status s = err == ChipErrorForStatus(Status::PathsExhausted) ? Status::PathsExhausted
                                                                           : Status::InvalidAction;
        (void)InteractionModelEngine::SendStatusResponse(ec, s);
        return err;
    }
    if (kind == Kind::kSubscribe) {
        // A subscription replaces the peer's earlier ones unless asked to keep them.
        mSubscriptionId = engine->NextSubscriptionId();
    }
    mPriming = kind == Kind::kSubscribe;
    return SendNextChunk(ec);
}

// Decodes each path straight into its slot in mPaths but counts it only once the checks have
// passed. When kMaxPathsPerRequest paths are stored, one more gives the PathsExhausted error that
// Start passes on to the peer.
CHIP_ERROR ReadHandler::ParsePaths(TLVReader& r) {
    VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType arr;
    ReturnErrorOnFailure(r.EnterContainer(arr));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(mPathCount < kMaxPathsPerRequest,
                            ChipErrorForStatus(Status::PathsExhausted));
        AttributePathParams& p = mPaths[mPathCount];
        // With no cluster given, attribute 0x0001 is refused below, while 0xFFFD passes because it
        // is not under 0xF000.
        ReturnErrorOnFailure(DecodeAttributePathIB(r, p));
        // A wildcard cluster with a concrete attribute makes sense only for global attributes.
        if (!p.cluster && p.attribute && *p.attribute < 0xF000)
            return CHIP_ERROR_INVALID_ARGUMENT;
        if (p.hasListIndex)
            return CHIP_ERROR_INVALID_ARGUMENT;
        ++mPathCount;
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(arr);
}

// Entries past the limit are still decoded, so a malformed one fails the request even though its
// content would have been ignored.
CHIP_ERROR ReadHandler::ParseFilters(TLVReader& r) {
    VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType arr;
    ReturnErrorOnFailure(r.EnterContainer(arr));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        DataVersionFilter f;
        ReturnErrorOnFailure(DecodeDataVersionFilterIB(r, f));
        // Filters only save bytes: the ones that do not fit are ignored.
        if (mFilterCount < kMaxDataVersionFilters)
            mFilters[mFilterCount++] = f;
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(arr);
}

CHIP_ERROR ReadHandler::ParseEventPaths(TLVReader& r) {
    VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType arr;
    ReturnErrorOnFailure(r.EnterContainer(arr));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(mEventPathCount < kMaxEventPathsPerRequest,
                            ChipErrorForStatus(Status::PathsExhausted));
        ReturnErrorOnFailure(DecodeEventPathIB(r, mEventPaths[mEventPathCount]));
        ++mEventPathCount;
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(arr);
}

// EventFilterIB: 0 node, 1 the lowest event number wanted.
CHIP_ERROR ReadHandler::ParseEventFilters(TLVReader& r) {
    VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType arr, st;
    ReturnErrorOnFailure(r.EnterContainer(arr));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(r.EnterContainer(st));
        CHIP_ERROR e2;
        while ((e2 = r.Next()) == CHIP_NO_ERROR) {
            if (r.GetTag() == ContextTag(1)) {
                EventNumber min;
                ReturnErrorOnFailure(r.Get(min));
                if (min > mEventCursor)
                    mEventCursor = min;
            }
        }
        VerifyOrReturnError(e2 == CHIP_ERROR_END_OF_TLV, e2);
        ReturnErrorOnFailure(r.ExitContainer(st));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(arr);
}

// An event must match a requested path, belong to no fabric or to the reader's own, and pass the
// access check. This runs when an event is logged and again while a report is built, so access is
// judged by the rules in force at that moment.
bool ReadHandler::WantsEvent(const EventRecord& rec) const {
    bool covered = false;
    for (uint8_t i = 0; i < mEventPathCount && !covered; ++i)
        covered = mEventPaths[i].Matches(rec.path);
    if (!covered)
        return false;
    // Fabric-sensitive events go only to their own fabric.
    if (rec.fabricIndex != kUndefinedFabricIndex && rec.fabricIndex != mCtx.subject.fabricIndex)
        return false;
    const Access::RequestPath rp{rec.path.endpoint, rec.path.cluster, rec.path.event,
                                 Access::RequestType::kEventRead};
    return Access::GetAccessControl().Check(mCtx.subject, rp, Access::RequiredPrivilege(rp)) ==
           Status::Success;
}

// Just notes that something is waiting; BuildReport finds the events itself through mEventCursor.
// Outside kIdle no timer is set here, because the next report is scheduled once the peer has
// confirmed the current one.
void ReadHandler::OnEventLogged(const EventRecord& rec) {
    if (!IsActiveSubscription() || !WantsEvent(rec))
        return;
    mEventsDirty = true;
    if (mState == State::kIdle)
        ScheduleReport();
}

// Unknown context tags are skipped, so a request with additional fields still parses. An empty
// path list counts as present: what is refused is a request with neither an attribute nor an event
// path field.
CHIP_ERROR ReadHandler::ParseRead(TLVReader& r) {
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    bool sawPaths = false;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        switch (r.GetTag().Number()) {
            case 0:
                ReturnErrorOnFailure(ParsePaths(r));
                sawPaths = true;
                break;
            case 1:
                ReturnErrorOnFailure(ParseEventPaths(r));
                sawPaths = true;
                break;
            case 2:
                ReturnErrorOnFailure(ParseEventFilters(r));
                break;
            case 3:
                ReturnErrorOnFailure(r.Get(mCtx.fabricFiltered));
                break;
            case 4:
                ReturnErrorOnFailure(ParseFilters(r));
                break;
            default:
                break;
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(r.ExitContainer(outer));
    return sawPaths ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

// Both intervals and at least one path list must be present, with the minimum not above the
// maximum. A maximum of 0, which forces a minimum of 0 too, becomes 1 second; otherwise an
// unchanged subscription would be due again as soon as its report was confirmed.
CHIP_ERROR ReadHandler::ParseSubscribe(TLVReader& r) {
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    bool keep = false, sawPaths = false, sawMin = false, sawMax = false;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        switch (r.GetTag().Number()) {
            case 0:
                ReturnErrorOnFailure(r.Get(keep));
                break;
            case 1:
                ReturnErrorOnFailure(r.Get(mMinInterval));
                sawMin = true;
                break;
            case 2:
                ReturnErrorOnFailure(r.Get(mMaxInterval));
                sawMax = true;
                break;
            case 3:
                ReturnErrorOnFailure(ParsePaths(r));
                sawPaths = true;
                break;
            case 4:
                ReturnErrorOnFailure(ParseEventPaths(r));
                sawPaths = true;
                break;
            case 5:
                ReturnErrorOnFailure(ParseEventFilters(r));
                break;
            case 7:
                ReturnErrorOnFailure(r.Get(mCtx.fabricFiltered));
                break;
            case 8:
                ReturnErrorOnFailure(ParseFilters(r));
                break;
            default:
                break;
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(r.ExitContainer(outer));
    VerifyOrReturnError(sawPaths && sawMin && sawMax && mMinInterval <= mMaxInterval,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // At least a minute between keep-alives is not required: the ceiling is the peer's choice.
    if (mMaxInterval == 0)
        mMaxInterval = 1;
    // The peer's earlier subscriptions end only after the new request has parsed in full, so a
    // malformed one leaves them running. The match is by fabric and node rather than by session,
    // and this handler passes over itself.
    if (!keep) {
        for (auto& h : mEngine->mReadHandlers) {
            if (&h != this && h.IsActiveSubscription() && h.GetFabricIndex() == GetFabricIndex() &&
                h.GetPeerNodeId() == GetPeerNodeId())
                h.Close();
        }
    }
    return CHIP_NO_ERROR;
}

// The client already holds this version of the cluster, so its attributes need not be sent. A
// cluster without version storage is not skipped.
bool ReadHandler::FilterSkips(const ConcreteClusterPath& path) const {
    const DataVersion* v = emberAfDataVersionStorage(path);
    if (v == nullptr)
        return false;
    for (uint8_t i = 0; i < mFilterCount; ++i) {
        if (mFilters[i].path == path && mFilters[i].version == *v)
            return true;
    }
    return false;
}

bool ReadHandler::IsDirty(const ConcreteAttributePath& path) const {
    if (mAllDirty)
        return true;
    for (uint8_t i = 0; i < mDirtyCount; ++i) {
        if (mDirty[i] == path)
            return true;
    }
    return false;
}

// Records a change if this subscription covers the path. A path already marked is left alone,
// since its value is read when the report is built; several quick changes can thus go out as one.
// When the list is full, mAllDirty takes over, and the next report carries the subscribed
// attributes in general instead of losing this one.
void ReadHandler::MarkDirty(const ConcreteAttributePath& path) {
    if (!IsActiveSubscription())
        return;
    bool covered = false;
    for (uint8_t i = 0; i < mPathCount && !covered; ++i)
        covered = mPaths[i].Matches(path);
    if (!covered || IsDirty(path))
        return;
    if (mDirtyCount < kMaxDirtyPaths)
        mDirty[mDirtyCount++] = path;
    else
        mAllDirty = true;
    if (mState == State::kIdle)
        ScheduleReport();
}

// Writes one attribute, or a status entry in its place, and says through full whether the chunk
// has run out of room. When full is set, the caller must stop without moving the cursor to the
// next attribute. concrete means that the client named this very attribute: a wildcard passes
// silently over attributes the client may not read, while a concrete path gets the status.
CHIP_ERROR ReadHandler::EmitPath(TLVWriter& w, const ConcreteAttributePath& path, bool concrete,
                                 bool& reportEmpty, bool& full) {
    full = false;
    const Access::RequestPath rp{path.endpoint, path.cluster, path.attribute,
                                 Access::RequestType::kAttributeRead};
    const Status access =
        Access::GetAccessControl().Check(mCtx.subject, rp, Access::RequiredPrivilege(rp));
    if (access != Status::Success) {
        if (!concrete)
            return CHIP_NO_ERROR;
        // The copy of the writer is the undo point: if the entry fails halfway, going back to it
        // drops the partial bytes, and the entry is tried again in the next chunk.
        const TLVWriter checkpoint = w;
        TLVType report;
        CHIP_ERROR err = w.StartContainer(AnonymousTag(), kTLVType_Structure, report);
        if (err == CHIP_NO_ERROR)
            err = EncodeAttributeStatus(w, ContextTag(0), path, access);
        if (err == CHIP_NO_ERROR)
            err = w.EndContainer(report);
        if (err != CHIP_NO_ERROR) {
            w = checkpoint;
            full = true;
            return CHIP_NO_ERROR;
        }
        reportEmpty = false;
        return CHIP_NO_ERROR;
    }
    const DataVersion* version =
        emberAfDataVersionStorage(ConcreteClusterPath{path.endpoint, path.cluster});
    // The encoder starts at mCursor.item, which is above 0 only when an earlier chunk stopped
    // inside this attribute's list.
    AttributeValueEncoder enc(w, path, version != nullptr ? *version : 0, mCtx, mCursor.item,
                              reportEmpty);
    const CHIP_ERROR err = ReadSingleClusterData(mCtx, path, enc);
    if (err == CHIP_NO_ERROR) {
        reportEmpty = false;
        mCursor.item = 0;
        return CHIP_NO_ERROR;
    }
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_ERROR_NO_MEMORY) {
        // Out of room. If the encoder began at item 0 and stopped with NextItem() at 5, the cursor
        // keeps 5 and the next chunk starts there. If it made no progress but the report already
        // holds something else, the attribute is tried again in the next chunk, where it comes
        // first.
        const bool progressed = enc.NextItem() > mCursor.item;
        if (!reportEmpty || progressed) {
            if (progressed)
                reportEmpty = false;
            mCursor.item = enc.NextItem();
            full = true;
            return CHIP_NO_ERROR;
        }
        // Not even alone in a report: say so instead.
        ChipLogError(DataManagement, "Attribute %04x/%04" PRIx32 "/%04" PRIx32 " too large",
                     path.endpoint, path.cluster, path.attribute);
    }
    mCursor.item = 0;
    const Status s =
        err == CHIP_ERROR_BUFFER_TOO_SMALL ? Status::ResourceExhausted : StatusForChipError(err);
    // A wildcard passes over attributes that turn out to be unreadable or missing; other failures
    // are reported for wildcards as well.
    if (!concrete && (s == Status::UnsupportedRead || s == Status::UnsupportedAttribute))
        return CHIP_NO_ERROR;
    const TLVWriter checkpoint = w;
    TLVType report;
    CHIP_ERROR e2 = w.StartContainer(AnonymousTag(), kTLVType_Structure, report);
    if (e2 == CHIP_NO_ERROR)
        e2 = EncodeAttributeStatus(w, ContextTag(0), path, s);
    if (e2 == CHIP_NO_ERROR)
        e2 = w.EndContainer(report);
    if (e2 != CHIP_NO_ERROR) {
        w = checkpoint;
        full = true;
        return CHIP_NO_ERROR;
    }
    reportEmpty = false;
    return CHIP_NO_ERROR;
}

// Builds one message: attributes from the cursor on, then events once the attributes are through,
// then the flags that tell the peer what follows. Both cursors move as entries are written, so the
// next call continues where this chunk ended, and a caller that wants to build the same report
// again must put them back. With dirtyOnly, unmarked attributes are left out and the data version
// filters are not applied.
CHIP_ERROR ReadHandler::BuildReport(System::PacketBufferHandle& out, bool& more, bool dirtyOnly) {
    MessageWriter m;
    ReturnErrorOnFailure(m.Begin());
    TLVWriter& w = m.w;
    if (mKind == Kind::kSubscribe)
        ReturnErrorOnFailure(w.Put(ContextTag(0), mSubscriptionId));
    const TLVWriter beforeReports = w;
    ReturnErrorOnFailure(w.ReserveBuffer(kReportTail));
    TLVType arr;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(1), kTLVType_Array, arr));
    bool reportEmpty = true;
    bool full = false;
    Cursor& c = mCursor;
    while (c.path < mPathCount && !full) {
        const AttributePathParams& p = mPaths[c.path];
        // A concrete path that does not exist still gets an entry, with the status from
        // ValidateAttributePath. In a dirty-only report an unmarked path is passed over before
        // that.
        if (!p.IsWildcard()) {
            if (!c.concreteDone) {
                const ConcreteAttributePath cp{*p.endpoint, *p.cluster, *p.attribute};
                const Status valid = ValidateAttributePath(cp);
                if (dirtyOnly && !IsDirty(cp)) {
                    // unchanged
                } else if (valid != Status::Success) {
                    const TLVWriter checkpoint = w;
                    TLVType report;
                    CHIP_ERROR err = w.StartContainer(AnonymousTag(), kTLVType_Structure, report);
                    if (err == CHIP_NO_ERROR)
                        err = EncodeAttributeStatus(w, ContextTag(0), cp, valid);
                    if (err == CHIP_NO_ERROR)
                        err = w.EndContainer(report);
                    if (err != CHIP_NO_ERROR) {
                        w = checkpoint;
                        full = true;
                        break;
                    }
                    reportEmpty = false;
                } else if (dirtyOnly ||
                           !FilterSkips(ConcreteClusterPath{cp.endpoint, cp.cluster})) {
                    ReturnErrorOnFailure(EmitPath(w, cp, true, reportEmpty, full));
                    if (full)
                        break;
                }
            }
            c = Cursor{static_cast<uint16_t>(c.path + 1)};
            continue;
        }
        // The three loops set no starting values, so they go on from where the last chunk left the
        // cursor. A new endpoint resets the cluster and attribute, a new cluster resets the
        // attribute. A full chunk leaves through break, which skips these steps, so the cursor
        // stays on the attribute that did not fit.
        for (; c.endpoint < emberAfEndpointCount() && !full;
             ++c.endpoint, c.cluster = 0, c.attribute = 0) {
            const EndpointId ep = emberAfEndpointFromIndex(c.endpoint);
            if (p.endpoint && *p.endpoint != ep)
                continue;
            const EmberAfEndpointType* type = emberAfFindEndpointType(ep);
            if (type == nullptr)
                continue;
            for (; c.cluster < type->clusterCount && !full; ++c.cluster, c.attribute = 0) {
                const EmberAfCluster& cl = type->cluster[c.cluster];
                if (!(cl.mask & CLUSTER_MASK_SERVER) || (p.cluster && *p.cluster != cl.clusterId))
                    continue;
                // The filters describe what the client held when it sent its request, so they
                // count for full reports but not for attributes marked as changed since.
                if (!dirtyOnly && FilterSkips(ConcreteClusterPath{ep, cl.clusterId}))
                    continue;
                AttributeId id;
                for (; AttributeAt(cl, c.attribute, id); ++c.attribute) {
                    if (p.attribute && *p.attribute != id)
                        continue;
                    const ConcreteAttributePath cp{ep, cl.clusterId, id};
                    if (dirtyOnly && !IsDirty(cp))
                        continue;
                    ReturnErrorOnFailure(EmitPath(w, cp, false, reportEmpty, full));
                    if (full)
                        break;
                }
                if (full)
                    break;
            }
            if (full)
                break;
        }
        if (!full)
            c = Cursor{static_cast<uint16_t>(c.path + 1)};
    }
    more = full;
    // Nothing was written and there was still no room, so a further chunk would end the same way.
    // Failing here keeps the peer from being sent empty chunks without end.
    if (reportEmpty && full) {
        ChipLogError(DataManagement, "Report cannot progress");
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    ReturnErrorOnFailure(w.EndContainer(arr));
    if (reportEmpty) {
        // No attribute to report (a keep-alive, an event-only read): no list at all.
        w = beforeReports;
        // The copy was made before the first reserve, so going back to it gave the tail up. It is
        // reserved again to match the UnreserveBuffer below.
        ReturnErrorOnFailure(w.ReserveBuffer(kReportTail));
    }
    // Events follow once the attributes are through.
    if (!more && mEventPathCount > 0) {
        const TLVWriter beforeEvents = w;
        bool eventsEmitted = false;
        ReturnErrorOnFailure(w.StartContainer(ContextTag(2), kTLVType_Array, arr));
        EventManagement& log = EventManagement::Instance();
        for (const EventRecord* rec = log.FirstFrom(mEventCursor); rec != nullptr;
             rec = log.Next(rec)) {
            if (!WantsEvent(*rec)) {
                // Events this peer does not get move the cursor too, so later reports do not look
                // at them again.
                mEventCursor = rec->number + 1;
                continue;
            }
            const TLVWriter checkpoint = w;
            if (EncodeEventReport(w, *rec) != CHIP_NO_ERROR) {
                w = checkpoint;
                // This event does not fit even in a message of its own. Skipping it lets later
                // ones through; otherwise the handler would stop at the same number each time.
                if (reportEmpty && !eventsEmitted) {
                    mEventCursor = rec->number + 1;  // cannot go out at all
                    continue;
                }
                more = true;
                break;
            }
            eventsEmitted = true;
            mEventCursor = rec->number + 1;
        }
        // If no event went in, the empty list is dropped again. That copy was made after the
        // reserve, so the tail stays reserved.
        ReturnErrorOnFailure(w.EndContainer(arr));
        if (!eventsEmitted)
            w = beforeEvents;
        mEventsDirty = false;
    }
    ReturnErrorOnFailure(w.UnreserveBuffer(kReportTail));
    // Context tag 3 says that more chunks follow. Tag 4, on the last chunk of a read, asks the
    // peer not to answer, in line with SendNextChunk, which awaits no response there.
    if (more)
        ReturnErrorOnFailure(w.Put(ContextTag(3), true));
    if (mKind == Kind::kRead && !more)
        ReturnErrorOnFailure(w.Put(ContextTag(4), true));
    ReturnErrorOnFailure(m.End());
    out = std::move(m.buf);
    return CHIP_NO_ERROR;
}

// Sends the next part of a full report and sets the state by what is then awaited. A
// subscription's last chunk still needs a confirmation, which leads to the SubscribeResponse while
// priming and back to idle later on. A read is over with its last chunk: its state is free at
// once, but the slot can be taken again only after mExchange has been cleared.
CHIP_ERROR ReadHandler::SendNextChunk(Messaging::ExchangeContext* ec) {
    System::PacketBufferHandle buf;
    bool more = false;
    CHIP_ERROR err = BuildReport(buf, more, false);
    if (err != CHIP_NO_ERROR) {
        (void)InteractionModelEngine::SendStatusResponse(ec, Status::ResourceExhausted);
        Close();
        return err;
    }
    const bool expect = more || mKind == Kind::kSubscribe;
    err = Send(ec, MsgType::ReportData, std::move(buf), expect);
    if (err != CHIP_NO_ERROR) {
        Close();
        return err;
    }
    if (more)
        mState = State::kAwaitingChunkAck;
    else if (mKind == Kind::kSubscribe)
        mState = mPriming ? State::kAwaitingPrimingAck : State::kReporting;
    else
        mState = State::kFree;  // the exchange closes after the last chunk of a read
    return CHIP_NO_ERROR;
}

// Ends the priming. The peer is told the subscription id and the maximum interval in use, which is
// 1 if it asked for 0. From here the handler waits in kIdle and its timer brings on the reports.
void ReadHandler::SendSubscribeResponse(Messaging::ExchangeContext* ec) {
    MessageWriter m;
    CHIP_ERROR err = m.Begin();
    if (err == CHIP_NO_ERROR)
        err = m.w.Put(ContextTag(0), mSubscriptionId);
    if (err == CHIP_NO_ERROR)
        err = m.w.Put(ContextTag(2), mMaxInterval);
    if (err == CHIP_NO_ERROR)
        err = m.End();
    if (err == CHIP_NO_ERROR)
        err = Send(ec, MsgType::SubscribeResponse, std::move(m.buf), false);
    if (err != CHIP_NO_ERROR) {
        Close();
        return;
    }
    mState = State::kIdle;
    mPriming = false;
    mLastReport = Now();
    mDirtyCount = 0;
    mAllDirty = false;
    ChipLogProgress(DataManagement, "Subscription 0x%08" PRIx32 " established, max interval %u s",
                    mSubscriptionId, mMaxInterval);
    ScheduleReport();
}

// Drives the handler's states. A new handler takes its first message as the request; after that,
// only a StatusResponse with Success carries it on. Another message or another status closes the
// handler, so a peer can end a subscription by answering a report with an error status.
CHIP_ERROR ReadHandler::OnMessageReceived(Messaging::ExchangeContext* ec,
                                          const PayloadHeader& header,
                                          System::PacketBufferHandle&& payload) {
    if (mState == State::kNew) {
        const bool subscribe = header.HasMessageType(
            Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::SubscribeRequest));
        // Start deals with the peer itself when it fails, so the error is not passed up. The state
        // is set free here because the parse failure path in Start does not do it.
        const CHIP_ERROR err =
            Start(mEngine, subscribe ? Kind::kSubscribe : Kind::kRead, ec, std::move(payload));
        if (err != CHIP_NO_ERROR)
            mState = State::kFree;
        return CHIP_NO_ERROR;
    }
    Status status = Status::Failure;
    const bool isStatus =
        header.HasMessageType(Protocols::kInteractionModel,
                              static_cast<uint8_t>(MsgType::StatusResponse)) &&
        InteractionModelEngine::ParseStatusResponse(payload, status) == CHIP_NO_ERROR;
    if (!isStatus || status != Status::Success) {
        if (!isStatus)
            (void)InteractionModelEngine::SendStatusResponse(ec, Status::InvalidAction);
        Close();
        return CHIP_NO_ERROR;
    }
    switch (mState) {
        case State::kAwaitingChunkAck:
            (void)SendNextChunk(ec);
            break;
        case State::kAwaitingPrimingAck:
            SendSubscribeResponse(ec);
            break;
        case State::kReporting:
            // The intervals run from the confirmation, not from the sending. If a change was
            // marked meanwhile, ScheduleReport uses the minimum interval.
            mState = State::kIdle;
            // Changes that came while the report was in flight stay marked for the next one.
            mLastReport = Now();
            ScheduleReport();
            break;
        default:
            Close();
            break;
    }
    return CHIP_NO_ERROR;
}

void ReadHandler::OnResponseTimeout(Messaging::ExchangeContext* ec) {
    (void)ec;
    // With mExchange cleared first, Close leaves the exchange alone while it stops the timer and
    // frees the handler.
    mExchange = nullptr;
    if (mState != State::kFree)
        ChipLogProgress(DataManagement, "Read handler: no answer from the peer, closing");
    Close();
}

// Clearing mExchange is what makes the slot of a finished read available again. An idle
// subscription stays as it is, since it goes on without an exchange between reports.
void ReadHandler::OnExchangeClosing(Messaging::ExchangeContext* ec) {
    if (mExchange == ec)
        mExchange = nullptr;
    if (mState == State::kIdle || mState == State::kFree)
        return;
    if (mState == State::kReporting && mExchange != nullptr)
        return;
    // A read that ended, or an exchange that went away half way.
    if (mState != State::kReporting)
        Close();
}

// The id may by now belong to a session with another peer, so the node id is compared with the
// subject noted at the start. On null, SendReport closes the subscription.
SecureSession* ReadHandler::LiveSession() const {
    SecureSession* s =
        mEngine->mExchanges->GetSessionManager()->FindSecureSessionByLocalId(mLocalSessionId);
    if (s == nullptr || s->GetPeerNodeId() != mCtx.subject.subject)
        return nullptr;
    return s;
}

// With a minimum of 5 s, a maximum of 60 s and the last report at 100 s, a pending change is due
// at 105 s and a quiet subscription at 160 s. For a change that comes at 130 s the due time has
// passed, so the delay is zero.
void ReadHandler::ScheduleReport() {
    System::Layer* layer = mEngine->mExchanges->GetSystemLayer();
    const auto now = Now();
    const bool dirty = mAllDirty || mDirtyCount > 0 || mEventsDirty;
    const System::Clock::Timestamp due = dirty
                                             ? mLastReport + System::Clock::Seconds16(mMinInterval)
                                             : mLastReport + System::Clock::Seconds16(mMaxInterval);
    const System::Clock::Timeout delay =
        due > now ? System::Clock::Timeout(
                        std::chrono::duration_cast<System::Clock::Milliseconds32>(due - now))
                  : System::Clock::kZero;
    (void)layer->StartTimer(delay, OnTimer, this);
}

void ReadHandler::OnTimer(System::Layer* layer, void* self) {
    (void)layer;
    auto* h = static_cast<ReadHandler*>(self);
    // A timer that fires while a report still awaits its confirmation does nothing; the
    // confirmation schedules the next one.
    if (h->mState != State::kIdle)
        return;
    h->SendReport();
}

// Goes ahead if changes are pending or the maximum interval is over; in the second case the report
// normally holds just the subscription id and serves as a keep-alive. If neither is true, it sets
// the timer again.
void ReadHandler::SendReport() {
    const bool dirty = mAllDirty || mDirtyCount > 0 || mEventsDirty;
    const auto now = Now();
    if (!dirty && now < mLastReport + System::Clock::Seconds16(mMaxInterval)) {
        ScheduleReport();
        return;
    }
    SecureSession* session = LiveSession();
    if (session == nullptr) {
        Close();
        return;
    }
    Messaging::ExchangeContext* ec = mEngine->mExchanges->NewContext(session, this);
    // mLastReport moves to now because otherwise the report would still be overdue and the timer
    // would be set with no delay.
    if (ec == nullptr) {
        // Try again at the next interval.
        mLastReport = now;
        ScheduleReport();
        return;
    }
    mCursor = Cursor();
    System::PacketBufferHandle buf;
    bool more = false;
    const EventNumber eventCursor = mEventCursor;
    CHIP_ERROR err = BuildReport(buf, more, true);
    // A dirty-only report cannot be carried on in chunks, because SendNextChunk builds with
    // dirtyOnly false. Both cursors therefore go back to where they were before the first build,
    // and a full report starts with this message.
    if (err == CHIP_NO_ERROR && more) {
        // Too many changes for one report: the whole subscription again, chunked.
        mAllDirty = true;
        mCursor = Cursor();
        mEventCursor = eventCursor;
        err = BuildReport(buf, more, false);
    }
    if (err != CHIP_NO_ERROR) {
        ec->Abort();
        Close();
        return;
    }
    // The marks are cleared after the build and before the send, so a change that comes before the
    // peer confirms is marked anew and goes into a later report.
    mDirtyCount = 0;
    mAllDirty = false;
    mExchange = ec;
    mState = more ? State::kAwaitingChunkAck : State::kReporting;
    err = Send(ec, MsgType::ReportData, std::move(buf), true);
    if (err != CHIP_NO_ERROR) {
        ec->Abort();
        Close();
    }
}

// Can be called repeatedly: a free handler without an exchange returns at once, while a free one
// whose exchange is still open goes on to close it. The state and mExchange are changed before the
// exchange is touched, and its delegate is removed, so that closing it does not lead back into
// this handler.
void ReadHandler::Close() {
    if (mState == State::kFree && mExchange == nullptr)
        return;
    if (mEngine != nullptr && mEngine->mExchanges != nullptr)
        mEngine->mExchanges->GetSystemLayer()->CancelTimer(OnTimer, this);
    if (mKind == Kind::kSubscribe && mState != State::kFree && mState != State::kNew)
        ChipLogProgress(DataManagement, "Subscription 0x%08" PRIx32 " ended", mSubscriptionId);
    mState = State::kFree;
    Messaging::ExchangeContext* ec = mExchange;
    mExchange = nullptr;
    if (ec != nullptr) {
        ec->SetDelegate(nullptr);
        ec->Close();
    }
}

// ---------------------------------------------------------------- engine

InteractionModelEngine* InteractionModelEngine::GetInstance() {
    static InteractionModelEngine instance;
    return &instance;
}

// Subscription ids count up from a random number, so a restart does not begin with the same ids
// again. The listeners are functions without captures and find the engine through
// gReportingEngine; if several engines are initialised, the last one gets the changes.
CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* mgr) {
    mExchanges = mgr;
    uint8_t rnd[4] = {};
    (void)Crypto::DRBG_get_bytes(rnd, sizeof(rnd));
    mNextSubscriptionId = static_cast<uint32_t>(rnd[0] | (rnd[1] << 8) | (rnd[2] << 16)) |
                          (static_cast<uint32_t>(rnd[3]) << 24);
    for (auto& h : mReadHandlers)
        h.mEngine = this;
    for (auto& t : mTimedHandlers)
        t.mEngine = this;
    gReportingEngine = this;
    SetAttributeChangeListener([](const ConcreteAttributePath& path) {
        if (gReportingEngine != nullptr)
            gReportingEngine->OnAttributeChanged(path);
    });
    EventManagement::Instance().SetListener([](const EventRecord& record) {
        if (gReportingEngine != nullptr)
            gReportingEngine->OnEventLogged(record);
    });
    return mgr->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel, this);
}

// Close reaches the timers through mExchanges, so the handlers are closed before the pointer is
// cleared. The listeners are removed only if they still lead to this engine. A second call returns
// at once because mExchanges is null.
void InteractionModelEngine::Shutdown() {
    if (mExchanges == nullptr)
        return;
    for (auto& h : mReadHandlers)
        h.Close();
    if (gReportingEngine == this) {
        gReportingEngine = nullptr;
        SetAttributeChangeListener(nullptr);
        EventManagement::Instance().SetListener(nullptr);
    }
    (void)mExchanges->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel);
    mExchanges = nullptr;
}

uint32_t InteractionModelEngine::NextSubscriptionId() {
    return ++mNextSubscriptionId;
}

void InteractionModelEngine::OnAttributeChanged(const ConcreteAttributePath& path) {
    for (auto& h : mReadHandlers)
        h.MarkDirty(path);
}

void InteractionModelEngine::OnEventLogged(const EventRecord& record) {
    for (auto& h : mReadHandlers)
        h.OnEventLogged(record);
}

size_t InteractionModelEngine::ActiveSubscriptionCount() const {
    size_t n = 0;
    for (const auto& h : mReadHandlers)
        n += h.IsActiveSubscription() ? 1 : 0;
    return n;
}

size_t InteractionModelEngine::ActiveReadHandlerCount() const {
    size_t n = 0;
    for (const auto& h : mReadHandlers)
        n += h.IsFree() ? 0 : 1;
    return n;
}

// Goes further than its name: reads in progress on the fabric are closed as well, since the test
// is just that the handler is not free.
void InteractionModelEngine::ShutdownSubscriptionsForFabric(FabricIndex fabric) {
    for (auto& h : mReadHandlers) {
        if (!h.IsFree() && h.GetFabricIndex() == fabric)
            h.Close();
    }
}

// Both conditions are needed, since a finished read is already free while its exchange may still
// be closing. kNew reserves the slot until the request arrives in OnMessageReceived, where it
// leads to Start.
ReadHandler* InteractionModelEngine::AllocateReadHandler() {
    for (auto& h : mReadHandlers) {
        if (h.IsFree() && h.mExchange == nullptr) {
            h.mState = ReadHandler::State::kNew;
            return &h;
        }
    }
    return nullptr;
}

// Chooses who gets the new exchange before the message itself is delivered. The engine is the
// default and also gives the refusals: if no handler is free, its OnMessageReceived answers a
// read, subscribe or timed request with ResourceExhausted, and a message with a vendor id gets
// InvalidAction.
CHIP_ERROR InteractionModelEngine::OnUnsolicitedMessageReceived(
    const PayloadHeader& payloadHeader, Session* session,
    Messaging::ExchangeDelegate*& newDelegate) {
    (void)session;
    newDelegate = this;
    const auto type = static_cast<MsgType>(payloadHeader.messageType);
    if (payloadHeader.vendorId.has_value())
        return CHIP_NO_ERROR;
    if (type == MsgType::ReadRequest || type == MsgType::SubscribeRequest) {
        if (ReadHandler* h = AllocateReadHandler())
            newDelegate = h;
    } else if (type == MsgType::TimedRequest) {
        for (auto& t : mTimedHandlers) {
            if (!t.mInUse) {
                t.mInUse = true;
                newDelegate = &t;
                break;
            }
        }
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR InteractionModelEngine::OnMessageReceived(Messaging::ExchangeContext* ec,
                                                     const PayloadHeader& header,
                                                     System::PacketBufferHandle&& payload) {
    if (header.vendorId.has_value() || !ec->GetSession()->IsSecure()) {
        (void)SendStatusResponse(ec, Status::InvalidAction);
        return CHIP_NO_ERROR;
    }
    switch (static_cast<MsgType>(header.messageType)) {
        case MsgType::ReadRequest:
        case MsgType::SubscribeRequest:
        case MsgType::TimedRequest:
            // No handler was free.
            (void)SendStatusResponse(ec, Status::ResourceExhausted);
            break;
        case MsgType::WriteRequest:
            ProcessWrite(ec, std::move(payload), false);
            break;
        case MsgType::InvokeCommandRequest:
            ProcessInvoke(ec, std::move(payload), false);
            break;
        case MsgType::StatusResponse:
        case MsgType::ReportData:
        default:
            (void)SendStatusResponse(ec, Status::InvalidAction);
            break;
    }
    return CHIP_NO_ERROR;
}

// Sees two messages on one exchange and tells them apart by mDeadline: at zero the TimedRequest is
// still to come, otherwise the write or invoke it announced has arrived.
CHIP_ERROR InteractionModelEngine::TimedHandler::OnMessageReceived(
    Messaging::ExchangeContext* ec, const PayloadHeader& header,
    System::PacketBufferHandle&& payload) {
    const auto type = static_cast<MsgType>(header.messageType);
    if (mDeadline == System::Clock::kZero) {
        // The TimedRequest itself.
        TLVReader r;
        r.Init(payload->Data());
        uint16_t timeoutMs = 0;
        TLVType outer;
        CHIP_ERROR err = r.Next(kTLVType_Structure, AnonymousTag());
        if (err == CHIP_NO_ERROR)
            err = r.EnterContainer(outer);
        if (err == CHIP_NO_ERROR)
            err = r.Next(ContextTag(0));
        if (err == CHIP_NO_ERROR)
            err = r.Get(timeoutMs);
        if (err != CHIP_NO_ERROR || !ec->GetSession()->IsSecure()) {
            (void)SendStatusResponse(ec, Status::InvalidAction);
            mInUse = false;
            return CHIP_NO_ERROR;
        }
        // A timeout of 500 ms received at 10000 ms gives a deadline of 10500 ms: a message at
        // 10500 is still taken, one at 10501 gets Timeout.
        mDeadline = Now() + System::Clock::Milliseconds32(timeoutMs);
        if (SendStatusResponse(ec, Status::Success, true) != CHIP_NO_ERROR) {
            mDeadline = System::Clock::kZero;
            mInUse = false;
        }
        return CHIP_NO_ERROR;
    }
    const bool late = Now() > mDeadline;
    // The slot is freed and the exchange handed to the engine before the request runs, so another
    // timed exchange can use this handler and later messages on this one go to the engine.
    mDeadline = System::Clock::kZero;
    mInUse = false;
    ec->SetDelegate(mEngine);
    if (late) {
        (void)SendStatusResponse(ec, Status::Timeout);
        return CHIP_NO_ERROR;
    }
    if (type == MsgType::WriteRequest)
        mEngine->ProcessWrite(ec, std::move(payload), true);
    else if (type == MsgType::InvokeCommandRequest)
        mEngine->ProcessInvoke(ec, std::move(payload), true);
    else
        (void)SendStatusResponse(ec, Status::InvalidAction);
    return CHIP_NO_ERROR;
}

CHIP_ERROR InteractionModelEngine::SendStatusResponse(Messaging::ExchangeContext* ec, Status status,
                                                      bool expectResponse) {
    MessageWriter m;
    ReturnErrorOnFailure(m.Begin());
    ReturnErrorOnFailure(m.w.Put(ContextTag(0), static_cast<uint8_t>(status)));
    ReturnErrorOnFailure(m.End());
    return Send(ec, MsgType::StatusResponse, std::move(m.buf), expectResponse);
}

// The status has to be the first field. Its number becomes a Status as it stands, without a check
// that the value is a known one.
CHIP_ERROR InteractionModelEngine::ParseStatusResponse(const System::PacketBufferHandle& payload,
                                                       Status& status) {
    TLVReader r;
    r.Init(payload->Data());
    TLVType outer;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(0)));
    uint8_t v;
    ReturnErrorOnFailure(r.Get(v));
    status = static_cast<Status>(v);
    return CHIP_NO_ERROR;
}

// ---------------------------------------------------------------- write

namespace {

struct WriteRequestParts {
    bool timedFlag = false;
    bool more = false;
    TLVReader requests;  // on the WriteRequests array
    bool haveRequests = false;
};

CHIP_ERROR ParseWriteRequest(TLVReader& r, WriteRequestParts& parts) {
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        switch (r.GetTag().Number()) {
            case 1:
                ReturnErrorOnFailure(r.Get(parts.timedFlag));
                break;
            case 2:
                VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
                // A copy of the reader stays on the array while r moves on to the remaining
                // fields. It reads from the payload, which must stay alive as long as the copy is
                // used.
                parts.requests = r;
                parts.haveRequests = true;
                break;
            case 3:
                ReturnErrorOnFailure(r.Get(parts.more));
                break;
            default:
                break;
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return parts.haveRequests ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

}  // namespace

// Checks the outer form of the request first, then takes the items one by one and writes each as
// it comes. A malformed item ends the request with a single status, and writes done before it stay
// done. An item that is well formed but refused gets its own status in the response, and the next
// item follows.
void InteractionModelEngine::ProcessWrite(Messaging::ExchangeContext* ec,
                                          System::PacketBufferHandle&& payload, bool timed) {
    TLVReader r;
    r.Init(payload->Data());
    WriteRequestParts parts;
    if (ParseWriteRequest(r, parts) != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::InvalidAction);
        return;
    }
    // Both sides must agree: a request marked as timed without a TimedRequest before it is
    // refused, and so is an unmarked one that follows a TimedRequest.
    if (parts.timedFlag != timed) {
        (void)SendStatusResponse(ec, Status::TimedRequestMismatch);
        return;
    }
    AttributeAccessContext ctx;
    ctx.subject = SubjectForSession(ec->GetSession());
    MessageWriter m;
    TLVType arr;
    if (m.Begin() != CHIP_NO_ERROR ||
        m.w.StartContainer(ContextTag(0), kTLVType_Array, arr) != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::ResourceExhausted);
        return;
    }
    TLVReader& list = parts.requests;
    TLVType listOuter;
    CHIP_ERROR err = list.EnterContainer(listOuter);
    while (err == CHIP_NO_ERROR && (err = list.Next()) == CHIP_NO_ERROR) {
        // AttributeDataIB: 0 data version, 1 path, 2 data.
        TLVType ib;
        std::optional<DataVersion> version;
        AttributePathParams path;
        bool havePath = false;
        TLVReader data;
        bool haveData = false;
        err = list.EnterContainer(ib);
        while (err == CHIP_NO_ERROR && (err = list.Next()) == CHIP_NO_ERROR) {
            switch (list.GetTag().Number()) {
                case 0: {
                    DataVersion v;
                    err = list.Get(v);
                    version = v;
                    break;
                }
                case 1:
                    err = DecodeAttributePathIB(list, path);
                    havePath = err == CHIP_NO_ERROR;
                    break;
                case 2:
                    // The value is decoded only after the path, access and version checks, so a
                    // copy of the reader marks its place while list goes on to the end of the
                    // item.
                    data = list;
                    haveData = true;
                    break;
                default:
                    break;
            }
        }
        if (err == CHIP_ERROR_END_OF_TLV)
            err = list.ExitContainer(ib);
        if (err != CHIP_NO_ERROR)
            break;
        if (!havePath || !haveData || path.IsWildcard()) {
            err = CHIP_ERROR_INVALID_ARGUMENT;
            break;
        }
        const ConcreteAttributePath cp{*path.endpoint, *path.cluster, *path.attribute};
        Status s = ValidateAttributePath(cp);
        const Access::RequestPath rp{cp.endpoint, cp.cluster, cp.attribute,
                                     Access::RequestType::kAttributeWrite};
        if (s == Status::Success) {
            // Without read access a client does not learn what exists.
            s = Access::GetAccessControl().Check(ctx.subject, rp, Access::RequiredPrivilege(rp));
        }
        if (s == Status::Success) {
            const EmberAfAttributeMetadata* meta =
                emberAfLocateAttributeMetadata(cp.endpoint, cp.cluster, cp.attribute);
            if (meta == nullptr || !meta->IsWritable())
                s = Status::UnsupportedWrite;
            else if ((meta->mask & ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE) && !timed)
                s = Status::NeedsTimedInteraction;
        }
        // A version in the item makes the write conditional: it goes through only if the cluster
        // is still at that version. A cluster without version storage counts as a mismatch.
        if (s == Status::Success && version) {
            const DataVersion* current =
                emberAfDataVersionStorage(ConcreteClusterPath{cp.endpoint, cp.cluster});
            if (current == nullptr || *current != *version)
                s = Status::DataVersionMismatch;
        }
        if (s == Status::Success) {
            // A list index that is present but null asks to append one item; without a list index
            // the value as a whole is written.
            const bool listItem = path.hasListIndex && !path.listIndex;
            if (path.hasListIndex && path.listIndex) {
                s = Status::InvalidAction;  // changing one item in place is not supported
            } else {
                AttributeValueDecoder dec(data, ctx, listItem);
                s = WriteSingleClusterData(ctx, cp, dec);
            }
        }
        // If this status does not fit, the response would be incomplete, so it is dropped as a
        // whole and ResourceExhausted goes out in its place.
        if (EncodeAttributeStatus(m.w, AnonymousTag(), cp, s) != CHIP_NO_ERROR) {
            err = CHIP_ERROR_BUFFER_TOO_SMALL;
            break;
        }
    }
    if (err == CHIP_ERROR_END_OF_TLV)
        err = CHIP_NO_ERROR;
    if (err != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, err == CHIP_ERROR_BUFFER_TOO_SMALL ? Status::ResourceExhausted
                                                                        : Status::InvalidAction);
        return;
    }
    if (m.w.EndContainer(arr) != CHIP_NO_ERROR || m.End() != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::ResourceExhausted);
        return;
    }
    (void)Send(ec, MsgType::WriteResponse, std::move(m.buf), parts.more);
}

// ---------------------------------------------------------------- invoke

namespace {

// Writes the answer to one command into the message of ProcessInvoke. mHasResponse keeps it to a
// single answer: once one is written, another AddStatus or AddResponseData returns
// CHIP_ERROR_INCORRECT_STATE. The writer is held by reference and must outlive this object, while
// the subject is a copy.
class CommandHandlerImpl : public CommandHandler {
  public:
    CommandHandlerImpl(TLVWriter& w, const Access::SubjectDescriptor& subject, bool timed,
                       SecureSession* session, std::optional<uint16_t> ref)
        : mWriter(w), mSubject(subject), mTimed(timed), mSession(session), mRef(ref) {}

    CHIP_ERROR AddStatus(const ConcreteCommandPath& path, Status status) override {
        return AddStatusImpl(path, status, std::nullopt);
    }
    CHIP_ERROR AddClusterSpecificFailure(const ConcreteCommandPath& path,
                                         uint8_t clusterStatus) override {
        return AddStatusImpl(path, Status::Failure, clusterStatus);
    }
    CHIP_ERROR AddResponseData(const ConcreteCommandPath& path, CommandId responseId,
                               AttributeValueEncoder::ItemFn fn, void* ctx) override {
        VerifyOrReturnError(!mHasResponse, CHIP_ERROR_INCORRECT_STATE);
        // The cluster's function may write more than fits. An error in a step restores the writer,
        // so the partial entry disappears and a ResourceExhausted status takes its place. The
        // caller then gets the result of AddStatus, not the first error.
        const TLVWriter checkpoint = mWriter;
        CHIP_ERROR err = [&]() -> CHIP_ERROR {
            TLVType ib, data;
            ReturnErrorOnFailure(mWriter.StartContainer(AnonymousTag(), kTLVType_Structure, ib));
            ReturnErrorOnFailure(mWriter.StartContainer(ContextTag(0), kTLVType_Structure, data));
            ReturnErrorOnFailure(
                EncodeCommandPathIB(mWriter, ContextTag(0),
                                    ConcreteCommandPath{path.endpoint, path.cluster, responseId}));
            ReturnErrorOnFailure(fn(ctx, mWriter, ContextTag(1)));
            if (mRef)
                ReturnErrorOnFailure(mWriter.Put(ContextTag(2), *mRef));
            ReturnErrorOnFailure(mWriter.EndContainer(data));
            return mWriter.EndContainer(ib);
        }();
        if (err != CHIP_NO_ERROR) {
            mWriter = checkpoint;
            ChipLogError(DataManagement, "Command response does not fit: %s", err.AsString());
            return AddStatus(path, Status::ResourceExhausted);
        }
        mHasResponse = true;
        return CHIP_NO_ERROR;
    }
    const Access::SubjectDescriptor& GetSubjectDescriptor() const override { return mSubject; }
    bool IsTimedInvoke() const override { return mTimed; }
    SecureSession* GetSecureSession() const override { return mSession; }
    bool HasResponse() const override { return mHasResponse; }

  private:
    CHIP_ERROR AddStatusImpl(const ConcreteCommandPath& path, Status status,
                             std::optional<uint8_t> clusterStatus) {
        VerifyOrReturnError(!mHasResponse, CHIP_ERROR_INCORRECT_STATE);
        TLVType ib, st;
        ReturnErrorOnFailure(mWriter.StartContainer(AnonymousTag(), kTLVType_Structure, ib));
        ReturnErrorOnFailure(mWriter.StartContainer(ContextTag(1), kTLVType_Structure, st));
        ReturnErrorOnFailure(EncodeCommandPathIB(mWriter, ContextTag(0), path));
        ReturnErrorOnFailure(EncodeStatusIB(mWriter, ContextTag(1), status, clusterStatus));
        if (mRef)
            ReturnErrorOnFailure(mWriter.Put(ContextTag(2), *mRef));
        ReturnErrorOnFailure(mWriter.EndContainer(st));
        ReturnErrorOnFailure(mWriter.EndContainer(ib));
        mHasResponse = true;
        return CHIP_NO_ERROR;
    }

    TLVWriter& mWriter;
    Access::SubjectDescriptor mSubject;
    bool mTimed;
    SecureSession* mSession;
    // The reference number from the request; if it had one, the answer repeats it under context
    // tag 2.
    std::optional<uint16_t> mRef;
    bool mHasResponse = false;
};

}  // namespace

// Handles one command: first the outer fields, then the single entry in the list, then the checks
// and the call. A request that does not parse is answered with a StatusResponse, while a refusal
// by the checks goes out as a status entry with the command's path inside an
// InvokeCommandResponse.
void InteractionModelEngine::ProcessInvoke(Messaging::ExchangeContext* ec,
                                           System::PacketBufferHandle&& payload, bool timed) {
    TLVReader r;
    r.Init(payload->Data());
    bool timedFlag = false;
    TLVReader requests;
    bool haveRequests = false;
    // The parsing macros return from the function around them. Inside a lambda they leave just the
    // parse, so the status can still be sent below.
    CHIP_ERROR err = [&]() -> CHIP_ERROR {
        ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
        TLVType outer;
        ReturnErrorOnFailure(r.EnterContainer(outer));
        CHIP_ERROR e;
        while ((e = r.Next()) == CHIP_NO_ERROR) {
            VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
            if (r.GetTag().Number() == 1) {
                ReturnErrorOnFailure(r.Get(timedFlag));
            } else if (r.GetTag().Number() == 2) {
                VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
                requests = r;
                haveRequests = true;
            }
        }
        return e == CHIP_ERROR_END_OF_TLV ? CHIP_NO_ERROR : e;
    }();
    if (err != CHIP_NO_ERROR || !haveRequests) {
        (void)SendStatusResponse(ec, Status::InvalidAction);
        return;
    }
    if (timedFlag != timed) {
        (void)SendStatusResponse(ec, Status::TimedRequestMismatch);
        return;
    }
    // One command per invoke (MaxPathsPerInvoke is 1).
    TLVType arr, cmd;
    ConcreteCommandPath path;
    bool havePath = false;
    TLVReader fields;
    bool haveFields = false;
    std::optional<uint16_t> ref;
    err = [&]() -> CHIP_ERROR {
        ReturnErrorOnFailure(requests.EnterContainer(arr));
        ReturnErrorOnFailure(requests.Next(kTLVType_Structure, AnonymousTag()));
        ReturnErrorOnFailure(requests.EnterContainer(cmd));
        CHIP_ERROR e;
        while ((e = requests.Next()) == CHIP_NO_ERROR) {
            switch (requests.GetTag().Number()) {
                case 0:
                    ReturnErrorOnFailure(DecodeCommandPathIB(requests, path));
                    havePath = true;
                    break;
                case 1:
                    VerifyOrReturnError(requests.GetType() == kTLVType_Structure,
                                        CHIP_ERROR_WRONG_TLV_TYPE);
                    fields = requests;
                    haveFields = true;
                    break;
                case 2: {
                    uint16_t v;
                    ReturnErrorOnFailure(requests.Get(v));
                    ref = v;
                    break;
                }
                default:
                    break;
            }
        }
        VerifyOrReturnError(e == CHIP_ERROR_END_OF_TLV, e);
        ReturnErrorOnFailure(requests.ExitContainer(cmd));
        // A second command is more than this device takes at once.
        e = requests.Next();
        // This error value does not reach the peer: like the other errors of this block, a second
        // command is answered with InvalidAction.
        VerifyOrReturnError(e == CHIP_ERROR_END_OF_TLV, CHIP_ERROR_NO_MEMORY);
        return havePath ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
    }();
    if (err != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::InvalidAction);
        return;
    }

    const Access::SubjectDescriptor subject = SubjectForSession(ec->GetSession());
    MessageWriter m;
    TLVType responses;
    if (m.Begin() != CHIP_NO_ERROR || m.w.Put(ContextTag(0), false) != CHIP_NO_ERROR ||
        m.w.ReserveBuffer(kInvokeTail) != CHIP_NO_ERROR ||
        m.w.StartContainer(ContextTag(1), kTLVType_Array, responses) != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::ResourceExhausted);
        return;
    }
    // The cast needs a secure session. For a plain invoke the engine's OnMessageReceived has
    // checked that; for a timed one TimedHandler did so when the TimedRequest came in on the same
    // exchange.
    CommandHandlerImpl handler(m.w, subject, timed, static_cast<SecureSession*>(ec->GetSession()),
                               ref);

    // The first failure is kept and the later checks are passed over. An untimed call by a client
    // without the privilege, for instance, gets the access status and not NeedsTimedInteraction.
    Status s = Status::Success;
    const EmberAfCluster* cluster = nullptr;
    if (emberAfFindEndpointType(path.endpoint) == nullptr)
        s = Status::UnsupportedEndpoint;
    else if ((cluster = emberAfFindServerCluster(path.endpoint, path.cluster)) == nullptr)
        s = Status::UnsupportedCluster;
    else if (!CommandIsAccepted(*cluster, path.command))
        s = Status::UnsupportedCommand;
    if (s == Status::Success) {
        const Access::RequestPath rp{path.endpoint, path.cluster, path.command,
                                     Access::RequestType::kCommandInvoke};
        s = Access::GetAccessControl().Check(subject, rp, Access::RequiredPrivilege(rp));
    }
    if (s == Status::Success && CommandNeedsTimedInvoke(path.cluster, path.command) && !timed)
        s = Status::NeedsTimedInteraction;
    if (s == Status::Success && CommandIsFabricScoped(path.cluster, path.command) &&
        subject.fabricIndex == kUndefinedFabricIndex)
        s = Status::UnsupportedAccess;
    // The fields structure must be present even if it is empty.
    if (s == Status::Success && !haveFields)
        s = Status::InvalidCommand;
    if (s != Status::Success) {
        (void)handler.AddStatus(path, s);
    } else {
        TLVReader args = fields;
        CommandHandlerInterface* chi = GetCommandHandler(path.endpoint, path.cluster);
        // A registered handler comes first and can decline by returning false. It may have moved
        // its reader by then, so the dispatch gets a fresh copy from the start of the fields.
        if (chi == nullptr || !chi->InvokeCommand(path, args, handler)) {
            args = fields;
            DispatchSingleClusterCommand(path, args, &handler);
        }
        // The client is owed an answer even if the command's code added none.
        if (!handler.HasResponse())
            (void)handler.AddStatus(path, Status::Failure);
    }
    // The list ends while the tail is still reserved; the release then gives End its room for the
    // last fields.
    if (m.w.EndContainer(responses) != CHIP_NO_ERROR ||
        m.w.UnreserveBuffer(kInvokeTail) != CHIP_NO_ERROR || m.End() != CHIP_NO_ERROR) {
        (void)SendStatusResponse(ec, Status::ResourceExhausted);
        return;
    }
    (void)Send(ec, MsgType::InvokeCommandResponse, std::move(m.buf), false);
}

}  // namespace chip::app
