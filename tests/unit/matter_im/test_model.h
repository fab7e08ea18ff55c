// A small data model for the interaction-model tests: endpoint 0 with Administrator
// Commissioning (timed commands), endpoint 1 with On/Off and a test cluster whose list attribute
// can be made as long as a test needs.
#pragma once

#include <string>
#include <vector>

#include "chip/app/data_model.h"

namespace chip::testing {

inline constexpr ClusterId kTestCluster = 0xFFF1FC01;
inline constexpr ClusterId kOnOffCluster = 0x0006;
inline constexpr ClusterId kAdminCommissioningCluster = 0x003C;

struct ModelState {
    uint32_t listLength = 3;
    std::vector<app::ConcreteAttributePath> postChanges;
    std::vector<app::ConcreteCommandPath> invoked;
};

ModelState& Model();

// A persistent store in memory, shared by data-model restarts within a test.
class MemoryStorage : public PersistentStorageDelegate {
  public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
};

// Registers the test cluster's external attributes.
void RegisterTestAccess();
void UnregisterTestAccess();

}  // namespace chip::testing
