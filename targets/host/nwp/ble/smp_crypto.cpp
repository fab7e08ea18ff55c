/*
 * Builds the pairing functions on one primitive, AES-128 of a single block. aes_cmac chains aes128
 * over a message, and f4, f5, f6 and g2 each concatenate their inputs in a fixed order and
 * authenticate the result; ah uses the block cipher directly. No state is kept between calls. The
 * order and width of the inputs are part of the protocol, so a change to either makes the results
 * disagree with the peer's.
 */
#include "smp_crypto.h"

#include <mbedtls/aes.h>

#include <cstring>
#include <vector>

namespace vesk_nwp::ble {

namespace {

// Doubling in GF(2^128) for the CMAC subkeys.
Key128 shift_left_xor(const Key128& in) {
    Key128 out;
    uint8_t carry = 0;
    // Octet 15 is the least significant, so the loop runs upwards from it and hands each octet's
    // top bit to the next.
    for (int i = 15; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(in[i] << 1 | carry);
        carry = in[i] >> 7;
    }
    // The bit shifted out of the top is folded back in: an input of 0x80 followed by zeros becomes
    // all zeros with 0x87 at the end.
    if (in[0] & 0x80)
        out[15] ^= 0x87;
    return out;
}

void put(std::vector<uint8_t>& m, const uint8_t* p, size_t n) {
    m.insert(m.end(), p, p + n);
}

}  // namespace

Key128 aes128(const Key128& key, const Key128& plaintext) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 128);
    Key128 out;
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, plaintext.data(), out.data());
    mbedtls_aes_free(&aes);
    return out;
}

Key128 aes_cmac(const Key128& key, const uint8_t* message, size_t length) {
    const Key128 l = aes128(key, Key128{});
    const Key128 k1 = shift_left_xor(l);
    const Key128 k2 = shift_left_xor(k1);
    // An empty message still takes one block, made of padding alone. f4's 65 octets take 5 blocks,
    // the last holding one octet.
    const size_t blocks = length == 0 ? 1 : (length + 15) / 16;
    const bool complete = length != 0 && length % 16 == 0;
    Key128 x{};
    for (size_t b = 0; b < blocks; ++b) {
        Key128 block{};
        const size_t at = b * 16;
        // n is 0 only for an empty message, and the copy is then skipped.
        const size_t n = length - at < 16 ? length - at : 16;
        if (n > 0)
            memcpy(block.data(), message + at, n);
        if (b == blocks - 1) {
            if (complete) {
                for (int i = 0; i < 16; ++i)
                    block[i] ^= k1[i];
            } else {
                // n is below 16 here, because a full last block took the other branch.
                block[n] = 0x80;  // padding 10...0
                for (int i = 0; i < 16; ++i)
                    block[i] ^= k2[i];
            }
        }
        for (int i = 0; i < 16; ++i)
            block[i] ^= x[i];
        x = aes128(key, block);
    }
    return x;
}

Key128 f4(const Coord256& u, const Coord256& v, const Key128& x, uint8_t z) {
    std::vector<uint8_t> m;
    put(m, u.data(), 32);
    put(m, v.data(), 32);
    m.push_back(z);
    return aes_cmac(x, m.data(), m.size());
}

F5Keys f5(const Coord256& w, const Key128& n1, const Key128& n2, const Address56& a1,
          const Address56& a2) {
    static constexpr Key128 SALT = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                    0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    static constexpr uint8_t KEY_ID[4] = {0x62, 0x74, 0x6C, 0x65};  // "btle"
    // The DH key is first condensed into t, which then keys both rounds.
    const Key128 t = aes_cmac(SALT, w.data(), w.size());
    // The rounds differ only in the counter: 0 gives the MacKey, 1 the LTK. The message is 1 + 4 +
    // 32 + 14 + 2 = 53 octets.
    auto round = [&](uint8_t counter) {
        std::vector<uint8_t> m;
        m.push_back(counter);
        put(m, KEY_ID, 4);
        put(m, n1.data(), 16);
        put(m, n2.data(), 16);
        put(m, a1.data(), 7);
        put(m, a2.data(), 7);
        m.push_back(0x01);  // length 256 bits
        m.push_back(0x00);
        return aes_cmac(t, m.data(), m.size());
    };
    return {round(0), round(1)};
}

Key128 f6(const Key128& w, const Key128& n1, const Key128& n2, const Key128& r,
          const std::array<uint8_t, 3>& io_cap, const Address56& a1, const Address56& a2) {
    std::vector<uint8_t> m;
    put(m, n1.data(), 16);
    put(m, n2.data(), 16);
    put(m, r.data(), 16);
    put(m, io_cap.data(), 3);
    put(m, a1.data(), 7);
    put(m, a2.data(), 7);
    return aes_cmac(w, m.data(), m.size());
}

uint32_t g2(const Coord256& u, const Coord256& v, const Key128& x, const Key128& y) {
    std::vector<uint8_t> m;
    put(m, u.data(), 32);
    put(m, v.data(), 32);
    put(m, y.data(), 16);
    const Key128 out = aes_cmac(x, m.data(), m.size());
    // Keeps the last four octets of the CMAC, its value mod 2^32.
    return uint32_t{out[12]} << 24 | uint32_t{out[13]} << 16 | uint32_t{out[14]} << 8 | out[15];
}

uint32_t ah(const Key128& irk, uint32_t prand) {
    Key128 r{};
    // Only the low 24 bits of prand are used: 0x7A1B2C fills octets 13 to 15 with 7A 1B 2C.
    r[13] = static_cast<uint8_t>(prand >> 16);
    r[14] = static_cast<uint8_t>(prand >> 8);
    r[15] = static_cast<uint8_t>(prand);
    const Key128 out = aes128(irk, r);
    return uint32_t{out[13]} << 16 | uint32_t{out[14]} << 8 | out[15];
}

}  // namespace vesk_nwp::ble
