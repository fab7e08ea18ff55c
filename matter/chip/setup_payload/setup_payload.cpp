/*
 * Checks onboarding data and renders it as QR text or as a manual pairing code. Both generators
 * reject an invalid payload first, because their fixed field widths rely on the ranges that
 * IsValid enforces. The QR path packs the fields into 11 bytes through BitWriter and passes them
 * to Base38Encode. The manual path splits discriminator and passcode bits over decimal groups and
 * appends a Verhoeff check digit. Output goes to the caller's span, which is shortened to the text
 * on success.
 */
#include "chip/setup_payload/setup_payload.h"

#include <cstdio>
#include <cstring>

namespace chip {

namespace {

// A character's index is its base-38 digit value, so the order is part of the format.
constexpr char kBase38Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

// Verhoeff tables: the dihedral group D5, the position permutation and inverses.
constexpr uint8_t kD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
// The row is the digit's position counted from the right, modulo 8.
constexpr uint8_t kP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                               {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                               {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                               {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
// kD[c][kInv[c]] is 0 for each c, for example kD[1][4].
constexpr uint8_t kInv[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Fields go in least significant bit first, as the QR payload's bit stream is defined.
class BitWriter {
  public:
    // buf is a reference to an array, so sizeof gives 11 and not a pointer's size. Zeroing matters
    // because Put only sets bits.
    explicit BitWriter(uint8_t (&buf)[11]) : mBuf(buf) { memset(mBuf, 0, sizeof(buf)); }
    // Callers must keep the total within 88 bits. After a 3-bit version of 0, vendor id 0xFFF1
    // puts its low five bits (0x11) at bit 3, making the first byte 0x88.
    void Put(uint64_t value, size_t bits) {
        for (size_t i = 0; i < bits; ++i, ++mPos) {
            if ((value >> i) & 1u)
                mBuf[mPos / 8] |= static_cast<uint8_t>(1u << (mPos % 8));
        }
    }
    size_t Bits() const { return mPos; }

  private:
    uint8_t (&mBuf)[11];
    size_t mPos = 0;
};

}  // namespace

bool SetupPayload::IsValidSetupPIN(uint32_t pin) {
    // The upper bound also removes 99999999, the one repeated-digit code that the modulo test
    // below is not needed for.
    if (pin == 0 || pin > 99999998)
        return false;
    if (pin == 12345678 || pin == 87654321)
        return false;
    // 11111111 ... 88888888
    return pin % 11111111 != 0;
}

bool SetupPayload::IsValid() const {
    return version == 0 && discriminator <= 0xFFF && IsValidSetupPIN(setUpPINCode) &&
           static_cast<uint8_t>(commissioningFlow) <= 2 && (rendezvousInformation & ~0x0F) == 0;
}

CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out) {
    const size_t full = in.size() / 3, rest = in.size() % 3;
    // A group takes the fewest characters that hold its values: 38^5 exceeds 2^24, but 38^3 is
    // 54872, below 65536, so two bytes need four. The extra 1 checked below is for the terminator.
    const size_t needed = full * 5 + (rest == 2 ? 4 : rest == 1 ? 2 : 0);
    VerifyOrReturnError(out.size() >= needed + 1, CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t o = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = in.size() - i >= 3 ? 3 : in.size() - i;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k)
            v |= static_cast<uint32_t>(in[i + k]) << (8 * k);
        const size_t chars = n == 3 ? 5 : n == 2 ? 4 : 2;
        for (size_t c = 0; c < chars; ++c) {
            // Least significant digit first: a lone byte 255 gives 27 and then 6, so "R6".
            out[o++] = kBase38Chars[v % 38];
            v /= 38;
        }
    }
    out[o] = '\0';
    out.reduce_size(o);
    return CHIP_NO_ERROR;
}

// Walks from the right, starting at permutation row 1 because row 0 belongs to the check digit
// itself. For "236" c goes 0, 3, 1, 2, and kInv[2] gives '3'. The input must be decimal digits
// only, since each one indexes a table.
char VerhoeffComputeCheckChar(const char* digits, size_t len) {
    uint8_t c = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t d = static_cast<uint8_t>(digits[len - 1 - i] - '0');
        c = kD[c][kP[(i + 1) % 8][d]];
    }
    return static_cast<char>('0' + kInv[c]);
}

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(MutableCharSpan& out) const {
    VerifyOrReturnError(mPayload.IsValid(), CHIP_ERROR_INVALID_ARGUMENT);
    // The widths below add up to 88 bits, exactly 11 bytes, so no byte is left partly filled.
    uint8_t bits[11];
    BitWriter w(bits);
    w.Put(mPayload.version, 3);
    w.Put(mPayload.vendorID, 16);
    w.Put(mPayload.productID, 16);
    w.Put(static_cast<uint8_t>(mPayload.commissioningFlow), 2);
    w.Put(mPayload.rendezvousInformation, 8);
    w.Put(mPayload.discriminator, 12);
    w.Put(mPayload.setUpPINCode, 27);
    w.Put(0, 4);  // padding
    VerifyOrReturnError(out.size() >= 4, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out.data(), "MT:", 3);
    MutableCharSpan rest = out.SubSpan(3);
    // Needs 19 characters and a terminator after the prefix, so out must hold 23. If it does not,
    // the prefix has already been written but out keeps its size.
    ReturnErrorOnFailure(Base38Encode(ByteSpan(bits), rest));
    out.reduce_size(3 + rest.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(
    MutableCharSpan& out) const {
    VerifyOrReturnError(mPayload.IsValid(), CHIP_ERROR_INVALID_ARGUMENT);
    const bool vidPid = mPayload.commissioningFlow != CommissioningFlow::kStandard;
    const size_t len = vidPid ? 21 : 11;
    VerifyOrReturnError(out.size() >= len + 1, CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint32_t shortDisc = mPayload.discriminator >> 8;
    const uint32_t pin = mPayload.setUpPINCode;
    // With discriminator 0xF00 and passcode 20202021 in the standard flow, the chunks are 3, 49701
    // and 1233, giving "3497011233" before the check digit. The 4 flags that vendor and product
    // ids follow.
    const uint32_t chunk1 = (vidPid ? 4u : 0u) | (shortDisc >> 2);
    const uint32_t chunk2 = ((shortDisc & 0x3u) << 14) | (pin & 0x3FFFu);
    const uint32_t chunk3 = pin >> 14;
    char text[kManualCodeMaxLength + 1];
    int n = snprintf(text, sizeof(text), "%01u%05u%04u", static_cast<unsigned>(chunk1),
                     static_cast<unsigned>(chunk2), static_cast<unsigned>(chunk3));
    if (vidPid) {
        n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%05u%05u",
                      static_cast<unsigned>(mPayload.vendorID),
                      static_cast<unsigned>(mPayload.productID));
    }
    // The printf widths are minimums, so this catches a chunk that grew past its digits. The
    // largest passcode gives 6103 for chunk3, which fits in four.
    VerifyOrReturnError(static_cast<size_t>(n) == len - 1, CHIP_ERROR_INTERNAL);
    text[len - 1] = VerhoeffComputeCheckChar(text, len - 1);
    text[len] = '\0';
    memcpy(out.data(), text, len + 1);
    out.reduce_size(len);
    return CHIP_NO_ERROR;
}

}  // namespace chip
