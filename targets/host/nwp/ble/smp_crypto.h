// The security manager's cryptographic toolbox (LE Secure Connections): AES-128, AES-CMAC and
// the functions f4, f5, f6, g2 and ah built on them. Values are byte arrays in the order the
// Bluetooth Core standard writes them, most significant octet first; PDUs carry them
// least significant octet first, and the protocol layer reverses them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk_nwp::ble {

using Key128 = std::array<uint8_t, 16>;
using Coord256 = std::array<uint8_t, 32>;
// An address with its type in front: 0 public, 1 random (56 bits as f5 and f6 take it).
using Address56 = std::array<uint8_t, 7>;

Key128 aes128(const Key128& key, const Key128& plaintext);
Key128 aes_cmac(const Key128& key, const uint8_t* message, size_t length);

// Confirm values: f4(U, V, X, Z) = AES-CMAC_X(U || V || Z).
Key128 f4(const Coord256& u, const Coord256& v, const Key128& x, uint8_t z);
struct F5Keys {
    Key128 mac_key;
    Key128 ltk;
};
// The MacKey and the LTK from the DH key W.
F5Keys f5(const Coord256& w, const Key128& n1, const Key128& n2, const Address56& a1,
          const Address56& a2);
// DH key checks: f6(W, N1, N2, R, IOcap, A1, A2).
Key128 f6(const Key128& w, const Key128& n1, const Key128& n2, const Key128& r,
          const std::array<uint8_t, 3>& io_cap, const Address56& a1, const Address56& a2);
// The numeric comparison value (32 bits; six decimal digits are its value mod 10^6).
uint32_t g2(const Coord256& u, const Coord256& v, const Key128& x, const Key128& y);
// Random address hash: ah(k, r) = e(k, 0^104 || r) mod 2^24; r and the result are 24 bits.
uint32_t ah(const Key128& irk, uint32_t prand);

}  // namespace vesk_nwp::ble
