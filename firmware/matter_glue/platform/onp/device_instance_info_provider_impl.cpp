/*
 * Answers the stack's questions about the device's identity, keeping nothing in the object but the
 * hardware version. The text getters go through LoadText, which reads a key store record into a
 * stack buffer, cuts it and terminates it, while the two ids and the manufacturing date are loaded
 * as binary values. The hardware version takes another path: SetHardwareVersion stores a number
 * and a string in the single static instance, and the two version getters fail until that has
 * happened.
 */
#include "matter_glue/platform/onp/device_instance_info_provider_impl.h"

#include <cstring>

#include "chip/core/logging.h"
#include "core/check.h"
#include "matter_glue/platform/onp/crypto_storage.h"

namespace chip::DeviceLayer::ONP {

namespace {

constexpr VeskHalCryptoKeyType kInfo = VeskHalCryptoKeyTypeMatterDeviceInfo;

// MatterDeviceInfo records, with the longest value Basic Information allows for the texts.
struct TextRecord {
    uint32_t id;
    size_t max_length;  // bytes of UTF-8, terminator not counted
};
constexpr uint32_t kVendorIdId = 0x00;
constexpr uint32_t kProductIdId = 0x01;
constexpr TextRecord kVendorName = {0x02, 32};
constexpr TextRecord kProductName = {0x03, 32};
constexpr TextRecord kPartNumber = {0x04, 32};
constexpr TextRecord kProductURL = {0x05, 256};
constexpr TextRecord kProductLabel = {0x06, 64};
constexpr TextRecord kSerialNumber = {0x07, 32};
constexpr uint32_t kManufacturingDateId = 0x08;
constexpr size_t kManufacturingDateSize = 4;  // year (16-bit), month, day

// The longest text record plus a terminator a provisioning tool may have stored with it.
constexpr size_t kTextRecordBufferSize = 256 + 1;

// Cuts length back to the start of a UTF-8 sequence, so that a cut text stays valid UTF-8.
size_t Utf8Boundary(const char* text, size_t length, size_t full_length) {
    // A byte of the form 10xxxxxx continues a character, so a cut in front of one would split it.
    // For 61 62 C3 A9 cut from 4 to 3 bytes, text[3] is A9, length drops to 2, text[2] is C3 and
    // the loop stops, leaving "ab". An uncut text skips the loop, because text[full_length] may
    // lie past the stored bytes.
    while (length > 0 && length < full_length &&
           (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

// The record's text up to its first NUL, cut to the attribute's maximum and to the buffer.
CHIP_ERROR LoadText(const TextRecord& record, char* buf, size_t bufSize) {
    // At least one byte is needed for the terminator; with bufSize 0 the bufSize - 1 below would
    // wrap to a huge length.
    VerifyOrReturnError(buf != nullptr && bufSize > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t stored[kTextRecordBufferSize];
    MutableByteSpan span(stored);
    const CHIP_ERROR err = CryptoStorage::LoadCryptoStorageKey(kInfo, record.id, span);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        // Longer than any attribute takes: provisioning wrote something else here.
        ChipLogError(DeviceLayer, "Device info record %lx is too long",
                     static_cast<unsigned long>(record.id));
        // Returned under another code, since BUFFER_TOO_SMALL would tell the caller that its own
        // buffer was at fault.
        return CHIP_ERROR_INVALID_STRING_LENGTH;
    }
    ReturnErrorOnFailure(err);
    const char* text = reinterpret_cast<const char*>(span.data());
    // The record may lack a terminator, so the search for NUL is bounded by the loaded size.
    const size_t full = span.empty() ? 0 : strnlen(text, span.size());
    size_t length = full;
    // The smaller of the two limits wins: a 40-byte vendor name gives 32 bytes in a 64-byte
    // buffer, but 19 and the terminator in a 20-byte one.
    if (length > record.max_length)
        length = record.max_length;
    if (length > bufSize - 1)
        length = bufSize - 1;
    // Runs after both cuts, so that it mends whichever of them took effect.
    length = Utf8Boundary(text, length, full);
    if (length < full)
        ChipLogProgress(DeviceLayer, "Device info record %lx cut to %u bytes",
                        static_cast<unsigned long>(record.id), static_cast<unsigned>(length));
    if (length > 0)
        memcpy(buf, text, length);
    buf[length] = '\0';
    return CHIP_NO_ERROR;
}

DeviceInstanceInfoProviderImpl sInstance;

}  // namespace

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) {
    return LoadText(kVendorName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    return CryptoStorage::LoadCryptoStorageUint16(kInfo, kVendorIdId, vendorId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) {
    return LoadText(kProductName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return CryptoStorage::LoadCryptoStorageUint16(kInfo, kProductIdId, productId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) {
    return LoadText(kPartNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) {
    return LoadText(kProductURL, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) {
    return LoadText(kProductLabel, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) {
    return LoadText(kSerialNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month,
                                                                uint8_t& day) {
    uint8_t date[kManufacturingDateSize];
    ReturnErrorOnFailure(
        CryptoStorage::LoadCryptoStorageValue(kInfo, kManufacturingDateId, date, sizeof(date)));
    // The year is stored low byte first: E8 07 gives 0x07E8, which is 2024.
    year = static_cast<uint16_t>(date[0] | date[1] << 8);
    month = date[2];
    day = date[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    // The string doubles as the "has been set" mark, so that 0 remains a valid version number.
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(buf != nullptr && bufSize > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t length = strlen(m_hw_version_str);
    if (length > bufSize - 1)
        length = bufSize - 1;
    memcpy(buf, m_hw_version_str, length);
    buf[length] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(
    MutableByteSpan& uniqueIdSpan) {
    // Success with an empty span: a caller has to look at the size, not only at the error code, to
    // learn that there is no id.
    uniqueIdSpan.reduce_size(0);
    return CHIP_NO_ERROR;
}

// Stores both parts, replacing earlier ones. A 25-character string keeps its first 19, which
// leaves the last array element for the terminator; an empty string puts the version getters back
// to INCORRECT_STATE.
void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t number, const char* string) {
    vesk_check(string != nullptr);
    m_hw_version = number;
    const size_t length = strnlen(string, kHardwareVersionStringLength);
    memcpy(m_hw_version_str, string, length);
    m_hw_version_str[length] = '\0';
}

DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return &sInstance;
}

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProviderImpl() {
    return sInstance;
}

}  // namespace chip::DeviceLayer::ONP
