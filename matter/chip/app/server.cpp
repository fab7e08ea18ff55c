/*
 * Brings a Matter node's storage, fabric, session, exchange and interaction-model layers up in
 * dependency order, takes them down again, and steers commissioning in between. The parts reach
 * each other through the Server singleton. An open window listens for PASE; if the fail-safe
 * expires, uncommitted fabric work is undone and control returns to the window manager, which
 * listens again or closes. Fabric changes end in a DNS-SD restart so that advertising follows
 * them. No locks are taken here, so timers, callbacks and calls must all run in the stack's own
 * context.
 */
#include "chip/app/server.h"

#include "chip/app/clusters/cluster_util.h"
#include "chip/app/clusters/clusters.h"
#include "chip/app/dnssd_server.h"

#include "chip/core/logging.h"
#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "chip/platform/providers.h"

namespace chip {

namespace {

// Longest a fail-safe may stay armed in total, however often it is re-armed.
constexpr System::Clock::Seconds16 kMaxCumulativeFailSafe{900};

void PostEvent(DeviceLayer::ChipDeviceEvent& event) {
    // Without a platform manager (unit tests of the server alone) there is no one to tell.
    (void)DeviceLayer::PlatformMgr().PostEvent(&event);
}

}  // namespace

// ---------------------------------------------------------------- fail-safe

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabric,
                                        System::Clock::Seconds16 expiry) {
    // mLayer is set by Server::Init; until then arming is refused.
    VerifyOrReturnError(mLayer != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Only the first arming records the fabric, starts the cumulative timer and stores the armed
    // flag that Init looks for after a restart. Armed for 60 s and re-armed for 60 s at second 50,
    // the expiry moves to second 110, while the cumulative timer still ends at second 900.
    if (!mArmed) {
        mArmed = true;
        mFabricIndex = accessingFabric;
        ReturnErrorOnFailure(
            mLayer->StartTimer(kMaxCumulativeFailSafe, OnMaxCumulativeTimer, this));
        (void)DeviceLayer::ConfigurationMgr().SetFailSafeArmed(true);
    }
    return mLayer->StartTimer(expiry, OnTimer, this);
}

// Use this when the commissioning is settled, either completed or rolled back: with the stored
// flag cleared, the next Init has nothing to undo.
void FailSafeContext::DisarmFailSafe() {
    (void)DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    StopTimers();
}

// Stops the timers and forgets the state in memory but leaves the stored flag alone, which is the
// difference from DisarmFailSafe.
void FailSafeContext::StopTimers() {
    if (mLayer != nullptr) {
        mLayer->CancelTimer(OnTimer, this);
        mLayer->CancelTimer(OnMaxCumulativeTimer, this);
    }
    Reset();
}

// mExpiring is not reset here, because Expire() reaches this through DisarmFailSafe while it still
// relies on that mark.
void FailSafeContext::Reset() {
    mArmed = false;
    mAddNocInvoked = false;
    mUpdateNocInvoked = false;
    mAddTrustedRootInvoked = false;
    mCsrForUpdate = false;
    mFabricIndex = kUndefinedFabricIndex;
}

// Runs the same rollback as the timers, at once, and does nothing when no fail-safe is armed.
void FailSafeContext::ForceFailSafeTimerExpiry() {
    if (mArmed)
        Expire();
}

void FailSafeContext::OnTimer(System::Layer* layer, void* self) {
    (void)layer;
    static_cast<FailSafeContext*>(self)->Expire();
}

void FailSafeContext::OnMaxCumulativeTimer(System::Layer* layer, void* self) {
    (void)layer;
    // Whichever timer fires first does the rollback, which also cancels the other.
    static_cast<FailSafeContext*>(self)->Expire();
}

void FailSafeContext::Expire() {
    // mExpiring keeps a nested call, made while the rollback is calling into other modules, from
    // starting the rollback again.
    if (!mArmed || mExpiring)
        return;
    mExpiring = true;
    ChipLogProgress(FailSafe, "Fail-safe expired: rolling back");
    Server& server = Server::GetInstance();
    // Copied now because DisarmFailSafe() resets these members, and the event at the end still
    // reports them.
    const FabricIndex fabric = mFabricIndex;
    const bool addNoc = mAddNocInvoked;
    const bool updateNoc = mUpdateNocInvoked;
    server.GetFabricTable().RevertPendingFabricData();
    // Only a fabric added under this fail-safe loses its access entries, subscriptions and
    // sessions. With updateNoc alone the fabric existed before, so they stay.
    if (addNoc && fabric != kUndefinedFabricIndex) {
        Access::GetAccessControl().RemoveFabric(fabric);
        app::InteractionModelEngine::GetInstance()->ShutdownSubscriptionsForFabric(fabric);
        server.GetSecureSessionManager().ExpireAllSessionsForFabric(fabric);
    }
    // PASE sessions serve commissioning only, so they go whether or not a fabric had been added.
    server.GetSecureSessionManager().ExpireAllPASESessions();
    (void)app::Clusters::GeneralCommissioning::Attributes::SetBreadcrumb(0, 0);
    // Disarm before telling the window manager: it may start listening for the next commissioner,
    // whose fail-safe has to count as a first arming with its own fabric.
    DisarmFailSafe();
    mExpiring = false;
    server.GetCommissioningWindowManager().OnFailSafeExpired();
    // The pending fabric's operational service goes with it.
    (void)app::DnssdServer::Instance().StartServer();
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    event.FailSafeTimerExpired.fabricIndex = fabric;
    event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = addNoc;
    event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = updateNoc;
    PostEvent(event);
}

// ---------------------------------------------------------------- commissioning window

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(
    System::Clock::Seconds16 timeout, CommissioningWindowAdvertisement advertisement) {
    (void)advertisement;
    VerifyOrReturnError(timeout <= kMaxCommissioningTimeout, CHIP_ERROR_INVALID_ARGUMENT);
    // This window uses the device's own verifier, iteration count and salt; the enhanced window
    // gets all three from its caller.
    auto* provider = DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);
    uint8_t verifierBytes[Crypto::kSpake2p_VerifierSerialized_Length];
    MutableByteSpan verifierSpan(verifierBytes);
    size_t verifierLen = 0;
    ReturnErrorOnFailure(provider->GetSpake2pVerifier(verifierSpan, verifierLen));
    // Only the verifierLen bytes the provider reported are parsed, not the whole buffer.
    ReturnErrorOnFailure(mVerifier.Deserialize(ByteSpan(verifierBytes, verifierLen)));
    ReturnErrorOnFailure(provider->GetSpake2pIterationCount(mIterations));
    MutableByteSpan salt(mSalt);
    ReturnErrorOnFailure(provider->GetSpake2pSalt(salt));
    mSaltLen = salt.size();
    // No fabric opened this window. The opener is set before SetStatus reports the change, so that
    // a reader who reacts to the report sees the right one.
    mOpenerFabric = kUndefinedFabricIndex;
    mOpenerVendor = 0;
    // Listening comes first, so a failure here returns before the status is changed to open.
    ReturnErrorOnFailure(StartListening());
    SetStatus(CommissioningWindowStatus::kBasicWindowOpen);
    Server& server = Server::GetInstance();
    ReturnErrorOnFailure(server.GetSystemLayer().StartTimer(timeout, OnWindowTimeout, this));
    ChipLogProgress(AppServer, "Commissioning window open for %u s",
                    static_cast<unsigned>(timeout.count()));
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(
    System::Clock::Seconds16 timeout, uint16_t discriminator, const Spake2pVerifier& verifier,
    uint32_t iterations, ByteSpan salt, FabricIndex fabricIndex, VendorId vendorId) {
    // Checked before anything is changed, since the memcpy below relies on the salt fitting into
    // mSalt.
    VerifyOrReturnError(salt.size() <= sizeof(mSalt), CHIP_ERROR_INVALID_ARGUMENT);
    mVerifier = verifier;
    mIterations = iterations;
    memcpy(mSalt, salt.data(), salt.size());
    mSaltLen = salt.size();
    ReturnErrorOnFailure(StartListening());
    // Recorded once listening has succeeded, yet still ahead of the reports that SetStatus sends.
    mOpenerFabric = fabricIndex;
    mOpenerVendor = vendorId;
    mEnhancedDiscriminator = discriminator;
    SetStatus(CommissioningWindowStatus::kEnhancedWindowOpen);
    return Server::GetInstance().GetSystemLayer().StartTimer(timeout, OnWindowTimeout, this);
}

CHIP_ERROR CommissioningWindowManager::StartListening() {
    Server& server = Server::GetInstance();
    // Work queued by an earlier OnSessionEstablished may still be waiting. If this mark stayed
    // set, that work would clear the listener started here.
    mPaseEstablished = false;
    // Everything needed comes from members, so OnFailSafeExpired can listen again without the
    // opener supplying it a second time.
    return server.mPase.WaitForPairing(server.GetExchangeManager(), mVerifier, mIterations,
                                       ByteSpan(mSalt, mSaltLen), server.GetLocalMRPConfig(), this);
}

void CommissioningWindowManager::SetStatus(CommissioningWindowStatus status) {
    // Closing a window that is already closed therefore sends no reports and no event.
    if (status == mStatus)
        return;
    // Stored before the reports, the event and the DNS-SD restart, so that code they reach sees
    // the new state.
    mStatus = status;
    MatterReportingAttributeChangeCallback(0, 0x003C, 0x0000);
    MatterReportingAttributeChangeCallback(0, 0x003C, 0x0001);
    MatterReportingAttributeChangeCallback(0, 0x003C, 0x0002);
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kCommissioningWindowStatusChanged;
    event.CommissioningWindowStatusChanged.open =
        status != CommissioningWindowStatus::kWindowNotOpen;
    PostEvent(event);
    // The commissionable service follows the window.
    if (Server::GetInstance().IsInitialized())
        (void)app::DnssdServer::Instance().StartServer();
}

// May be called with no window open, as Shutdown does; the steps then find nothing to stop.
void CommissioningWindowManager::CloseCommissioningWindow() {
    Server& server = Server::GetInstance();
    server.GetSystemLayer().CancelTimer(OnWindowTimeout, this);
    server.mPase.Clear();
    // Wiped after mPase has stopped pairing with it. Listening again needs a new verifier, which
    // both open methods put in place first.
    Crypto::ClearSecretData(&mVerifier, sizeof(mVerifier));
    mOpenerFabric = kUndefinedFabricIndex;
    mOpenerVendor = 0;
    if (IsCommissioningWindowOpen())
        ChipLogProgress(AppServer, "Commissioning window closed");
    SetStatus(CommissioningWindowStatus::kWindowNotOpen);
}

void CommissioningWindowManager::OnWindowTimeout(System::Layer* layer, void* self) {
    (void)layer;
    auto* w = static_cast<CommissioningWindowManager*>(self);
    // A commissioning in progress runs on under its fail-safe.
    if (Server::GetInstance().GetFailSafeContext().IsFailSafeArmed()) {
        // Only new pairing stops. The status stays open and the timer has run out, so the window
        // is closed later by OnCommissioningComplete or OnFailSafeExpired.
        Server::GetInstance().mPase.Clear();
        return;
    }
    w->CloseCommissioningWindow();
}

void CommissioningWindowManager::OnCommissioningComplete() {
    // Closes the window even when its timer has time left.
    CloseCommissioningWindow();
}

// The window's timer decides. Take a 180 s window and a fail-safe armed at second 170 for 60 s:
// the window times out at 180 but only stops pairing, and the expiry at 230 finds no active timer
// and closes it. Had the fail-safe expired at 100, the timer would still run and listening would
// start again.
void CommissioningWindowManager::OnFailSafeExpired() {
    // The window is still open: take the next commissioner.
    if (IsCommissioningWindowOpen() &&
        Server::GetInstance().GetSystemLayer().IsTimerActive(OnWindowTimeout, this))
        (void)StartListening();
    else if (IsCommissioningWindowOpen())
        CloseCommissioningWindow();
}

void CommissioningWindowManager::OnSessionEstablished(SecureSession* session) {
    // mPase is cleared from queued work rather than here, because this call is a callback of that
    // same pairing and must return first.
    mPaseEstablished = true;
    // One commissioner at a time: no new PASE until this one is done.
    (void)Server::GetInstance().GetSystemLayer().ScheduleWork(
        [](System::Layer*, void*) {
            auto& w = Server::GetInstance().GetCommissioningWindowManager();
            // Tested when the work runs: false means StartListening came in between, and its
            // listener must be kept.
            if (w.mPaseEstablished)
                Server::GetInstance().mPase.Clear();
        },
        nullptr);
    ChipLogProgress(AppServer, "PASE session established");
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.PeerNodeId = session->GetPeerNodeId();
    event.SecureSessionEstablished.FabricIndex = session->GetFabricIndex();
    // PASE is reported as type 1 and CASE, in Server::OnSessionEstablished, as type 2, which lets
    // listeners tell them apart.
    event.SecureSessionEstablished.SecureSessionType = 1;
    event.SecureSessionEstablished.TransportType = 1;
    event.SecureSessionEstablished.LocalSessionId = session->GetLocalSessionId();
    PostEvent(event);
}

void CommissioningWindowManager::OnSessionEstablishmentError(CHIP_ERROR error) {
    // The window and its timer are left as they are.
    ChipLogError(AppServer, "PASE failed: %s", error.AsString());
}

// ---------------------------------------------------------------- server

CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    // Fills in only what the caller left null. Storage comes first because the default keystore is
    // built on it. The defaults are members of this object and the server keeps pointers to them,
    // so it must outlive the server.
    if (persistentStorageDelegate == nullptr) {
        ReturnErrorOnFailure(mKvsStorage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgr()));
        persistentStorageDelegate = &mKvsStorage;
    }
    if (operationalKeystore == nullptr) {
        // No built-in fallback: a missing KEK is the platform's fault, not a reason to store
        // keys in the clear.
        VerifyOrReturnError(keyEncryptionKeyProvider != nullptr, CHIP_ERROR_INCORRECT_STATE);
        ReturnErrorOnFailure(mKeystore.Init(persistentStorageDelegate, keyEncryptionKeyProvider));
        operationalKeystore = &mKeystore;
    }
    if (accessControl == nullptr)
        accessControl = &Access::GetAccessControl();
    return CHIP_NO_ERROR;
}

Server& Server::GetInstance() {
    // Built on first use and kept until the process exits; Shutdown clears mInitialized so that
    // Init can run again on the same object.
    static Server instance;
    return instance;
}

CHIP_ERROR Server::Init(const ServerInitParams& params) {
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(params.persistentStorageDelegate != nullptr &&
                            params.operationalKeystore != nullptr &&
                            params.keyEncryptionKeyProvider != nullptr &&
                            params.udpEndPoint != nullptr && params.systemLayer != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = params.persistentStorageDelegate;
    mLayer = params.systemLayer;
    mMrpConfig = params.localMrpConfig;
    mOpenWindowWhenUncommissioned = params.openCommissioningWindowWhenUncommissioned;
    mFailSafe.mLayer = mLayer;

    FabricTable::InitParams fabricParams;
    fabricParams.storage = mStorage;
    fabricParams.operationalKeystore = params.operationalKeystore;
    fabricParams.keyEncryptionKeyProvider = params.keyEncryptionKeyProvider;
    // The fabric table loads early because the rollback below asks it which fabrics were
    // committed, and CASE is handed it further down.
    ReturnErrorOnFailure(mFabrics.Init(fabricParams));
    ReturnErrorOnFailure(mFabrics.AddFabricDelegate(this));
    Access::AccessControl* acl =
        params.accessControl != nullptr ? params.accessControl : &Access::GetAccessControl();
    ReturnErrorOnFailure(acl->Init(mStorage));
    auto& groups = app::Clusters::Internal::GetGroupData();
    ReturnErrorOnFailure(groups.Init(mStorage, params.keyEncryptionKeyProvider));
    ReturnErrorOnFailure(app::EventManagement::Instance().Init(mStorage));

    // A fail-safe that was armed when the device stopped: its changes never completed. Pending
    // fabric data lived in memory only; what reached storage for a fabric that was never
    // committed (access control entries written during commissioning) goes now.
    bool armed = false;
    if (DeviceLayer::ConfigurationMgr().GetFailSafeArmed(armed) == CHIP_NO_ERROR && armed) {
        // The counter is wider than FabricIndex, so stepping past the last valid index cannot wrap
        // round.
        for (unsigned f = kMinValidFabricIndex; f <= kMaxValidFabricIndex; ++f) {
            const auto index = static_cast<FabricIndex>(f);
            // An index found in the table belongs to a committed fabric, whose entries stay. Only
            // leftovers under an unknown index are removed.
            if (mFabrics.FindFabricWithIndex(index) != nullptr)
                continue;
            if (acl->EntryCount(index) > 0)
                acl->RemoveFabric(index);
            if (groups.HasFabric(index))
                groups.RemoveFabric(index);
        }
        ChipLogProgress(FailSafe, "Fail-safe was armed at the last stop: rolled back");
        (void)DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    }

    // Built from the socket up: sessions sit on UDP, exchanges on sessions, and the handlers on
    // exchanges. Each Init takes a pointer to the layer below, so the order is fixed. It follows
    // the rollback, so no peer is served while stale access entries remain.
    ReturnErrorOnFailure(mUdp.Init(params.udpEndPoint, params.operationalServicePort));
    ReturnErrorOnFailure(mSessions.Init(&mUdp));
    ReturnErrorOnFailure(mExchanges.Init(&mSessions, mLayer));
    ReturnErrorOnFailure(mCloseSession.Init(&mExchanges));
    ReturnErrorOnFailure(
        mCase.ListenForSessionEstablishment(mExchanges, &mFabrics, mMrpConfig, this));
    // Clusters and data model come up before the interaction-model engine, which needs them to
    // answer requests.
    app::Clusters::InitClusterServers();
    ReturnErrorOnFailure(app::InitDataModelHandler(mStorage));
    ReturnErrorOnFailure(app::InteractionModelEngine::GetInstance()->Init(&mExchanges));
    // Set before the window opens, because SetStatus asks IsInitialized() before it touches
    // DNS-SD.
    mInitialized = true;

    // Not commissioned yet: open the window at once.
    if (mOpenWindowWhenUncommissioned && mFabrics.FabricCount() == 0)
        (void)mWindow.OpenBasicCommissioningWindow();
    (void)app::DnssdServer::Instance().StartServer();

    // Starts at 0 because the result of the lookup is ignored and the event is logged either way.
    uint32_t softwareVersion = 0;
    (void)DeviceLayer::ConfigurationMgr().GetSoftwareVersion(softwareVersion);
    app::EventNumber number;
    (void)app::EventManagement::Instance().LogEvent(
        {0, 0x0028, 0x00}, app::PriorityLevel::kCritical, kUndefinedFabricIndex,
        [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), softwareVersion); }, number);
    uint8_t bootReason = 0;
    (void)DeviceLayer::GetDiagnosticDataProvider().GetBootReason(bootReason);
    (void)app::EventManagement::Instance().LogEvent(
        {0, 0x0033, 0x03}, app::PriorityLevel::kCritical, kUndefinedFabricIndex,
        [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), bootReason); }, number);

    // Sent last, once the transport, the window and DNS-SD have been started.
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kServerReady;
    PostEvent(event);
    ChipLogProgress(AppServer, "Server listening on UDP port %u", GetOperationalPort());
    return CHIP_NO_ERROR;
}

void Server::Shutdown() {
    if (!mInitialized)
        return;
    app::EventNumber number;
    (void)app::EventManagement::Instance().LogEvent(
        {0, 0x0028, 0x01}, app::PriorityLevel::kCritical, kUndefinedFabricIndex,
        [](TLV::TLVWriter&) { return CHIP_NO_ERROR; }, number);
    // Cancelled so that the timer cannot call into a session manager that has been shut down.
    mLayer->CancelTimer(ExpireSessionsWork, this);
    // Peers learn now that their sessions are gone, instead of by retransmitting into silence.
    mSessions.ForEachSecureSession([this](SecureSession& session) {
        (void)SecureChannel::SendCloseSession(mExchanges, session);
    });
    // mInitialized is still true, so closing an open window makes SetStatus start DNS-SD again;
    // StopServer has to come after it.
    mWindow.CloseCommissioningWindow();
    // Not DisarmFailSafe: the stored flag must survive, so that a commissioning cut off by this
    // shutdown is rolled back by the next Init.
    mFailSafe.StopTimers();
    // From here on, users stop before what they use: engine, data model and clusters first, then
    // pairing, exchanges, sessions and at last the socket.
    app::InteractionModelEngine::GetInstance()->Shutdown();
    app::ShutdownDataModelHandler();
    app::Clusters::ShutdownClusterServers();
    app::Clusters::Internal::GetGroupData().Shutdown();
    app::DnssdServer::Instance().StopServer();
    mCase.Clear();
    mPase.Clear();
    mCloseSession.Shutdown();
    mExchanges.Shutdown();
    mSessions.Shutdown();
    mUdp.Close();
    // Unregistered first, so that shutting the table down cannot call back into this object.
    mFabrics.RemoveFabricDelegate(this);
    mFabrics.Shutdown();
    Access::GetAccessControl().Shutdown();
    mInitialized = false;
}

// Init passes this object to mCase as its delegate, so CASE sessions arrive here while PASE
// sessions go to the window manager.
void Server::OnSessionEstablished(SecureSession* session) {
    ChipLogProgress(AppServer, "CASE session established with node 0x%016llx",
                    static_cast<unsigned long long>(session->GetPeerNodeId()));
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.PeerNodeId = session->GetPeerNodeId();
    event.SecureSessionEstablished.FabricIndex = session->GetFabricIndex();
    event.SecureSessionEstablished.SecureSessionType = 2;
    event.SecureSessionEstablished.TransportType = 1;
    event.SecureSessionEstablished.LocalSessionId = session->GetLocalSessionId();
    PostEvent(event);
}

void Server::OnFabricRemoved(const FabricTable& table, FabricIndex index) {
    (void)table;
    // Access entries and subscriptions go at once but sessions linger a little, so a request still
    // arriving on one finds no entries left for its fabric.
    Access::GetAccessControl().RemoveFabric(index);
    app::InteractionModelEngine::GetInstance()->ShutdownSubscriptionsForFabric(index);
    ScheduleExpireSessionsForFabric(index);
    // The last fabric gone: be commissionable again.
    if (mOpenWindowWhenUncommissioned && mFabrics.FabricCount() == 0 &&
        !mWindow.IsCommissioningWindowOpen())
        (void)mWindow.OpenBasicCommissioningWindow();
    (void)app::DnssdServer::Instance().StartServer();
}

// An update or a commit leaves sessions and access entries alone here; only advertising has to
// follow.
void Server::OnFabricUpdated(const FabricTable& table, FabricIndex index) {
    (void)table;
    (void)index;
    (void)app::DnssdServer::Instance().StartServer();
}

void Server::OnFabricCommitted(const FabricTable& table, FabricIndex index) {
    (void)table;
    (void)index;
    (void)app::DnssdServer::Instance().StartServer();
}

void Server::ScheduleExpireSessionsForFabric(FabricIndex fabric) {
    // A fabric already waiting is not queued twice, and the running timer is not pushed back for
    // it.
    for (uint8_t i = 0; i < mExpireCount; ++i) {
        if (mExpireFabrics[i] == fabric)
            return;
    }
    // All waiting fabrics share one timer, which a new entry restarts. If a second fabric is
    // removed 400 ms after the first, both expire 1400 ms after the first removal.
    if (mExpireCount < kMaxFabrics)
        mExpireFabrics[mExpireCount++] = fabric;
    // Long enough for the answer that removed the fabric to be acknowledged.
    (void)mLayer->StartTimer(System::Clock::Milliseconds32(1000), ExpireSessionsWork, this);
}

void Server::ExpireSessionsWork(System::Layer* layer, void* self) {
    (void)layer;
    auto* s = static_cast<Server*>(self);
    for (uint8_t i = 0; i < s->mExpireCount; ++i)
        s->mSessions.ExpireAllSessionsForFabric(s->mExpireFabrics[i]);
    // Emptied so that the same index can be queued again if it is reused and removed later.
    s->mExpireCount = 0;
}

// Queued instead of run at once, so the caller can return before its fabric and session state is
// torn down.
void Server::ScheduleFactoryReset() {
    (void)DeviceLayer::PlatformMgr().ScheduleWork(FactoryResetWork, 0);
}

void Server::FactoryResetWork(intptr_t arg) {
    (void)arg;
    Server& s = GetInstance();
    ChipLogProgress(AppServer, "Factory reset");
    if (s.mInitialized) {
        // Disarmed first, so that no fail-safe timer starts a rollback on a table that is being
        // emptied, and no armed flag stays stored.
        s.mFailSafe.DisarmFailSafe();
        s.mFabrics.DeleteAllFabrics();
    }
    // Reached even when the server is not initialized; only the fabric cleanup depends on it.
    DeviceLayer::ConfigurationMgr().InitiateFactoryReset();
}

}  // namespace chip
