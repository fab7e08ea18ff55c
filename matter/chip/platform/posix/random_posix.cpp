#include "chip/platform/posix/random_posix.h"

#include <sys/random.h>

#include <cerrno>

namespace chip::DeviceLayer::Posix {

int RandomFill(uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace chip::DeviceLayer::Posix

// mbedTLS's entropy hook, for host programs without the firmware. Weak: where the firmware's own
// hook is linked too, that one wins. Pulled in by mbedTLS's PSA core, which the cipher layer
// under AES-CCM references.
extern "C" __attribute__((weak)) int mbedtls_hardware_poll(void*, unsigned char* output, size_t len,
                                                           size_t* olen) {
    if (chip::DeviceLayer::Posix::RandomFill(output, len) != 0) {
        *olen = 0;
        return -1;
    }
    *olen = len;
    return 0;
}
