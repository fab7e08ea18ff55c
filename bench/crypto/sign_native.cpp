// The reference for the signing benchmark: ECDSA P-256 over SHA-256 of the same message with
// mbedTLS in this process, as the simulated network processor's engine signs it. Prints the
// median time of one signature in microseconds.
//   sign_native MESSAGE_HEX ROUNDS
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mbedtls/ecdsa.h"
#include "mbedtls/md.h"

namespace {

int rng(void*, unsigned char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<size_t>(n);
        }
    }
    return 0;
}

}  // namespace

// mbedTLS's entropy hook; unused (the signature takes its randomness from rng).
extern "C" int mbedtls_hardware_poll(void*, unsigned char* output, size_t len, size_t* olen) {
    rng(nullptr, output, len);
    *olen = len;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sign_native MESSAGE_HEX ROUNDS\n");
        return 2;
    }
    const std::string hex = argv[1];
    std::vector<unsigned char> message;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        message.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    const int rounds = atoi(argv[2]);
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    if (mbedtls_ecdsa_genkey(&ecdsa, MBEDTLS_ECP_DP_SECP256R1, rng, nullptr) != 0) {
        return 1;
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    std::vector<double> samples;
    for (int i = 0; i < rounds; i++) {
        const auto start = std::chrono::steady_clock::now();
        unsigned char hash[32];
        unsigned char signature[MBEDTLS_ECDSA_MAX_LEN];
        size_t length = 0;
        mbedtls_md(info, message.data(), message.size(), hash);
        if (mbedtls_ecdsa_write_signature(&ecdsa, MBEDTLS_MD_SHA256, hash, sizeof hash, signature,
                                          &length, rng, nullptr) != 0) {
            return 1;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(samples.begin(), samples.end());
    printf("%.3f\n", samples[samples.size() / 2]);
    mbedtls_ecdsa_free(&ecdsa);
    return 0;
}
