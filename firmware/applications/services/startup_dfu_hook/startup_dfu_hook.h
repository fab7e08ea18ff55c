#pragma once

// On-start hook: with the update button held at start, the status light shows the way into
// firmware-update mode until the link comes up.

// Runs on its own hook thread; blocks until the button is released or the link is up.
void startup_dfu_hook_on_system_start(void);
