// The interaction model's server side: Read (wildcards, data-version filters, chunked
// reports), Subscribe (priming reports, change reports, keep-alives), Write, Invoke, timed
// interactions and StatusResponse, over the data model. Stack thread only.
#pragma once
#include <cstdint>

#include "chip/app/data_model.h"
#include "chip/app/events.h"
#include "chip/messaging/exchange.h"

namespace chip::app {

inline constexpr size_t kMaxReadHandlers = 8;
inline constexpr size_t kMaxPathsPerRequest = 16;
inline constexpr size_t kMaxDataVersionFilters = 16;
inline constexpr size_t kMaxEventPathsPerRequest = 8;
inline constexpr size_t kMaxDirtyPaths = 16;
inline constexpr size_t kMaxTimedHandlers = 4;
// Largest report or response payload (room left for the headers and the MIC).
inline constexpr size_t kMaxIMPayload = 1100;

class InteractionModelEngine;

// Who the session's peer is, for access checks.
Access::SubjectDescriptor SubjectForSession(const Session* session);

class ReadHandler : public Messaging::ExchangeDelegate {
  public:
    enum class Kind : uint8_t { kRead, kSubscribe };

    bool IsFree() const { return mState == State::kFree; }
    bool IsSubscription() const { return mKind == Kind::kSubscribe && mState != State::kFree; }
    bool IsActiveSubscription() const {
        return mKind == Kind::kSubscribe && (mState == State::kIdle || mState == State::kReporting);
    }
    uint32_t GetSubscriptionId() const { return mSubscriptionId; }
    uint16_t GetMaxInterval() const { return mMaxInterval; }
    FabricIndex GetFabricIndex() const { return mCtx.subject.fabricIndex; }
    NodeId GetPeerNodeId() const { return mCtx.subject.subject; }

    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header,
                                 System::PacketBufferHandle&& payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

  private:
    friend class InteractionModelEngine;
    enum class State : uint8_t {
        kFree,
        kNew,                 // allocated, the request is about to arrive
        kAwaitingChunkAck,    // a chunk went out, the peer's StatusResponse is due
        kAwaitingPrimingAck,  // the last priming chunk went out
        kIdle,                // subscription established, nothing in flight
        kReporting,           // a change report or keep-alive is in flight
    };
    struct Cursor {
        uint16_t path = 0;
        uint16_t endpoint = 0;
        uint8_t cluster = 0;
        uint16_t attribute = 0;
        uint16_t item = 0;
        bool concreteDone = false;
    };

    CHIP_ERROR Start(InteractionModelEngine* engine, Kind kind, Messaging::ExchangeContext* ec,
                     System::PacketBufferHandle&& request);
    CHIP_ERROR ParseRead(TLV::TLVReader& r);
    CHIP_ERROR ParseSubscribe(TLV::TLVReader& r);
    CHIP_ERROR ParsePaths(TLV::TLVReader& r);
    CHIP_ERROR ParseFilters(TLV::TLVReader& r);
    CHIP_ERROR ParseEventPaths(TLV::TLVReader& r);
    CHIP_ERROR ParseEventFilters(TLV::TLVReader& r);
    bool WantsEvent(const EventRecord& record) const;
    void OnEventLogged(const EventRecord& record);
    // Builds the next report from the cursor; `more` when paths are left after it.
    CHIP_ERROR BuildReport(System::PacketBufferHandle& out, bool& more, bool dirtyOnly);
    CHIP_ERROR EmitPath(TLV::TLVWriter& w, const ConcreteAttributePath& path, bool concrete,
                        bool& reportEmpty, bool& full);
    CHIP_ERROR SendNextChunk(Messaging::ExchangeContext* ec);
    void SendSubscribeResponse(Messaging::ExchangeContext* ec);
    void MarkDirty(const ConcreteAttributePath& path);
    bool IsDirty(const ConcreteAttributePath& path) const;
    bool FilterSkips(const ConcreteClusterPath& path) const;
    void ScheduleReport();
    void SendReport();
    SecureSession* LiveSession() const;
    void Close();
    static void OnTimer(System::Layer* layer, void* self);

    InteractionModelEngine* mEngine = nullptr;
    Messaging::ExchangeContext* mExchange = nullptr;
    Kind mKind = Kind::kRead;
    State mState = State::kFree;
    AttributeAccessContext mCtx;
    uint16_t mLocalSessionId = 0;
    AttributePathParams mPaths[kMaxPathsPerRequest];
    uint8_t mPathCount = 0;
    DataVersionFilter mFilters[kMaxDataVersionFilters];
    uint8_t mFilterCount = 0;
    Cursor mCursor;
    uint32_t mSubscriptionId = 0;
    uint16_t mMinInterval = 0;
    uint16_t mMaxInterval = 0;
    System::Clock::Timestamp mLastReport{0};
    ConcreteAttributePath mDirty[kMaxDirtyPaths];
    uint8_t mDirtyCount = 0;
    bool mAllDirty = false;
    bool mPriming = false;  // the subscription's first report is not through yet
    EventPathParams mEventPaths[kMaxEventPathsPerRequest];
    uint8_t mEventPathCount = 0;
    EventNumber mEventCursor = 0;  // the next event number to report
    bool mEventsDirty = false;
};

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler,
                               public Messaging::ExchangeDelegate {
  public:
    static InteractionModelEngine* GetInstance();

    CHIP_ERROR Init(Messaging::ExchangeManager* mgr);
    void Shutdown();

    // A stored or external attribute changed: subscriptions that cover it will report.
    void OnAttributeChanged(const ConcreteAttributePath& path);
    void OnEventLogged(const EventRecord& record);
    size_t ActiveSubscriptionCount() const;
    size_t ActiveReadHandlerCount() const;
    void ShutdownSubscriptionsForFabric(FabricIndex fabric);

    Messaging::ExchangeManager* GetExchangeManager() const { return mExchanges; }

    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, Session* session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header,
                                 System::PacketBufferHandle&& payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override { (void)ec; }

    // Shared helpers of the handlers.
    static CHIP_ERROR SendStatusResponse(Messaging::ExchangeContext* ec, Status status,
                                         bool expectResponse = false);
    // Parses a StatusResponse payload.
    static CHIP_ERROR ParseStatusResponse(const System::PacketBufferHandle& payload,
                                          Status& status);
    // Handles a Write or an Invoke on ec (timed: a TimedRequest came first and was in time).
    void ProcessWrite(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& payload,
                      bool timed);
    void ProcessInvoke(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& payload,
                       bool timed);

  private:
    friend class ReadHandler;
    class TimedHandler : public Messaging::ExchangeDelegate {
      public:
        CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header,
                                     System::PacketBufferHandle&& payload) override;
        void OnResponseTimeout(Messaging::ExchangeContext* ec) override {
            (void)ec;
            mInUse = false;
        }
        void OnExchangeClosing(Messaging::ExchangeContext* ec) override {
            (void)ec;
            mInUse = false;
        }
        InteractionModelEngine* mEngine = nullptr;
        System::Clock::Timestamp mDeadline{0};
        bool mInUse = false;
    };

    void HandleTimedRequest(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& payload);
    ReadHandler* AllocateReadHandler();
    uint32_t NextSubscriptionId();

    Messaging::ExchangeManager* mExchanges = nullptr;
    ReadHandler mReadHandlers[kMaxReadHandlers];
    TimedHandler mTimedHandlers[kMaxTimedHandlers];
    uint32_t mNextSubscriptionId = 0;
};

}  // namespace chip::app
