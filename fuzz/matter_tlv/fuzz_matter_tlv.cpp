// Arbitrary bytes through the Matter TLV reader, walking every element of every container and
// reading each value every way the reader offers. Whatever the reader accepts whole is written
// again with the writer and read back: both readings must agree element for element, so that
// the reader and the writer check each other.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "chip/tlv/tlv.h"
#include "fuzz_expect.h"

using namespace chip;
using namespace chip::TLV;

namespace {

// One element flattened so that two readings can be compared field by field. Nesting is kept by
// order alone: a container adds its own item, then its children, then an end item. Each Item is
// created zeroed, so a field its type does not use stays 0 and compares equal.
struct Item {
    int type;     // TLVType, or 0x7F for the end of a container
    int tagKind;  // 0 anonymous, 1 context, 2 profile
    uint32_t profile;
    uint32_t number;
    uint64_t value;  // integer, boolean or float bits
    bool wide;       // a float written in 8 bytes
    std::string bytes;
};

// Without end items, the arrays [[1], 2] and [[1, 2]] would flatten to the same list, and a writer
// that closed a container in the wrong place would go unnoticed.
constexpr int kEnd = 0x7F;

// Takes the type and tag only, so Walk can use it for containers and plain values alike. The
// profile and number are asked for only when the tag kind has them.
void Record(const TLVReader& r, Item& item) {
    const Tag tag = r.GetTag();
    item.type = r.GetType();
    item.tagKind = tag.IsAnonymous() ? 0 : tag.IsContext() ? 1 : 2;
    item.profile = tag.IsProfile() ? tag.ProfileId() : 0;
    item.number = tag.IsAnonymous() ? 0 : tag.Number();
}

// Reads every value of the current element; the narrow reads must agree with the wide one.
CHIP_ERROR ReadValue(const TLVReader& r, Item& item) {
    switch (r.GetType()) {
        case kTLVType_SignedInteger: {
            int64_t v = 0;
            EXPECT(r.Get(v) == CHIP_NO_ERROR);
            int8_t v8 = 0;
            // The check works in both directions: 200 must be refused as int8_t but accepted as
            // int32_t. The value is compared only when it fits, since a refused read yields
            // nothing to compare.
            const bool fits8 = v >= INT8_MIN && v <= INT8_MAX;
            EXPECT((r.Get(v8) == CHIP_NO_ERROR) == fits8);
            EXPECT(!fits8 || v8 == v);
            int32_t v32 = 0;
            const bool fits32 = v >= INT32_MIN && v <= INT32_MAX;
            EXPECT((r.Get(v32) == CHIP_NO_ERROR) == fits32);
            EXPECT(!fits32 || v32 == v);
            uint64_t u = 0;
            EXPECT(r.Get(u) != CHIP_NO_ERROR);  // no reading across signedness
            // The cast keeps the bit pattern, so -1 is held as 0xFFFFFFFFFFFFFFFF and Rewrite
            // casts it back unchanged.
            item.value = static_cast<uint64_t>(v);
            return CHIP_NO_ERROR;
        }
        case kTLVType_UnsignedInteger: {
            uint64_t v = 0;
            EXPECT(r.Get(v) == CHIP_NO_ERROR);
            uint8_t v8 = 0;
            EXPECT((r.Get(v8) == CHIP_NO_ERROR) == (v <= UINT8_MAX));
            uint16_t v16 = 0;
            EXPECT((r.Get(v16) == CHIP_NO_ERROR) == (v <= UINT16_MAX));
            EXPECT(v > UINT16_MAX || v16 == v);
            bool b = false;
            // Even 0 and 1 must be refused as a boolean, because the element's type decides and
            // not its value.
            EXPECT(r.Get(b) != CHIP_NO_ERROR);
            item.value = v;
            return CHIP_NO_ERROR;
        }
        case kTLVType_Boolean: {
            bool b = false;
            EXPECT(r.Get(b) == CHIP_NO_ERROR);
            item.value = b;
            return CHIP_NO_ERROR;
        }
        case kTLVType_FloatingPointNumber: {
            double d = 0;
            EXPECT(r.Get(d) == CHIP_NO_ERROR);
            ByteSpan encoding;
            EXPECT(r.GetElementEncoding(encoding) == CHIP_NO_ERROR && !encoding.empty());
            // The reader reports one type for both float widths, so the width comes from the low
            // five bits of the control byte; the upper three give the tag form.
            item.wide = (encoding.data()[0] & 0x1F) == 0x0B;
            if (item.wide) {
                // Bits are stored, not a number: a NaN never equals itself as a double, but its
                // bits do, and -0.0 stays distinct from 0.0.
                memcpy(&item.value, &d, sizeof(d));
            } else {
                float f = 0;
                EXPECT(r.Get(f) == CHIP_NO_ERROR);
                uint32_t bits = 0;
                memcpy(&bits, &f, sizeof(f));
                item.value = bits;
            }
            return CHIP_NO_ERROR;
        }
        case kTLVType_UTF8String:
        case kTLVType_ByteString: {
            const size_t len = r.GetLength();
            // The spare byte gives an empty string a real buffer to pass too.
            std::vector<uint8_t> copy(len + 1);
            EXPECT(r.GetBytes(copy.data(), len) == CHIP_NO_ERROR);
            // With a length of 0, len - 1 would wrap to the largest size_t. Otherwise a buffer one
            // byte short must be refused, not filled with a truncated value.
            if (len > 0) {
                EXPECT(r.GetBytes(copy.data(), len - 1) == CHIP_ERROR_BUFFER_TOO_SMALL);
            }
            if (r.GetType() == kTLVType_ByteString) {
                ByteSpan span;
                EXPECT(r.Get(span) == CHIP_NO_ERROR && span.size() == len);
                EXPECT(len == 0 || memcmp(span.data(), copy.data(), len) == 0);
            } else {
                CharSpan span;
                const CHIP_ERROR err = r.Get(span);
                // Malformed UTF-8 is the one failure a text may have. Walk passes it up, and the
                // input is dropped before this element is written.
                if (err != CHIP_NO_ERROR) {
                    EXPECT(err == CHIP_ERROR_INVALID_UTF8);
                    return err;
                }
                EXPECT(span.size() == len);
                EXPECT(len == 0 || memcmp(span.data(), copy.data(), len) == 0);
                std::vector<char> text(len + 1);
                // The terminator needs room of its own: "abc" fits in 4 bytes and must be refused
                // in 3.
                EXPECT(r.GetString(text.data(), len + 1) == CHIP_NO_ERROR && text[len] == '\0');
                EXPECT(r.GetString(text.data(), len) == CHIP_ERROR_BUFFER_TOO_SMALL);
            }
            // The explicit length keeps zero bytes inside the string.
            item.bytes.assign(reinterpret_cast<const char*>(copy.data()), len);
            return CHIP_NO_ERROR;
        }
        case kTLVType_Null:
            EXPECT(r.IsNull());
            return CHIP_NO_ERROR;
        default:
            EXPECT(false);
            return CHIP_ERROR_INTERNAL;
    }
}

// The inverse of ReadValue: each case undoes how that type was packed into value or bytes.
CHIP_ERROR Rewrite(TLVWriter& w, const Item& item) {
    Tag tag = item.tagKind == 0   ? AnonymousTag()
              : item.tagKind == 1 ? ContextTag(static_cast<uint8_t>(item.number))
                                  : ProfileTag(item.profile, item.number);
    switch (item.type) {
        case kTLVType_SignedInteger:
            return w.PutSigned(tag, static_cast<int64_t>(item.value));
        case kTLVType_UnsignedInteger:
            return w.PutUnsigned(tag, item.value);
        case kTLVType_Boolean:
            return w.PutBoolean(tag, item.value != 0);
        case kTLVType_FloatingPointNumber:
            if (item.wide) {
                double d;
                memcpy(&d, &item.value, sizeof(d));
                return w.Put(tag, d);
            } else {
                float f;
                const uint32_t bits = static_cast<uint32_t>(item.value);
                memcpy(&f, &bits, sizeof(f));
                return w.Put(tag, f);
            }
        case kTLVType_UTF8String:
            return w.PutString(tag, item.bytes.data(), item.bytes.size());
        case kTLVType_ByteString:
            return w.PutBytes(tag, reinterpret_cast<const uint8_t*>(item.bytes.data()),
                              item.bytes.size());
        case kTLVType_Null:
            return w.PutNull(tag);
        default:
            return CHIP_ERROR_INTERNAL;
    }
}

// Depth-first walk of the current container; with a writer, the same elements are written.
CHIP_ERROR Walk(TLVReader& r, TLVWriter* w, std::vector<Item>& items, int depth) {
    // Handles one sibling per turn and recurses for children. Reaching the end is the normal way
    // out at every depth; after another error the items and output are incomplete and must not be
    // compared.
    for (;;) {
        CHIP_ERROR err = r.Next();
        if (err == CHIP_ERROR_END_OF_TLV)
            return CHIP_NO_ERROR;
        if (err != CHIP_NO_ERROR)
            return err;
        // Depth counts the open containers, starting from 0, so an element inside
        // kMaxContainerDepth of them passes and one level deeper fails.
        EXPECT(depth <= kMaxContainerDepth);
        Item item{};
        Record(r, item);
        if (r.GetContainerType() == kTLVType_Structure)
            EXPECT(!r.GetTag().IsAnonymous());
        if (r.GetContainerType() == kTLVType_Array)
            EXPECT(r.GetTag().IsAnonymous());
        if (TLVTypeIsContainer(r.GetType())) {
            // The type is saved before entering, since the reader then moves on to the children.
            // Each call keeps its own outer and outerW, which must go back to the reader and
            // writer when this same container is closed.
            const TLVType type = r.GetType();
            items.push_back(item);
            TLVType outer, outerW = kTLVType_NotSpecified;
            ReturnErrorOnFailure(r.EnterContainer(outer));
            if (w != nullptr) {
                Tag tag = item.tagKind == 0   ? AnonymousTag()
                          : item.tagKind == 1 ? ContextTag(static_cast<uint8_t>(item.number))
                                              : ProfileTag(item.profile, item.number);
                // Reader errors are returned because the input may be bad, but the writer must
                // take whatever the reader has accepted.
                EXPECT(w->StartContainer(tag, type, outerW) == CHIP_NO_ERROR);
            }
            ReturnErrorOnFailure(Walk(r, w, items, depth + 1));
            ReturnErrorOnFailure(r.ExitContainer(outer));
            if (w != nullptr)
                EXPECT(w->EndContainer(outerW) == CHIP_NO_ERROR);
            Item end{};
            end.type = kEnd;
            items.push_back(end);
            continue;
        }
        ReturnErrorOnFailure(ReadValue(r, item));
        if (w != nullptr)
            EXPECT(Rewrite(*w, item) == CHIP_NO_ERROR);
        items.push_back(item);
    }
}

// Floats are compared as bits together with their width, so a double rewritten as a float counts
// as a difference.
bool Same(const Item& a, const Item& b) {
    return a.type == b.type && a.tagKind == b.tagKind && a.profile == b.profile &&
           a.number == b.number && a.value == b.value && a.wide == b.wide && a.bytes == b.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks whether implicit-profile tags have a profile to stand for.
    const bool implicit = (data[0] & 1) != 0;
    data++;
    size--;

    TLVReader reader;
    reader.Init(data, size);
    if (implicit)
        reader.ImplicitProfileId = 0xFFF10001;
    // The output can be longer than the input: a null with a two-byte implicit-profile tag takes 3
    // bytes, but 7 with its profile spelled out. Four times the size covers that.
    std::vector<uint8_t> out(4 * size + 64);
    TLVWriter writer;
    writer.Init(out.data(), out.size());
    std::vector<Item> items;
    if (Walk(reader, &writer, items, 0) != CHIP_NO_ERROR)
        return 0;
    // Success must mean that every byte was consumed, with no unread tail.
    EXPECT(reader.GetLengthRead() == size);
    EXPECT(writer.Finalize() == CHIP_NO_ERROR);

    TLVReader again;
    // This reader is given no implicit profile, so one filled in during the first reading must be
    // present in the rewritten bytes. Only the written length is passed, as the buffer is larger.
    again.Init(out.data(), writer.GetLengthWritten());
    std::vector<Item> reread;
    EXPECT(Walk(again, nullptr, reread, 0) == CHIP_NO_ERROR);
    // Must come before the loop, which indexes both lists by the length of the first.
    EXPECT(reread.size() == items.size());
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT(Same(items[i], reread[i]));
    return 0;
}
