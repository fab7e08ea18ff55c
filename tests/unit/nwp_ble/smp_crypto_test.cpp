// The toolbox against RFC 4493's AES-CMAC examples and the sample data of the Bluetooth Core
// standard's security manager appendix.
#include "smp_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk_nwp::ble {
namespace {

// Turns sample data written as hex text into N octets, first pair first: "2b7e" becomes 0x2b,
// 0x7e. Spaces are left out, so values can be grouped in words of four octets. The digit count is
// checked against N to catch a slip in copying.
template <size_t N>
std::array<uint8_t, N> Hex(const std::string& text) {
    std::array<uint8_t, N> out{};
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    EXPECT_EQ(digits.size(), 2 * N) << text;
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(SmpCrypto, AesCmacMatchesTheRfc4493Examples) {
    const Key128 key = Hex<16>("2b7e1516 28aed2a6 abf71588 09cf4f3c");
    const auto message = Hex<64>(
        "6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
        "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");
    struct Case {
        size_t length;
        const char* mac;
    };
    // The lengths are prefixes of the one message and cover the ways CMAC treats the last block:
    // an empty message, one whole block, a last block of 8 octets (40 = 2 * 16 + 8) and four whole
    // blocks. Whole and padded last blocks use different subkeys.
    const Case cases[] = {
        {0, "bb1d6929 e9593728 7fa37d12 9b756746"},
        {16, "070a16b4 6b4d4144 f79bdd9d d04a287c"},
        {40, "dfa66747 de9ae630 30ca3261 1497c827"},
        {64, "51f0bebf 7e3b9d92 fc497417 79363cfe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aes_cmac(key, message.data(), c.length), Hex<16>(c.mac)) << c.length;
}

// The values shared by the sample data of f4, f5, f6 and g2.
const Coord256 U =
    Hex<32>("20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6");
const Coord256 V =
    Hex<32>("55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd");
const Key128 X = Hex<16>("d5cb8454 d177733e ffffb2ec 712baeab");
const Key128 N2 = Hex<16>("a6e8e7cc 25a75f6e 216583f7 ff3dc4cf");
// Seven octets: the address type first, here 0, then the six octets of the address with the most
// significant first.
const Address56 A1 = Hex<7>("00561237 37bfce");
const Address56 A2 = Hex<7>("00a71370 2dcfc1");

TEST(SmpCrypto, F4MatchesTheSampleData) {
    EXPECT_EQ(f4(U, V, X, 0x00), Hex<16>("f2c916f1 07a9bd1c f1eda1be a974872d"));
}

TEST(SmpCrypto, F5MatchesTheSampleData) {
    const Coord256 w =
        Hex<32>("ec0234a3 57c8ad05 341010a6 0a397d9b 99796b13 b4f866f1 868d34f3 73bfa698");
    // One call derives both keys from the shared secret w. The MAC key expected here is the one
    // the f6 test takes as its input.
    const F5Keys keys = f5(w, X, N2, A1, A2);
    EXPECT_EQ(keys.mac_key, Hex<16>("2965f176 a1084a02 fd3f6a20 ce636e20"));
    EXPECT_EQ(keys.ltk, Hex<16>("69867911 69d7cd23 980522b5 94750a38"));
}

TEST(SmpCrypto, F6MatchesTheSampleData) {
    const Key128 mac_key = Hex<16>("2965f176 a1084a02 fd3f6a20 ce636e20");
    const Key128 r = Hex<16>("12a3343b b453bb54 08da42d2 0c2d0fc8");
    // The three octets are the IO capabilities. Swapping the nonces or the addresses would change
    // the result, so the argument order is tested too.
    EXPECT_EQ(f6(mac_key, X, N2, r, Hex<3>("010102"), A1, A2),
              Hex<16>("e3c47398 9cd0e8c5 d26c0b09 da958f61"));
}

TEST(SmpCrypto, G2MatchesTheSampleData) {
    // g2 gives the full 32-bit value. The six digits a user compares are its remainder modulo
    // 1000000: 0x2f9ed5ba is 798938554, shown as 938554.
    EXPECT_EQ(g2(U, V, X, N2), 0x2f9ed5bau);
}

TEST(SmpCrypto, AhMatchesTheSampleData) {
    // Both the random part and the hash are 24 bits wide, the two halves of a resolvable private
    // address.
    EXPECT_EQ(ah(Hex<16>("ec0234a3 57c8ad05 341010a6 0a397d9b"), 0x708194), 0x0dfbaau);
}

}  // namespace
}  // namespace vesk_nwp::ble
