// The server with matter-light's data model: start-up behaviour, the commissioning steps with
// the fail-safe's commit and rollback, and command statuses of the cluster servers.
#include <gtest/gtest.h>

#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cert_builder.h"
#include "chip/app/clusters/cluster_util.h"
#include "chip/app/clusters/clusters.h"
#include "chip/app/dnssd_server.h"
#include "chip/app/events.h"
#include "chip/app/onboarding_codes.h"
#include "chip/app/server.h"
#include "chip/platform/configuration.h"
#include "chip/platform/generic_configuration_manager_impl.h"
#include "chip/platform/platform_manager.h"
#include "chip/platform/posix/random_posix.h"
#include "chip/platform/providers.h"

using namespace chip;
using namespace chip::app;
using namespace chip::TLV;
using namespace std::chrono_literals;
using chip::testing::CertSpec;
using chip::testing::IssueCert;
using Bytes = std::vector<uint8_t>;

namespace {

// A key-value store that stays alive while the server is shut down and started again, so a restart
// test sees what really reached storage. Tests also read, plant and damage entries directly
// through the public map.
class MemoryStorage : public PersistentStorageDelegate {
  public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = entries.find(key);
        if (it == entries.end())
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        // Here size is capacity on entry and length on return. When the value does not fit, size
        // is set to the length needed and the buffer is left alone: a 40-byte value read with size
        // 16 gives CHIP_ERROR_BUFFER_TOO_SMALL and size 40.
        if (it->second.size() > size) {
            size = static_cast<uint16_t>(it->second.size());
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, it->second.data(), it->second.size());
        size = static_cast<uint16_t>(it->second.size());
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        // An existing value is replaced whole. A size of zero stores an empty entry, which a later
        // read finds with length 0, unlike a key that was never set.
        entries[key] =
            Bytes(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        // Deleting a key that is absent is reported as not found, so a caller for whom that is no
        // error has to accept this code.
        return entries.erase(key) > 0 ? CHIP_NO_ERROR
                                      : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    std::map<std::string, Bytes> entries;
};

// Typed configuration values in memory.
struct MemConfig {
    using Key = const char*;
    // These strings serve as map keys in Values, so they have to differ from each other; two equal
    // ones would make one setting overwrite the other.
    static constexpr Key kConfigKey_UniqueId = "uid";
    static constexpr Key kConfigKey_CountryCode = "cc";
    static constexpr Key kConfigKey_RegulatoryLocation = "rl";
    static constexpr Key kConfigKey_FailSafeArmed = "fs";
    static constexpr Key kCounterKey_RebootCount = "rc";
    static constexpr Key kCounterKey_TotalOperationalHours = "oh";
    // One map for the whole process, made on the first call and shared by the TestConfiguration
    // objects. It outlasts a single test, which is why the fixture and the configuration test
    // clear it before they call Init.
    static std::map<std::string, Bytes>& Values() {
        static std::map<std::string, Bytes> values;
        return values;
    }
    static CHIP_ERROR ClearConfigValue(Key key) {
        return Values().erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
};

// Supplies only the storage half of the configuration manager, on top of the shared map. No
// default is made up here: a missing key is reported as not found, and the fallback values that
// the test checks come from the base class.
class TestConfiguration : public DeviceLayer::Internal::GenericConfigurationManagerImpl<MemConfig> {
  public:
    void InitiateFactoryReset() override { MemConfig::Values().clear(); }

  protected:
    // Gives back the bytes that WriteRaw stored, so a key has to be read with the type it was
    // written with. When the key is absent v keeps its old value.
    template <typename T>
    static CHIP_ERROR ReadRaw(Key k, T& v) {
        auto it = MemConfig::Values().find(k);
        if (it == MemConfig::Values().end())
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        memcpy(&v, it->second.data(), sizeof(T));
        return CHIP_NO_ERROR;
    }
    template <typename T>
    static CHIP_ERROR WriteRaw(Key k, T v) {
        // The value's bytes go in as they lie in memory, in the host's own byte order. That is
        // enough here because the same process reads them back.
        MemConfig::Values()[k] =
            Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof(T));
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR ReadConfigValue(Key k, bool& v) override { return ReadRaw(k, v); }
    CHIP_ERROR ReadConfigValue(Key k, uint32_t& v) override { return ReadRaw(k, v); }
    CHIP_ERROR ReadConfigValue(Key k, uint64_t& v) override { return ReadRaw(k, v); }
    CHIP_ERROR ReadConfigValueStr(Key k, char* buf, size_t size, size_t& len) override {
        auto it = MemConfig::Values().find(k);
        if (it == MemConfig::Values().end())
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        // The comparison is >= because a terminator is added after the value: "DE" fits a buffer
        // of 3 (2 >= 3 is false), but not one of 2. The length given back leaves the terminator
        // out.
        if (it->second.size() >= size)
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        memcpy(buf, it->second.data(), it->second.size());
        len = it->second.size();
        buf[len] = '\0';
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR ReadConfigValueBin(Key k, uint8_t* buf, size_t size, size_t& len) override {
        return ReadConfigValueStr(k, reinterpret_cast<char*>(buf), size + 1, len);
    }
    CHIP_ERROR WriteConfigValue(Key k, bool v) override { return WriteRaw(k, v); }
    CHIP_ERROR WriteConfigValue(Key k, uint32_t v) override { return WriteRaw(k, v); }
    CHIP_ERROR WriteConfigValue(Key k, uint64_t v) override { return WriteRaw(k, v); }
    CHIP_ERROR WriteConfigValueStr(Key k, const char* s, size_t n) override {
        // Exactly n bytes are kept, without a terminator; ReadConfigValueStr adds one when the
        // value is read.
        MemConfig::Values()[k] = Bytes(s, s + n);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR WriteConfigValueBin(Key k, const uint8_t* d, size_t n) override {
        MemConfig::Values()[k] = Bytes(d, d + n);
        return CHIP_NO_ERROR;
    }
};

TEST(GenericConfiguration, DefaultsStoredValuesAndTheFailSafeFlag) {
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    // Values left by an earlier test in the same process would hide the defaults that are checked
    // first.
    MemConfig::Values().clear();
    TestConfiguration cfg;
    ASSERT_EQ(cfg.Init(), CHIP_NO_ERROR);
    // Room for 32 characters and the terminator.
    char uid[33], again[33];
    ASSERT_EQ(cfg.GetUniqueId(uid, sizeof(uid)), CHIP_NO_ERROR);
    ASSERT_EQ(cfg.GetUniqueId(again, sizeof(again)), CHIP_NO_ERROR);
    EXPECT_EQ(strlen(uid), 32u);
    EXPECT_STREQ(uid, again);  // made once
    char cc[3];
    size_t len = 0;
    ASSERT_EQ(cfg.GetCountryCode(cc, sizeof(cc), len), CHIP_NO_ERROR);
    EXPECT_STREQ(cc, "XX");
    // A country code has two letters, so three are refused. The buffer cc is sized for two letters
    // and their terminator.
    EXPECT_EQ(cfg.StoreCountryCode("DEU", 3), CHIP_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(cfg.StoreCountryCode("DE", 2), CHIP_NO_ERROR);
    ASSERT_EQ(cfg.GetCountryCode(cc, sizeof(cc), len), CHIP_NO_ERROR);
    EXPECT_STREQ(cc, "DE");
    // Starting from 7, and from true for the flag below, shows that the defaults are really
    // written to the output and are not just what the variable held before.
    uint32_t boots = 7;
    ASSERT_EQ(cfg.GetRebootCount(boots), CHIP_NO_ERROR);
    EXPECT_EQ(boots, 0u);
    bool armed = true;
    ASSERT_EQ(cfg.GetFailSafeArmed(armed), CHIP_NO_ERROR);
    EXPECT_FALSE(armed);
    ASSERT_EQ(cfg.SetFailSafeArmed(true), CHIP_NO_ERROR);
    ASSERT_EQ(cfg.GetFailSafeArmed(armed), CHIP_NO_ERROR);
    EXPECT_TRUE(armed);
    ASSERT_EQ(cfg.SetFailSafeArmed(false), CHIP_NO_ERROR);
    ASSERT_EQ(cfg.SetFailSafeArmed(false), CHIP_NO_ERROR);  // clearing twice is fine
    ASSERT_EQ(cfg.GetFailSafeArmed(armed), CHIP_NO_ERROR);
    EXPECT_FALSE(armed);
    char version[8];
    ASSERT_EQ(cfg.GetSoftwareVersionString(version, sizeof(version)), CHIP_NO_ERROR);
    EXPECT_STREQ(version, "0");
}

// Stores the type of a posted event and does not dispatch it, so a test looks for the event in the
// vector afterwards. There is no event loop or second thread; the work is done in the calls the
// test makes.
class RecordingPlatform : public DeviceLayer::Internal::GenericPlatformManagerImpl {
  public:
    std::vector<uint16_t> events;

  protected:
    CHIP_ERROR _InitChipStack() override { return CHIP_NO_ERROR; }
    void _RunEventLoop() override {}
    CHIP_ERROR _StopEventLoopTask() override { return CHIP_NO_ERROR; }
    void _LockChipStack() override {}
    void _UnlockChipStack() override {}
    // Tests run on one thread and the lock functions do nothing, so the answer has to be yes for
    // code that insists on holding the lock.
    bool _IsChipStackLockedByCurrentThread() const override { return true; }
    CHIP_ERROR _PostEvent(const DeviceLayer::ChipDeviceEvent* event) override {
        events.push_back(event->Type);
        return CHIP_NO_ERROR;
    }
    // The platform's own timer is accepted and ignored. Time in these tests is driven by the
    // fixture's Advance, which moves the mock clock and runs the layer's timers.
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout) override { return CHIP_NO_ERROR; }
    void _Shutdown() override {}
};

// An endpoint without a socket: binding and listening succeed, and packets to be sent are dropped
// with success. The bound port is the one asked for, so binding to port 0 reports 0 and not a port
// chosen by the system.
class NullUdp : public Inet::UDPEndPoint {
  public:
    CHIP_ERROR Bind(uint16_t port, Inet::InterfaceId) override {
        mPort = port;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR Listen(OnMessageReceivedFunct, void*) override { return CHIP_NO_ERROR; }
    CHIP_ERROR SendTo(const Inet::IPAddress&, uint16_t, Inet::InterfaceId,
                      System::PacketBufferHandle&&) override {
        return CHIP_NO_ERROR;
    }
    uint16_t GetBoundPort() const override { return mPort; }
    void Close() override {}

  private:
    uint16_t mPort = 0;
};

class Commissionable : public DeviceLayer::CommissionableDataProvider {
  public:
    // Uses the same passcode, salt and iteration count that the getters below give out. The values
    // have to be changed together, or the verifier would no longer belong to the passcode. Must
    // run before GetSpake2pVerifier is called.
    void Init() { EXPECT_EQ(mVerifier.Generate(20202021, ByteSpan(mSalt), 1000), CHIP_NO_ERROR); }
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        // Other tests count on this number: the onboarding codes are built with 3840 and the
        // DNS-SD test expects D=3840.
        d = 3840;
        return CHIP_NO_ERROR;
    }
    // The setters report success and store nothing, so the getters keep giving their constants.
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& n) override {
        n = 1000;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& out) override {
        return CopySpanToMutableSpan(ByteSpan(mSalt), out) ? CHIP_NO_ERROR
                                                           : CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& out, size_t& len) override {
        // The full serialized length is reported even if Serialize then fails, so the return code
        // decides whether out holds a verifier.
        len = Crypto::kSpake2p_VerifierSerialized_Length;
        return mVerifier.Serialize(out);
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override {
        p = 20202021;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_NO_ERROR; }

  private:
    uint8_t mSalt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    Spake2pVerifier mVerifier;
};

// The certificates and the declaration are short fillers with a different byte for each, but the
// signing key is a real one: AddFabric checks the CSR signature with its public half. Init has to
// create the key before anything is signed.
class Attestation : public Credentials::DeviceAttestationCredentialsProvider {
  public:
    void Init() { EXPECT_EQ(key.Initialize(), CHIP_NO_ERROR); }
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override {
        return Fixed(out, 0xCD);
    }
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override { return Fixed(out, 0xDA); }
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override {
        return Fixed(out, 0xFA);
    }
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& msg, MutableByteSpan& out) override {
        // The signature has the fixed 64-byte form, two 32-byte numbers for P-256, and the span is
        // then cut to that size so that the caller sees the signature alone.
        ReturnErrorOnFailure(key.ECDSA_sign_msg(msg.data(), msg.size(), out.data(), 64));
        out.reduce_size(64);
        return CHIP_NO_ERROR;
    }
    static CHIP_ERROR Fixed(MutableByteSpan& out, uint8_t fill) {
        memset(out.data(), fill, 8);
        out.reduce_size(8);
        return CHIP_NO_ERROR;
    }
    Crypto::P256Keypair key;
};

// Lends out its single interface by pointer. The released flag goes down when the list is handed
// out and up only when that same pointer comes back, so a test can see that a reader returned what
// it borrowed.
struct Diagnostics : DeviceLayer::DiagnosticDataProvider {
    // Set by the start-up test before each start, since the boot reason can override the start-up
    // setting.
    uint8_t bootReason = 0;
    DeviceLayer::NetworkInterface wlan;
    bool released = false;
    CHIP_ERROR GetNetworkInterfaces(DeviceLayer::NetworkInterface** out) override {
        *out = &wlan;
        released = false;
        return CHIP_NO_ERROR;
    }
    void ReleaseNetworkInterfaces(DeviceLayer::NetworkInterface* list) override {
        released = list == &wlan;
    }
    CHIP_ERROR GetBootReason(uint8_t& r) override {
        r = bootReason;
        return CHIP_NO_ERROR;
    }
};

// The answer to one command.
struct FakeHandler : CommandHandler {
    // The subject, session and timed flag are what a handler may ask about; the optionals below
    // are what it answered. An empty optional means that no such answer came, so comparing status
    // with an expected value also fails for a handler that said nothing.
    Access::SubjectDescriptor subject;
    SecureSession* session = nullptr;
    bool timed = false;
    std::optional<Status> status;
    std::optional<uint8_t> clusterStatus;
    std::optional<CommandId> responseId;
    Bytes fields;

    CHIP_ERROR AddStatus(const ConcreteCommandPath&, Status s) override {
        // A command gets one answer, so a status added after an earlier answer fails the test.
        EXPECT_FALSE(HasResponse());
        status = s;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR AddClusterSpecificFailure(const ConcreteCommandPath&, uint8_t cs) override {
        // The general status is set as well, which lets a test compare status alone when the
        // cluster's own code does not matter, as for RevokeCommissioning.
        status = Status::Failure;
        clusterStatus = cs;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR AddResponseData(const ConcreteCommandPath&, CommandId id,
                               AttributeValueEncoder::ItemFn fn, void* ctx) override {
        EXPECT_FALSE(HasResponse());
        // The writer needs a buffer of fixed size, so the vector is first made large and then cut
        // to what was written. If the callback fails, for instance because the response needs more
        // than 1200 bytes, responseId stays empty and HasResponse does not report a response.
        fields.resize(1200);
        TLVWriter w;
        w.Init(fields.data(), fields.size());
        ReturnErrorOnFailure(fn(ctx, w, AnonymousTag()));
        fields.resize(w.GetLengthWritten());
        responseId = id;
        return CHIP_NO_ERROR;
    }
    const Access::SubjectDescriptor& GetSubjectDescriptor() const override { return subject; }
    bool IsTimedInvoke() const override { return timed; }
    SecureSession* GetSecureSession() const override { return session; }
    bool HasResponse() const override { return status.has_value() || responseId.has_value(); }

    // A field of the response, positioned on.
    TLVReader Field(uint8_t tag) const {
        // The reader points into this handler's bytes and is usable only while the handler lives.
        // A missing tag is recorded as a test failure, and the reader that comes back then stands
        // at the end of the structure.
        TLVReader r;
        r.Init(fields.data(), fields.size());
        TLVType outer;
        EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
        while (r.Next() == CHIP_NO_ERROR) {
            if (r.GetTag() == ContextTag(tag))
                return r;
        }
        ADD_FAILURE() << "no field " << int(tag);
        return r;
    }
    uint64_t UnsignedField(uint8_t tag) const {
        // Zero means success in the responses checked here, so the start value is all ones: a
        // field that cannot be read must not pass for a success.
        uint64_t v = ~0ull;
        EXPECT_EQ(Field(tag).Get(v), CHIP_NO_ERROR);
        return v;
    }
};

// Takes the public key out of a DER-encoded request with mbedTLS, so that the request is parsed by
// code other than the server's. The result is an uncompressed P-256 point: one marker byte and two
// 32-byte coordinates, 65 in total.
Crypto::P256PublicKey KeyFromCsr(ByteSpan csr) {
    // Depending on how mbedTLS is configured, parsing a request uses PSA, which has to be
    // initialised first. Calling this again later does no harm.
    EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
    mbedtls_x509_csr parsed;
    mbedtls_x509_csr_init(&parsed);
    EXPECT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr.data(), csr.size()), 0);
    uint8_t pub[65] = {};
    size_t len = 0;
    // This points into the parsed request, so the request is freed only after the point has been
    // copied out to pub.
    mbedtls_ecp_keypair* kp = mbedtls_pk_ec(parsed.pk);
    EXPECT_EQ(mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                             pub, sizeof(pub)),
              0);
    mbedtls_x509_csr_free(&parsed);
    return Crypto::P256PublicKey(pub);
}

using Fields = std::function<void(TLVWriter&)>;

// Installs the process-wide providers for a test and leaves the server itself to Start. That gap
// lets a test plant storage entries or set further providers first, which matters because the
// server acts on them while it starts.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        // The mock clock goes in before the layer and the server are initialised, so that no timer
        // is set by real time.
        System::Clock::Internal::SetSystemClock(&clock);
        ASSERT_EQ(layer.Init(), CHIP_NO_ERROR);
        DeviceLayer::SetPlatformManager(&platform);
        commissionable.Init();
        attestation.Init();
        DeviceLayer::SetCommissionableDataProvider(&commissionable);
        Credentials::SetDeviceAttestationCredentialsProvider(&attestation);
        DeviceLayer::SetDiagnosticDataProvider(&diagnostics);
        // The map is shared by the process and has to be empty before Init, or settings such as an
        // armed fail-safe would come over from another test.
        MemConfig::Values().clear();
        ASSERT_EQ(config.Init(), CHIP_NO_ERROR);
        DeviceLayer::SetConfigurationManager(&config);
    }
    void TearDown() override {
        // The server goes first, while the layer, storage and providers it was given still exist.
        // This also runs for tests that never started the server or have already shut it down.
        Server::GetInstance().Shutdown();
        layer.Shutdown();
        DeviceLayer::SetDiagnosticDataProvider(nullptr);
    }
    // May be called several times in one test, with a Shutdown in between. Storage and the key
    // encryption key carry over from one start to the next.
    void Start() {
        params.persistentStorageDelegate = &storage;
        uint8_t kekBytes[16];
        ASSERT_EQ(Crypto::DRBG_get_bytes(kekBytes, sizeof(kekBytes)), CHIP_NO_ERROR);
        // The key is set once per fixture. Were it replaced at a second start, records sealed
        // under the first key would no longer open.
        if (!kek.IsInitialized()) {
            ASSERT_EQ(kek.SetKek(ByteSpan(kekBytes)), CHIP_NO_ERROR);
        }
        ASSERT_EQ(keystore.Init(&storage, &kek), CHIP_NO_ERROR);
        params.operationalKeystore = &keystore;
        params.keyEncryptionKeyProvider = &kek;
        params.udpEndPoint = &udp;
        params.systemLayer = &layer;
        ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    }
    // Time moves in steps of 100 ms, so a timer that sets itself again, such as a countdown, can
    // fire at each of its due times instead of once after a big jump. A duration between steps is
    // rounded up: 250 ms becomes three steps, 300 ms.
    void Advance(System::Clock::Milliseconds64 d) {
        for (auto t = System::Clock::Milliseconds64(0); t < d; t += 100ms) {
            clock.Advance(100ms);
            layer.HandleExpiredTimers();
        }
    }
    // Places a session in the server's table without a handshake, which is enough for handlers
    // that look at its type, fabric and peer. The id 0x99 for CASE is the subject id of the node
    // certificate that AddFabric issues.
    SecureSession* NewSession(SecureSession::Type type, FabricIndex fabric, NodeId peer) {
        uint16_t id = 0;
        EXPECT_EQ(Server::GetInstance().GetSecureSessionManager().AllocateLocalSessionId(id),
                  CHIP_NO_ERROR);
        SessionKeys keys = {};
        return Server::GetInstance().GetSecureSessionManager().CreateSecureSession(
            type, false, id, 1, type == SecureSession::Type::kCASE ? 0x99 : 0, peer, fabric, keys,
            Transport::PeerAddress::UDP(Inet::IPAddress::Loopback(), 5541), {});
    }
    // Read from the session at the time of the call. That matters because AddNOC gives the PASE
    // session a fabric: commands sent on it afterwards carry the new fabric index. Any session
    // that is not PASE counts as CASE.
    static Access::SubjectDescriptor SubjectOf(SecureSession* s) {
        Access::SubjectDescriptor d;
        d.fabricIndex = s->GetFabricIndex();
        d.subject = s->GetPeerNodeId();
        d.authMode = s->GetSecureSessionType() == SecureSession::Type::kPASE
                         ? Access::AuthMode::kPase
                         : Access::AuthMode::kCase;
        return d;
    }
    // Encodes the fields, reads them back and delivers the command without any network. The answer
    // comes back in a FakeHandler of its own, so the answers to several commands can be kept and
    // compared side by side.
    FakeHandler Invoke(SecureSession* session, ConcreteCommandPath path,
                       const Fields& fields = nullptr) {
        uint8_t buf[1024];
        TLVWriter w;
        w.Init(buf, sizeof(buf));
        TLVType outer;
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
        // Without fields the payload is still a structure, only an empty one. A handler then finds
        // its field missing, which is how the case "Identify without its time" gets
        // InvalidCommand.
        if (fields)
            fields(w);
        EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
        TLVReader r;
        r.Init(buf, w.GetLengthWritten());
        // Handlers expect the reader to stand on the structure already, not in front of it.
        EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
        FakeHandler h;
        h.session = session;
        if (session != nullptr)
            h.subject = SubjectOf(session);
        // A handler registered for the endpoint and cluster is asked first. The general dispatch
        // runs if there is none or if it declines; calling it after a handler that took the
        // command would answer twice.
        CommandHandlerInterface* chi = GetCommandHandler(path.endpoint, path.cluster);
        if (chi == nullptr || !chi->InvokeCommand(path, r, h))
            DispatchSingleClusterCommand(path, r, &h);
        return h;
    }
    // Writes the Group Key Management key map as a one-entry list, as a controller would.
    Status WriteGroupKeyMap(SecureSession* session, GroupId group, uint16_t keySet) {
        // The entry names the group in tag 1 and the key set in tag 2, but no fabric. The fabric
        // comes from the session's subject in the access context below.
        uint8_t buf[64];
        TLVWriter w;
        w.Init(buf, sizeof(buf));
        TLVType arr, st;
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Array, arr), CHIP_NO_ERROR);
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, st), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(1), group), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(2), keySet), CHIP_NO_ERROR);
        EXPECT_EQ(w.EndContainer(st), CHIP_NO_ERROR);
        EXPECT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
        TLVReader r;
        r.Init(buf, w.GetLengthWritten());
        EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
        AttributeAccessContext ctx;
        ctx.subject = SubjectOf(session);
        AttributeValueDecoder dec(r, ctx, false);
        return WriteSingleClusterData(ctx, {0, 0x003F, 0x0000}, dec);
    }
    // Both clusters sit on endpoint 0, so a test only has to give the command.
    static ConcreteCommandPath GenComm(CommandId c) { return {0, 0x0030, c}; }
    static ConcreteCommandPath OpCreds(CommandId c) { return {0, 0x003E, c}; }

    // ArmFailSafe, root, CSR and AddNOC over a PASE session; gives the new fabric's index.
    FabricIndex AddFabric(SecureSession* pase) {
        // EXPECT is used throughout because ASSERT cannot return from a function with a result.
        // Tag 0 is the expiry in seconds, and tests that let it run out advance 61 s, just past
        // these 60. Tag 1 is the breadcrumb, not zero, so that a rollback to 0 can be seen.
        FakeHandler arm = Invoke(pase, GenComm(0x00), [](TLVWriter& w) {
            EXPECT_EQ(w.Put(ContextTag(0), uint16_t{60}), CHIP_NO_ERROR);
            EXPECT_EQ(w.Put(ContextTag(1), uint64_t{7}), CHIP_NO_ERROR);
        });
        EXPECT_EQ(arm.responseId, CommandId{0x01});
        EXPECT_EQ(arm.UnsignedField(0), 0u);
        EXPECT_EQ(rootKey.Initialize(), CHIP_NO_ERROR);
        // With a default spec and the key signing its own public half, this is a self-signed root.
        // It is kept as a member, like the node certificate, so that a test can use it after this
        // call.
        rcac = IssueCert({}, rootKey.Pubkey(), rootKey);
        FakeHandler root = Invoke(pase, OpCreds(0x0B), [&](TLVWriter& w) {
            EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(rcac.data(), rcac.size())), CHIP_NO_ERROR);
        });
        EXPECT_EQ(root.status, Status::Success);
        // The device has to send these bytes back inside the signed elements, which ties its
        // answer to this request.
        const uint8_t nonce[32] = {1};
        FakeHandler csr = Invoke(pase, OpCreds(0x04), [&](TLVWriter& w) {
            EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(nonce)), CHIP_NO_ERROR);
        });
        EXPECT_EQ(csr.responseId, CommandId{0x05});
        // NOCSR elements: {1 csr, 2 nonce}; the signature is over them and the challenge.
        ByteSpan elements, signature;
        EXPECT_EQ(csr.Field(0).Get(elements), CHIP_NO_ERROR);
        EXPECT_EQ(csr.Field(1).Get(signature), CHIP_NO_ERROR);
        // The signed message is the elements followed by the session's 16-byte attestation
        // challenge. The challenge is not in the response, so both sides have to add it from their
        // own session, and a signature from another session would not verify.
        Bytes tbs(elements.data(), elements.data() + elements.size());
        tbs.insert(tbs.end(), pase->GetAttestationChallenge(),
                   pase->GetAttestationChallenge() + 16);
        EXPECT_EQ(attestation.key.Pubkey().ECDSA_validate_msg_signature(
                      tbs.data(), tbs.size(), signature.data(), signature.size()),
                  CHIP_NO_ERROR);
        TLVReader er;
        er.Init(elements);
        TLVType st;
        ByteSpan csrDer, echoedNonce;
        // The nested structure is read in a fixed order, the request in tag 1 and then the nonce
        // in tag 2. The spans point into the bytes held by csr, so they stay usable to the end of
        // this function.
        EXPECT_EQ(er.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(er.EnterContainer(st), CHIP_NO_ERROR);
        EXPECT_EQ(er.Next(ContextTag(1)), CHIP_NO_ERROR);
        EXPECT_EQ(er.Get(csrDer), CHIP_NO_ERROR);
        EXPECT_EQ(er.Next(ContextTag(2)), CHIP_NO_ERROR);
        EXPECT_EQ(er.Get(echoedNonce), CHIP_NO_ERROR);
        EXPECT_TRUE(echoedNonce.size() == 32 && memcmp(echoedNonce.data(), nonce, 32) == 0);
        CertSpec spec;
        spec.kind = CertSpec::Kind::kNode;
        spec.subjectId = 0x99;
        spec.fabricId = 0x5555;
        // The certificate has to carry the key from the request, because the device holds the
        // private half of that one. It is signed by the root directly.
        noc = IssueCert(spec, KeyFromCsr(csrDer), rootKey);
        const uint8_t ipk[16] = {9};
        // Tag 1 is left out because there is no intermediate certificate. The subject 0x1234 in
        // tag 3 becomes the administrator of the new fabric, and it is the peer that the tests
        // then use for their CASE sessions.
        FakeHandler add = Invoke(pase, OpCreds(0x06), [&](TLVWriter& w) {
            EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(noc.data(), noc.size())), CHIP_NO_ERROR);
            EXPECT_EQ(w.Put(ContextTag(2), ByteSpan(ipk)), CHIP_NO_ERROR);
            EXPECT_EQ(w.Put(ContextTag(3), uint64_t{0x1234}), CHIP_NO_ERROR);
            EXPECT_EQ(w.Put(ContextTag(4), uint16_t{0xFFF1}), CHIP_NO_ERROR);
        });
        EXPECT_EQ(add.responseId, CommandId{0x08});
        EXPECT_EQ(add.UnsignedField(0), 0u);
        // Field 1 is the index given to the new fabric; it means something only if the status in
        // field 0 was zero.
        return static_cast<FabricIndex>(add.UnsignedField(1));
    }

    System::Clock::MockClock clock;
    System::LayerImplTimerList layer;
    RecordingPlatform platform;
    Commissionable commissionable;
    Attestation attestation;
    Diagnostics diagnostics;
    // Both the entries here and the configuration values outlast a Shutdown within the test.
    // Clearing this map is what gives a case a fresh device.
    MemoryStorage storage;
    TestConfiguration config;
    NullUdp udp;
    Crypto::AesCcmKeyEncryptionKeyProvider kek;
    Crypto::PersistentStorageOperationalKeystore keystore;
    // Filled by Start and kept, so that a restart can pass the same storage, keystore and endpoint
    // to Init again.
    ServerInitParams params;
    Crypto::P256Keypair rootKey;
    Bytes rcac, noc;
};

// Knows just the vendor and product ids, which is what the onboarding codes, the DNS-SD records
// and the checked Basic Information attributes take from it. The other getters say that they are
// not implemented.
struct Identity : DeviceLayer::DeviceInstanceInfoProvider {
    CHIP_ERROR GetVendorName(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetVendorId(uint16_t& v) override {
        v = 0xFFF1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetProductId(uint16_t& v) override {
        v = 0x8000;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetProductURL(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetProductLabel(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSerialNumber(char*, size_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetManufacturingDate(uint16_t&, uint8_t&, uint8_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetHardwareVersionString(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

TEST_F(ServerTest, OnboardingCodesComeFromTheProviders) {
    char qr[kQRCodeMaxLength + 1], manual[kManualCodeMaxLength + 1];
    MutableCharSpan qrSpan(qr), manualSpan(manual);
    // Without a provider there are no ids to put into the code, and the call has to fail instead
    // of producing a code from nothing.
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
    EXPECT_EQ(GetQRCode(qrSpan, kRendezvousOnNetwork), CHIP_ERROR_INCORRECT_STATE);
    Identity identity;
    DeviceLayer::SetDeviceInstanceInfoProvider(&identity);
    ASSERT_EQ(GetQRCode(qrSpan, kRendezvousOnNetwork), CHIP_NO_ERROR);
    ASSERT_EQ(GetManualPairingCode(manualSpan, kRendezvousOnNetwork), CHIP_NO_ERROR);
    // The expected payload is filled by hand with the providers' values and goes through the same
    // generators. The test therefore checks where the values come from, not how they are encoded.
    SetupPayload expected;
    expected.vendorID = 0xFFF1;
    expected.productID = 0x8000;
    expected.discriminator = 3840;
    expected.setUpPINCode = 20202021;
    expected.rendezvousInformation = kRendezvousOnNetwork;
    char wantQr[kQRCodeMaxLength + 1], wantManual[kManualCodeMaxLength + 1];
    MutableCharSpan wantQrSpan(wantQr), wantManualSpan(wantManual);
    ASSERT_EQ(QRCodeSetupPayloadGenerator(expected).payloadBase38Representation(wantQrSpan),
              CHIP_NO_ERROR);
    ASSERT_EQ(
        ManualSetupPayloadGenerator(expected).payloadDecimalStringRepresentation(wantManualSpan),
        CHIP_NO_ERROR);
    EXPECT_STREQ(qr, wantQr);
    EXPECT_STREQ(manual, wantManual);
    // Eleven digits is the short form of the manual code, the one without vendor and product ids.
    EXPECT_EQ(strlen(manual), 11u);
    // The provider is a local object, so the global pointer to it is taken back before it goes out
    // of scope.
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
}

TEST_F(ServerTest, GeneralDiagnosticsListsTheProvidersInterfaces) {
    Start();
    // The interface is described after the start, so the values have to be fetched from the
    // provider when the attribute is read.
    strcpy(diagnostics.wlan.name, "wl0");
    diagnostics.wlan.isOperational = true;
    diagnostics.wlan.type = 1;
    diagnostics.wlan.ipv6AddressCount = 2;
    diagnostics.wlan.ipv6Addresses[1][15] = 1;
    uint8_t buf[512];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    AttributeAccessContext ctx;
    AttributeValueEncoder enc(w, {0, 0x0033, 0x0000}, 0, ctx, 0, true);
    ASSERT_EQ(ReadSingleClusterData(ctx, {0, 0x0033, 0x0000}, enc), CHIP_NO_ERROR);
    // The list is only lent to the reader, which has to give the same pointer back once it has
    // encoded the interfaces.
    EXPECT_TRUE(diagnostics.released);
    // AttributeReportIB {1 AttributeDataIB {2 [NetworkInterface {0 name, ..., 6 [ipv6], 7 type}]}}
    TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    TLVType a, b, list, item, addrs;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(a), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(b), CHIP_NO_ERROR);
    // Next steps over elements that are not entered, whole containers included, so the loop passes
    // the version and the path and stops on the data.
    while (r.Next() == CHIP_NO_ERROR && r.GetTag() != ContextTag(2)) {
    }
    ASSERT_EQ(r.EnterContainer(list), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(item), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(0)), CHIP_NO_ERROR);
    CharSpan name;
    ASSERT_EQ(r.Get(name), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(name.data(), name.size()), "wl0");
    size_t ipv6 = 0;
    uint8_t type = 0;
    while (r.Next() == CHIP_NO_ERROR) {
        if (r.GetTag() == ContextTag(6)) {
            ASSERT_EQ(r.EnterContainer(addrs), CHIP_NO_ERROR);
            // Inside the entered list Next fails at the end of the list, and that ends the count.
            // Leaving the container afterwards puts the reader back among the interface's fields,
            // where tag 7 is still to come.
            while (r.Next() == CHIP_NO_ERROR)
                ++ipv6;
            ASSERT_EQ(r.ExitContainer(addrs), CHIP_NO_ERROR);
        } else if (r.GetTag() == ContextTag(7)) {
            ASSERT_EQ(r.Get(type), CHIP_NO_ERROR);
        }
    }
    EXPECT_EQ(ipv6, 2u);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(r.ExitContainer(item), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);  // one interface
}

// A host's monotonic clock counts from the host's boot; the device's up time from its own start.
TEST_F(ServerTest, UpTimeCountsFromTheStackStartNotFromTheClocksOrigin) {
    // The clock already shows an hour when the stack starts. Counted from the clock's origin the
    // up time would be 3642 seconds; counted from the start it is 42.
    clock.Advance(3600s);
    ASSERT_EQ(platform.InitChipStack(), CHIP_NO_ERROR);
    clock.Advance(42s);
    // A plain provider is asked, since the default GetUpTime of the base class is what is being
    // tested.
    DeviceLayer::DiagnosticDataProvider defaults;
    uint64_t up = 0;
    ASSERT_EQ(defaults.GetUpTime(up), CHIP_NO_ERROR);
    EXPECT_EQ(up, 42u);
}

// Reads one attribute through the interaction model's read path; the reader is left on the data
// element of the report.
void ReadAttribute(const ConcreteAttributePath& path, uint8_t (&buf)[512], TLVReader& r) {
    // The buffer belongs to the caller because r goes on pointing into it after the return.
    // Passing it as a reference to an array keeps its size known to sizeof. A failing ASSERT
    // leaves this helper only, so the caller has to check what it reads.
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    AttributeAccessContext ctx;
    AttributeValueEncoder enc(w, path, 0, ctx, 0, true);
    ASSERT_EQ(ReadSingleClusterData(ctx, path, enc), CHIP_NO_ERROR);
    // AttributeReportIB {1 AttributeDataIB {0 version, 1 path, 2 data}}
    r.Init(buf, w.GetLengthWritten());
    TLVType report, data;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.EnterContainer(report), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR) << "attribute " << path.attribute;
    ASSERT_EQ(r.EnterContainer(data), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR && r.GetTag() != ContextTag(2)) {
    }
    // The loop above also ends when the container runs out; this check tells that case from having
    // found the data.
    ASSERT_EQ(r.GetTag(), ContextTag(2)) << "attribute " << path.attribute;
}

// What a commissioner reads from Basic Information and checks against the Matter version it
// speaks: the fixed values, and those from the identity provider.
TEST_F(ServerTest, BasicInformationValuesThroughTheReadPath) {
    Start();
    Identity identity;
    DeviceLayer::SetDeviceInstanceInfoProvider(&identity);
    struct Case {
        const char* name;
        AttributeId attribute;
        uint64_t value;
    };
    // The attributes differ in width, but a single 64-bit Get reads them, so they can share one
    // table and one loop.
    const Case scalars[] = {
        {"DataModelRevision", 0x0000, 17}, {"VendorID", 0x0002, 0xFFF1},
        {"ProductID", 0x0004, 0x8000},     {"MatterVersion", 0x0015, 0x01030000},
        {"MaxPathsPerInvoke", 0x0016, 1},
    };
    for (const Case& c : scalars) {
        // Made anew for each attribute, and declared before the reader that points into it.
        uint8_t buf[512];
        TLVReader r;
        ReadAttribute({0, 0x0028, c.attribute}, buf, r);
        uint64_t value = 0;
        ASSERT_EQ(r.Get(value), CHIP_NO_ERROR) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // CapabilityMinima {0 CaseSessionsPerFabric, 1 SubscriptionsPerFabric}: the floors, 3 each.
    uint8_t buf[512];
    TLVReader r;
    ReadAttribute({0, 0x0028, 0x0013}, buf, r);
    ASSERT_EQ(r.GetType(), kTLVType_Structure);
    TLVType minima;
    ASSERT_EQ(r.EnterContainer(minima), CHIP_NO_ERROR);
    uint16_t sessions = 0, subscriptions = 0;
    ASSERT_EQ(r.Next(ContextTag(0)), CHIP_NO_ERROR);
    ASSERT_EQ(r.Get(sessions), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
    ASSERT_EQ(r.Get(subscriptions), CHIP_NO_ERROR);
    // The structure must end after its two fields; a third would be noticed here.
    EXPECT_EQ(r.Next(), CHIP_ERROR_END_OF_TLV);
    EXPECT_EQ(sessions, 3);
    EXPECT_EQ(subscriptions, 3);
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
}

// User labels kept in memory, as a platform keeps them in its store.
struct Labels : DeviceLayer::DeviceInfoProvider {
    // Labels lie under endpoint and index, and the length of a list is kept apart from them.
    // Nothing in this class ties the two together: the base class's list functions have to keep
    // them in step, which is what the test below checks.
    std::map<std::pair<uint16_t, size_t>, std::pair<std::string, std::string>> stored;
    std::map<uint16_t, size_t> lengths;
    CHIP_ERROR SetUserLabelLength(uint16_t e, size_t n) override {
        lengths[e] = n;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetUserLabelLength(uint16_t e, size_t& n) override {
        // An endpoint that never had labels has length 0 and is no error. Checking first also
        // avoids creating an entry by the lookup.
        n = lengths.count(e) ? lengths[e] : 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetUserLabelAt(uint16_t e, size_t i, const UserLabel& l) override {
        // The label holds spans of the caller's memory, so the text is copied into strings that
        // stay valid after the call.
        stored[{e, i}] = {std::string(l.label.data(), l.label.size()),
                          std::string(l.value.data(), l.value.size())};
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR DeleteUserLabelAt(uint16_t e, size_t i) override {
        return stored.erase({e, i}) ? CHIP_NO_ERROR : CHIP_ERROR_NOT_FOUND;
    }
    CHIP_ERROR GetUserLabelAt(uint16_t e, size_t i, char (&label)[kMaxLabelNameLength + 1],
                              char (&value)[kMaxLabelValueLength + 1]) override {
        auto it = stored.find({e, i});
        if (it == stored.end())
            return CHIP_ERROR_NOT_FOUND;
        // Terminates the text, and would cut one that is longer than the buffer.
        snprintf(label, sizeof(label), "%s", it->second.first.c_str());
        snprintf(value, sizeof(value), "%s", it->second.second.c_str());
        return CHIP_NO_ERROR;
    }
};

TEST(DeviceInfoProvider, UserLabelListsReplaceAppendAndRefuseOversizeLabels) {
    Labels p;
    using L = DeviceLayer::DeviceInfoProvider::UserLabel;
    const L three[] = {{CharSpan("a", 1), CharSpan("1", 1)},
                       {CharSpan("b", 1), CharSpan("2", 1)},
                       {CharSpan("c", 1), CharSpan("3", 1)}};
    ASSERT_EQ(p.SetUserLabelList(1, three, 3), CHIP_NO_ERROR);
    // Replacing three labels by one must also remove the entries at index 1 and 2, not just lower
    // the length.
    ASSERT_EQ(p.SetUserLabelList(1, three, 1), CHIP_NO_ERROR);
    EXPECT_EQ(p.stored.size(), 1u);  // the two that were cut are deleted
    // The new label goes to index 1, the length at that moment, so the walk below gives "a=1;c=3;"
    // without a gap.
    ASSERT_EQ(p.AppendUserLabel(1, three[2]), CHIP_NO_ERROR);
    std::string seen;
    p.ForEachUserLabel(1, [&](CharSpan l, CharSpan v) {
        seen += std::string(l.data(), l.size()) + "=" + std::string(v.data(), v.size()) + ";";
    });
    EXPECT_EQ(seen, "a=1;c=3;");
    // The name has 17 characters, more than a label name may have. The refused append leaves the
    // length at 2, as the last check shows.
    const L tooLong{CharSpan("seventeen-chars!!", 17), CharSpan("x", 1)};
    EXPECT_EQ(p.AppendUserLabel(1, tooLong), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(p.lengths[1], 2u);
}

// Asks for the attribute on endpoint 1. The variable starts as false, so a true result can only
// come from the read.
bool StoredOnOff() {
    bool on = false;
    EXPECT_EQ(Clusters::OnOff::Attributes::GetOnOff(1, on), Status::Success);
    return on;
}

TEST_F(ServerTest, StartUpOnOffDecidesTheStateAtStart) {
    struct Case {
        std::optional<uint8_t> startUp;  // nullopt: null
        bool stored;
        uint8_t bootReason;
        bool want;
    };
    // A setting of 0 means off, 1 on, 2 the opposite of the stored state, and null the stored
    // state itself. In the first four cases the stored value is the opposite of the wanted one, so
    // a start that ignored the setting would fail them.
    const Case cases[] = {
        {0, true, 0, false},
        {1, false, 0, true},
        {2, true, 0, false},
        {2, false, 0, true},
        {std::nullopt, true, 0, true},
        {0, true, 6, true},  // after a software update the stored state stands
    };
    for (const auto& c : cases) {
        // The run before may have stored its own state, so each case begins with an empty store.
        storage.entries.clear();
        // The entries are planted before the start, where the server looks for them: endpoint 1,
        // cluster 6 and attribute 0 for the state, 4003 in hexadecimal for the start-up setting.
        storage.entries["g/a/1/6/0"] = {static_cast<uint8_t>(c.stored)};
        // For a nullable 8-bit value 0xFF is null, so the case without a setting stores that.
        storage.entries["g/a/1/6/4003"] = {c.startUp.value_or(0xFF)};
        diagnostics.bootReason = c.bootReason;
        Start();
        EXPECT_EQ(StoredOnOff(), c.want) << int(c.startUp.value_or(0xFF)) << " " << c.stored;
        // Ends this run so that the next Start goes through the whole start-up again, including
        // the decision on the state.
        Server::GetInstance().Shutdown();
    }
}

TEST_F(ServerTest, FailSafeExpiryRollsBackTheAddedFabric) {
    Start();
    EXPECT_TRUE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    ASSERT_NE(pase, nullptr);
    // The rollback removes the session, after which the pointer must not be used any more. The id
    // is noted now for the lookup afterwards.
    const uint16_t paseId = pase->GetLocalSessionId();
    const FabricIndex fabric = AddFabric(pase);
    ASSERT_NE(fabric, kUndefinedFabricIndex);
    // AddNOC ties the PASE session to the fabric it has just made, and gives that fabric one
    // access entry for its administrator.
    EXPECT_EQ(pase->GetFabricIndex(), fabric);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(fabric), 1u);
    // A second AddNOC in the same fail-safe is refused.
    EXPECT_EQ(Invoke(pase, OpCreds(0x06),
                     [&](TLVWriter& w) {
                         EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(noc.data(), noc.size())),
                                   CHIP_NO_ERROR);
                         // This field takes 16 bytes, and the start of the certificate serves as
                         // filler; the command is to be refused because a NOC was already added.
                         EXPECT_EQ(w.Put(ContextTag(2), ByteSpan(noc.data(), 16)), CHIP_NO_ERROR);
                         EXPECT_EQ(w.Put(ContextTag(3), uint64_t{0x1234}), CHIP_NO_ERROR);
                         EXPECT_EQ(w.Put(ContextTag(4), uint16_t{0xFFF1}), CHIP_NO_ERROR);
                     })
                  .status,
              Status::ConstraintError);

    // One second past the 60 that AddFabric armed. The checks that follow go through what the
    // added fabric touched: the fabric table, the access entries, the PASE session, the fail-safe
    // and the breadcrumb.
    Advance(61s);
    FabricTable& fabrics = Server::GetInstance().GetFabricTable();
    EXPECT_EQ(fabrics.FabricCount(), 0u);
    EXPECT_FALSE(fabrics.HasPendingFabric());
    EXPECT_EQ(fabrics.FindFabricWithIndex(fabric), nullptr);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(fabric), 0u);
    EXPECT_EQ(Server::GetInstance().GetSecureSessionManager().FindSecureSessionByLocalId(paseId),
              nullptr);
    EXPECT_FALSE(Server::GetInstance().GetFailSafeContext().IsFailSafeArmed());
    EXPECT_NE(std::find(platform.events.begin(), platform.events.end(),
                        DeviceLayer::DeviceEventType::kFailSafeTimerExpired),
              platform.events.end());
    // Starts at 1 so that the 0 below has to come from the attribute. AddFabric had set the
    // breadcrumb to 7, so 0 shows that it was reset.
    uint64_t breadcrumb = 1;
    EXPECT_EQ(Clusters::GeneralCommissioning::Attributes::GetBreadcrumb(0, breadcrumb),
              Status::Success);
    EXPECT_EQ(breadcrumb, 0u);
}

// A controller aborts with ArmFailSafe(0): it must get its answer over the PASE session that the
// rollback then closes.
TEST_F(ServerTest, ArmFailSafeWithZeroExpiryAnswersBeforeTheRollbackClosesTheSession) {
    Start();
    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    // Noted while the session exists, because after the abort the pointer must no longer be
    // followed.
    const uint16_t paseId = pase->GetLocalSessionId();
    const FabricIndex fabric = AddFabric(pase);
    ASSERT_NE(fabric, kUndefinedFabricIndex);
    FakeHandler abort = Invoke(pase, GenComm(0x00), [](TLVWriter& w) {
        // An expiry of 0 does not set a new time but ends the armed fail-safe.
        EXPECT_EQ(w.Put(ContextTag(0), uint16_t{0}), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(1), uint64_t{0}), CHIP_NO_ERROR);
    });
    EXPECT_EQ(abort.responseId, CommandId{0x01});
    EXPECT_EQ(abort.UnsignedField(0), 0u);
    // The answer is sent on return: the session is still there for it.
    SessionManager& sessions = Server::GetInstance().GetSecureSessionManager();
    // Closing the session is put off to a timer, so it survives the handler's return. The single
    // 100 ms step below runs that timer and the session is gone.
    EXPECT_NE(sessions.FindSecureSessionByLocalId(paseId), nullptr);
    Advance(100ms);
    EXPECT_EQ(sessions.FindSecureSessionByLocalId(paseId), nullptr);
    EXPECT_FALSE(Server::GetInstance().GetFailSafeContext().IsFailSafeArmed());
    EXPECT_EQ(Server::GetInstance().GetFabricTable().FindFabricWithIndex(fabric), nullptr);
}

// A stop in the middle of commissioning: the next start rolls back what reached storage for
// the fabric that never completed, and keeps the committed fabric's entries.
TEST_F(ServerTest, FailSafeArmedAtStopIsRolledBackAtTheNextStart) {
    Start();
    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    const FabricIndex committed = AddFabric(pase);
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, committed, 0x1234);
    // Completing over CASE commits the first fabric and ends its fail-safe. Without this the next
    // start would roll that fabric back as well.
    ASSERT_EQ(Invoke(caseSession, GenComm(0x04)).UnsignedField(0), 0u);
    // Armed again from the committed fabric; an entry of a fabric that is never committed.
    ASSERT_EQ(Invoke(caseSession, GenComm(0x00),
                     [](TLVWriter& w) {
                         EXPECT_EQ(w.Put(ContextTag(0), uint16_t{60}), CHIP_NO_ERROR);
                         EXPECT_EQ(w.Put(ContextTag(1), uint64_t{8}), CHIP_NO_ERROR);
                     })
                  .UnsignedField(0),
              0u);
    // The next index, for which no fabric was ever added. Its entries stand for writes that
    // reached storage before a commissioning was finished.
    const FabricIndex orphan = committed + 1;
    Access::Entry entry;
    entry.fabricIndex = orphan;
    entry.privilege = Access::Privilege::kAdminister;
    entry.subjects[entry.subjectCount++] = 0x77;
    ASSERT_EQ(Access::GetAccessControl().AppendEntry(entry), CHIP_NO_ERROR);
    auto& groups = Clusters::Internal::GetGroupData();
    // The slot is written directly, without a command, and Store then saves what memory holds for
    // that fabric.
    groups.keyMap[0] = {orphan, 0x0101, 0x0042};
    ASSERT_EQ(groups.Store(orphan), CHIP_NO_ERROR);

    Server::GetInstance().Shutdown();
    bool armed = false;
    ASSERT_EQ(config.GetFailSafeArmed(armed), CHIP_NO_ERROR);
    EXPECT_TRUE(armed);  // a stop is no completion
    // Init is called directly with the parameters that Start filled. The flag found armed in the
    // configuration is what tells this start to clean up.
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(orphan), 0u);
    EXPECT_FALSE(groups.HasFabric(orphan));
    EXPECT_EQ(Access::GetAccessControl().EntryCount(committed), 1u);
    // The committed fabric keeps its place in the table and its access entry: the rollback must
    // reach only what was never completed.
    EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1u);
    ASSERT_EQ(config.GetFailSafeArmed(armed), CHIP_NO_ERROR);
    EXPECT_FALSE(armed);
    // Gone from storage too, not only from memory.
    Server::GetInstance().Shutdown();
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(orphan), 0u);
    EXPECT_FALSE(groups.HasFabric(orphan));
}

TEST_F(ServerTest, CommissioningCompleteOverCaseCommitsAndOverPaseIsRefused) {
    Start();
    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    // Nothing armed yet.
    FakeHandler early = Invoke(pase, GenComm(0x04));
    EXPECT_EQ(early.UnsignedField(0), 3u);  // NoFailSafe
    // A CSR needs the fail-safe.
    const uint8_t nonce[32] = {};
    EXPECT_EQ(Invoke(pase, OpCreds(0x04),
                     [&](TLVWriter& w) {
                         EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(nonce)), CHIP_NO_ERROR);
                     })
                  .status,
              Status::FailsafeRequired);

    const FabricIndex fabric = AddFabric(pase);
    // Refused although AddNOC has already bound this session to the fabric. Completion has to come
    // over a CASE session, which is set up with the new credentials.
    EXPECT_EQ(Invoke(pase, GenComm(0x04)).UnsignedField(0), 2u);  // InvalidAuthentication
    // The peer 0x1234 is the subject that AddFabric named as the fabric's administrator.
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, fabric, 0x1234);
    FakeHandler done = Invoke(caseSession, GenComm(0x04));
    EXPECT_EQ(done.responseId, CommandId{0x05});
    EXPECT_EQ(done.UnsignedField(0), 0u);
    FabricTable& fabrics = Server::GetInstance().GetFabricTable();
    EXPECT_EQ(fabrics.FabricCount(), 1u);
    // The window is closed by the commit, not by running out of time.
    EXPECT_FALSE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
    EXPECT_NE(std::find(platform.events.begin(), platform.events.end(),
                        DeviceLayer::DeviceEventType::kCommissioningComplete),
              platform.events.end());
    // The fail-safe is gone: its timer changes nothing any more.
    Advance(61s);
    // The time that passed is longer than the 60 s armed by AddFabric. A timer left running after
    // the commit would have taken the fabric and its access entry with it.
    EXPECT_EQ(fabrics.FabricCount(), 1u);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(fabric), 1u);

    // RemoveFabric answers first, then the fabric and its access entries are gone.
    FakeHandler removed = Invoke(caseSession, OpCreds(0x0A), [&](TLVWriter& w) {
        EXPECT_EQ(w.Put(ContextTag(0), fabric), CHIP_NO_ERROR);
    });
    EXPECT_EQ(removed.UnsignedField(0), 0u);
    EXPECT_EQ(fabrics.FabricCount(), 0u);
    EXPECT_EQ(Access::GetAccessControl().EntryCount(fabric), 0u);
    // With the last fabric gone nobody could reach the device, so the window opens again for a new
    // commissioning.
    EXPECT_TRUE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
    FakeHandler again = Invoke(caseSession, OpCreds(0x0A), [&](TLVWriter& w) {
        EXPECT_EQ(w.Put(ContextTag(0), fabric), CHIP_NO_ERROR);
    });
    EXPECT_EQ(again.UnsignedField(0), 11u);  // InvalidFabricIndex
}

// What a DNS-SD advertiser was told, as the set of services of its last completed update.
struct RecordingAdvertiser : Dnssd::ServiceAdvertiser {
    // Services gather in building and are copied to published only when an update is finished, so
    // a test does not see a half-made update. Being sets, they compare equal whatever the order of
    // the Advertise calls.
    std::set<std::string> building, published;
    int updates = 0;
    CHIP_ERROR RemoveServices() override {
        building.clear();
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR Advertise(const Dnssd::CommissionAdvertisingParameters& p) override {
        // The record is made by the real record builder, so the text compared in the tests holds
        // the TXT entries that would go out, in the order the builder gives them.
        Dnssd::ServiceRecord r;
        EXPECT_EQ(Dnssd::MakeCommissionableRecord(p, 1, r), CHIP_NO_ERROR);
        std::string text = "commissionable";
        for (size_t i = 0; i < r.txtCount; ++i)
            text += std::string(" ") + r.txt[i];
        building.insert(text);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR Advertise(const Dnssd::OperationalAdvertisingParameters& p) override {
        Dnssd::ServiceRecord r;
        EXPECT_EQ(Dnssd::MakeOperationalRecord(p, r), CHIP_NO_ERROR);
        building.insert(std::string("operational ") + r.instance);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR FinalizeServiceUpdate() override {
        // What was gathered is not cleared here; the next update does that by calling
        // RemoveServices first. An update that adds nothing after that publishes an empty set.
        published = building;
        ++updates;
        return CHIP_NO_ERROR;
    }
};

TEST_F(ServerTest, DnssdServicesFollowTheWindowAndTheFabrics) {
    RecordingAdvertiser advertiser;
    Identity identity;
    // The identity and the advertiser have to be in place before Start, because the window opens
    // during the start and is advertised at once.
    DeviceLayer::SetDeviceInstanceInfoProvider(&identity);
    app::DnssdServer::Instance().SetAdvertiser(&advertiser);
    // The ids appear in decimal: 0xFFF1 is 65521 and 0x8000 is 32768. CM is 1 for the window
    // opened at start and 2 for an enhanced one.
    const std::string basicWindow = "commissionable D=3840 VP=65521+32768 CM=1 SII=500 SAI=300";
    Start();
    // Not commissioned: the window opened at start and is advertised.
    EXPECT_EQ(advertiser.published, std::set<std::string>{basicWindow});

    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    const FabricIndex fabric = AddFabric(pase);
    const FabricInfo* info = Server::GetInstance().GetFabricTable().FindFabricWithIndex(fabric);
    ASSERT_NE(info, nullptr);
    char instance[64];
    // The name is built while the fabric exists, since info points at its table entry. Both ids
    // are written as 16 hexadecimal digits in capitals, filled up with zeros.
    snprintf(instance, sizeof(instance), "operational %016llX-%016llX",
             static_cast<unsigned long long>(info->GetCompressedFabricId()),
             static_cast<unsigned long long>(info->GetNodeId()));
    // Added, not yet committed: the commissioner finds the node under its new identity to open
    // the CASE session that CommissioningComplete goes over.
    EXPECT_EQ(advertiser.published, (std::set<std::string>{basicWindow, instance}));
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, fabric, 0x1234);
    EXPECT_EQ(Invoke(caseSession, GenComm(0x04)).UnsignedField(0), 0u);
    // Committed, and the window closed with it.
    EXPECT_EQ(advertiser.published, std::set<std::string>{instance});

    // An administrator's enhanced window carries its own discriminator.
    Spake2pVerifier verifier;
    // The verifier is left as constructed, since nobody pairs in this window; the test looks only
    // at what is advertised.
    const uint8_t salt[16] = {1};
    // Opened with the discriminator 0x0ABC, which is 2748 in the text below, instead of the
    // device's own 3840. The fabric's operational service stays published beside it.
    ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenEnhancedCommissioningWindow(
                  180s, 0x0ABC, verifier, 1000, ByteSpan(salt), fabric, 0xFFF1),
              CHIP_NO_ERROR);
    EXPECT_EQ(advertiser.published,
              (std::set<std::string>{instance,
                                     "commissionable D=2748 VP=65521+32768 CM=2 SII=500 SAI=300"}));
    Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
    EXPECT_EQ(advertiser.published, std::set<std::string>{instance});

    // The last fabric removed: its service goes and the device is commissionable again.
    EXPECT_EQ(Invoke(caseSession, OpCreds(0x0A),
                     [&](TLVWriter& w) { EXPECT_EQ(w.Put(ContextTag(0), fabric), CHIP_NO_ERROR); })
                  .UnsignedField(0),
              0u);
    EXPECT_EQ(advertiser.published, std::set<std::string>{basicWindow});

    Server::GetInstance().Shutdown();
    // Stopping withdraws the services as a finished update of its own, so no record is left behind
    // for a server that has stopped.
    EXPECT_TRUE(advertiser.published.empty());
    // Both singletons outlast the test and hold pointers to its local objects. They are reset
    // after Shutdown, which still needs the advertiser to publish the withdrawal.
    app::DnssdServer::Instance().SetAdvertiser(nullptr);
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
}

TEST_F(ServerTest, AFailSafeExpiryWithdrawsThePendingFabricsService) {
    RecordingAdvertiser advertiser;
    Identity identity;
    DeviceLayer::SetDeviceInstanceInfoProvider(&identity);
    app::DnssdServer::Instance().SetAdvertiser(&advertiser);
    Start();
    // The set with just the open window, kept to compare with after the rollback.
    const std::set<std::string> window = advertiser.published;
    SecureSession* pase = NewSession(SecureSession::Type::kPASE, kUndefinedFabricIndex, 0);
    AddFabric(pase);
    // The service of a fabric that is still pending is published too, so there is one more than
    // before. After 61 s the set has to be the same as at the start.
    EXPECT_EQ(advertiser.published.size(), window.size() + 1);
    Advance(61s);
    EXPECT_EQ(advertiser.published, window);
    Server::GetInstance().Shutdown();
    app::DnssdServer::Instance().SetAdvertiser(nullptr);
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
}

TEST_F(ServerTest, CommandStatusesOfTheClusterServers) {
    Start();
    // No fabric was added; the session alone says fabric 1, and that is enough for the handlers
    // tried here.
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, 1, 0x1234);
    struct Case {
        ConcreteCommandPath path;
        Fields fields;
        Status want;
        const char* what;
    };
    // Each row differs in the stage at which the command is refused: the command or cluster is not
    // there, a field is missing, a value is out of range, or the cluster itself reports a failure.
    // Without fields an empty structure is sent.
    const Case cases[] = {
        {{0, 0x003C, 0x01}, nullptr, Status::UnsupportedCommand, "OpenBasicCommissioningWindow"},
        {{1, 0x0008, 0x00}, nullptr, Status::UnsupportedCluster, "Level Control"},
        {{1, 0x0003, 0x00}, nullptr, Status::InvalidCommand, "Identify without its time"},
        {{1, 0x0006, 0x42},
         [](TLVWriter& w) {
             EXPECT_EQ(w.Put(ContextTag(0), uint8_t{0}), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(1), uint16_t{0xFFFF}), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(2), uint16_t{0}), CHIP_NO_ERROR);
         },
         Status::ConstraintError,
         "OnWithTimedOff beyond its range"},
        {{0, 0x0033, 0x00},
         [](TLVWriter& w) {
             const uint8_t key[16] = {};
             EXPECT_EQ(w.Put(ContextTag(0), ByteSpan(key)), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(1), uint64_t{1}), CHIP_NO_ERROR);
         },
         Status::ConstraintError,
         "TestEventTrigger with triggers off"},
        {{0, 0x003F, 0x03},
         [](TLVWriter& w) { EXPECT_EQ(w.Put(ContextTag(0), uint16_t{0}), CHIP_NO_ERROR); },
         Status::InvalidCommand,
         "KeySetRemove of the IPK"},
        {{0, 0x003C, 0x02},
         nullptr,
         Status::Failure,
         "RevokeCommissioning (WindowNotOpen after close)"},
    };
    // The start opened a window because there is no fabric. It has to be closed first, or
    // RevokeCommissioning would find one to revoke and succeed.
    Server::GetInstance().GetCommissioningWindowManager().CloseCommissioningWindow();
    for (const auto& c : cases)
        EXPECT_EQ(Invoke(caseSession, c.path, c.fields).status, c.want) << c.what;

    // Groups: a group without a key set is refused, with one it is added.
    auto addGroup = [&] {
        // This command answers with a response of its own that carries the status in field 0, even
        // when it refuses. That is why the result is taken from there and not from the handler's
        // status.
        FakeHandler h = Invoke(caseSession, {1, 0x0004, 0x00}, [](TLVWriter& w) {
            EXPECT_EQ(w.Put(ContextTag(0), uint16_t{0x0101}), CHIP_NO_ERROR);
            EXPECT_EQ(w.PutString(ContextTag(1), "hall"), CHIP_NO_ERROR);
        });
        EXPECT_EQ(h.responseId, CommandId{0x00});
        return static_cast<Status>(h.UnsignedField(0));
    };
    EXPECT_EQ(addGroup(), Status::UnsupportedAccess);
    // A key map entry for the group.
    EXPECT_EQ(WriteGroupKeyMap(caseSession, 0x0101, 0x0042), Status::Success);
    // The map entry is enough for the group to be accepted: in this test no key set with the id
    // 0x0042 has been written.
    EXPECT_EQ(addGroup(), Status::Success);
    // A group may be named by the empty string.
    FakeHandler unnamed = Invoke(caseSession, {1, 0x0004, 0x00}, [](TLVWriter& fields) {
        EXPECT_EQ(fields.Put(ContextTag(0), uint16_t{0x0101}), CHIP_NO_ERROR);
        EXPECT_EQ(fields.PutString(ContextTag(1), ""), CHIP_NO_ERROR);
    });
    // The group id is the one added before, so this also shows that adding a group a second time
    // succeeds.
    EXPECT_EQ(static_cast<Status>(unnamed.UnsignedField(0)), Status::Success);
}

TEST_F(ServerTest, AclWritesReplaceTheFabricsEntriesAndLogTheirChanges) {
    Start();
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, 3, 0x1234);
    // An entry put in directly, so that the write below has something to replace and one removal
    // appears in the log.
    Access::Entry admin;
    admin.fabricIndex = 3;
    admin.privilege = Access::Privilege::kAdminister;
    admin.subjects[admin.subjectCount++] = 0x1234;
    ASSERT_EQ(Access::GetAccessControl().AppendEntry(admin), CHIP_NO_ERROR);
    // The entry above may have been logged. Emptying the log and noting the next number leaves the
    // events of the write alone to be counted.
    EventManagement::Instance().Clear();
    const EventNumber firstNew = EventManagement::Instance().NextEventNumber();
    // [{1 Administer, 2 CASE, 3 [0x1234]}, {1 Operate, 2 CASE, 3 [0x5678], 4 [{1 endpoint 1}]}]
    uint8_t buf[128];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    // A container that is open needs its own variable until it is closed. The two arrays of an
    // entry can share one because the first ends before the second begins, while the target inside
    // the second needs another.
    TLVType arr, st, inner, tgt;
    // Appends one entry through the shared writer, and so can be used again for the list that is
    // too long. A failing ASSERT in it leaves only the lambda.
    auto entry = [&](uint8_t privilege, uint64_t subject, bool target) {
        ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, st), CHIP_NO_ERROR);
        ASSERT_EQ(w.Put(ContextTag(1), privilege), CHIP_NO_ERROR);
        ASSERT_EQ(w.Put(ContextTag(2), uint8_t{2}), CHIP_NO_ERROR);
        ASSERT_EQ(w.StartContainer(ContextTag(3), kTLVType_Array, inner), CHIP_NO_ERROR);
        ASSERT_EQ(w.Put(AnonymousTag(), subject), CHIP_NO_ERROR);
        ASSERT_EQ(w.EndContainer(inner), CHIP_NO_ERROR);
        if (target) {
            ASSERT_EQ(w.StartContainer(ContextTag(4), kTLVType_Array, inner), CHIP_NO_ERROR);
            ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, tgt), CHIP_NO_ERROR);
            ASSERT_EQ(w.Put(ContextTag(1), uint16_t{1}), CHIP_NO_ERROR);
            ASSERT_EQ(w.EndContainer(tgt), CHIP_NO_ERROR);
            ASSERT_EQ(w.EndContainer(inner), CHIP_NO_ERROR);
        }
        ASSERT_EQ(w.EndContainer(st), CHIP_NO_ERROR);
    };
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Array, arr), CHIP_NO_ERROR);
    entry(5, 0x1234, false);
    entry(3, 0x5678, true);
    ASSERT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
    TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    AttributeAccessContext ctx;
    // The encoded entries name no fabric; they become entries of fabric 3 through the subject
    // given here.
    ctx.subject = SubjectOf(caseSession);
    AttributeValueDecoder dec(r, ctx, false);
    EXPECT_EQ(WriteSingleClusterData(ctx, {0, 0x001F, 0x0000}, dec), Status::Success);
    auto& acl = Access::GetAccessControl();
    ASSERT_EQ(acl.EntryCount(3), 2u);
    // Entries keep the order in which they were written, so position 1 of the fabric is the second
    // one, with Operate and its target.
    EXPECT_EQ(acl.GetEntry(3, 1)->privilege, Access::Privilege::kOperate);
    EXPECT_EQ(acl.GetEntry(3, 1)->targets[0].endpoint, EndpointId{1});
    // One removal (the old entry) and two additions, all for fabric 3 only.
    size_t changes = 0;
    for (const EventRecord* e = EventManagement::Instance().FirstFrom(firstNew); e != nullptr;
         e = EventManagement::Instance().Next(e)) {
        EXPECT_EQ(e->path, (ConcreteEventPath{0, 0x001F, 0x00}));
        EXPECT_EQ(e->fabricIndex, 3);
        ++changes;
    }
    EXPECT_EQ(changes, 3u);
    // Read back in the cluster's numbering: Administer is 5, Operate 3.
    uint8_t out[512];
    TLVWriter ow;
    ow.Init(out, sizeof(out));
    AttributeValueEncoder enc(ow, {0, 0x001F, 0x0000}, 0, ctx, 0, true);
    ASSERT_EQ(ReadSingleClusterData(ctx, {0, 0x001F, 0x0000}, enc), CHIP_NO_ERROR);
    TLVReader rr;
    rr.Init(out, ow.GetLengthWritten());
    TLVType o1, o2, list, item;
    ASSERT_EQ(rr.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(rr.EnterContainer(o1), CHIP_NO_ERROR);
    ASSERT_EQ(rr.Next(ContextTag(1)), CHIP_NO_ERROR);
    ASSERT_EQ(rr.EnterContainer(o2), CHIP_NO_ERROR);
    // Passes what stands before the data, so that the list can be entered next.
    while (rr.Next() == CHIP_NO_ERROR && rr.GetTag() != ContextTag(2)) {
    }
    ASSERT_EQ(rr.EnterContainer(list), CHIP_NO_ERROR);
    std::vector<uint8_t> privileges;
    while (rr.Next() == CHIP_NO_ERROR) {
        // In each entry the privilege in tag 1 has to come first. Leaving the entry before the
        // next round lets the loop go on to the following item of the list.
        ASSERT_EQ(rr.EnterContainer(item), CHIP_NO_ERROR);
        ASSERT_EQ(rr.Next(ContextTag(1)), CHIP_NO_ERROR);
        uint8_t p = 0;
        ASSERT_EQ(rr.Get(p), CHIP_NO_ERROR);
        privileges.push_back(p);
        ASSERT_EQ(rr.ExitContainer(item), CHIP_NO_ERROR);
    }
    // Kept in a vector so that the order of the entries is checked together with their values.
    EXPECT_EQ(privileges, (std::vector<uint8_t>{5, 3}));
    // An invalid entry (a group granted Administer) leaves the list as it was.
    w.Init(buf, sizeof(buf));
    // The buffer can be written over, because the write before has returned and its entries are
    // checked to be in the access control list.
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Array, arr), CHIP_NO_ERROR);
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, st), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(ContextTag(1), uint8_t{5}), CHIP_NO_ERROR);
    ASSERT_EQ(w.Put(ContextTag(2), uint8_t{3}), CHIP_NO_ERROR);
    ASSERT_EQ(w.EndContainer(st), CHIP_NO_ERROR);
    ASSERT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    AttributeValueDecoder bad(r, ctx, false);
    EXPECT_EQ(WriteSingleClusterData(ctx, {0, 0x001F, 0x0000}, bad), Status::ConstraintError);
    EXPECT_EQ(acl.EntryCount(3), 2u);
    // A list longer than a fabric may hold: refused whole, the stored list stays.
    w.Init(buf, sizeof(buf));
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Array, arr), CHIP_NO_ERROR);
    // The condition is <=, so the list gets one entry more than a fabric may hold.
    for (size_t i = 0; i <= Access::kEntriesPerFabric; ++i)
        entry(5, 0x1234, false);
    ASSERT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    AttributeValueDecoder tooLong(r, ctx, false);
    EXPECT_EQ(WriteSingleClusterData(ctx, {0, 0x001F, 0x0000}, tooLong), Status::ResourceExhausted);
    ASSERT_EQ(acl.EntryCount(3), 2u);
    // The refused list consists of Administer entries. Operate in second place therefore shows
    // that the old list is untouched, where the count of 2 alone would not tell.
    EXPECT_EQ(acl.GetEntry(3, 1)->privilege, Access::Privilege::kOperate);
}

TEST_F(ServerTest, IdentifyCountsDownAndCallsItsStartAndStop) {
    // Static, because the callbacks are lambdas without captures and can reach these variables
    // only that way. They are set to zero by hand, since statics keep their values if the test is
    // run again.
    static int starts, stops;
    starts = stops = 0;
    ::Identify identify(
        1, [](::Identify*) { ++starts; }, [](::Identify*) { ++stops; },
        ::Identify::IdentifyTypeEnum::kVisibleIndicator);
    Start();
    uint8_t type = 0;
    // Reads the attribute without the command path. The value 2 is kVisibleIndicator, the type
    // given to the object above before the server started.
    ASSERT_EQ(emberAfReadAttribute(1, 0x0003, 0x0001, &type, 1), Status::Success);
    EXPECT_EQ(type, 2);
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, 1, 0x1234);
    EXPECT_EQ(
        Invoke(caseSession, {1, 0x0003, 0x00},
               [](TLVWriter& w) { EXPECT_EQ(w.Put(ContextTag(0), uint16_t{3}), CHIP_NO_ERROR); })
            .status,
        Status::Success);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(emberAfIsIdentifying(1));
    // Half a second beyond the three asked for, in steps of 100 ms, so the countdown has room to
    // reach zero.
    Advance(3500ms);
    EXPECT_FALSE(emberAfIsIdentifying(1));
    EXPECT_EQ(stops, 1);
    // The start callback ran once for the command and not again as the remaining time changed.
    EXPECT_EQ(starts, 1);
}

}  // namespace

// The application hook after attribute changes; these tests watch the attributes instead.
void MatterPostAttributeChangeCallback(const ConcreteAttributePath&, uint8_t, uint16_t, uint8_t*) {}

namespace {

TEST_F(ServerTest, GroupsOutliveARestartSealedAndGoWithTheirFabric) {
    Start();
    SecureSession* caseSession = NewSession(SecureSession::Type::kCASE, 1, 0x1234);
    // A fixed pattern, long enough to search for in the stored bytes and to compare with after the
    // restart.
    const uint8_t epochKey[16] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                  0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x17};
    FakeHandler write = Invoke(caseSession, {0, 0x003F, 0x00}, [&](TLVWriter& w) {
        TLVType st;
        EXPECT_EQ(w.StartContainer(ContextTag(0), kTLVType_Structure, st), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(0), uint16_t{0x0042}), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(1), uint8_t{0}), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(2), ByteSpan(epochKey)), CHIP_NO_ERROR);
        EXPECT_EQ(w.Put(ContextTag(3), uint64_t{1000}), CHIP_NO_ERROR);
        // The set has room for further keys with their start times in tags 4 to 7. Sent as null
        // they are absent, which gives the key count of 1 seen after the restart.
        for (uint8_t t = 4; t <= 7; ++t)
            EXPECT_EQ(w.PutNull(ContextTag(t)), CHIP_NO_ERROR);
        EXPECT_EQ(w.EndContainer(st), CHIP_NO_ERROR);
    });
    ASSERT_EQ(write.status, Status::Success);
    ASSERT_EQ(WriteGroupKeyMap(caseSession, 0x0101, 0x0042), Status::Success);
    FakeHandler add = Invoke(caseSession, {1, 0x0004, 0x00}, [](TLVWriter& fields) {
        EXPECT_EQ(fields.Put(ContextTag(0), uint16_t{0x0101}), CHIP_NO_ERROR);
        EXPECT_EQ(fields.PutString(ContextTag(1), "hall"), CHIP_NO_ERROR);
    });
    ASSERT_EQ(static_cast<Status>(add.UnsignedField(0)), Status::Success);

    // One record for the fabric, in which the epoch key does not appear.
    ASSERT_EQ(storage.entries.count("f/1/g"), 1u);
    // The search covers the entire store, so a copy of the key saved under some other name would
    // be found as well.
    for (const auto& [key, value] : storage.entries)
        EXPECT_EQ(std::search(value.begin(), value.end(), epochKey, epochKey + 16), value.end())
            << key;

    Server::GetInstance().Shutdown();
    auto& groups = Clusters::Internal::GetGroupData();
    // Memory is emptied by the stop, so what is found after the next start has to come from
    // storage.
    EXPECT_FALSE(groups.HasFabric(1));
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    EXPECT_TRUE(Clusters::Internal::GroupHasKey(1, 0x0101));
    // Looked up by its fabric, since the slot in which a loaded membership lands is not what is
    // being tested.
    const auto member = std::find_if(std::begin(groups.memberships), std::end(groups.memberships),
                                     [](const auto& m) { return m.fabric == 1; });
    ASSERT_NE(member, std::end(groups.memberships));
    EXPECT_EQ(member->group, 0x0101);
    EXPECT_EQ(member->endpoint, 1);
    EXPECT_STREQ(member->name, "hall");
    const auto set = std::find_if(std::begin(groups.keySets), std::end(groups.keySets),
                                  [](const auto& s) { return s.fabric == 1; });
    ASSERT_NE(set, std::end(groups.keySets));
    EXPECT_EQ(set->id, 0x0042);
    EXPECT_EQ(set->keyCount, 1);
    // The key was not readable in storage, yet it comes back whole: the record is opened with the
    // same key encryption key, which is still in the parameters.
    EXPECT_EQ(memcmp(set->keys[0], epochKey, 16), 0);
    EXPECT_EQ(set->startTimes[0], 1000u);

    // A record that no longer opens (damaged) loads nothing for its fabric and stops nothing.
    storage.entries["f/1/g"].back() ^= 1;
    // A single changed bit is enough to make the sealed record fail its check. The stop must not
    // save the group data again, or the damaged record would be replaced by a good one before it
    // is tried.
    Server::GetInstance().Shutdown();
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    EXPECT_FALSE(groups.HasFabric(1));
    // Changing the same bit back gives the original record. It loads again only if the failed load
    // neither deleted nor rewrote it.
    storage.entries["f/1/g"].back() ^= 1;
    Server::GetInstance().Shutdown();
    ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    EXPECT_TRUE(groups.HasFabric(1));

    // Removing the fabric from the group data deletes its stored record too, so that a later start
    // cannot bring the groups back.
    groups.RemoveFabric(1);
    EXPECT_EQ(storage.entries.count("f/1/g"), 0u);
}

}  // namespace
