// The control socket: requests, replies, and their effect on the board.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "link_peer.h"
#include "vesk_chip_control_socket.h"
#include "vesk_chip_mcpwm.h"

using nlohmann::json;
using namespace chip_test;

namespace {

// Calls the line handler directly; only the last test goes through a real socket. A reply that is
// not JSON becomes a discarded value instead of an exception.
json request(const json& r) {
    return json::parse(vesk_chip_control_handle_line(r.dump()), nullptr, false);
}

// Pins as the firmware reads them: inputs with their receivers on.
void receive(int bank, uint32_t pin) {
    // No pull is set, so the level read comes from what the board drives onto the pin.
    vesk_chip_gpio_pad_configure(bank, pin, VESK_CHIP_GPIO_PULL_NONE, false, true);
}

struct BadRequest {
    const char* name;
    // Raw text instead of a json value, so that a case can also hold broken JSON.
    const char* line;
    // Only a part of the expected message, usually the name of the field at fault, so the rest of
    // the wording may change.
    const char* error;
};

void PrintTo(const BadRequest& c, std::ostream* os) {
    *os << c.name;
}

class ControlBadRequest : public testing::TestWithParam<BadRequest> {};

TEST_P(ControlBadRequest, IsAnsweredWithAnError) {
    const json reply = json::parse(vesk_chip_control_handle_line(GetParam().line), nullptr, false);
    // A discarded reply is not an object, so the test stops here before indexing it.
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], false);
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_NE(reply["error"].get<std::string>().find(GetParam().error), std::string::npos)
        << reply.dump();
}

// Most cases break one field of an otherwise usable request, and the error must point at that
// field. Numbers sent as text and a number sent for a bool are refused, not converted. An id may
// only be a scalar, as arrays and objects are turned down even for a valid command.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlBadRequest,
    testing::Values(
        BadRequest{"NotJson", "{\"cmd\":", "not JSON"},
        BadRequest{"NotAnObject", "[1,2]", "JSON object"},
        BadRequest{"NoCommand", "{\"pin\":3}", "\"cmd\""},
        BadRequest{"UnknownCommand", "{\"cmd\":\"fly\"}", "unknown command \"fly\""},
        BadRequest{"BadBank", "{\"cmd\":\"pin\",\"bank\":\"xp\",\"pin\":1,\"level\":1}", "bank"},
        BadRequest{"PinOutOfBank", "{\"cmd\":\"pin\",\"bank\":\"uulp\",\"pin\":5,\"level\":1}",
                   "pin"},
        BadRequest{"BadLevel", "{\"cmd\":\"pin\",\"bank\":\"hp\",\"pin\":1,\"level\":2}", "level"},
        BadRequest{"LevelAsText", "{\"cmd\":\"pin\",\"bank\":\"hp\",\"pin\":1,\"level\":\"1\"}",
                   "level"},
        BadRequest{"UnknownButton", "{\"cmd\":\"button\",\"button\":\"menu\",\"pressed\":true}",
                   "button"},
        BadRequest{"PressedMissing", "{\"cmd\":\"button\",\"button\":\"ok\"}", "pressed"},
        BadRequest{"UnknownPosition", "{\"cmd\":\"switch\",\"position\":\"on\"}", "position"},
        BadRequest{"StepsAsText", "{\"cmd\":\"encoder\",\"steps\":\"3\"}", "steps"},
        BadRequest{"TooManySteps", "{\"cmd\":\"encoder\",\"steps\":70000}", "steps"},
        // 2^64 - 1 reads as -1 through a signed conversion.
        BadRequest{"StepsAboveTheSignedRange",
                   "{\"cmd\":\"encoder\",\"steps\":18446744073709551615}", "steps"},
        BadRequest{"PinAboveTheSignedRange",
                   "{\"cmd\":\"pin\",\"bank\":\"hp\",\"pin\":18446744073709551615,\"level\":1}",
                   "pin"},
        BadRequest{"IdAnArray", "{\"cmd\":\"help\",\"id\":[1]}", "\"id\""},
        BadRequest{"IdAnObject", "{\"cmd\":\"help\",\"id\":{\"a\":1}}", "\"id\""},
        BadRequest{"ClearNotBool", "{\"cmd\":\"rgb\",\"clear\":1}", "clear"}),
    [](const testing::TestParamInfo<BadRequest>& p) { return p.param.name; });

TEST(Control, DeeplyNestedRequestIsRefusedWithoutRecursing) {
    // The limit must hold both for the id, which is normally echoed, and for a key the command
    // does not use.
    for (const char* key : {"id", "x"}) {
        const std::string deep = std::string("{\"cmd\":\"help\",\"") + key +
                                 "\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
        const json reply = json::parse(vesk_chip_control_handle_line(deep), nullptr, false);
        EXPECT_EQ(reply["ok"], false) << key;
        EXPECT_EQ(reply["error"], "request nested too deeply") << key;
        // The id is left out even when the request had one, so a client cannot match this reply by
        // id.
        EXPECT_FALSE(reply.contains("id"));
    }
    // Brackets inside strings are text, not nesting.
    const json reply = request({{"cmd", "help"}, {"id", std::string(100, '[')}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["id"], std::string(100, '['));
}

TEST(Control, ScalarIdsAreEchoed) {
    // Covers each scalar kind, including null and a negative fraction. The id must come back with
    // its type kept: the number 7 does not compare equal to the text "7".
    for (const json& id : {json(7), json("seven"), json(true), json(nullptr), json(-1.5)}) {
        const json reply = request({{"cmd", "help"}, {"id", id}});
        EXPECT_EQ(reply["ok"], true) << id;
        EXPECT_EQ(reply["id"], id);
    }
}

TEST(Control, ButtonsAndSwitchDriveTheirPinsLowWhenActive) {
    receive(VESK_CHIP_GPIO_BANK_UULP, 0);
    receive(VESK_CHIP_GPIO_BANK_UULP, 1);
    receive(VESK_CHIP_GPIO_BANK_ULP, 6);
    // Counts on a board that no earlier test in the process has changed: the switch at Off holds
    // its pin low, and the released button leaves its pin high.
    EXPECT_FALSE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_UULP, 0)) << "the switch starts at Off";
    EXPECT_TRUE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_UULP, 1));

    EXPECT_EQ(request({{"cmd", "button"}, {"button", "ok"}, {"pressed", true}})["ok"], true);
    // The button is active low, so pressed reads as false and released as true.
    EXPECT_FALSE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_UULP, 1));
    request({{"cmd", "button"}, {"button", "ok"}, {"pressed", false}});
    EXPECT_TRUE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_UULP, 1));

    EXPECT_EQ(request({{"cmd", "switch"}, {"position", "apps"}})["ok"], true);
    // Moving the switch pulls the pin of the new position low and lets the Off pin go high again,
    // so the two are never both active here. The switch stays at "apps" after this test.
    EXPECT_FALSE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_ULP, 6));
    EXPECT_TRUE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_UULP, 0));
}

TEST(Control, PinDriveOverridesThePullUntilReleased) {
    // The pull-up gives the pin a known level of 1 when nothing drives it, which tells a release
    // apart from a driven 0.
    vesk_chip_gpio_pad_configure(VESK_CHIP_GPIO_BANK_HP, 12, VESK_CHIP_GPIO_PULL_UP, false, true);
    EXPECT_EQ(request({{"cmd", "pin"}, {"bank", "hp"}, {"pin", 12}, {"level", 0}})["level"], 0);
    EXPECT_FALSE(vesk_chip_gpio_read(VESK_CHIP_GPIO_BANK_HP, 12));
    // Null releases the pin. The reply gives the level that results, here 1 from the pull-up, and
    // the separate pin_read request must agree.
    EXPECT_EQ(request({{"cmd", "pin"}, {"bank", "hp"}, {"pin", 12}, {"level", nullptr}})["level"],
              1);
    EXPECT_EQ(request({{"cmd", "pin_read"}, {"bank", "hp"}, {"pin", 12}})["level"], 1);
}

TEST(Control, RgbReportsTheLightAndItsHistory) {
    // The clock gate is opened before the PWM registers are written.
    vesk_chip_clock_gate_set(VESK_CHIP_GATE_MCPWM, true);
    for (uint32_t ch : {0u, 2u, 3u}) {
        // All three channels share one period, so duty values compare directly: 30000 of 60000 is
        // half and is reported as 32768, while 59999, one below the period, is reported as the
        // full 65535.
        vesk_chip_mcpwm_set_time_period(ch, 60000);
        vesk_chip_mcpwm_start(ch);
    }
    for (uint32_t pin : {7u, 11u, 15u}) {
        vesk_chip_gpio_set_mode(VESK_CHIP_GPIO_BANK_HP, pin, VESK_CHIP_GPIO_MODE_PUSH_PULL,
                                VESK_CHIP_MCPWM_PIN_FUNCTION);
    }
    // Clears the history after the setup, so that only the two duty changes below are recorded.
    request({{"cmd", "rgb"}, {"clear", true}});
    vesk_chip_mcpwm_set_duty(0, 59999);
    vesk_chip_mcpwm_set_duty(2, 30000);

    const json reply = request({{"cmd", "rgb"}, {"id", 7}});
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["current"], json({{"r", 65535}, {"g", 32768}, {"b", 0}}));
    // One entry for each duty change. An entry holds the whole colour at that moment: the first
    // has red at 65535 and green still at 0, and the second has green at 32768.
    ASSERT_EQ(reply["history"].size(), 2u);
    EXPECT_EQ(reply["history"][0]["r"], 65535);
    EXPECT_EQ(reply["history"][0]["g"], 0);
    EXPECT_EQ(reply["history"][1]["g"], 32768);
    // Not strictly less, because both changes may fall within the same microsecond.
    EXPECT_LE(reply["history"][0]["t_us"], reply["history"][1]["t_us"]);

    // A pin taken off the PWM function is dark.
    vesk_chip_gpio_set_mode(VESK_CHIP_GPIO_BANK_HP, 7, VESK_CHIP_GPIO_MODE_INPUT, 0);
    EXPECT_EQ(request({{"cmd", "rgb"}})["current"]["r"], 0);
}

TEST(Control, SocketAnswersEachLineInOrder) {
    // A writable array, because mkdtemp replaces the X characters in place. The fresh directory
    // keeps the socket path from clashing with another run.
    char dir[] = "/tmp/vesk-chip-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/control.sock";
    ASSERT_TRUE(vesk_chip_control_listen(path.c_str())) << strerror(errno);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path has a small fixed size and strcpy does not check it. The path has 39 characters
    // plus the terminator, which fits.
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Both requests go out in one send, so the server has to split the stream at the newlines. The
    // second command is unknown on purpose, to show that an error does not upset the order or the
    // id.
    const std::string lines = "{\"cmd\":\"help\",\"id\":\"a\"}\n{\"cmd\":\"nope\",\"id\":\"b\"}\n";
    ASSERT_EQ(send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));

    std::string got;
    // Replies may arrive in pieces, so the bytes gather in got across calls until it holds two
    // newlines, one for each reply.
    ASSERT_TRUE(eventually([&] {
        char chunk[4096];
        pollfd p = {fd, POLLIN, 0};
        // The 10 ms limit lets the predicate return when nothing has come, where a bare recv would
        // block and eventually could not time out.
        if (poll(&p, 1, 10) > 0) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                got.append(chunk, static_cast<size_t>(n));
            }
        }
        return std::count(got.begin(), got.end(), '\n') == 2;
    }));
    close(fd);
    // The socket file goes first, as rmdir only removes an empty directory.
    unlink(path.c_str());
    rmdir(dir);

    const size_t split = got.find('\n');
    const json first = json::parse(got.substr(0, split), nullptr, false);
    // The length leaves out the newline at split and the one at the end. For "A\nBB\n" the size is
    // 5 and split is 1, so 5 - 1 - 2 = 2 characters are taken.
    const json second = json::parse(got.substr(split + 1, got.size() - split - 2), nullptr, false);
    EXPECT_EQ(first["id"], "a");
    EXPECT_EQ(first["ok"], true);
    // The help reply lists the commands by name, and "encoder" stands in as one that must be
    // there.
    EXPECT_NE(std::find(first["commands"].begin(), first["commands"].end(), "encoder"),
              first["commands"].end());
    EXPECT_EQ(second["id"], "b");
    EXPECT_EQ(second["ok"], false);
}

}  // namespace
