// Exchanges and the reliable messaging protocol (MRP) over the session layer: exchange
// matching, unsolicited-message dispatch, acknowledgements (piggybacked or standalone),
// retransmission with exponential backoff and duplicate handling. Stack thread only.
#pragma once

#include <cstdint>

#include "chip/system/layer.h"
#include "chip/transport/session_manager.h"

namespace chip::Messaging {

namespace SecureChannelMsg {
inline constexpr uint8_t kStandaloneAck = 0x10;
}

enum SendMessageFlags : uint8_t {
    kSendFlagNone = 0,
    // Arms the response timeout; the exchange stays open for the answer.
    kSendFlagExpectResponse = 0x01,
    // Sent once, without asking for an acknowledgement.
    kSendFlagNoAutoRequestAck = 0x02,
};

class ExchangeContext;
class ExchangeManager;

class ExchangeDelegate {
  public:
    virtual ~ExchangeDelegate() = default;
    // The exchange closes itself afterwards unless a response is expected or the delegate
    // called WillSendMessage.
    virtual CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                         System::PacketBufferHandle&& payload) = 0;
    // No answer in time, the message could not be delivered, or the session went away; the
    // exchange closes afterwards.
    virtual void OnResponseTimeout(ExchangeContext* ec) = 0;
    virtual void OnExchangeClosing(ExchangeContext* ec) { (void)ec; }
};

class UnsolicitedMessageHandler {
  public:
    virtual ~UnsolicitedMessageHandler() = default;
    // Gives the delegate of the new exchange; an error drops the message (after its ack).
    virtual CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                    Session* session,
                                                    ExchangeDelegate*& newDelegate) = 0;
};

class ExchangeContext {
  public:
    CHIP_ERROR SendMessage(uint16_t protocolId, uint8_t messageType,
                           System::PacketBufferHandle&& payload, uint8_t flags = kSendFlagNone);
    // Sends any pending acknowledgement and closes; the slot is freed once nothing is left
    // to retransmit. The delegate is not called any more.
    void Close();
    // Drops pending retransmissions and closes at once.
    void Abort();
    // The delegate will answer later (outside OnMessageReceived): do not auto-close.
    void WillSendMessage() { mWillSend = true; }

    void SetDelegate(ExchangeDelegate* d) { mDelegate = d; }
    ExchangeDelegate* GetDelegate() const { return mDelegate; }
    void SetResponseTimeout(System::Clock::Timeout t) { mResponseTimeout = t; }
    Session* GetSession() const { return mSession; }
    bool IsInitiator() const { return mInitiator; }
    uint16_t GetExchangeId() const { return mExchangeId; }
    bool IsResponseExpected() const { return mResponseExpected; }
    ExchangeManager* GetExchangeMgr() const { return mMgr; }

  private:
    friend class ExchangeManager;
    friend class ReliableMessageMgr;

    void Init(ExchangeManager* mgr, Session* session, uint16_t id, bool initiator,
              ExchangeDelegate* delegate);
    void SetPendingAck(uint32_t counter);
    CHIP_ERROR FlushAck();
    void MaybeFree();
    void DoClose(bool abort);
    void NotifyTimeoutAndAbort();
    static void HandleAckTimer(System::Layer* layer, void* appState);
    static void HandleResponseTimer(System::Layer* layer, void* appState);

    ExchangeManager* mMgr = nullptr;
    Session* mSession = nullptr;
    ExchangeDelegate* mDelegate = nullptr;
    System::Clock::Timeout mResponseTimeout{30000};
    uint32_t mPendingAckCounter = 0;
    uint16_t mExchangeId = 0;
    bool mInUse = false;
    bool mInitiator = false;
    bool mClosed = false;
    bool mAckPending = false;
    bool mResponseExpected = false;
    bool mWillSend = false;
    uint8_t mDelivering = 0;  // nesting of delegate calls: the slot stays until they return
};

// The retransmission table of every exchange.
class ReliableMessageMgr {
  public:
    static constexpr size_t kMaxRetransEntries = 16;
    static constexpr uint8_t kMaxTransmissions = 5;
    static constexpr System::Clock::Timeout kStandaloneAckTimeout{200};

    void Init(ExchangeManager* mgr, System::Layer* layer);
    void Shutdown();
    CHIP_ERROR AddEntry(ExchangeContext* ec, EncryptedPacket&& packet);
    // Removes the entry that the peer acknowledged; true if there was one.
    bool OnAck(Session* session, uint32_t ackedCounter);
    void ClearEntries(ExchangeContext* ec);
    bool HasEntries(const ExchangeContext* ec) const;
    size_t EntryCount() const;
    // Delay before transmission number sendCount + 1 (sendCount 1: the first retransmission).
    static System::Clock::Timeout GetBackoff(System::Clock::Timeout baseInterval, uint8_t sendCount,
                                             bool withJitter = true);

  private:
    struct Entry {
        ExchangeContext* ec = nullptr;
        EncryptedPacket packet;
        uint8_t sendCount = 0;
        System::Clock::Timestamp nextRetrans{0};
    };
    void Schedule();
    void HandleTimer();
    static void TimerCallback(System::Layer* layer, void* appState);
    System::Clock::Timeout BaseInterval(const Session* session) const;

    ExchangeManager* mMgr = nullptr;
    System::Layer* mLayer = nullptr;
    Entry mEntries[kMaxRetransEntries];
};

class ExchangeManager : public SessionMessageDelegate {
  public:
    static constexpr size_t kMaxExchanges = 16;
    static constexpr size_t kMaxHandlers = 8;

    CHIP_ERROR Init(SessionManager* sessions, System::Layer* layer);
    void Shutdown();

    // A new exchange that we start on the session; null when the pool is exhausted.
    ExchangeContext* NewContext(Session* session, ExchangeDelegate* delegate);

    // messageType -1: every message of the protocol that starts an exchange.
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId,
                                                            UnsolicitedMessageHandler* handler);
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForType(uint16_t protocolId, uint8_t messageType,
                                                        UnsolicitedMessageHandler* handler);
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForType(uint16_t protocolId, uint8_t messageType);
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForProtocol(uint16_t protocolId);

    SessionManager* GetSessionManager() const { return mSessions; }
    System::Layer* GetSystemLayer() const { return mLayer; }
    ReliableMessageMgr& GetReliableMessageMgr() { return mMrp; }
    size_t ActiveExchangeCount() const;

    void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                           Session* session, bool isDuplicate,
                           System::PacketBufferHandle&& payload) override;
    void OnSessionReleased(Session* session) override;

  private:
    friend class ExchangeContext;
    friend class ReliableMessageMgr;
    struct Handler {
        UnsolicitedMessageHandler* handler = nullptr;
        uint16_t protocolId = 0;
        int16_t messageType = -1;
    };
    ExchangeContext* Allocate();
    void Deliver(ExchangeContext* ec, const PayloadHeader& header,
                 System::PacketBufferHandle&& payload);
    CHIP_ERROR SendStandaloneAck(Session* session, const PayloadHeader& received, uint32_t counter);

    SessionManager* mSessions = nullptr;
    System::Layer* mLayer = nullptr;
    ReliableMessageMgr mMrp;
    ExchangeContext mExchanges[kMaxExchanges];
    Handler mHandlers[kMaxHandlers];
    uint16_t mNextExchangeId = 0;
};

}  // namespace chip::Messaging
