// Versioned migrations of the stored Matter layout, applied once each in table order at the
// key-value store's start. The version is stored after every step, so a restart in the middle
// runs only what is left; a failing step stops the run and leaves its data in place.
#pragma once

#include <cstdint>

#include "chip/core/error.h"

namespace chip::DeviceLayer::Silabs {

class MigrationManager {
  public:
    static CHIP_ERROR applyMigrations();

    static CHIP_ERROR MigrateKvsMap();
    static CHIP_ERROR MigrateDacProvider();
    static CHIP_ERROR MigrateCounterConfigs();
    static CHIP_ERROR MigrateHardwareVersion();

    // Moves an integer from oldKey to newKey; nothing to do when oldKey is absent.
    static CHIP_ERROR MigrateUint16(uint32_t oldKey, uint32_t newKey);
    static CHIP_ERROR MigrateUint32(uint32_t oldKey, uint32_t newKey);
    // As MigrateUint32 from an NVM counter object.
    static CHIP_ERROR MigrateCounter(uint32_t oldKey, uint32_t newKey);
};

}  // namespace chip::DeviceLayer::Silabs
