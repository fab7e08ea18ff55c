#include "vesk_hal/serial_control.h"

#include <errno.h>
#include <unistd.h>

#include "core/check.h"
#include "core/log.h"

namespace {

// Unbuffered, so nothing is lost when the system halts right after a crash report.
void log_port_write(const uint8_t* data, size_t size, void* context) {
    (void)context;
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace

void vesk_hal_serial_control_init(void) {
    vesk_check(vesk_log_add_handler(VeskLogHandler{log_port_write, nullptr}));
}
