/*
 * Runs message exchanges over sessions from fixed tables of exchanges, retransmission entries and
 * handlers. An incoming message first settles the entry it acknowledges, then finds its exchange
 * or opens one through a handler, records the acknowledgement it owes and reaches the delegate. An
 * outgoing message takes along any owed acknowledgement and, if reliable, stays in the
 * retransmission table until it is acknowledged, given up or cleared. Closing and freeing are
 * separate steps: a closed exchange keeps its slot while a delegate call, an owed acknowledgement
 * or a table entry still refers to it, and MaybeFree is called again whenever one of these may
 * have gone.
 */
#include "chip/messaging/exchange.h"

#include "chip/crypto/crypto.h"

namespace chip::Messaging {

using System::Clock::Timeout;
using System::Clock::Timestamp;

namespace {

Timestamp Now() {
    return System::Clock::SystemClock().GetMonotonicTimestamp();
}

bool IsStandaloneAck(const PayloadHeader& h) {
    return h.HasMessageType(Protocols::kSecureChannel, SecureChannelMsg::kStandaloneAck);
}

}  // namespace

// ---- ExchangeContext ----------------------------------------------------------------------

void ExchangeContext::Init(ExchangeManager* mgr, Session* session, uint16_t id, bool initiator,
                           ExchangeDelegate* delegate) {
    // Slots are reused and MaybeFree resets just mInUse and mSession, so state left by the
    // previous exchange has to be overwritten here. mPendingAckCounter may stay stale because it
    // is read only while mAckPending is set.
    mMgr = mgr;
    mSession = session;
    mExchangeId = id;
    mInitiator = initiator;
    mDelegate = delegate;
    mInUse = true;
    mClosed = false;
    mAckPending = false;
    mResponseExpected = false;
    mWillSend = false;
    mDelivering = 0;
    mResponseTimeout = Timeout(30000);
}

// Encrypts the message once and sends it; a reliable one is then kept in encrypted form for
// resending. For a reliable message a failed first transmission is not reported, for an unreliable
// one it is returned.
CHIP_ERROR ExchangeContext::SendMessage(uint16_t protocolId, uint8_t messageType,
                                        System::PacketBufferHandle&& payload, uint8_t flags) {
    VerifyOrReturnError(mInUse && !mClosed && mSession != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(!payload.IsNull(), CHIP_ERROR_INVALID_ARGUMENT);
    PayloadHeader header;
    header.initiator = mInitiator;
    header.exchangeId = mExchangeId;
    header.protocolId = protocolId;
    header.messageType = messageType;
    const bool reliable = (flags & kSendFlagNoAutoRequestAck) == 0;
    header.needsAck = reliable;
    if (mAckPending)
        header.ackMessageCounter = mPendingAckCounter;

    // If preparing fails, the owed acknowledgement and its timer are still in place, so it goes
    // out on its own later.
    EncryptedPacket packet;
    ReturnErrorOnFailure(
        mMgr->mSessions->PrepareMessage(mSession, header, std::move(payload), packet));
    // The acknowledgement rides on this message now.
    if (mAckPending) {
        mAckPending = false;
        mMgr->mLayer->CancelTimer(HandleAckTimer, this);
    }
    CHIP_ERROR err = mMgr->mSessions->SendPreparedMessage(mSession, packet);
    if (reliable) {
        // A lost first transmission is what retransmission is for: keep the entry either way.
        const CHIP_ERROR addErr = mMgr->mMrp.AddEntry(this, std::move(packet));
        if (!addErr.IsSuccess())
            return addErr;
        err = CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(err);
    // The promised answer is out. If this runs inside a delivery, Deliver closes the exchange on
    // return unless a response is expected.
    mWillSend = false;
    if (flags & kSendFlagExpectResponse) {
        mResponseExpected = true;
        // A zero timeout starts no timer: the exchange then waits for its response without a
        // limit.
        if (mResponseTimeout.count() > 0) {
            ReturnErrorOnFailure(
                mMgr->mLayer->StartTimer(mResponseTimeout, HandleResponseTimer, this));
        }
    }
    return CHIP_NO_ERROR;
}

void ExchangeContext::SetPendingAck(uint32_t counter) {
    // An older acknowledgement still waiting goes out on its own first.
    if (mAckPending && mPendingAckCounter != counter)
        FlushAck();
    // One acknowledgement can wait at a time: with 7 pending, the arrival of message 8 sends 7
    // alone and leaves 8 waiting for a reply to carry it or for the timer.
    mPendingAckCounter = counter;
    mAckPending = true;
    mMgr->mLayer->StartTimer(ReliableMessageMgr::kStandaloneAckTimeout, HandleAckTimer, this);
}

CHIP_ERROR ExchangeContext::FlushAck() {
    if (!mAckPending)
        return CHIP_NO_ERROR;
    // Cleared before the send, so a failed acknowledgement is not tried again from here. A peer
    // that misses it sends its message again, and the duplicate path of OnMessageReceived answers
    // that.
    mAckPending = false;
    mMgr->mLayer->CancelTimer(HandleAckTimer, this);
    if (mSession == nullptr)
        return CHIP_ERROR_INCORRECT_STATE;
    PayloadHeader received;
    // Seen from the peer: its initiator flag is the opposite of ours.
    received.initiator = !mInitiator;
    received.exchangeId = mExchangeId;
    return mMgr->SendStandaloneAck(mSession, received, mPendingAckCounter);
}

// A closed exchange that lingers for its retransmissions can still come to owe an acknowledgement.
// Once that has gone out, it may have been the last thing holding the slot.
void ExchangeContext::HandleAckTimer(System::Layer*, void* appState) {
    auto* ec = static_cast<ExchangeContext*>(appState);
    ec->FlushAck();
    ec->MaybeFree();
}

void ExchangeContext::HandleResponseTimer(System::Layer*, void* appState) {
    static_cast<ExchangeContext*>(appState)->NotifyTimeoutAndAbort();
}

// Common end for a response timeout, an undeliverable message and a released session. The delegate
// hears of it through OnResponseTimeout only if it was expecting a response; otherwise it just
// gets OnExchangeClosing from Abort.
void ExchangeContext::NotifyTimeoutAndAbort() {
    if (!mInUse)
        return;
    const bool notify = mResponseExpected && !mClosed && mDelegate != nullptr;
    mResponseExpected = false;
    if (notify) {
        // Keeps the slot from being freed and reused if the delegate closes the exchange inside
        // the callback; the Abort below then frees it.
        ++mDelivering;
        mDelegate->OnResponseTimeout(this);
        --mDelivering;
    }
    Abort();
}

void ExchangeContext::Close() {
    DoClose(false);
}
void ExchangeContext::Abort() {
    DoClose(true);
}

// May run more than once for an exchange: the delegate is told the first time only, but an Abort
// after a Close still drops the retransmissions that Close left running.
void ExchangeContext::DoClose(bool abort) {
    if (!mInUse)
        return;
    if (!mClosed) {
        // Set before the callback, so SendMessage refuses to send from OnExchangeClosing and a
        // nested Close does not notify again.
        mClosed = true;
        mMgr->mLayer->CancelTimer(HandleResponseTimer, this);
        mResponseExpected = false;
        if (mDelegate != nullptr)
            mDelegate->OnExchangeClosing(this);
        mDelegate = nullptr;
    }
    if (abort) {
        mAckPending = false;
        mMgr->mLayer->CancelTimer(HandleAckTimer, this);
        mMgr->mMrp.ClearEntries(this);
    } else {
        FlushAck();
    }
    MaybeFree();
}

// Releases the slot once the exchange is closed and nothing refers to it. After closing with a
// reliable reply in flight, for example, the table entry holds the slot until OnAck removes it or
// HandleTimer gives up.
void ExchangeContext::MaybeFree() {
    if (!mInUse || !mClosed || mDelivering > 0 || mAckPending || mMgr->mMrp.HasEntries(this)) {
        return;
    }
    // Timers carry the address of the slot, so one left running would fire on the next exchange
    // placed there.
    mMgr->mLayer->CancelTimer(HandleAckTimer, this);
    mMgr->mLayer->CancelTimer(HandleResponseTimer, this);
    mInUse = false;
    mSession = nullptr;
}

// ---- ReliableMessageMgr -------------------------------------------------------------------

void ReliableMessageMgr::Init(ExchangeManager* mgr, System::Layer* layer) {
    mMgr = mgr;
    mLayer = layer;
}

// Drops entries without telling their exchanges, which is why ExchangeManager::Shutdown aborts
// those first.
void ReliableMessageMgr::Shutdown() {
    if (mLayer != nullptr)
        mLayer->CancelTimer(TimerCallback, this);
    for (auto& e : mEntries)
        e = Entry();
}

Timeout ReliableMessageMgr::GetBackoff(Timeout baseInterval, uint8_t sendCount, bool withJitter) {
    // t = base * 1.1 * 1.6^max(0, n - 1) * (1 + jitter * 0.25), n = transmissions so far - 1.
    uint64_t t = static_cast<uint64_t>(baseInterval.count()) * 11 / 10;
    // Growth starts with the third wait. A base of 300 without jitter gives 330, 330, 528, 844 and
    // 1350 for sendCount 1 to 5, each step rounded down.
    const int n = sendCount > 0 ? sendCount - 1 : 0;
    for (int i = 1; i < n; ++i)
        t = t * 16 / 10;
    if (withJitter) {
        uint8_t r = 0;
        Crypto::DRBG_get_bytes(&r, 1);
        // Adds between nothing (r = 0) and a quarter (r = 255): 330 becomes at most 412. The
        // spread keeps nodes that lost messages together from resending together.
        t += t * r / (255 * 4);
    }
    return Timeout(static_cast<uint32_t>(t));
}

// Asked anew for each wait, so the interval follows a peer that turns idle or active between
// transmissions.
Timeout ReliableMessageMgr::BaseInterval(const Session* session) const {
    const auto& cfg = session->GetRemoteMRPConfig();
    return session->IsPeerActive(Now()) ? cfg.activeRetransTimeout : cfg.idleRetransTimeout;
}

// A null ec marks a free entry. The packet is moved from only when one is found.
CHIP_ERROR ReliableMessageMgr::AddEntry(ExchangeContext* ec, EncryptedPacket&& packet) {
    for (auto& e : mEntries) {
        if (e.ec != nullptr)
            continue;
        e.ec = ec;
        e.packet = std::move(packet);
        // Counts the transmission that SendMessage has already made.
        e.sendCount = 1;
        e.nextRetrans = Now() + GetBackoff(BaseInterval(ec->mSession), 1);
        Schedule();
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_NO_MEMORY;
}

bool ReliableMessageMgr::OnAck(Session* session, uint32_t ackedCounter) {
    for (auto& e : mEntries) {
        // The session is compared as well, because message counters of different sessions can
        // coincide.
        if (e.ec != nullptr && e.ec->mSession == session &&
            e.packet.messageCounter == ackedCounter) {
            // Saved before the entry is reset, and the reset must precede MaybeFree, which would
            // otherwise still find the entry and keep the slot.
            ExchangeContext* ec = e.ec;
            e = Entry();
            Schedule();
            ec->MaybeFree();
            return true;
        }
    }
    return false;
}

void ReliableMessageMgr::ClearEntries(ExchangeContext* ec) {
    for (auto& e : mEntries) {
        if (e.ec == ec)
            e = Entry();
    }
    Schedule();
}

bool ReliableMessageMgr::HasEntries(const ExchangeContext* ec) const {
    for (const auto& e : mEntries) {
        if (e.ec == ec)
            return true;
    }
    return false;
}

size_t ReliableMessageMgr::EntryCount() const {
    size_t n = 0;
    for (const auto& e : mEntries)
        n += e.ec != nullptr ? 1 : 0;
    return n;
}

// One timer serves the whole table, set for the earliest deadline. Code that adds, removes or
// postpones an entry has to call this afterwards, or the timer keeps following the old state.
void ReliableMessageMgr::Schedule() {
    if (mLayer == nullptr)
        return;
    bool any = false;
    Timestamp earliest{0};
    for (const auto& e : mEntries) {
        if (e.ec != nullptr && (!any || e.nextRetrans < earliest)) {
            earliest = e.nextRetrans;
            any = true;
        }
    }
    if (!any) {
        mLayer->CancelTimer(TimerCallback, this);
        return;
    }
    const Timestamp now = Now();
    // An overdue entry gets a zero delay rather than a negative one.
    const Timeout delay = earliest <= now ? System::Clock::kZero
                                          : std::chrono::duration_cast<Timeout>(earliest - now);
    mLayer->StartTimer(delay, TimerCallback, this);
}

void ReliableMessageMgr::TimerCallback(System::Layer*, void* appState) {
    static_cast<ReliableMessageMgr*>(appState)->HandleTimer();
}

void ReliableMessageMgr::HandleTimer() {
    const Timestamp now = Now();
    for (auto& e : mEntries) {
        if (e.ec == nullptr || e.nextRetrans > now)
            continue;
        ExchangeContext* ec = e.ec;
        // The limit of 5 includes the first send, so there are four retransmissions and the
        // exchange fails when the fifth wait runs out.
        if (e.sendCount >= kMaxTransmissions) {
            // Undeliverable: the exchange learns of it as a timeout.
            e = Entry();
            // The delegate may add or clear entries during this call. The loop tolerates that
            // because the table is a fixed array, and Schedule below works out the timer afresh.
            ec->NotifyTimeoutAndAbort();
            ec->MaybeFree();
            continue;
        }
        // Resends the stored packet with its original message counter, by which the peer can
        // recognise a duplicate. The result is ignored: a failed send uses up one transmission.
        mMgr->mSessions->SendPreparedMessage(ec->mSession, e.packet);
        ++e.sendCount;
        e.nextRetrans = now + GetBackoff(BaseInterval(ec->mSession), e.sendCount);
    }
    Schedule();
}

// ---- ExchangeManager ----------------------------------------------------------------------

CHIP_ERROR ExchangeManager::Init(SessionManager* sessions, System::Layer* layer) {
    VerifyOrReturnError(sessions != nullptr && layer != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mSessions = sessions;
    mLayer = layer;
    mSessions->SetMessageDelegate(this);
    mMrp.Init(this, layer);
    // A random start makes it unlikely that ids reused after a restart meet exchanges a peer still
    // remembers.
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&mNextExchangeId), sizeof(mNextExchangeId));
    // Handlers must be registered after Init, since this empties their table.
    for (auto& h : mHandlers)
        h = Handler();
    return CHIP_NO_ERROR;
}

// Exchanges are aborted while the timer layer and the retransmission table are still usable. Their
// delegates get OnExchangeClosing, not OnResponseTimeout.
void ExchangeManager::Shutdown() {
    for (auto& ec : mExchanges) {
        if (ec.mInUse)
            ec.Abort();
    }
    mMrp.Shutdown();
    if (mSessions != nullptr)
        mSessions->SetMessageDelegate(nullptr);
}

// Returns a slot without claiming it: until Init sets mInUse, another call gives the same one.
ExchangeContext* ExchangeManager::Allocate() {
    for (auto& ec : mExchanges) {
        if (!ec.mInUse)
            return &ec;
    }
    return nullptr;
}

ExchangeContext* ExchangeManager::NewContext(Session* session, ExchangeDelegate* delegate) {
    VerifyOrReturnValue(session != nullptr, nullptr);
    ExchangeContext* ec = Allocate();
    VerifyOrReturnValue(ec != nullptr, nullptr);
    // The id wraps from 65535 to 0. An exchange is identified by id, session and role together, so
    // the peer may use the same number for one it started.
    ec->Init(this, session, mNextExchangeId++, true, delegate);
    return ec;
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForProtocol(
    uint16_t protocolId, UnsolicitedMessageHandler* handler) {
    VerifyOrReturnError(handler != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    for (auto& h : mHandlers) {
        if (h.handler == nullptr) {
            // -1 cannot collide with a real type, as those are 0 to 255 widened to int16_t.
            // Registering a protocol again takes another slot, and dispatch uses the lowest one.
            h = Handler{handler, protocolId, -1};
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForType(
    uint16_t protocolId, uint8_t messageType, UnsolicitedMessageHandler* handler) {
    VerifyOrReturnError(handler != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // The whole table is searched before a free slot is used, because a registration to replace
    // may lie behind a slot freed earlier.
    Handler* freeSlot = nullptr;
    for (auto& h : mHandlers) {
        if (h.handler != nullptr && h.protocolId == protocolId && h.messageType == messageType) {
            h.handler = handler;
            return CHIP_NO_ERROR;
        }
        if (h.handler == nullptr && freeSlot == nullptr)
            freeSlot = &h;
    }
    VerifyOrReturnError(freeSlot != nullptr, CHIP_ERROR_NO_MEMORY);
    *freeSlot = Handler{handler, protocolId, messageType};
    return CHIP_NO_ERROR;
}

CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandlerForType(uint16_t protocolId,
                                                                       uint8_t messageType) {
    for (auto& h : mHandlers) {
        if (h.handler != nullptr && h.protocolId == protocolId && h.messageType == messageType) {
            h = Handler();
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId) {
    for (auto& h : mHandlers) {
        if (h.handler != nullptr && h.protocolId == protocolId && h.messageType == -1) {
            h = Handler();
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

size_t ExchangeManager::ActiveExchangeCount() const {
    size_t n = 0;
    for (const auto& ec : mExchanges)
        n += ec.mInUse ? 1 : 0;
    return n;
}

// Needs no exchange, so it also serves duplicates and refused messages whose exchange is gone or
// never existed. It bypasses the retransmission table and is therefore sent once.
CHIP_ERROR ExchangeManager::SendStandaloneAck(Session* session, const PayloadHeader& received,
                                              uint32_t counter) {
    PayloadHeader header;
    header.initiator = !received.initiator;
    header.exchangeId = received.exchangeId;
    header.protocolId = Protocols::kSecureChannel;
    header.messageType = SecureChannelMsg::kStandaloneAck;
    header.ackMessageCounter = counter;
    System::PacketBufferHandle buf = System::PacketBufferHandle::New(0);
    VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
    EncryptedPacket packet;
    ReturnErrorOnFailure(mSessions->PrepareMessage(session, header, std::move(buf), packet));
    return mSessions->SendPreparedMessage(session, packet);
}

void ExchangeManager::Deliver(ExchangeContext* ec, const PayloadHeader& header,
                              System::PacketBufferHandle&& payload) {
    if (ec->mClosed || ec->mDelegate == nullptr)
        return;
    // Whatever message arrives on the exchange ends the wait for a response, not just a matching
    // type.
    mLayer->CancelTimer(ExchangeContext::HandleResponseTimer, ec);
    ec->mResponseExpected = false;
    // Both flags are cleared before the callback, so what the delegate does during this call
    // decides whether the exchange stays open.
    ec->mWillSend = false;
    ++ec->mDelivering;
    ec->mDelegate->OnMessageReceived(ec, header, std::move(payload));
    --ec->mDelivering;
    if (!ec->mClosed && !ec->mResponseExpected && !ec->mWillSend) {
        ec->Close();
    } else {
        // If the delegate closed the exchange itself, mDelivering blocked the release then, and it
        // is made up for here.
        ec->MaybeFree();
    }
}

void ExchangeManager::OnMessageReceived(const PacketHeader& packetHeader,
                                        const PayloadHeader& payloadHeader, Session* session,
                                        bool isDuplicate, System::PacketBufferHandle&& payload) {
    // Done before matching: this may free a closed exchange that was waiting for just this
    // acknowledgement, and the search below then rightly finds no match.
    if (payloadHeader.ackMessageCounter && !isDuplicate) {
        mMrp.OnAck(session, *payloadHeader.ackMessageCounter);
    }
    const bool standaloneAck = IsStandaloneAck(payloadHeader);

    ExchangeContext* match = nullptr;
    for (auto& ec : mExchanges) {
        // The peer's initiator flag is the opposite of ours on a shared exchange.
        if (ec.mInUse && ec.mSession == session && ec.mExchangeId == payloadHeader.exchangeId &&
            ec.mInitiator != payloadHeader.initiator) {
            match = &ec;
            break;
        }
    }

    if (isDuplicate) {
        // Already handled: only its acknowledgement may have been lost.
        if (payloadHeader.needsAck) {
            SendStandaloneAck(session, payloadHeader, packetHeader.messageCounter);
        }
        return;
    }

    if (match == nullptr) {
        UnsolicitedMessageHandler* handler = nullptr;
        // Only the side that started an exchange may open one here. Late replies, standalone
        // acknowledgements and messages with a vendor id do not reach a handler.
        if (payloadHeader.initiator && !standaloneAck && !payloadHeader.vendorId) {
            // Two passes let an exact type win over a protocol-wide handler whatever their slots:
            // with type -1 in slot 0 and type 0x20 in slot 1, message 0x20 goes to slot 1.
            for (auto& h : mHandlers) {
                if (h.handler != nullptr && h.protocolId == payloadHeader.protocolId &&
                    h.messageType == payloadHeader.messageType) {
                    handler = h.handler;
                }
            }
            for (auto& h : mHandlers) {
                if (handler == nullptr && h.handler != nullptr &&
                    h.protocolId == payloadHeader.protocolId && h.messageType < 0) {
                    handler = h.handler;
                }
            }
        }
        ExchangeDelegate* delegate = nullptr;
        // Looks for a slot first, so a handler is not asked for a delegate when the pool is full.
        ExchangeContext* ec = handler != nullptr ? Allocate() : nullptr;
        if (ec == nullptr ||
            !handler->OnUnsolicitedMessageReceived(payloadHeader, session, delegate).IsSuccess() ||
            delegate == nullptr) {
            // A message that is turned down is still acknowledged, or the peer would keep
            // retransmitting it.
            if (payloadHeader.needsAck) {
                SendStandaloneAck(session, payloadHeader, packetHeader.messageCounter);
            }
            return;
        }
        ec->Init(this, session, payloadHeader.exchangeId, false, delegate);
        match = ec;
    }

    // Must precede Deliver: a reply sent from the callback then carries the acknowledgement, and
    // an exchange that closes without replying flushes it.
    if (payloadHeader.needsAck)
        match->SetPendingAck(packetHeader.messageCounter);
    // OnAck has done the work already. Passing this on to Deliver would cancel the response timer
    // and could close an exchange still waiting for its answer.
    if (standaloneAck) {
        match->MaybeFree();
        return;
    }
    Deliver(match, payloadHeader, std::move(payload));
}

void ExchangeManager::OnSessionReleased(Session* session) {
    for (auto& ec : mExchanges) {
        if (!ec.mInUse || ec.mSession != session)
            continue;
        // Cleared before the delegate is notified; otherwise a Close from its callback would try
        // to send the acknowledgement on the released session.
        ec.mAckPending = false;
        ec.NotifyTimeoutAndAbort();
        // Nothing can be sent on a released session: free the slot whatever is pending.
        mMrp.ClearEntries(&ec);
        // If the session goes away inside a delegate call, mDelivering still holds the slot and it
        // is freed when that call returns.
        ec.MaybeFree();
    }
}

}  // namespace chip::Messaging
