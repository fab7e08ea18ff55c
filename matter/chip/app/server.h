// The device's server: transport, sessions, exchanges, PASE and CASE listeners, fabric table,
// access control, the data model and the interaction model, the commissioning window and the
// fail-safe. One instance; stack thread (or stack lock held) for every call.
#pragma once
#include <cstdint>

#include "chip/app/im_engine.h"
#include "chip/credentials/fabric_table.h"
#include "chip/crypto/persistent_storage_operational_keystore.h"
#include "chip/inet/udp_endpoint.h"
#include "chip/secure_channel/case.h"
#include "chip/secure_channel/close_session.h"
#include "chip/secure_channel/pase.h"
#include "chip/storage/storage.h"
#include "chip/transport/udp_transport.h"

namespace chip {

// Armed by ArmFailSafe; until CommissioningComplete every change of the commissioning steps is
// pending, and on expiry they are rolled back.
class FailSafeContext {
  public:
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabric, System::Clock::Seconds16 expiry);
    // Commissioning completed: nothing to roll back.
    void DisarmFailSafe();
    // Rolls back now, as on expiry.
    void ForceFailSafeTimerExpiry();
    bool IsFailSafeArmed() const { return mArmed; }
    bool IsFailSafeArmed(FabricIndex accessingFabric) const {
        return mArmed && mFabricIndex == accessingFabric;
    }
    bool IsFailSafeBusy() const { return mExpiring; }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }

    void SetAddNocCommandInvoked(FabricIndex newFabric) {
        mAddNocInvoked = true;
        mFabricIndex = newFabric;
    }
    void SetUpdateNocCommandInvoked() { mUpdateNocInvoked = true; }
    void SetAddTrustedRootCertInvoked() { mAddTrustedRootInvoked = true; }
    void SetCsrRequestForUpdateNoc(bool forUpdate) { mCsrForUpdate = forUpdate; }
    bool AddNocCommandHasBeenInvoked() const { return mAddNocInvoked; }
    bool UpdateNocCommandHasBeenInvoked() const { return mUpdateNocInvoked; }
    bool AddTrustedRootCertHasBeenInvoked() const { return mAddTrustedRootInvoked; }
    bool IsCsrRequestForUpdateNoc() const { return mCsrForUpdate; }

  private:
    friend class Server;
    static void OnTimer(System::Layer* layer, void* self);
    static void OnMaxCumulativeTimer(System::Layer* layer, void* self);
    void Expire();
    void Reset();
    // The server stops with the fail-safe armed: the stored flag stays, so that the next start
    // rolls back what never completed.
    void StopTimers();

    System::Layer* mLayer = nullptr;
    bool mArmed = false;
    bool mExpiring = false;
    bool mAddNocInvoked = false;
    bool mUpdateNocInvoked = false;
    bool mAddTrustedRootInvoked = false;
    bool mCsrForUpdate = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
};

enum class CommissioningWindowAdvertisement : uint8_t { kAllSupported, kDnssdOnly };

// AdministratorCommissioning's WindowStatus values.
enum class CommissioningWindowStatus : uint8_t {
    kWindowNotOpen = 0,
    kEnhancedWindowOpen = 1,
    kBasicWindowOpen = 2,
};

class CommissioningWindowManager : public SessionEstablishmentDelegate {
  public:
    static constexpr System::Clock::Seconds16 kMaxCommissioningTimeout{900};
    static constexpr System::Clock::Seconds16 kMinCommissioningTimeout{180};

    // The passcode's verifier from the commissionable-data provider.
    CHIP_ERROR OpenBasicCommissioningWindow(
        System::Clock::Seconds16 timeout = kMaxCommissioningTimeout,
        CommissioningWindowAdvertisement advertisement =
            CommissioningWindowAdvertisement::kAllSupported);
    CHIP_ERROR OpenEnhancedCommissioningWindow(System::Clock::Seconds16 timeout,
                                               uint16_t discriminator,
                                               const Spake2pVerifier& verifier, uint32_t iterations,
                                               ByteSpan salt, FabricIndex fabricIndex,
                                               VendorId vendorId);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const {
        return mStatus != CommissioningWindowStatus::kWindowNotOpen;
    }
    CommissioningWindowStatus CommissioningWindowStatusForCluster() const { return mStatus; }
    FabricIndex GetOpenerFabricIndex() const { return mOpenerFabric; }
    // The discriminator an enhanced window was opened with; false for a basic window.
    bool GetEnhancedWindowDiscriminator(uint16_t& discriminator) const {
        discriminator = mEnhancedDiscriminator;
        return mStatus == CommissioningWindowStatus::kEnhancedWindowOpen;
    }
    VendorId GetOpenerVendorId() const { return mOpenerVendor; }
    // Commissioning is over (or the fail-safe ran out): the window closes or listens again.
    void OnCommissioningComplete();
    void OnFailSafeExpired();

    void OnSessionEstablished(SecureSession* session) override;
    void OnSessionEstablishmentError(CHIP_ERROR error) override;

  private:
    friend class Server;
    static void OnWindowTimeout(System::Layer* layer, void* self);
    CHIP_ERROR StartListening();
    void SetStatus(CommissioningWindowStatus status);

    CommissioningWindowStatus mStatus = CommissioningWindowStatus::kWindowNotOpen;
    FabricIndex mOpenerFabric = kUndefinedFabricIndex;
    VendorId mOpenerVendor = 0;
    uint16_t mEnhancedDiscriminator = 0;
    Spake2pVerifier mVerifier;
    uint32_t mIterations = 0;
    uint8_t mSalt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
    size_t mSaltLen = 0;
    bool mPaseEstablished = false;
};

struct ServerInitParams {
    uint16_t operationalServicePort = 5540;
    uint16_t userDirectedCommissioningPort = 5550;
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
    // Holds and uses the fabrics' operational keys.
    Crypto::OperationalKeystore* operationalKeystore = nullptr;
    // Seals what the fabric table stores of its secrets (the platform's, e.g. the hardware key
    // store); required.
    Crypto::KeyEncryptionKeyProvider* keyEncryptionKeyProvider = nullptr;
    // The platform's UDP endpoint for the operational port and its system layer.
    Inet::UDPEndPoint* udpEndPoint = nullptr;
    System::Layer* systemLayer = nullptr;
    Access::AccessControl* accessControl = nullptr;
    ReliableMessageProtocolConfig localMrpConfig;
    // Whether the server opens the basic commissioning window by itself while no fabric is
    // commissioned (at start and when the last fabric goes); off where the application decides.
    bool openCommissioningWindowWhenUncommissioned = true;
};

// Server parameters for a typical device: storage over the platform's key-value store, and the
// operational keystore on it, sealed under keyEncryptionKeyProvider (to be set before).
struct CommonCaseDeviceServerInitParams : ServerInitParams {
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();

  private:
    KvsPersistentStorageDelegate mKvsStorage;
    Crypto::PersistentStorageOperationalKeystore mKeystore;
};

class Server : public SessionEstablishmentDelegate, public FabricTable::Delegate {
  public:
    static Server& GetInstance();

    CHIP_ERROR Init(const ServerInitParams& params);
    void Shutdown();
    bool IsInitialized() const { return mInitialized; }

    FabricTable& GetFabricTable() { return mFabrics; }
    SessionManager& GetSecureSessionManager() { return mSessions; }
    Messaging::ExchangeManager& GetExchangeManager() { return mExchanges; }
    CommissioningWindowManager& GetCommissioningWindowManager() { return mWindow; }
    FailSafeContext& GetFailSafeContext() { return mFailSafe; }
    PersistentStorageDelegate& GetPersistentStorage() { return *mStorage; }
    System::Layer& GetSystemLayer() { return *mLayer; }
    uint16_t GetOperationalPort() const { return mUdp.GetBoundPort(); }
    const ReliableMessageProtocolConfig& GetLocalMRPConfig() const { return mMrpConfig; }

    // Erases the fabrics, the access control list and the stored attributes, then restarts
    // the device through the platform (later, on the stack's thread).
    static void ScheduleFactoryReset();

    // Sessions of the fabric go away after the current message was answered.
    void ScheduleExpireSessionsForFabric(FabricIndex fabric);

    // CASE sessions from the commissioner.
    void OnSessionEstablished(SecureSession* session) override;
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    void OnFabricCommitted(const FabricTable& table, FabricIndex index) override;
    void OnFabricUpdated(const FabricTable& table, FabricIndex index) override;

  private:
    friend class CommissioningWindowManager;
    static void ExpireSessionsWork(System::Layer* layer, void* self);
    static void FactoryResetWork(intptr_t arg);

    bool mInitialized = false;
    bool mOpenWindowWhenUncommissioned = true;
    PersistentStorageDelegate* mStorage = nullptr;
    System::Layer* mLayer = nullptr;
    ReliableMessageProtocolConfig mMrpConfig;
    Transport::UDP mUdp;
    SessionManager mSessions;
    Messaging::ExchangeManager mExchanges;
    FabricTable mFabrics;
    CASESession mCase;
    SecureChannel::CloseSessionHandler mCloseSession;
    PASESession mPase;
    CommissioningWindowManager mWindow;
    FailSafeContext mFailSafe;
    FabricIndex mExpireFabrics[kMaxFabrics] = {};
    uint8_t mExpireCount = 0;
};

}  // namespace chip
