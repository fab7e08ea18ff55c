// The service's providers for these tests: fixed setup data (passcode 20202021, discriminator
// 3840), a software KEK, user labels in memory, and a record of what the Initialization frame
// handed over. The firmware's own set reads the key store; the object file here takes the place
// of its definition in the firmware library.
#include "test_providers.h"

#include <string.h>

#include <mutex>

#include "applications/services/matter/matter_providers.h"
#include "chip/crypto/crypto.h"
#include "chip/secure_channel/pase.h"
#include "core/thread.h"
#include "vesk_host_kernel.h"

namespace matter_srv_test {

namespace {

// One count serves both the verifier generation and GetSpake2pIterationCount, as SALT does for
// GetSpake2pSalt. A peer derives its SPAKE2+ values from the count and salt it is told, so a
// differing number in either place would make pairing fail even with the right passcode.
constexpr uint32_t ITERATIONS = 1000;
constexpr uint8_t SALT[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

class Commissionable : public chip::DeviceLayer::CommissionableDataProvider {
  public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& d) override {
        d = DISCRIMINATOR;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& n) override {
        n = ITERATIONS;
        return CHIP_NO_ERROR;
    }
    // Needs room for the 16 bytes of SALT; a shorter destination gets CHIP_ERROR_BUFFER_TOO_SMALL.
    CHIP_ERROR GetSpake2pSalt(chip::MutableByteSpan& out) override {
        return chip::CopySpanToMutableSpan(chip::ByteSpan(SALT), out) ? CHIP_NO_ERROR
                                                                      : CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    // Derives the verifier on the first request and serves later ones from mVerifier, so the key
    // stretching is paid for once. mReady is set after Generate has succeeded, which makes a
    // failed attempt start again on the next call.
    CHIP_ERROR GetSpake2pVerifier(chip::MutableByteSpan& out, size_t& len) override {
        if (!mReady) {
            ReturnErrorOnFailure(mVerifier.Generate(PASSCODE, chip::ByteSpan(SALT), ITERATIONS));
            mReady = true;
        }
        // Set before Serialize runs, so the caller learns the length even if out is refused.
        len = chip::Crypto::kSpake2p_VerifierSerialized_Length;
        return mVerifier.Serialize(out);
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& p) override {
        p = PASSCODE;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }

  private:
    bool mReady = false;
    chip::Spake2pVerifier mVerifier;
};

// Copies the text with its terminator, or nothing if the two do not fit. The strict comparison
// keeps a byte for the terminator: "Pad" has n = 3, so size 4 passes and size 3 fails.
CHIP_ERROR copy_text(const char* text, char* buf, size_t size) {
    const size_t n = strlen(text);
    VerifyOrReturnError(n < size, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, text, n + 1);
    return CHIP_NO_ERROR;
}

class InstanceInfo : public chip::DeviceLayer::DeviceInstanceInfoProvider {
  public:
    CHIP_ERROR GetVendorName(char* b, size_t n) override { return copy_text("Pelorix", b, n); }
    CHIP_ERROR GetVendorId(uint16_t& v) override {
        v = VENDOR_ID;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char* b, size_t n) override { return copy_text("Pad", b, n); }
    CHIP_ERROR GetProductId(uint16_t& v) override {
        v = PRODUCT_ID;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char* b, size_t n) override { return copy_text("P-1", b, n); }
    CHIP_ERROR GetProductURL(char* b, size_t n) override { return copy_text("", b, n); }
    CHIP_ERROR GetProductLabel(char* b, size_t n) override { return copy_text("Pad", b, n); }
    CHIP_ERROR GetSerialNumber(char* b, size_t n) override { return copy_text("0001", b, n); }
    CHIP_ERROR GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) override {
        y = 2026;
        m = 1;
        d = 1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t& v) override {
        // Read anew on each call: 0 until set_hardware_version has run, then the latest number.
        v = initialization().hardware_number;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersionString(char* b, size_t n) override {
        // The temporary record lives to the end of the full expression, so the c_str() pointer
        // stays valid while copy_text reads it.
        return copy_text(initialization().hardware_text.c_str(), b, n);
    }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(chip::MutableByteSpan& out) override {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
};

class Attestation : public chip::Credentials::DeviceAttestationCredentialsProvider {
  public:
    CHIP_ERROR GetCertificationDeclaration(chip::MutableByteSpan& out) override {
        // ByteSpan borrows its bytes, so it points into a private copy; the shared record could be
        // reassigned by a frame once the lock is released.
        const Initialization seen = initialization();
        return chip::CopySpanToMutableSpan(chip::ByteSpan(seen.cd.data(), seen.cd.size()), out)
                   ? CHIP_NO_ERROR
                   : CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    CHIP_ERROR GetFirmwareInformation(chip::MutableByteSpan& out) override {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(chip::MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductAttestationIntermediateCert(chip::MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR SignWithDeviceAttestationKey(const chip::ByteSpan&,
                                            chip::MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// Stores nothing: an endpoint reports zero labels and setting one is refused, while setting the
// length or deleting succeeds without effect.
class Labels : public chip::DeviceLayer::DeviceInfoProvider {
  protected:
    CHIP_ERROR SetUserLabelLength(uint16_t, size_t) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetUserLabelLength(uint16_t, size_t& length) override {
        length = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetUserLabelAt(uint16_t, size_t, const UserLabel&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR DeleteUserLabelAt(uint16_t, size_t) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetUserLabelAt(uint16_t, size_t, char (&)[kMaxLabelNameLength + 1],
                              char (&)[kMaxLabelValueLength + 1]) override {
        return CHIP_ERROR_NOT_FOUND;
    }
};

// Guards gSeen and the record behind it, which one thread may read while another applies a frame.
std::mutex gLock;
Initialization* gSeen = nullptr;

// Call with gLock held, and keep holding it while the reference is in use. The record is created
// on first use and never deleted, so it outlives whatever still reads it at exit.
Initialization& seen_locked() {
    if (gSeen == nullptr) {
        VeskHostHeapScope host;
        gSeen = new Initialization();
    }
    return *gSeen;
}

CHIP_ERROR set_certification_declaration(const uint8_t* data, size_t size) {
    VeskHostHeapScope host;
    std::lock_guard<std::mutex> guard(gLock);
    Initialization& seen = seen_locked();
    // Copies the bytes, so the caller's buffer need not outlive the call.
    seen.cd.assign(data, data + size);
    // Counted here and not in set_hardware_version, so a frame that calls both adds one.
    seen.calls++;
    seen.thread = vesk_thread_get_current_id();
    return CHIP_NO_ERROR;
}

void set_hardware_version(uint16_t number, const char* text) {
    VeskHostHeapScope host;
    std::lock_guard<std::mutex> guard(gLock);
    Initialization& seen = seen_locked();
    seen.hardware_number = number;
    // The string is read up to its terminator, so text must not be null.
    seen.hardware_text = text;
}

chip::Crypto::AesCcmKeyEncryptionKeyProvider* kek() {
    // The lambda runs once, on the first call, and the provider is never freed. A key that cannot
    // be set ends the process there, before a provider without one is handed out.
    static chip::Crypto::AesCcmKeyEncryptionKeyProvider* provider = [] {
        auto* p = new chip::Crypto::AesCcmKeyEncryptionKeyProvider();
        uint8_t bytes[chip::Crypto::AesCcmKeyEncryptionKeyProvider::kKekLength] = {1, 2, 3};
        if (p->SetKek(chip::ByteSpan(bytes)) != CHIP_NO_ERROR)
            abort();
        return p;
    }();
    return provider;
}

}  // namespace

Initialization initialization() {
    VeskHostHeapScope host;
    std::lock_guard<std::mutex> guard(gLock);
    // The returned copy is built before the guard and the heap scope are destroyed, so it is taken
    // under the lock.
    return seen_locked();
}

}  // namespace matter_srv_test

const MatterProviders& matter_providers() {
    using namespace matter_srv_test;
    static Commissionable commissionable;
    static InstanceInfo instance;
    static Attestation attestation;
    static Labels labels;
    // Initialised by position, so the entries must keep the field order of MatterProviders. The
    // objects are function statics: their addresses stay valid after the return, and repeated
    // calls give the same table.
    static const MatterProviders providers = {
        &commissionable,
        &instance,
        &attestation,
        &labels,
        kek(),
        set_certification_declaration,
        set_hardware_version,
    };
    return providers;
}
