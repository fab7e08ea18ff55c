// One firmware process for the Matter platform port: the NVM service on a temporary state
// directory, the local IP stack, a stand-in for record "wifi", the port installed, and a
// "MatterSrv" thread that initialises the stack and runs its loop. Tests reach the stack as other
// firmware threads do: with the stack lock for a short call, or through ScheduleWork.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "applications/services/nvm/nvm.h"

namespace onp_test {

// Starts everything once per process; the NVM handle and the MatterSrv thread's id.
void start();
Nvm* nvm();
void* matter_thread_id();
// Publishes a Wi-Fi link state on record "wifi" as the Wi-Fi service does.
void publish_wifi_state(uint8_t state);

// Runs fn on a kernel task holding the stack lock.
void with_stack_lock(const std::function<void()>& fn);
// Runs fn on the Matter thread through ScheduleWork and waits for it.
void on_matter_thread(const std::function<void()>& fn);
// Takes the tick over for the life of the object; advance() moves it and lets the loop run.
class ManualTick {
  public:
    ManualTick();
    ~ManualTick();
    void advance(uint32_t ms);
};

// The messages the stack logged while the object lived.
class ChipLogCapture {
  public:
    ChipLogCapture();
    ~ChipLogCapture();
    std::string text() const;
};

}  // namespace onp_test
