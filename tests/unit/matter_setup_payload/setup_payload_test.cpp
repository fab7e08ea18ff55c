/*
 * Checks the text codes built from a setup payload against fixed expected strings, and the two
 * encodings beneath them, Base38 and the Verhoeff check digit. TestPayload supplies one valid
 * payload that tests alter a field at a time, and Qr and Manual turn it into strings. The
 * rejection test calls the generators directly, because the helpers expect success.
 */
#include <gtest/gtest.h>

#include <string>

#include "chip/setup_payload/setup_payload.h"

using namespace chip;

namespace {

SetupPayload TestPayload(uint8_t rendezvous) {
    SetupPayload p;
    p.vendorID = 0xFFF1;
    p.productID = 0x8001;
    p.discriminator = 3840;
    p.setUpPINCode = 20202021;
    p.rendezvousInformation = rendezvous;
    return p;
}

// The buffer has one char beyond the longest code for the terminator. The generator shrinks the
// span to the text it wrote, so span.size() is the code's length.
std::string Qr(const SetupPayload& p) {
    char buf[kQRCodeMaxLength + 1];
    MutableCharSpan span(buf);
    EXPECT_EQ(QRCodeSetupPayloadGenerator(p).payloadBase38Representation(span), CHIP_NO_ERROR);
    return std::string(span.data(), span.size());
}

std::string Manual(const SetupPayload& p) {
    char buf[kManualCodeMaxLength + 1];
    MutableCharSpan span(buf);
    EXPECT_EQ(ManualSetupPayloadGenerator(p).payloadDecimalStringRepresentation(span),
              CHIP_NO_ERROR);
    return std::string(span.data(), span.size());
}

// The well-known development payload (vendor 0xFFF1, product 0x8001, discriminator 3840,
// passcode 20202021) in its published forms.
TEST(SetupPayload, DevelopmentPayloadMatchesItsPublishedCodes) {
    EXPECT_EQ(Qr(TestPayload(kRendezvousBLE)), "MT:-24J042C00KA0648G00");
    EXPECT_EQ(Qr(TestPayload(kRendezvousOnNetwork)), "MT:-24J0AFN00KA0648G00");
    EXPECT_EQ(Manual(TestPayload(kRendezvousOnNetwork)), "34970112332");
}

TEST(SetupPayload, CustomFlowManualCodeCarriesVendorAndProduct) {
    SetupPayload p = TestPayload(kRendezvousOnNetwork);
    p.commissioningFlow = CommissioningFlow::kCustom;
    const std::string code = Manual(p);
    // Stops the test here on a short code, since the substr calls and code[20] below need all 21
    // characters.
    ASSERT_EQ(code.size(), 21u);
    // The leading digit is 3840 >> 10 = 3, plus 4 to flag that vendor and product follow, giving
    // 7.
    EXPECT_EQ(code.substr(0, 10), "7497011233");
    // Five decimal digits each: 0xFFF1 is 65521 and 0x8001 is 32769.
    EXPECT_EQ(code.substr(10, 10), "6552132769");
    EXPECT_EQ(code[20], VerhoeffComputeCheckChar(code.data(), 20));
}

TEST(Verhoeff, CheckDigitCatchesSingleDigitAndTranspositionErrors) {
    // The classic example: 236 has check digit 3.
    EXPECT_EQ(VerhoeffComputeCheckChar("236", 3), '3');
    const std::string base = "3497011233";
    const char check = VerhoeffComputeCheckChar(base.data(), base.size());
    for (size_t i = 0; i < base.size(); ++i) {
        std::string typo = base;
        // Adding 1 modulo 10 turns 9 into 0, so the typo is still a digit and differs from the
        // original.
        typo[i] = static_cast<char>('0' + (typo[i] - '0' + 1) % 10);
        EXPECT_NE(VerhoeffComputeCheckChar(typo.data(), typo.size()), check) << i;
        // Swapping equal neighbours, such as the 11 in base, would leave the string and its check
        // digit unchanged.
        if (i + 1 < base.size() && base[i] != base[i + 1]) {
            std::string swapped = base;
            std::swap(swapped[i], swapped[i + 1]);
            EXPECT_NE(VerhoeffComputeCheckChar(swapped.data(), swapped.size()), check) << i;
        }
    }
}

TEST(SetupPayload, RejectsInvalidPayloadsAndShortBuffers) {
    for (uint32_t pin : {0u, 11111111u, 22222222u, 12345678u, 87654321u, 99999999u, 100000000u}) {
        SetupPayload p = TestPayload(kRendezvousOnNetwork);
        p.setUpPINCode = pin;
        // Roomy enough for either code, so the error comes from the passcode and not from the
        // buffer size.
        char buf[32];
        MutableCharSpan span(buf);
        EXPECT_EQ(QRCodeSetupPayloadGenerator(p).payloadBase38Representation(span),
                  CHIP_ERROR_INVALID_ARGUMENT)
            << pin;
        EXPECT_EQ(ManualSetupPayloadGenerator(p).payloadDecimalStringRepresentation(span),
                  CHIP_ERROR_INVALID_ARGUMENT)
            << pin;
    }
    SetupPayload p = TestPayload(kRendezvousOnNetwork);
    // One past the largest 12-bit discriminator, 0xFFF.
    p.discriminator = 0x1000;
    EXPECT_FALSE(p.IsValid());

    char small[11];  // no room for the terminator
    MutableCharSpan span(small);
    EXPECT_EQ(ManualSetupPayloadGenerator(TestPayload(kRendezvousOnNetwork))
                  .payloadDecimalStringRepresentation(span),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    // Holds the 22 characters of the code but not its terminator.
    char qrSmall[kQRCodeMaxLength];
    MutableCharSpan qrSpan(qrSmall);
    EXPECT_EQ(QRCodeSetupPayloadGenerator(TestPayload(kRendezvousOnNetwork))
                  .payloadBase38Representation(qrSpan),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(Base38, EncodesPartialGroups) {
    const uint8_t one[] = {0x01};
    const uint8_t two[] = {0xFF, 0xFF};
    char buf[8];
    MutableCharSpan a(buf);
    ASSERT_EQ(Base38Encode(ByteSpan(one), a), CHIP_NO_ERROR);
    // One byte becomes two characters, low digit first: 1 = 1 + 0*38.
    EXPECT_EQ(std::string(a.data(), a.size()), "10");
    // A new span is needed because the first encode shrank a to two characters.
    MutableCharSpan b(buf);
    ASSERT_EQ(Base38Encode(ByteSpan(two), b), CHIP_NO_ERROR);
    // 65535 = 23 + 14*38 + 7*38^2 + 1*38^3, least significant first
    EXPECT_EQ(std::string(b.data(), b.size()), "NE71");
}

}  // namespace
