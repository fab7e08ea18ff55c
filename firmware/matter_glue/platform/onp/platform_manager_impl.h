// The firmware's platform manager: the generic loop on the runtime core plus the key-value store,
// the clock and the operational-hours count that the device's stack start brings up.
#pragma once

#include "chip/system/layer.h"
#include "matter_glue/platform/onp/generic_platform_manager_impl_vesk.h"

namespace chip::DeviceLayer {

class PlatformManagerImpl final : public Internal::GenericPlatformManagerImpl_Vesk {
  public:
    static constexpr uint32_t kOperationalHoursPeriodMs = 3600 * 1000;

    // Makes this manager, its clock, key-value store, configuration and connectivity managers and
    // diagnostics the stack's; before any other use of the stack.
    static void Install();
    System::Clock::Timestamp StartTime() const { return mStartTime; }

    static PlatformManagerImpl sInstance;

  protected:
    CHIP_ERROR _InitChipStack() override;
    void _Shutdown() override;

  private:
    static void UpdateOperationalHours(System::Layer* layer, void* appState);

    System::Clock::Timestamp mStartTime{0};
};

inline PlatformManagerImpl& PlatformMgrImpl() {
    return PlatformManagerImpl::sInstance;
}

}  // namespace chip::DeviceLayer
