// matter-light: an On/Off Light on the host, commissionable over IPv6 UDP. State lives in one
// key-value file; the key that seals its secrets (operational keys, IPKs) in a separate KEK file
// (see kek_file.h); attestation credentials come from a directory (see attestation_files.h).
#include <getopt.h>
#include <mbedtls/platform.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chip/app/clusters/clusters.h"
#include "chip/app/dnssd_server.h"
#include "chip/app/onboarding_codes.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/core/memory.h"
#include "chip/platform/configuration.h"
#include "chip/platform/posix/attestation_files.h"
#include "chip/platform/posix/configuration_manager_impl.h"
#include "chip/platform/posix/diagnostics_posix.h"
#include "chip/platform/posix/dnssd_posix.h"
#include "chip/platform/posix/kek_file.h"
#include "chip/platform/posix/kvs_file.h"
#include "chip/platform/posix/platform_manager_impl.h"
#include "chip/platform/posix/random_posix.h"
#include "chip/platform/posix/udp_endpoint_sockets.h"

using namespace chip;

namespace {

// Values for a start without arguments; ParseOptions overwrites them. Paths given on the command
// line stay pointers into argv, which lives as long as the process, so nothing is copied.
struct Options {
    const char* kvsPath = "matter-light.kvs";
    const char* kekPath = nullptr;  // default: matter-light.kek beside the key-value file
    const char* attestationDir = nullptr;
    uint16_t port = 5540;
    uint32_t passcode = 20202021;
    uint16_t discriminator = 3840;
    uint16_t vendorId = 0xFFF1;
    uint16_t productId = 0x8000;
};

Options gOptions;

// mbedTLS takes its working memory (bignums of ECDSA, ECDH and SPAKE2+) from the heap, as it
// does on the chip; counted here so that the heap figure covers it beside the packet buffers.
struct alignas(16) CryptoBlock {
    // Bytes the caller asked for, without this header, so that CountingFree knows how much to
    // subtract. The alignment pads the header to 16 bytes, so the memory behind it stays 16-byte
    // aligned when calloc's block is.
    size_t size;
};
std::atomic<size_t> gCryptoBytes{0};
std::atomic<size_t> gCryptoPeak{0};

// Gives mbedTLS zeroed memory, as calloc has to, and counts only the bytes asked for: 3 items of
// 10 bytes take 46 bytes with the header but add 30 to gCryptoBytes.
void* CountingCalloc(size_t count, size_t size) {
    // Dividing tests whether count * size plus the header would overflow without computing it; the
    // size test avoids a division by zero.
    if (size != 0 && count > (SIZE_MAX - sizeof(CryptoBlock)) / size)
        return nullptr;
    const size_t bytes = count * size;
    auto* block = static_cast<CryptoBlock*>(calloc(1, sizeof(CryptoBlock) + bytes));
    if (block == nullptr)
        return nullptr;
    block->size = bytes;
    // fetch_add returns the total before the addition, so bytes is added once more: with 100 in
    // use, a request for 30 gives 130.
    const size_t now = gCryptoBytes.fetch_add(bytes) + bytes;
    size_t peak = gCryptoPeak.load();
    // A failed exchange reloads peak with the stored maximum. The loop thus ends once now is
    // stored or another thread has stored a value at least as large.
    while (now > peak && !gCryptoPeak.compare_exchange_weak(peak, now)) {
    }
    return block + 1;
}

// Accepts null as free does. Any other pointer must come from CountingCalloc, because the header
// is looked up one CryptoBlock before p; its size is read before the block is released.
void CountingFree(void* p) {
    if (p == nullptr)
        return;
    auto* block = static_cast<CryptoBlock*>(p) - 1;
    gCryptoBytes.fetch_sub(block->size);
    free(block);
}

// Used to generate the verifier and reported to the peer as well. The two must agree, or the peer
// derives values that do not match the verifier.
constexpr uint32_t kIterations = 1000;

class CommissionableData : public DeviceLayer::CommissionableDataProvider {
  public:
    // Draws a new salt at each start and derives the verifier from it, so both change from run to
    // run even with the same passcode. The random source has to be set before this, as main does.
    CHIP_ERROR Init(uint32_t passcode, uint16_t discriminator) {
        mPasscode = passcode;
        mDiscriminator = discriminator;
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mSalt, sizeof(mSalt)));
        return mVerifier.Generate(passcode, ByteSpan(mSalt), kIterations);
    }
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        d = mDiscriminator;
        return CHIP_NO_ERROR;
    }
    // Held in memory only; the next start takes the discriminator from the options again.
    CHIP_ERROR SetSetupDiscriminator(uint16_t d) override {
        mDiscriminator = d;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& n) override {
        n = kIterations;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& out) override {
        return CopySpanToMutableSpan(ByteSpan(mSalt), out) ? CHIP_NO_ERROR
                                                           : CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& out, size_t& len) override {
        // Set before Serialize runs, so the caller gets the full length even when serializing
        // fails.
        len = Crypto::kSpake2p_VerifierSerialized_Length;
        return mVerifier.Serialize(out);
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override {
        p = mPasscode;
        return CHIP_NO_ERROR;
    }
    // A new passcode would need a new verifier, which is derived only in Init, so the change is
    // refused.
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }

  private:
    uint32_t mPasscode = 0;
    uint16_t mDiscriminator = 0;
    uint8_t mSalt[16] = {};
    Spake2pVerifier mVerifier;
};

class InstanceInfo : public DeviceLayer::DeviceInstanceInfoProvider {
  public:
    // Copies the text with its terminator or leaves buf untouched. The terminator needs a byte of
    // its own: "Light" has 5 characters and fits a buffer of 6, but not one of 5.
    static CHIP_ERROR Text(const char* s, char* buf, size_t size) {
        const size_t n = strlen(s);
        VerifyOrReturnError(n < size, CHIP_ERROR_BUFFER_TOO_SMALL);
        memcpy(buf, s, n + 1);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetVendorName(char* b, size_t n) override { return Text("Pelorix", b, n); }
    CHIP_ERROR GetVendorId(uint16_t& v) override {
        // Read at each call, so the id from the command line applies although this object is
        // constructed before main parses the options.
        v = gOptions.vendorId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char* b, size_t n) override { return Text("matter-light", b, n); }
    CHIP_ERROR GetProductId(uint16_t& v) override {
        v = gOptions.productId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char* b, size_t n) override { return Text("ML-1", b, n); }
    CHIP_ERROR GetProductURL(char* b, size_t n) override { return Text("", b, n); }
    CHIP_ERROR GetProductLabel(char* b, size_t n) override { return Text("Light", b, n); }
    CHIP_ERROR GetSerialNumber(char* b, size_t n) override { return Text("0001", b, n); }
    CHIP_ERROR GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) override {
        y = 2026;
        m = 1;
        d = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t& v) override {
        v = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersionString(char* b, size_t n) override { return Text("host", b, n); }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& out) override {
        // Success with an empty id, however much room the caller offers.
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
};

CommissionableData gCommissionable;
InstanceInfo gInstanceInfo;
DeviceLayer::PersistedStorage::KeyValueStoreManagerImplFile gKvs;
// Works on gKvs, whose file main opens before it calls gConfig.Init.
DeviceLayer::ConfigurationManagerImpl gConfig(1, "1.0", &gKvs);
Credentials::FileDeviceAttestationCredentialsProvider gAttestation;
DeviceLayer::Posix::FileKeyEncryptionKeyProvider gKek;

// Without --kek, the file name is fixed and only the directory follows the key-value file:
// "/var/lib/a.kvs" gives "/var/lib/matter-light.kek", and plain "a.kvs" gives "matter-light.kek"
// in the working directory. Key-value files in the same directory therefore share one default key
// file.
std::string KekPath() {
    if (gOptions.kekPath != nullptr)
        return gOptions.kekPath;
    const std::string kvs = gOptions.kvsPath;
    const size_t slash = kvs.rfind('/');
    return (slash == std::string::npos ? std::string() : kvs.substr(0, slash + 1)) +
           "matter-light.kek";
}

// Lines on stdin change the light locally, as a wall switch would: "on", "off", "toggle";
// "quit" stops the device as SIGTERM does.
void OnStdin(int fd, void*) {
    // Static because a read may end in the middle of a line: "tog" from one call and "gle\n" from
    // the next still make "toggle". One read may also hold several lines, which are run in order.
    static char line[64];
    static size_t len = 0;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf));
    // At end of input or on a read error the watch is removed, since a closed stdin stays readable
    // and would wake the loop again and again. The light keeps running.
    if (n <= 0) {
        DeviceLayer::PlatformManagerImpl::Instance().Loop().Unwatch(fd);
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
            // Keeps at most 63 characters, leaving room for the terminator. The rest of a longer
            // line is dropped up to its newline, and the cut line matches no command.
            if (len < sizeof(line) - 1)
                line[len++] = buf[i];
            continue;
        }
        line[len] = '\0';
        len = 0;
        // Stays invalid for "quit" and for unknown lines, so neither changes the light.
        CommandId command = kInvalidCommandId;
        if (strcmp(line, "off") == 0)
            command = 0;
        else if (strcmp(line, "on") == 0)
            command = 1;
        else if (strcmp(line, "toggle") == 0)
            command = 2;
        else if (strcmp(line, "quit") == 0)
            (void)DeviceLayer::PlatformMgr().StopEventLoopTask();
        if (command != kInvalidCommandId)
            (void)OnOffServer::Instance().setOnOffValue(1, command, false);
    }
}

// The stack's log on stdout, one line each, so that the device's output is one ordered stream.
void LogToStdout(const char* module, uint8_t category, const char* format, va_list args) {
    // Indexed by category: 2 gives 'P', and anything above 4 prints '?' instead of reading past
    // the array.
    static const char kLetters[] = {'-', 'E', 'P', 'D', 'A'};
    printf("[%c %s] ", category < sizeof(kLetters) ? kLetters[category] : '?', module);
    vprintf(format, args);
    printf("\n");
    // Stdout to a pipe or file is fully buffered, so without the flush a reader would see the
    // lines late.
    fflush(stdout);
}

// Only requests the stop. RunEventLoop then returns in main, where the actual shutdown is done.
void OnSignal(int) {
    (void)DeviceLayer::PlatformMgr().StopEventLoopTask();
}

// The codes are independent: if one cannot be made, its line is left out and the other is still
// printed.
void PrintSetupCodes() {
    char qr[kQRCodeMaxLength + 1];
    char manual[kManualCodeMaxLength + 1];
    MutableCharSpan qrSpan(qr), manualSpan(manual);
    if (GetQRCode(qrSpan, kRendezvousOnNetwork) == CHIP_NO_ERROR)
        printf("QR code: %s\n", qr);
    if (GetManualPairingCode(manualSpan, kRendezvousOnNetwork) == CHIP_NO_ERROR)
        printf("Manual code: %s\n", manual);
    fflush(stdout);
}

int Usage(const char* argv0) {
    fprintf(stderr,
            "usage: %s [--kvs FILE] [--kek FILE] --attestation DIR [--port N] [--passcode N]\n"
            "          [--discriminator N] [--vendor-id N] [--product-id N]\n"
            "  --kek FILE  key-encryption key (default: matter-light.kek in the --kvs directory);\n"
            "              made at first start with mode 0600, refused if group/world accessible\n",
            argv0);
    // Becomes the exit status, distinct from the 1 that main returns when start-up fails.
    return 2;
}

// Fills gOptions and returns false on the first bad option, which makes main print the usage text
// and exit. A repeated option overwrites the earlier value.
bool ParseOptions(int argc, char** argv) {
    static const option kLong[] = {
        {"kvs", required_argument, nullptr, 'k'},
        {"kek", required_argument, nullptr, 'e'},
        {"attestation", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"passcode", required_argument, nullptr, 'c'},
        {"discriminator", required_argument, nullptr, 'd'},
        {"vendor-id", required_argument, nullptr, 'v'},
        {"product-id", required_argument, nullptr, 'i'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        char* end = nullptr;
        // Parsed for path options too, where the result is ignored. Base 0 takes the base from the
        // prefix: "0xFFF1" is 65521, but "010" is octal and gives 8.
        const unsigned long v = optarg != nullptr ? strtoul(optarg, &end, 0) : 0;
        // Rejects an empty argument, where end has not moved, and trailing text such as "5540x",
        // where end stops at the 'x'.
        const bool numberOk = optarg != nullptr && end != optarg && *end == '\0';
        switch (c) {
            case 'k':
                gOptions.kvsPath = optarg;
                break;
            case 'e':
                gOptions.kekPath = optarg;
                break;
            case 'a':
                gOptions.attestationDir = optarg;
                break;
            case 'p':
                // The range is checked before the cast, which would otherwise turn 65536 into port
                // 0.
                if (!numberOk || v > 0xFFFF)
                    return false;
                gOptions.port = static_cast<uint16_t>(v);
                break;
            case 'c':
                if (!numberOk || !SetupPayload::IsValidSetupPIN(static_cast<uint32_t>(v)))
                    return false;
                gOptions.passcode = static_cast<uint32_t>(v);
                break;
            case 'd':
                // A discriminator has 12 bits, so 4095 is the highest value accepted.
                if (!numberOk || v > 0xFFF)
                    return false;
                gOptions.discriminator = static_cast<uint16_t>(v);
                break;
            case 'v':
                if (!numberOk || v > 0xFFFF)
                    return false;
                gOptions.vendorId = static_cast<uint16_t>(v);
                break;
            case 'i':
                if (!numberOk || v > 0xFFFF)
                    return false;
                gOptions.productId = static_cast<uint16_t>(v);
                break;
            default:
                return false;
        }
    }
    // Stray arguments that belong to no option are refused, and --attestation is required because
    // it has no default.
    return optind == argc && gOptions.attestationDir != nullptr;
}

}  // namespace

// Defined outside the unnamed namespace so that the stack can link to it by name. It reports
// changes of the On/Off state on stdout, whether they come from a controller or from stdin.
void MatterPostAttributeChangeCallback(const app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value) {
    (void)type;
    // The size test guards the read of value[0].
    if (path.cluster == app::Clusters::Ids::kOnOff && path.attribute == 0x0000 && size >= 1) {
        printf("OnOff: %s\n", value[0] ? "on" : "off");
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv))
        return Usage(argv[0]);
    // Set first, so that log lines from the start-up steps below already go to stdout.
    Logging::SetLogRedirectCallback(LogToStdout);
    if (Platform::MemoryInit() != CHIP_NO_ERROR)
        return 1;
    // Has to happen before mbedTLS allocates: CountingFree would look for a header that a block
    // from plain calloc does not have.
    mbedtls_platform_set_calloc_free(CountingCalloc, CountingFree);
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    static DeviceLayer::Posix::ClockImpl clock;
    System::Clock::Internal::SetSystemClock(&clock);

    auto& platform = DeviceLayer::PlatformManagerImpl::Instance();
    DeviceLayer::SetPlatformManager(&platform);
    // From here on err holds the first failure; each later step runs only while it is still
    // CHIP_NO_ERROR, so the message below names the step that failed first.
    CHIP_ERROR err = DeviceLayer::PlatformMgr().InitChipStack();
    if (err == CHIP_NO_ERROR)
        err = gKvs.Init(gOptions.kvsPath);
    if (err == CHIP_NO_ERROR)
        err = gKek.Init(KekPath().c_str());
    DeviceLayer::PersistedStorage::SetKeyValueStoreManager(&gKvs);
    if (err == CHIP_NO_ERROR)
        err = gAttestation.Init(gOptions.attestationDir);
    if (err == CHIP_NO_ERROR)
        err = gCommissionable.Init(gOptions.passcode, gOptions.discriminator);
    if (err != CHIP_NO_ERROR) {
        fprintf(stderr, "matter-light: start-up failed: %s (0x%lx)\n", err.AsString(),
                static_cast<unsigned long>(err.AsInteger()));
        return 1;
    }
    // The providers are registered only after their Init succeeded and before the server starts.
    DeviceLayer::SetCommissionableDataProvider(&gCommissionable);
    DeviceLayer::SetDeviceInstanceInfoProvider(&gInstanceInfo);
    Credentials::SetDeviceAttestationCredentialsProvider(&gAttestation);
    static DeviceLayer::Posix::DiagnosticDataProviderImpl diagnostics;
    DeviceLayer::SetDiagnosticDataProvider(&diagnostics);

    static Inet::UDPEndPointImplSockets udp(platform.Loop());
    // Static, like the other objects passed by pointer here, so that the pointers stay valid for
    // the rest of the process.
    static CommonCaseDeviceServerInitParams params;
    params.operationalServicePort = gOptions.port;
    params.udpEndPoint = &udp;
    params.systemLayer = &platform.SystemLayer();
    params.keyEncryptionKeyProvider = &gKek;
    // The identify object of the light's endpoint: nothing to blink on a host.
    static Identify identify(1, nullptr, nullptr, Identify::IdentifyTypeEnum::kVisibleIndicator);

    // Found by discriminator while commissionable and by its operational name afterwards.
    static Dnssd::AdvertiserPosix advertiser;
    // Not fatal: without an advertiser the light still works for controllers that know its
    // address.
    if (advertiser.Init() == CHIP_NO_ERROR)
        app::DnssdServer::Instance().SetAdvertiser(&advertiser);
    else
        fprintf(stderr, "matter-light: no mDNS responder; controllers need its address\n");

    // Held across the whole server set-up and released on both outcomes, before err is examined.
    platform.LockChipStack();
    err = params.InitializeStaticResourcesBeforeServerInit();
    DeviceLayer::SetConfigurationManager(&gConfig);
    if (err == CHIP_NO_ERROR)
        err = gConfig.Init();
    if (err == CHIP_NO_ERROR)
        err = Server::GetInstance().Init(params);
    // Watched last, so that a line on stdin cannot reach the On/Off cluster before the server is
    // initialised.
    if (err == CHIP_NO_ERROR)
        err = platform.Loop().WatchReadable(STDIN_FILENO, OnStdin, nullptr);
    platform.UnlockChipStack();
    if (err != CHIP_NO_ERROR) {
        fprintf(stderr, "matter-light: server start failed: %s (0x%lx)\n", err.AsString(),
                static_cast<unsigned long>(err.AsInteger()));
        return 1;
    }
    // Installed before the ready line is printed, so a script that waits for that line can send
    // SIGTERM and still get the orderly shutdown.
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    PrintSetupCodes();
    printf("matter-light ready on UDP port %u\n", Server::GetInstance().GetOperationalPort());
    fflush(stdout);
    // Blocks until "quit" or a signal requests the stop.
    DeviceLayer::PlatformMgr().RunEventLoop();

    platform.LockChipStack();
    // The server goes down first, while the platform it runs on still works; the platform itself
    // is shut down last.
    Server::GetInstance().Shutdown();
    platform.UnlockChipStack();
    // Detached before its shutdown, so that DnssdServer no longer holds a pointer to a stopped
    // advertiser.
    app::DnssdServer::Instance().SetAdvertiser(nullptr);
    advertiser.Shutdown();
    DeviceLayer::PlatformMgr().Shutdown();
    // The two peaks added: at most what both used at once.
    const size_t buffers = System::PacketBufferHandle::HighWaterCount();
    // Counts whole PacketBuffer objects, however little data each one held. The mbedTLS figure
    // leaves out the header of each block.
    const size_t bufferBytes = buffers * sizeof(System::PacketBuffer);
    printf(
        "heap high-water: %zu bytes (%zu packet buffers of %zu bytes, mbedTLS peak %zu "
        "bytes)\n",
        bufferBytes + gCryptoPeak.load(), buffers, sizeof(System::PacketBuffer),
        gCryptoPeak.load());
    printf("matter-light stopped\n");
    return 0;
}
