#pragma once
// The supervisor: once a second it runs the polled health checks; more than ten failures without
// a ten-second pause between them stop the system through the crash path, so that the chip is
// restarted rather than keeps running with a broken key store.
#include <stdint.h>

/// Service entry of "Supervisor"; never returns.
int32_t supervisor_srv(void* context);
/// The "TlsCrypto" check: the TLS device key (if there is one) can still sign. Thread only.
bool supervisor_is_tls_crypto_healthy(void);
