// The processor's common flash as NOR flash, its power cuts, and the engine's wrapping bound to
// the device and the wrap parameters, through the vendor calls.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "firmware_env.h"
#include "sl_si91x_driver.h"
#include "sl_si91x_ecdsa.h"
#include "sl_si91x_wrap.h"
#include "vesk_nwp_control.h"

namespace {

using firmware_env::run_in_task;

// Runs the vendor write inside a task and hands its status back to the test thread. The lambda
// captures locals by reference, which works because run_in_task returns after the lambda has
// finished. The status starts as a failure, so a call that never ran cannot pass for a success.
// The length travels as 16 bits, so data must stay below 65536 bytes.
sl_status_t write(uint32_t address, std::vector<uint8_t> data, uint8_t erase = 0) {
    sl_status_t status = SL_STATUS_FAIL;
    run_in_task([&] {
        status =
            sl_si91x_command_to_write_common_flash(address, data.empty() ? nullptr : data.data(),
                                                   static_cast<uint16_t>(data.size()), erase);
    });
    return status;
}

// Uses the same vendor call as write(), with the last argument 1 and no data, so the length alone
// gives the range to erase.
sl_status_t erase(uint32_t address, uint16_t length) {
    sl_status_t status = SL_STATUS_FAIL;
    run_in_task(
        [&] { status = sl_si91x_command_to_write_common_flash(address, nullptr, length, 1); });
    return status;
}

// The buffer starts as zeros, not 0xFF, so a read that delivered nothing cannot be mistaken for
// erased flash. A failed read is recorded as a test failure, but the buffer is still returned.
std::vector<uint8_t> read(uint32_t address, size_t length) {
    std::vector<uint8_t> out(length, 0);
    run_in_task([&] {
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, out.data()), SL_STATUS_OK);
    });
    return out;
}

class NwpFlashTest : public testing::Test {
  protected:
    // The flash contents and the power state are reached through global calls, so each test first
    // puts both back: all bytes erased, and the power on even if the test before left it cut.
    void SetUp() override {
        firmware_env::start();
        vesk_nwp_flash_erase_all();
        vesk_nwp_flash_power_restore();
    }
};

// Programming acts as a bitwise AND with what is stored: 0x0F with 0x00 gives 0x00, and 0xAA with
// 0xA0 gives 0xA0. 0xFF over 0xF0 would need bits to go from 0 to 1, so the byte stays 0xF0 and
// the attempt is counted, while the call still returns OK.
TEST_F(NwpFlashTest, ProgrammingOnlyClearsBitsAndASetAttemptIsCounted) {
    EXPECT_EQ(read(0x100, 4), std::vector<uint8_t>(4, 0xFF));
    ASSERT_EQ(write(0x100, {0xF0, 0x0F, 0xAA, 0xFF}), SL_STATUS_OK);
    // The counter is compared with this starting value, not with zero, so attempts made earlier do
    // not matter.
    const uint32_t attempts = vesk_nwp_flash_set_bit_attempts();
    ASSERT_EQ(write(0x100, {0xFF, 0x00, 0xA0, 0xFF}), SL_STATUS_OK);
    EXPECT_EQ(read(0x100, 4), (std::vector<uint8_t>{0xF0, 0x00, 0xA0, 0xFF}));
    EXPECT_EQ(vesk_nwp_flash_set_bit_attempts(), attempts + 1) << "0xFF over 0xF0 sets bits";
}

TEST_F(NwpFlashTest, EraseTakesWholeSectorsAndNothingBeyondTheFlash) {
    // The two bytes lie on either side of a sector boundary: 0x0FFF ends the first 4 KiB sector
    // and 0x1000 begins the second.
    ASSERT_EQ(write(0x0FFF, {0x00, 0x00}), SL_STATUS_OK);
    // The length is a whole sector, but the start 0x0800 is not on a sector boundary, so the erase
    // is refused.
    EXPECT_EQ(erase(0x0800, 0x1000), SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(erase(0x1000, 0x1000), SL_STATUS_OK);
    EXPECT_EQ(read(0x0FFF, 2), (std::vector<uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(erase(0x0000, 0x5000), SL_STATUS_OK);
    EXPECT_EQ(read(0x0FFF, 1), std::vector<uint8_t>{0xFF});
    // The flash ends at 0x4FFF. Two bytes from there would reach 0x5000, and the erase below would
    // run to 0x5FFF; both are refused as a whole.
    EXPECT_EQ(write(0x4FFF, {0x00, 0x00}), SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(erase(0x4000, 0x2000), SL_STATUS_INVALID_PARAMETER);
    sl_status_t status = SL_STATUS_OK;
    uint8_t byte;
    // Calls the vendor function directly because the read() helper expects success.
    run_in_task([&] { status = sl_si91x_command_to_read_common_flash(0x5000, 1, &byte); });
    EXPECT_EQ(status, SL_STATUS_INVALID_PARAMETER);
}

TEST_F(NwpFlashTest, APowerCutKeepsTheBytesProgrammedBeforeIt) {
    // The cut comes after three programmed bytes. With the freeze action the process goes on and
    // calls still return OK, so the loss shows up only in the bytes read after the power is
    // restored.
    vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPointProgram, 3, VeskNwpPowerCutActionFreeze);
    ASSERT_EQ(write(0x10, {1, 2, 3, 4, 5}), SL_STATUS_OK);
    EXPECT_EQ(erase(0x0000, 0x1000), SL_STATUS_OK) << "nothing changes while the power is off";
    EXPECT_TRUE(vesk_nwp_flash_power_restore());
    EXPECT_EQ(read(0x10, 5), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF}));
    // The return value tells whether the power was off, so a second restore reports false.
    EXPECT_FALSE(vesk_nwp_flash_power_restore());
}

// The death test runs its statement in a child process, so neither the armed cut nor the exit
// reaches this one. A count of 0 lets no erase through before the cut.
TEST_F(NwpFlashTest, ACutInPelorixSimEndsTheProcessWithItsOwnStatus) {
    EXPECT_EXIT(
        {
            vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPointErase, 0, VeskNwpPowerCutActionExit);
            erase(0x0000, 0x1000);
        },
        testing::ExitedWithCode(VESK_NWP_POWER_CUT_EXIT_STATUS), "nwp: power cut");
}

// A P-256 scalar (1, the smallest there is) wrapped, then used to sign.
sl_status_t sign_with(const uint8_t* key, uint32_t key_type, const char* iv) {
    sl_si91x_ecdsa_config_t config = {};
    config.ecdsa_operation = SL_SI91X_ECDSA_GENERATE_SIGN;
    config.curve_id = SL_SI91X_ECC_SECP256R1;
    config.sha_mode = SL_SI91X_ECDSA_SHA_256;
    config.private_key = key;
    config.private_key_length = 32;
    config.key_config.b0.key_type = key_type;
    config.key_config.b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config.key_config.b0.wrap_iv, iv, SL_SI91X_IV_SIZE);
    static const uint8_t message[] = "message";
    config.msg = message;
    // sizeof counts the terminating zero too, so 8 bytes are signed.
    config.msg_length = sizeof message;
    uint8_t signature[SL_SI91X_ECDSA_MAX_SIGNATURE_LENGTH];
    sl_status_t status = SL_STATUS_FAIL;
    run_in_task([&] { status = sl_si91x_ecdsa(&config, signature); });
    return status;
}

TEST_F(NwpFlashTest, AWrappedKeyWorksOnlyWithItsWrapParametersOnItsDevice) {
    constexpr char IV[] = "0123456789abcdef";
    constexpr char OTHER_IV[] = "fedcba9876543210";
    sl_si91x_wrap_config_t request = {};
    request.key_config.key_size = 32;
    request.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(request.key_config.wrap_iv, IV, SL_SI91X_IV_SIZE);
    // The scalar is big-endian, so a 1 in the last of the 32 bytes makes the value 1.
    request.key_config.key_buffer[31] = 1;
    uint8_t wrapped[32];
    sl_status_t status = SL_STATUS_FAIL;
    run_in_task([&] { status = sl_si91x_wrap(&request, wrapped); });
    ASSERT_EQ(status, SL_STATUS_OK);
    EXPECT_NE(memcmp(wrapped, request.key_config.key_buffer, 32), 0);

    EXPECT_EQ(sign_with(wrapped, SL_SI91X_WRAPPED_KEY, IV), SL_STATUS_OK);
    // The IV is an input to unwrapping: the same wrapped bytes with another IV are rejected as an
    // invalid key.
    EXPECT_EQ(sign_with(wrapped, SL_SI91X_WRAPPED_KEY, OTHER_IV), SL_STATUS_CRYPTO_INVALID_KEY);
    EXPECT_EQ(sign_with(request.key_config.key_buffer, SL_SI91X_TRANSPARENT_KEY, IV), SL_STATUS_OK);
    // A P-256 private key lies between 1 and the group order minus 1, so zero is out of range even
    // when it is passed unwrapped.
    const uint8_t zero[32] = {};
    EXPECT_EQ(sign_with(zero, SL_SI91X_TRANSPARENT_KEY, IV), SL_STATUS_FAIL)
        << "0 is no private key";
    // Wrapped bytes and IV stay as they were and only the device changes, so the rejection below
    // shows that the wrapping depends on the device.
    vesk_nwp_crypto_become_other_device();
    EXPECT_EQ(sign_with(wrapped, SL_SI91X_WRAPPED_KEY, IV), SL_STATUS_CRYPTO_INVALID_KEY);
}

}  // namespace
