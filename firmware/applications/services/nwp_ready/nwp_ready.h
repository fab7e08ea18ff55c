#pragma once
// Stand-in for the Wi-Fi service's record "wifi" in builds without that service: the crypto
// command, the backup server, the device report and the supervisor wait for the record as the
// sign that the network processor is up. Once the Wi-Fi service is part of the build, its record
// comes first and this hook does nothing; the hook and this directory then go.

/// On-start hook: waits a while for "wifi"; publishes an empty hub under that name if it is
/// still missing.
void nwp_ready_on_system_start(void);
