// The identity, setup-data and attestation providers over the real key store: records are
// written as provisioning writes them (built, wrapped where asked, appended to the Main
// partition), and what the stack gets back is checked against them, down to the attestation
// signature, which mbedTLS verifies against the public key of the stored DAC.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/storage/storage.h"
#include "firmware_env.h"
#include "matter_glue/platform/onp/commissionable_data_provider_impl.h"
#include "matter_glue/platform/onp/crypto_storage.h"
#include "matter_glue/platform/onp/device_info_provider_impl.h"
#include "matter_glue/platform/onp/device_instance_info_provider_impl.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/onp_dac_provider.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_crt.h"
#include "onp_fixture.h"
#include "psa/crypto.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_nwp_control.h"

using namespace chip;
using chip::DeviceLayer::ONP::DeviceInfoProviderImpl;
using chip::DeviceLayer::ONP::DeviceInstanceInfoProviderImpl;

namespace {

// A self-signed P-256 test certificate (CN=Pelorix Unit Test DAC) and its private key, made
// offline with OpenSSL for these tests only.
const std::vector<uint8_t> kTestDac = {
    0x30, 0x82, 0x01, 0x98, 0x30, 0x82, 0x01, 0x3d, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x37,
    0x49, 0x30, 0x0e, 0x08, 0xa5, 0xf4, 0xac, 0xc8, 0xde, 0x98, 0xb8, 0xb3, 0x9c, 0x9d, 0x55, 0xcb,
    0x73, 0xae, 0xad, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x20, 0x31, 0x1e, 0x30, 0x1c, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x15, 0x50, 0x65, 0x6c, 0x6f,
    0x72, 0x69, 0x78, 0x20, 0x55, 0x6e, 0x69, 0x74, 0x20, 0x54, 0x65, 0x73, 0x74, 0x20, 0x44, 0x41,
    0x43, 0x30, 0x20, 0x17, 0x0d, 0x32, 0x36, 0x31, 0x32, 0x32, 0x36, 0x31, 0x32, 0x30, 0x36, 0x31,
    0x37, 0x5a, 0x18, 0x0f, 0x32, 0x31, 0x32, 0x36, 0x31, 0x32, 0x30, 0x32, 0x31, 0x32, 0x30, 0x36,
    0x31, 0x37, 0x5a, 0x30, 0x20, 0x31, 0x1e, 0x30, 0x1c, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x15,
    0x50, 0x65, 0x6c, 0x6f, 0x72, 0x69, 0x78, 0x20, 0x55, 0x6e, 0x69, 0x74, 0x20, 0x54, 0x65, 0x73,
    0x74, 0x20, 0x44, 0x41, 0x43, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
    0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04,
    0x36, 0xac, 0xa6, 0xdf, 0xe9, 0xd9, 0x41, 0xaa, 0x11, 0xd2, 0x79, 0x14, 0x64, 0xef, 0x80, 0xce,
    0x52, 0xe4, 0x0c, 0x9e, 0x3e, 0x52, 0x36, 0x19, 0x01, 0xf0, 0x73, 0x8c, 0xd3, 0x69, 0xad, 0x70,
    0x65, 0xbf, 0x84, 0x28, 0x7d, 0x35, 0xe0, 0x67, 0x50, 0x02, 0xfa, 0xb8, 0xc1, 0x50, 0xe5, 0xa9,
    0x76, 0xcf, 0x72, 0xf5, 0x0a, 0x3c, 0x6a, 0xed, 0xea, 0xc9, 0x57, 0x6e, 0x30, 0xc5, 0x3c, 0x3b,
    0xa3, 0x53, 0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14, 0x36,
    0xb3, 0xed, 0x92, 0xc2, 0xeb, 0x8b, 0xa0, 0xcd, 0x15, 0x09, 0xeb, 0x52, 0xa6, 0x97, 0x42, 0x92,
    0xd8, 0xbe, 0xfd, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14,
    0x36, 0xb3, 0xed, 0x92, 0xc2, 0xeb, 0x8b, 0xa0, 0xcd, 0x15, 0x09, 0xeb, 0x52, 0xa6, 0x97, 0x42,
    0x92, 0xd8, 0xbe, 0xfd, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05,
    0x30, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03,
    0x02, 0x03, 0x49, 0x00, 0x30, 0x46, 0x02, 0x21, 0x00, 0xe3, 0x3f, 0xed, 0x43, 0x09, 0x32, 0x2d,
    0xec, 0xcf, 0xa9, 0x46, 0x9b, 0x48, 0xbe, 0x6c, 0xf1, 0x62, 0x07, 0xcf, 0x1a, 0x59, 0x9c, 0x1f,
    0xa5, 0xcb, 0x99, 0xd7, 0x56, 0xd4, 0x17, 0xf9, 0x48, 0x02, 0x21, 0x00, 0x89, 0x7d, 0xa3, 0x82,
    0xda, 0x0c, 0x8e, 0xdd, 0xb5, 0x9b, 0x84, 0x75, 0xba, 0x24, 0x33, 0xcd, 0x73, 0xf3, 0xad, 0xbb,
    0x9a, 0x9f, 0x92, 0x49, 0xb6, 0x64, 0xa7, 0x62, 0x62, 0x4a, 0x98, 0xf7,
};
// The bare 32-byte private value without any DER wrapping, which is the form the attestation key
// record holds. Its length matters: a copy one byte shorter is refused further down.
const std::vector<uint8_t> kTestDacKey = {
    0x34, 0xd1, 0x16, 0xc9, 0x5f, 0x7b, 0x5e, 0xb1, 0x28, 0x21, 0x23, 0xb0, 0xef, 0x7e, 0x6e, 0x0a,
    0xbc, 0x16, 0x55, 0x1c, 0xef, 0x29, 0xe9, 0x10, 0x24, 0x02, 0xa7, 0xf7, 0xb3, 0xae, 0x4f, 0x6e,
};

// Lowest byte first, as the number records are stored: le(3840, 2) gives 0x00, 0x0F. A larger size
// pads with zeros and a smaller one drops the high bytes, which the tests use to build records of
// the wrong length. size must not exceed 8, or the shift would reach the width of the value.
std::vector<uint8_t> le(uint64_t value, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// Copies by length, so NULs inside s survive; terminated adds one more at the end, for records
// that were stored as C strings.
std::vector<uint8_t> text(const std::string& s, bool terminated) {
    std::vector<uint8_t> out(s.begin(), s.end());
    if (terminated)
        out.push_back(0);
    return out;
}

class ProvidersTest : public testing::Test {
  protected:
    // Erasing the flash gives each test an empty key store, so a record that the test did not
    // write counts as missing. Wrapping is switched on again in case a test turned it off.
    void SetUp() override {
        onp_test::start();
        vesk_nwp_flash_erase_all();
        vesk_nwp_crypto_set_wrap_supported(true);
    }

    // What "crypto write 0 <type> <id> <wrap> <size> <data>" stores.
    static void provision(VeskHalCryptoKeyType type, uint32_t id, const std::vector<uint8_t>& data,
                          bool wrap = false) {
        // A failed ASSERT in here leaves the lambda and not the test, so the test goes on without
        // the record and fails at its own checks.
        firmware_env::run_in_task([&] {
            VeskHalCryptoKey* key = nullptr;
            ASSERT_EQ(vesk_hal_crypto_key_init_raw(&key, type, data.data(), data.size()),
                      VeskHalCryptoStatusOk);
            // Wrapping yields a second key object. The plain one is freed and replaced, so that
            // one key is left to write and to free.
            if (wrap) {
                VeskHalCryptoKey* wrapped = nullptr;
                ASSERT_EQ(vesk_hal_crypto_wrap_key(key, &wrapped), VeskHalCryptoStatusOk);
                vesk_hal_crypto_key_free(key);
                key = wrapped;
            }
            // EXPECT and not ASSERT, so that the key is freed even when the write fails.
            EXPECT_EQ(
                vesk_hal_crypto_storage_write_ex(key, VeskHalCryptoPartitionMain, id, nullptr),
                VeskHalCryptoStatusOk);
            vesk_hal_crypto_key_free(key);
        });
    }

    // Calls the providers on the loop thread, with the stack lock held as it is for other
    // scheduled work.
    static void on_matter(const std::function<void()>& fn) { onp_test::on_matter_thread(fn); }
};

// The log line (without colours) that holds text, or "".
std::string log_line_with(firmware_env::LogCapture& log, const std::string& text) {
    const std::string all = log.text();
    const size_t at = all.find(text);
    if (at == std::string::npos)
        return "";
    const size_t start = all.rfind('\n', at);
    const size_t end = all.find('\n', at);
    // Takes the first match. The count runs from the newline before the line, so the result
    // includes the newline that ends it: in "ab\ncd\nef" a search for "cd" gives "cd\n". On the
    // first line start is npos, and the unsigned subtraction wraps to end + 1, which has the same
    // effect.
    return all.substr(start == std::string::npos ? 0 : start + 1,
                      end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ProvidersTest, KeyStoreStatusesBecomeTheStacksErrors) {
    // Plain numbers stand in the table, so a change on either side of the mapping shows. Some
    // statuses share an error, such as Fail and Unavailable, so the status cannot be recovered
    // from the error.
    const struct {
        VeskHalCryptoStatus status;
        uint32_t error;
    } cases[] = {
        {VeskHalCryptoStatusOk, 0x00},
        {VeskHalCryptoStatusFail, 0x9F},
        {VeskHalCryptoStatusUnavailable, 0x9F},
        {VeskHalCryptoStatusFailWrite, 0xAF},
        {VeskHalCryptoStatusStorageFull, 0x0B},
        {VeskHalCryptoStatusDuplicate, 0x1A},
        {VeskHalCryptoStatusNotFound, 0xA0},
        {VeskHalCryptoStatusErrorCrc, 0x13},
        {VeskHalCryptoStatusInvalidParameter, 0x2F},
        {VeskHalCryptoStatusDriverError, 0xAC},
        {VeskHalCryptoStatusErrorAccess, 0xAC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceLayer::ONP::TranslateVeskHalCryptoStatus(c.status).AsInteger(), c.error)
            << "status " << c.status;
}

TEST_F(ProvidersTest, SetupDataComesFromTheMatterSetupRecords) {
    // The two patterns differ in length and content, so a mix-up of the records would show. The
    // verifier's values wrap at 256: index 86 holds 258 - 256 = 2.
    std::vector<uint8_t> salt(32), verifier(97);
    for (size_t i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < verifier.size(); ++i)
        verifier[i] = static_cast<uint8_t>(i * 3);
    // The record id selects the item: 0 salt, 1 verifier, 2 iteration count, 3 discriminator, 4
    // passcode. The numbers are little-endian, two bytes for the discriminator and four for the
    // other two.
    provision(VeskHalCryptoKeyTypeMatterSetup, 0, salt);
    provision(VeskHalCryptoKeyTypeMatterSetup, 1, verifier);
    provision(VeskHalCryptoKeyTypeMatterSetup, 2, le(1000, 4));
    provision(VeskHalCryptoKeyTypeMatterSetup, 3, le(3840, 2));
    provision(VeskHalCryptoKeyTypeMatterSetup, 4, le(20202021, 4));
    on_matter([&] {
        auto* p = DeviceLayer::ONP::GetCommissionableDataProvider();
        uint16_t discriminator = 0;
        uint32_t iterations = 0, passcode = 0;
        EXPECT_EQ(p->GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        EXPECT_EQ(discriminator, 3840);
        EXPECT_EQ(p->GetSpake2pIterationCount(iterations), CHIP_NO_ERROR);
        EXPECT_EQ(iterations, 1000u);
        EXPECT_EQ(p->GetSetupPasscode(passcode), CHIP_NO_ERROR);
        EXPECT_EQ(passcode, 20202021u);

        uint8_t buf[128];
        MutableByteSpan span(buf);
        EXPECT_EQ(p->GetSpake2pSalt(span), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), salt);
        // A successful call shrinks the span to what it wrote, here 32 bytes, so it is laid over
        // the full buffer again before the longer verifier is read.
        span = MutableByteSpan(buf);
        size_t length = 0;
        EXPECT_EQ(p->GetSpake2pVerifier(span, length), CHIP_NO_ERROR);
        EXPECT_EQ(length, verifier.size());
        EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), verifier);
        // Too small a buffer still learns the length it needs.
        MutableByteSpan small(buf, 96);
        // Reset, or the 97 of the previous call would satisfy the check below without the provider
        // writing anything.
        length = 0;
        EXPECT_EQ(p->GetSpake2pVerifier(small, length), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, verifier.size());
        EXPECT_EQ(small.size(), 96u);

        // Setup data comes from provisioning alone; the interface's setters are refused and leave
        // the records as they are.
        EXPECT_EQ(p->SetSetupDiscriminator(1), CHIP_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(p->SetSetupPasscode(1), CHIP_ERROR_NOT_IMPLEMENTED);
    });
}

TEST_F(ProvidersTest, MissingOrMisSizedNumbersAreRefusedAndLeaveTheValue) {
    provision(VeskHalCryptoKeyTypeMatterSetup, 2, le(1000, 3));  // one byte short
    provision(VeskHalCryptoKeyTypeMatterSetup, 3, le(3840, 4));  // two bytes too many
    // One byte where the vendor id takes two: 0xFFF1 is stored as just 0xF1.
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 0, le(0xFFF1, 1));
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 8, le(0x0A07E8, 3));  // date without day
    on_matter([&] {
        auto* p = DeviceLayer::ONP::GetCommissionableDataProvider();
        // Each output starts at 7, a value that no record here holds, so a write made before the
        // length was checked would be noticed.
        uint32_t passcode = 7, iterations = 7;
        uint16_t discriminator = 7, vendor = 7, year = 7;
        uint8_t month = 7, day = 7;
        // No record with id 4 was written, so this is a missing value, which has an error of its
        // own; the calls after it find a record of the wrong length.
        EXPECT_EQ(p->GetSetupPasscode(passcode), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(p->GetSpake2pIterationCount(iterations), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        EXPECT_EQ(p->GetSetupDiscriminator(discriminator), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        auto& info = DeviceLayer::ONP::GetDeviceInstanceInfoProviderImpl();
        EXPECT_EQ(info.GetVendorId(vendor), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        EXPECT_EQ(info.GetManufacturingDate(year, month, day), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
        EXPECT_EQ(passcode, 7u);
        EXPECT_EQ(iterations, 7u);
        EXPECT_EQ(discriminator, 7);
        EXPECT_EQ(vendor, 7);
        EXPECT_EQ(year, 7);
    });
}

TEST_F(ProvidersTest, DamagedRecordIsAnIntegrityError) {
    provision(VeskHalCryptoKeyTypeMatterSetup, 4, le(20202021, 4));
    // Flip a data bit of the only record (NOR flash can clear bits only).
    uint8_t byte = 0;
    // The flash was erased in SetUp, so the record just written lies at the start of the partition
    // and its data follow the key header.
    const uint32_t data_at = vesk_hal_crypto_storage_partition_first(VeskHalCryptoPartitionMain) +
                             VESK_HAL_CRYPTO_KEY_HEADER_SIZE;
    vesk_nwp_flash_read_raw(data_at, &byte, 1);
    // Clears the lowest set bit, for example 0x25 & 0x24 = 0x24. It needs a byte other than zero,
    // since zero would stay zero and leave the record intact.
    byte = static_cast<uint8_t>(byte & (byte - 1));
    vesk_nwp_flash_write_raw(data_at, &byte, 1);
    // A damaged record must be told apart from a missing one, which gives the not-found error
    // instead.
    on_matter([] {
        uint32_t passcode = 0;
        EXPECT_EQ(DeviceLayer::ONP::GetCommissionableDataProvider()->GetSetupPasscode(passcode),
                  CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    });
}

TEST_F(ProvidersTest, AttestationCertificatesComeFromTheMatterAttestationRecords) {
    // 300 equal bytes are no certificate, so the test passes only if the provider hands the record
    // on without parsing it.
    const std::vector<uint8_t> pai(300, 0x5A);
    provision(VeskHalCryptoKeyTypeMatterAttestation, 1, kTestDac);
    provision(VeskHalCryptoKeyTypeMatterAttestation, 2, pai);
    on_matter([&] {
        auto* p = Credentials::ONP::GetDeviceAttestationCredentialsProvider();
        uint8_t buf[600];
        MutableByteSpan span(buf);
        EXPECT_EQ(p->GetDeviceAttestationCert(span), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), kTestDac);
        span = MutableByteSpan(buf);
        EXPECT_EQ(p->GetProductAttestationIntermediateCert(span), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), pai);
        // One byte less than the record holds: a certificate is refused as a whole, not cut.
        MutableByteSpan small(buf, 299);
        EXPECT_EQ(p->GetProductAttestationIntermediateCert(small), CHIP_ERROR_BUFFER_TOO_SMALL);
        span = MutableByteSpan(buf);
        // There is no firmware information, and the provider says so with success and an empty
        // span, not with an error.
        EXPECT_EQ(p->GetFirmwareInformation(span), CHIP_NO_ERROR);
        EXPECT_EQ(span.size(), 0u);
    });
}

// mbedTLS's verdict on a raw r || s signature of message under the certificate's key.
bool verified_by_certificate(const std::vector<uint8_t>& certificate,
                             const std::vector<uint8_t>& message, ByteSpan raw) {
    // Room for the largest DER form of a P-256 signature: two integers of up to 33 bytes with 2
    // bytes of header each, plus 2 for the sequence, make 72.
    uint8_t der[80];
    MutableByteSpan der_span(der);
    if (Crypto::EcdsaRawSignatureToAsn1(32, raw, der_span) != CHIP_NO_ERROR)
        return false;
    uint8_t hash[32];
    // The last argument 0 selects SHA-256; 1 would give SHA-224. The hash has to be the one named
    // to mbedtls_pk_verify below.
    mbedtls_sha256(message.data(), message.size(), hash, 0);
    mbedtls_x509_crt crt;
    // Initialised ahead of the chain of checks, so that the free below is valid even if an early
    // step fails and nothing was parsed.
    mbedtls_x509_crt_init(&crt);
    bool ok = false;
    firmware_env::run_in_task([&] {
        // Held from the initialisation to the free, so that other users of PSA in the firmware do
        // not get in between.
        vesk_hal_crypto_psa_lock();
        // Certificates are parsed and verified by the PSA layer.
        ok = psa_crypto_init() == PSA_SUCCESS &&
             mbedtls_x509_crt_parse_der(&crt, certificate.data(), certificate.size()) == 0 &&
             mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), der_span.data(),
                               der_span.size()) == 0;
        mbedtls_x509_crt_free(&crt);
        vesk_hal_crypto_psa_unlock();
    });
    // False stands for a failure at any step, not just a wrong signature, so a check for false
    // tells something only beside one that succeeded with the same certificate.
    return ok;
}

// The provider signs with the key of record 0, stored wrapped here, and the result is checked
// against the public key in the certificate of record 1. The two constants belong together, so a
// correct signature verifies.
TEST_F(ProvidersTest, AttestationSignatureVerifiesAgainstTheStoredDac) {
    provision(VeskHalCryptoKeyTypeMatterAttestation, 0, kTestDacKey, /*wrap=*/true);
    provision(VeskHalCryptoKeyTypeMatterAttestation, 1, kTestDac);
    const std::vector<uint8_t> message = text("attestation elements || challenge", false);
    // Created before the signing, so that a warning logged during it would be in the text searched
    // at the end.
    firmware_env::LogCapture log;
    uint8_t signature[64] = {};
    size_t length = 0;
    on_matter([&] {
        MutableByteSpan out(signature);
        EXPECT_EQ(Credentials::ONP::GetDeviceAttestationCredentialsProvider()
                      ->SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), out),
                  CHIP_NO_ERROR);
        length = out.size();
    });
    // Stops the test before a span of the wrong length goes into the verification.
    ASSERT_EQ(length, 64u);
    EXPECT_TRUE(verified_by_certificate(kTestDac, message, ByteSpan(signature, length)));
    // One flipped bit in the message must make the same signature fail, which shows that the check
    // above really depends on the message.
    std::vector<uint8_t> other = message;
    other[0] ^= 1;
    EXPECT_FALSE(verified_by_certificate(kTestDac, other, ByteSpan(signature, length)));
    // An empty result means that no line held the word: a wrapped key is used without the warning
    // that a plain one causes.
    EXPECT_EQ(log_line_with(log, "unwrapped"), "");
}

TEST_F(ProvidersTest, UnwrappedAttestationKeySignsButIsLoggedAsAnError) {
    // The same key as in the test before, stored plain. No certificate record is written, since
    // signing needs just the key and the verification uses the constant.
    provision(VeskHalCryptoKeyTypeMatterAttestation, 0, kTestDacKey, /*wrap=*/false);
    const std::vector<uint8_t> message = text("challenge", false);
    firmware_env::LogCapture log;
    uint8_t signature[64] = {};
    on_matter([&] {
        MutableByteSpan out(signature);
        EXPECT_EQ(Credentials::ONP::GetDeviceAttestationCredentialsProvider()
                      ->SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), out),
                  CHIP_NO_ERROR);
    });
    EXPECT_TRUE(verified_by_certificate(kTestDac, message, ByteSpan(signature, 64)));
    // If the warning is missing the line is empty, so the search for its level fails as well; one
    // check covers both the text and the level.
    const std::string line = log_line_with(log, "WARNING: Using unwrapped private key");
    EXPECT_NE(line.find("[E][Matter]"), std::string::npos) << line;
}

TEST_F(ProvidersTest, AttestationKeyOfTheWrongLengthOrMissingDoesNotSign) {
    firmware_env::LogCapture log;
    const std::vector<uint8_t> message = text("challenge", false);
    uint8_t signature[64];
    // The store is still empty here, so the first attempt fails because there is no key, before
    // its length can matter.
    on_matter([&] {
        MutableByteSpan out(signature);
        EXPECT_EQ(Credentials::ONP::GetDeviceAttestationCredentialsProvider()
                      ->SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), out),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
    // Drops the last byte. 31 bytes are not padded to 32: the key is refused, and the reason is
    // logged at error level.
    provision(VeskHalCryptoKeyTypeMatterAttestation, 0,
              std::vector<uint8_t>(kTestDacKey.begin(), kTestDacKey.end() - 1));
    on_matter([&] {
        MutableByteSpan out(signature);
        EXPECT_EQ(Credentials::ONP::GetDeviceAttestationCredentialsProvider()
                      ->SignWithDeviceAttestationKey(ByteSpan(message.data(), message.size()), out),
                  CHIP_ERROR_UNKNOWN_KEY_TYPE);
        // A refused call leaves the size of the output span as it was, so the caller can use it
        // again.
        EXPECT_EQ(out.size(), 64u);
    });
    EXPECT_NE(log_line_with(log, "Wrong ECDSA-256 private key length").find("[E][Matter]"),
              std::string::npos);
}

TEST_F(ProvidersTest, CertificationDeclarationIsKeptOnceAndBounded) {
    // An object of the test's own, because a declaration once accepted cannot be replaced and
    // would stay in the shared provider for the rest of the process.
    Credentials::ONP::ONPDACProvider dac;
    // The limit is 512 bytes: cd fills it exactly and too_long passes it by one.
    std::vector<uint8_t> cd(512), other(200, 0x33), too_long(513, 0x44);
    for (size_t i = 0; i < cd.size(); ++i)
        cd[i] = static_cast<uint8_t>(i);
    on_matter([&] {
        uint8_t buf[600];
        MutableByteSpan span(buf);
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_ERROR_CERT_NOT_FOUND);
        EXPECT_EQ(dac.SetCertificationDeclaration(too_long.data(), too_long.size()),
                  CHIP_ERROR_INVALID_ARGUMENT);
        // An empty declaration is accepted but does not count as one: the read after it still
        // finds nothing, and the real one can be set afterwards.
        EXPECT_EQ(dac.SetCertificationDeclaration(cd.data(), 0), CHIP_NO_ERROR);
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_ERROR_CERT_NOT_FOUND);

        EXPECT_EQ(dac.SetCertificationDeclaration(cd.data(), cd.size()), CHIP_NO_ERROR);
        // A frame repeated after the other side's restart changes nothing; another is refused.
        EXPECT_EQ(dac.SetCertificationDeclaration(cd.data(), cd.size()), CHIP_NO_ERROR);
        EXPECT_EQ(dac.SetCertificationDeclaration(other.data(), other.size()),
                  CHIP_ERROR_INCORRECT_STATE);
        // The span is used again after the refused reads, which therefore must not have shrunk it
        // below the 512 bytes needed here.
        EXPECT_EQ(dac.GetCertificationDeclaration(span), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.end()), cd);
        // One byte short of the declaration: an error, not a cut copy.
        MutableByteSpan small(buf, 511);
        EXPECT_EQ(dac.GetCertificationDeclaration(small), CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}

TEST_F(ProvidersTest, DeviceIdentityComesFromTheMatterDeviceInfoRecords) {
    // Ids in the device info records: 0 vendor id, 1 product id, 2 vendor name, 3 product name, 8
    // manufacturing date.
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 0, le(0xFFF1, 2));
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 1, le(0x8000, 2));
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 2, text("Pelorix", true));
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 3, text("ORNEL Pad", false));
    // Year in two bytes, lowest first, then month and day: 0xEA, 0x07 is 0x07EA = 2026.
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 8, {0xEA, 0x07, 12, 26});
    on_matter([&] {
        auto& info = DeviceLayer::ONP::GetDeviceInstanceInfoProviderImpl();
        uint16_t vendor = 0, product = 0, year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(info.GetVendorId(vendor), CHIP_NO_ERROR);
        EXPECT_EQ(vendor, 0xFFF1);
        EXPECT_EQ(info.GetProductId(product), CHIP_NO_ERROR);
        EXPECT_EQ(product, 0x8000);
        EXPECT_EQ(info.GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
        EXPECT_EQ(year, 2026);
        EXPECT_EQ(month, 12);
        EXPECT_EQ(day, 26);
        char buf[257];
        // Filled with a visible character, so that a name written without its terminator would run
        // on into the x's and fail the comparison.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(info.GetVendorName(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "Pelorix");
        // Stored without a terminator: terminated all the same.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(info.GetProductName(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "ORNEL Pad");
        // Nothing was stored under id 7, and a missing text is an error, not an empty string.
        EXPECT_EQ(info.GetSerialNumber(buf, sizeof(buf)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // The unique id is treated as empty: the call succeeds and sets the span to size 0. The
        // finish and colour below are refused outright.
        MutableByteSpan unique(reinterpret_cast<uint8_t*>(buf), 16);
        EXPECT_EQ(info.GetRotatingDeviceIdUniqueId(unique), CHIP_NO_ERROR);
        EXPECT_EQ(unique.size(), 0u);
        uint8_t finish = 0;
        EXPECT_EQ(info.GetProductFinish(&finish), CHIP_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(info.GetProductPrimaryColor(&finish), CHIP_ERROR_NOT_IMPLEMENTED);
    });
}

TEST_F(ProvidersTest, TextRecordsAreCutToTheAttributeAndTheBuffer) {
    // Covers the limits of the attributes (32, 64 and 256 characters), the limit of the buffer,
    // and the two places where a cut depends on the content. The id serves both to store the
    // record and to choose the getter.
    const struct {
        const char* name;
        uint32_t id;
        std::string stored;
        size_t buf_size;
        std::string expected;
    } cases[] = {
        {"vendor name beyond 32", 2, std::string(40, 'v'), 257, std::string(32, 'v')},
        {"product label beyond 64", 6, std::string(70, 'l'), 257, std::string(64, 'l')},
        {"url fits 256", 5, "https://example.com/" + std::string(236, 'u'), 257,
         "https://example.com/" + std::string(236, 'u')},
        {"small buffer", 7, "SN-0001-ABCDE", 8, "SN-0001"},
        {"cut keeps UTF-8 whole", 4, std::string(31, 'p') + "\xC3\xA9", 257, std::string(31, 'p')},
        {"text ends at its first NUL", 3, std::string("Pad\0junk", 8), 257, "Pad"},
    };
    for (const auto& c : cases)
        provision(VeskHalCryptoKeyTypeMatterDeviceInfo, c.id, text(c.stored, false));
    for (const auto& c : cases) {
        on_matter([&] {
            auto& info = DeviceLayer::ONP::GetDeviceInstanceInfoProviderImpl();
            std::vector<char> buf(c.buf_size, 'x');
            // Starts as an error, so that a case whose id has no branch in the switch fails
            // instead of passing unread.
            CHIP_ERROR err = CHIP_ERROR_INTERNAL;
            switch (c.id) {
                case 2:
                    err = info.GetVendorName(buf.data(), buf.size());
                    break;
                case 3:
                    err = info.GetProductName(buf.data(), buf.size());
                    break;
                case 4:
                    err = info.GetPartNumber(buf.data(), buf.size());
                    break;
                case 5:
                    err = info.GetProductURL(buf.data(), buf.size());
                    break;
                case 6:
                    err = info.GetProductLabel(buf.data(), buf.size());
                    break;
                case 7:
                    err = info.GetSerialNumber(buf.data(), buf.size());
                    break;
            }
            EXPECT_EQ(err, CHIP_NO_ERROR) << c.name;
            // Reading up to the first NUL also tests the terminator, as the buffer was filled with
            // x before the call.
            EXPECT_EQ(std::string(buf.data()), c.expected) << c.name;
        });
    }
}

TEST_F(ProvidersTest, TextRecordLongerThanAnyAttributeIsRefused) {
    // Longer than the longest attribute, the URL with its 256 characters. Such a record is
    // refused, whereas one that merely exceeds its own attribute, like the 40-character vendor
    // name above, is cut.
    provision(VeskHalCryptoKeyTypeMatterDeviceInfo, 5, text(std::string(300, 'u'), false));
    on_matter([] {
        char buf[257] = "unchanged";
        EXPECT_EQ(
            DeviceLayer::ONP::GetDeviceInstanceInfoProviderImpl().GetProductURL(buf, sizeof(buf)),
            CHIP_ERROR_INVALID_STRING_LENGTH);
        // The refusal comes before anything is written to the caller's buffer.
        EXPECT_STREQ(buf, "unchanged");
    });
}

TEST_F(ProvidersTest, HardwareVersionIsMissingUntilTheInitializationFrame) {
    // A provider of its own, so that no hardware version set elsewhere in the process can be in
    // it.
    DeviceInstanceInfoProviderImpl info;
    on_matter([&] {
        uint16_t version = 0;
        char buf[64];
        EXPECT_EQ(info.GetHardwareVersion(version), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(info.GetHardwareVersionString(buf, sizeof(buf)), CHIP_ERROR_INCORRECT_STATE);
        info.SetHardwareVersion(3, "rev C, 2026 build of the pad");
        EXPECT_EQ(info.GetHardwareVersion(version), CHIP_NO_ERROR);
        EXPECT_EQ(version, 3);
        EXPECT_EQ(info.GetHardwareVersionString(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "rev C, 2026 build o");  // 19 characters kept
        // Reading cuts as well: 4 bytes hold 3 characters and the terminator, and the call still
        // succeeds.
        EXPECT_EQ(info.GetHardwareVersionString(buf, 4), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "rev");
    });
}

TEST_F(ProvidersTest, UserLabelsLiveInTheKeyValueStore) {
    KvsPersistentStorageDelegate storage;
    DeviceInfoProviderImpl labels;
    on_matter([&] {
        ASSERT_EQ(storage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl()),
                  CHIP_NO_ERROR);
        size_t count = 0;
        // The labels cannot be reached before a storage delegate is set, and the call reports that
        // state rather than a count of zero.
        EXPECT_EQ(labels.GetUserLabelLength(1, count), CHIP_ERROR_INCORRECT_STATE);
        labels.SetStorageDelegate(&storage);
        const DeviceLayer::DeviceInfoProvider::UserLabel list[] = {
            {CharSpanFromCString("room"), CharSpanFromCString("kitchen")},
            {CharSpanFromCString("floor"), CharSpanFromCString("2")},
        };
        // 0x1A is chosen because it contains a letter: the keys below show that the endpoint is
        // written in lower-case hex.
        ASSERT_EQ(labels.SetUserLabelList(0x1A, list, 2), CHIP_NO_ERROR);
        uint8_t raw[8];
        // Goes in as the room in raw and comes back as the number of bytes read, which the
        // comparison below relies on.
        uint16_t size = sizeof(raw);
        ASSERT_EQ(storage.SyncGetKeyValue("g/userlbl/1a", raw, size), CHIP_NO_ERROR);
        // The list's own key holds the number of labels as four little-endian bytes: 2, 0, 0, 0.
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + size), le(2, 4));
        // Each label has a key below that one, counted from 0, so this is the second of the two.
        EXPECT_TRUE(storage.SyncDoesKeyExist("g/userlbl/1a/1"));

        // A value of 20 characters comes back cut to 16.
        ASSERT_EQ(labels.SetUserLabelAt(
                      0x1A, 1,
                      {CharSpanFromCString("floor"), CharSpanFromCString("twenty characters!!!")}),
                  CHIP_NO_ERROR);
        std::vector<std::string> seen;
        labels.ForEachUserLabel(0x1A, [&](CharSpan l, CharSpan v) {
            seen.push_back(std::string(l.data(), l.size()) + "=" + std::string(v.data(), v.size()));
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"room=kitchen", "floor=twenty character"}));

        // Shrinking the list deletes the labels past its end.
        ASSERT_EQ(labels.SetUserLabelList(0x1A, list, 1), CHIP_NO_ERROR);
        // The stored index 1 must be gone, not merely hidden by the smaller count.
        EXPECT_FALSE(storage.SyncDoesKeyExist("g/userlbl/1a/1"));
        ASSERT_EQ(labels.ClearUserLabelList(0x1A), CHIP_NO_ERROR);
        // A cleared list is a list of length 0: the count can still be read, without a not-found
        // error.
        EXPECT_EQ(labels.GetUserLabelLength(0x1A, count), CHIP_NO_ERROR);
        EXPECT_EQ(count, 0u);
    });
}

TEST_F(ProvidersTest, UnreadableUserLabelEndsTheList) {
    KvsPersistentStorageDelegate storage;
    DeviceInfoProviderImpl labels;
    on_matter([&] {
        ASSERT_EQ(storage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl()),
                  CHIP_NO_ERROR);
        labels.SetStorageDelegate(&storage);
        const DeviceLayer::DeviceInfoProvider::UserLabel list[] = {
            {CharSpanFromCString("a"), CharSpanFromCString("1")},
            {CharSpanFromCString("b"), CharSpanFromCString("2")},
            {CharSpanFromCString("c"), CharSpanFromCString("3")},
        };
        // Three labels with the damage in the middle, so that the result tells skipping from
        // stopping: skipping would give 2, stopping gives 1.
        ASSERT_EQ(labels.SetUserLabelList(2, list, 3), CHIP_NO_ERROR);
        const uint8_t garbage[] = {0x15, 0x2C, 0x00, 0x09};  // truncated structure
        // Overwrites the second label behind the provider's back; the stored count stays at 3.
        ASSERT_EQ(storage.SyncSetKeyValue("g/userlbl/2/1", garbage, sizeof(garbage)),
                  CHIP_NO_ERROR);
        size_t seen = 0;
        labels.ForEachUserLabel(2, [&](CharSpan, CharSpan) { ++seen; });
        // Only index 0 is delivered. Index 2 is intact but lies beyond the unreadable one and is
        // not reached.
        EXPECT_EQ(seen, 1u);
        // Clearing has to work with the unreadable entry in place, and it keeps these labels out
        // of later tests.
        ASSERT_EQ(labels.ClearUserLabelList(2), CHIP_NO_ERROR);
    });
}

TEST_F(ProvidersTest, LocalesAndCalendarsAreTheFixedLists) {
    auto locales = DeviceInfoProviderImpl::SupportedLocales();
    EXPECT_EQ(locales.Count(), 3u);
    std::vector<std::string> seen;
    CharSpan locale;
    while (locales.Next(locale))
        seen.emplace_back(locale.data(), locale.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"en-US", "zh-CN", "ru-RU"}));
    // The loop ended on a false already; asking once more shows that a finished iterator stays
    // finished.
    EXPECT_FALSE(locales.Next(locale));
    auto calendars = DeviceInfoProviderImpl::SupportedCalendarTypes();
    uint8_t type = 0;
    EXPECT_TRUE(calendars.Next(type));
    EXPECT_EQ(type, 4);
    EXPECT_FALSE(calendars.Next(type));
    // No fixed labels exist, so the count is zero without any storage being set up.
    EXPECT_EQ(DeviceInfoProviderImpl().GetFixedLabelCount(0), 0u);
}

TEST_F(ProvidersTest, StackRandomBytesComeFromTheBoardsGenerator) {
    firmware_env::run_in_task([] {
        // Both buffers start as zeros, so a source that reported success without writing anything
        // would leave them equal and be caught by the comparison.
        uint8_t first[32] = {}, second[32] = {};
        // Requests for no bytes and for a null buffer are refused by the argument check, whatever
        // the state of the generator.
        EXPECT_EQ(Crypto::DRBG_get_bytes(first, 0), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(Crypto::DRBG_get_bytes(nullptr, 8), CHIP_ERROR_INVALID_ARGUMENT);
        // Without a source installed by the port these fail.
        ASSERT_EQ(Crypto::DRBG_get_bytes(first, sizeof(first)), CHIP_NO_ERROR);
        ASSERT_EQ(Crypto::DRBG_get_bytes(second, sizeof(second)), CHIP_NO_ERROR);
        EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
    });
}

// The stack's lines in the firmware's log: level by category, the module in brackets.
void log_through_hook(const char* module, uint8_t category, const char* format, ...) {
    // LogV takes a va_list, and making one needs a variadic function, hence this wrapper. The list
    // is used up by the call and is not read again before va_end.
    va_list args;
    va_start(args, format);
    chip::Logging::Platform::LogV(module, category, format, args);
    va_end(args);
}

TEST_F(ProvidersTest, LogHookWritesTaggedLinesAtTheCategorysLevel) {
    // Four categories fall on three levels: Automation is written at the same level as Progress.
    const struct {
        uint8_t category;
        const char* level;
    } cases[] = {{Logging::kLogCategory_Error, "[E][Matter]"},
                 {Logging::kLogCategory_Progress, "[I][Matter]"},
                 {Logging::kLogCategory_Detail, "[D][Matter]"},
                 {Logging::kLogCategory_Automation, "[I][Matter]"}};
    for (const auto& c : cases) {
        // A new capture for each case, because the cases log the same text and the search returns
        // the first match; a shared one would keep yielding the line of the first category.
        firmware_env::LogCapture log;
        firmware_env::run_in_task([&] { log_through_hook("SC", c.category, "value %d", 42); });
        const std::string line = log_line_with(log, "value 42");
        EXPECT_NE(line.find(c.level), std::string::npos) << line;
        // The module stands behind a backspace character in the raw text, so the expected string
        // has to contain it. The formatted 42 shows that the arguments passed through the va_list.
        EXPECT_NE(line.find("\b[SC] value 42"), std::string::npos) << line;
    }
}

}  // namespace
