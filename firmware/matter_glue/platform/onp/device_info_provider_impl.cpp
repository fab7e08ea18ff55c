/*
 * Keeps user labels in key-value storage under keys built from endpoint and index, and gives out
 * fixed lists of locales and calendar types. The count and the labels are separate entries, and no
 * method here checks one against the other, so the caller must keep them in step. A label is
 * written as a small TLV structure and read back field by field in the same order.
 */
#include "matter_glue/platform/onp/device_info_provider_impl.h"

#include <cstdio>
#include <cstring>

#include "chip/tlv/tlv.h"

namespace chip::DeviceLayer::ONP {

namespace {

constexpr CharSpan kSupportedLocales[] = {CharSpan("en-US", 5), CharSpan("zh-CN", 5),
                                          CharSpan("ru-RU", 5)};
constexpr uint8_t kCalendarTypeGregorian = 4;
constexpr uint8_t kSupportedCalendarTypes[] = {kCalendarTypeGregorian};

constexpr TLV::Tag kLabelNameTag = TLV::ContextTag(0);
constexpr TLV::Tag kLabelValueTag = TLV::ContextTag(1);

// "g/userlbl/ffff/ffffffff" and its terminator.
constexpr size_t kUserLabelKeySize = 24;

// The array sits in a struct so that the key functions can return it by value. The temporary lives
// to the end of the full expression, so its text stays valid during the storage call it is passed
// to.
struct LabelKey {
    char text[kUserLabelKeySize];
};

// Endpoint 10 gives "g/userlbl/a".
LabelKey CountKey(uint16_t endpoint) {
    LabelKey key;
    snprintf(key.text, sizeof(key.text), "g/userlbl/%x", static_cast<unsigned>(endpoint));
    return key;
}

// Endpoint 1 with index 16 gives "g/userlbl/1/10". The second slash keeps that apart from endpoint
// 0x11 with index 0, "g/userlbl/11/0".
LabelKey EntryKey(uint16_t endpoint, uint32_t index) {
    LabelKey key;
    snprintf(key.text, sizeof(key.text), "g/userlbl/%x/%lx", static_cast<unsigned>(endpoint),
             static_cast<unsigned long>(index));
    return key;
}

// Terminated copy of text cut to N characters.
template <size_t N>
void CopyCut(CharSpan text, char (&out)[N]) {
    // N counts the terminator: a 20-byte text copied into char[17] keeps 16 bytes. The cut counts
    // bytes, not UTF-8 characters.
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (length > 0)
        memcpy(out, text.data(), length);
    out[length] = '\0';
}

DeviceInfoProviderImpl sInstance;

}  // namespace

DeviceInfoProviderImpl::Iterator<CharSpan> DeviceInfoProviderImpl::SupportedLocales() {
    // The iterator holds only a pointer, which stays valid because the array is static. Each call
    // starts again at the first item.
    return Iterator<CharSpan>(kSupportedLocales, sizeof(kSupportedLocales) / sizeof(CharSpan));
}

DeviceInfoProviderImpl::Iterator<uint8_t> DeviceInfoProviderImpl::SupportedCalendarTypes() {
    // sizeof is the item count here because an item is one byte.
    return Iterator<uint8_t>(kSupportedCalendarTypes, sizeof(kSupportedCalendarTypes));
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(uint16_t endpoint, size_t length) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // The count is stored in 4 bytes; without this check a 64-bit length of 0x100000001 would be
    // stored as 1.
    VerifyOrReturnError(length <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    const uint32_t count = static_cast<uint32_t>(length);
    // Low byte first on any processor: 258 is stored as 02 01 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    return mStorage->SyncSetKeyValue(CountKey(endpoint).text, bytes, sizeof(bytes));
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(uint16_t endpoint, size_t& length) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    uint8_t bytes[4] = {};
    uint16_t size = sizeof(bytes);
    // size goes in as the buffer's capacity and comes back as the length read. On failure the
    // storage's error is passed on and length stays as it was.
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(CountKey(endpoint).text, bytes, size));
    // A shorter entry would leave some of the zeroed bytes in the number and pass for a valid
    // count.
    VerifyOrReturnError(size == sizeof(bytes), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    length = static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 |
             static_cast<size_t>(bytes[2]) << 16 | static_cast<size_t>(bytes[3]) << 24;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(uint16_t endpoint, size_t index,
                                                  const UserLabel& label) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    // Apart from its texts the structure takes 8 bytes: 1 to open, 1 to close, and 3 for each
    // field (control, tag, length). That leaves 34 of the 42 for both texts together.
    uint8_t buf[kUserLabelTLVMaxSize];
    TLV::TLVWriter writer;
    writer.Init(buf, sizeof(buf));
    TLV::TLVType outer;
    // A label that does not fit fails in one of these steps, before storage is touched, so an
    // earlier label at this index stays.
    ReturnErrorOnFailure(
        writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(kLabelNameTag, label.label));
    ReturnErrorOnFailure(writer.Put(kLabelValueTag, label.value));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    return mStorage->SyncSetKeyValue(EntryKey(endpoint, static_cast<uint32_t>(index)).text, buf,
                                     static_cast<uint16_t>(writer.GetLengthWritten()));
}

CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(uint16_t endpoint, size_t index) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    // Removes this one entry: the stored count does not change, and labels at higher indexes keep
    // their places.
    return mStorage->SyncDeleteKeyValue(EntryKey(endpoint, static_cast<uint32_t>(index)).text);
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelAt(uint16_t endpoint, size_t index,
                                                  char (&label)[kMaxLabelNameLength + 1],
                                                  char (&value)[kMaxLabelValueLength + 1]) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(index <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t buf[kUserLabelTLVMaxSize];
    uint16_t size = sizeof(buf);
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(
        EntryKey(endpoint, static_cast<uint32_t>(index)).text, buf, size));
    TLV::TLVReader reader;
    reader.Init(buf, size);
    TLV::TLVType outer;
    // Next fails on another type or tag, so the layout read here must match what SetUserLabelAt
    // writes: a structure with label first, then value.
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CharSpan text;
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_UTF8String, kLabelNameTag));
    ReturnErrorOnFailure(reader.Get(text));
    // text points into buf, so it is copied out before this method returns. If a later step fails,
    // label is already filled; use both outputs only on CHIP_NO_ERROR.
    CopyCut(text, label);
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_UTF8String, kLabelValueTag));
    ReturnErrorOnFailure(reader.Get(text));
    CopyCut(text, value);
    // Its result is returned, so a structure that cannot be left properly is an error even though
    // both texts were read.
    return reader.ExitContainer(outer);
}

DeviceInfoProvider* GetDeviceInfoProvider() {
    return &sInstance;
}

}  // namespace chip::DeviceLayer::ONP
