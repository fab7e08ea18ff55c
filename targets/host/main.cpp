// pelorix-sim: the chip as a Linux process. Parses the options, prepares the state directory and
// the log port, then runs the firmware's own reset entry on this thread, which never returns.
// SIGINT and SIGTERM end the process from a thread of their own, so the scheduler is never asked
// to return (the firmware would report that as a dead kernel).

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "vesk_chip_control.h"
#include "vesk_cpu_host.h"
#include "vesk_host_kernel.h"
#include "vesk_nvm_control.h"
#include "vesk_nwp_control.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. Either way
// LeakSanitizer's interface is available to leak_check_status.
#define PELORIX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELORIX_LEAK_CHECK 1
#endif
#endif
#ifdef PELORIX_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// The firmware's reset entry, firmware/boot/main.cpp built under this name.
int vesk_firmware_main(void);

namespace {

// Used by usage_error for bad arguments and by fail for setup that cannot be completed.
constexpr int EXIT_USAGE = 2;
// A clean stop that found host-side leaks ends as LeakSanitizer's own report would.
constexpr int EXIT_LEAKS = 23;

constexpr char USAGE[] =
    "Usage: pelorix-sim [--state DIR] [--log FILE] [--link PATH] [--control PATH]\n"
    "                   [--boot-record FILE]\n"
    "                   [--wire-speed on|off] [--press BUTTON]... [--switch POSITION]\n"
    "                   [--capture FILE] [--radio FILE] [--air none|tap:NAME]\n"
    "                   [--cores 1|N] [--ble-hci tcp:HOST:PORT|unix:PATH] [--help]\n"
    "Runs the ORNEL Pad radio co-processor firmware on simulated hardware.\n"
    "\n"
    "  --state DIR  directory for everything that survives a restart, created if missing\n"
    "               (default: a fresh temporary directory, removed at exit)\n"
    "  --log FILE   write the log port to FILE instead of standard output\n"
    "  --link PATH  listen for the other side on a Unix stream socket at PATH (the link wire;\n"
    "               without it the link's cable is unplugged)\n"
    "  --control PATH\n"
    "               serve the control socket (JSON lines: pins, buttons, switch, encoder, RGB\n"
    "               light) on a Unix stream socket at PATH\n"
    "  --boot-record FILE\n"
    "               the chip's 496-byte boot record (security configuration of the device\n"
    "               report); kept in the state directory (default: no secure boot, debug open)\n"
    "  --wire-speed on|off\n"
    "               pace the link wire at 10 bits per byte of its baud rate (default on)\n"
    "  --press BUTTON\n"
    "               hold a front button from power-up (ok, back, start_pause); repeatable;\n"
    "               the control socket releases it\n"
    "  --switch POSITION\n"
    "               slide switch position at power-up (busy, status, off, apps, settings;\n"
    "               default off)\n"
    "  --capture FILE\n"
    "               write every link frame, both directions, to FILE as a pcap capture\n"
    "               (tools/wireshark dissects it)\n"
    "  --radio FILE the Wi-Fi radio environment (JSON: access points, timing) instead of\n"
    "               the built-in one\n"
    "  --air none|tap:NAME\n"
    "               join the station's access point to an existing TAP device (default none:\n"
    "               frames to the air are counted and dropped)\n"
    "  --cores 1|N  1: one task runs at a time, as on the chip's single core; N > 1: every task\n"
    "               runs on its own host thread in parallel (default: PELORIX_CORES, else\n"
    "               parallel)\n"
    "  --ble-hci tcp:HOST:PORT|unix:PATH\n"
    "               connect the network processor's BLE host at start to a controller over\n"
    "               HCI (H4) on a stream socket (without it the radio is silent: advertising\n"
    "               starts and nobody connects)\n"
    "  --help       show this text\n"
    "\n"
    "Exit status:\n"
    "  0   stopped by SIGINT or SIGTERM\n"
    "  2   usage error, a state directory that cannot be created or written, a socket\n"
    "      or capture file that cannot be made, a radio file or TAP device that cannot\n"
    "      be used, or a BLE controller that cannot be reached\n"
    "  70  the firmware crashed and halted (the crash report is on the log)\n"
    "  71  the firmware requested a system reset\n"
    "  72  a power cut armed on the control socket (nwp_power_cut, nvm_power_cut) struck\n";

// An empty string means the option was not given. take_value refuses empty values, so main can
// test with empty() and not confuse the two cases.
struct Options {
    std::string state_dir;
    std::string log_file;
    std::string link_path;
    std::string control_path;
    std::string boot_record;
    std::string ble_hci;
    std::string wire_speed = "on";
    std::string capture_file;
    std::string radio_file;
    std::string air = "none";
    uint32_t cores = 0;  // 0: PELORIX_CORES or the parallel mode
    std::vector<VeskChipButton> pressed;
    int switch_position = VeskChipSwitchOff;
};

// The index in each table is the enum value that parse_options passes on, so the order must follow
// the enums. The enums also set the array sizes: an enumerator added without a name leaves a null
// entry, which find_name would then compare against.
constexpr const char* BUTTON_NAMES[VeskChipButtonCount] = {"ok", "back", "start_pause"};
constexpr const char* SWITCH_NAMES[VeskChipSwitchCount] = {"busy", "status", "off", "apps",
                                                           "settings"};

// Returns the index of the exact, case-sensitive match, or -1. With BUTTON_NAMES, "back" gives 1
// and "Back" gives -1.
template <size_t N>
int find_name(const char* const (&names)[N], const std::string& name) {
    for (size_t i = 0; i < N; i++) {
        if (name == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string temporary_state_dir;  // removed at exit when set

[[noreturn]] void usage_error(const char* problem, const char* argument) {
    fprintf(stderr, "pelorix-sim: %s%s\n\n%s", problem, argument, USAGE);
    exit(EXIT_USAGE);
}

// For failures after parsing, where the usage text would not help. exit runs the atexit handlers,
// so a temporary state directory that main has already registered is removed here too.
[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "pelorix-sim: %s\n", message.c_str());
    exit(EXIT_USAGE);
}

// Accepts "--name VALUE" and "--name=VALUE".
bool take_value(const char* name, int argc, char** argv, int& i, std::string& value) {
    const size_t length = strlen(name);
    // This matches a prefix only; the character after it decides. For "--state", "--state=/x" has
    // '=' at index 7 and its value starts at index 8, while "--stateful" has 'f' there and is left
    // for the other options.
    if (strncmp(argv[i], name, length) != 0) {
        return false;
    }
    if (argv[i][length] == '=') {
        value = argv[i] + length + 1;
    } else if (argv[i][length] == '\0') {
        if (i + 1 >= argc) {
            usage_error("missing value for ", name);
        }
        // i is the caller's loop index, so moving it on keeps the value from being parsed as the
        // next option.
        value = argv[++i];
    } else {
        return false;
    }
    if (value.empty()) {
        usage_error("empty value for ", name);
    }
    return true;
}

// Arguments are handled strictly from left to right. A repeated option overwrites its earlier
// value, except --press, which collects buttons. An error in front of --help therefore ends the
// run before the help is shown.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(USAGE, stdout);
            exit(0);
        }
        // The chain stops at the first option that takes the argument. The order of the names does
        // not matter, because take_value accepts a name only when '=' or the end of the argument
        // follows it.
        if (take_value("--state", argc, argv, i, options.state_dir) ||
            take_value("--log", argc, argv, i, options.log_file) ||
            take_value("--link", argc, argv, i, options.link_path) ||
            take_value("--control", argc, argv, i, options.control_path) ||
            take_value("--boot-record", argc, argv, i, options.boot_record) ||
            take_value("--capture", argc, argv, i, options.capture_file) ||
            take_value("--radio", argc, argv, i, options.radio_file) ||
            take_value("--air", argc, argv, i, options.air) ||
            take_value("--ble-hci", argc, argv, i, options.ble_hci)) {
            continue;
        }
        std::string name;
        if (take_value("--press", argc, argv, i, name)) {
            const int button = find_name(BUTTON_NAMES, name);
            if (button < 0) {
                usage_error("--press takes ok, back or start_pause, not ", name.c_str());
            }
            options.pressed.push_back(static_cast<VeskChipButton>(button));
            continue;
        }
        if (take_value("--switch", argc, argv, i, name)) {
            // The -1 of an unknown name never leaves this function, as usage_error does not
            // return.
            options.switch_position = find_name(SWITCH_NAMES, name);
            if (options.switch_position < 0) {
                usage_error("--switch takes busy, status, off, apps or settings, not ",
                            name.c_str());
            }
            continue;
        }
        if (take_value("--wire-speed", argc, argv, i, options.wire_speed)) {
            if (options.wire_speed != "on" && options.wire_speed != "off") {
                usage_error("--wire-speed takes on or off, not ", options.wire_speed.c_str());
            }
            continue;
        }
        if (take_value("--cores", argc, argv, i, name)) {
            char* end = nullptr;
            const unsigned long cores = strtoul(name.c_str(), &end, 10);
            // strtoul stops at the first character it cannot use, so "4x" leaves end at the 'x'.
            // It also accepts a minus sign and wraps the result, hence the separate test for '-'.
            // Zero is refused because Options uses it for "not given", and the upper bound keeps
            // the cast to 32 bits exact.
            if (*end != '\0' || name[0] == '-' || cores == 0 || cores > 1024) {
                usage_error("--cores takes a count of cores from 1, not ", name.c_str());
            }
            options.cores = static_cast<uint32_t>(cores);
            continue;
        }
        usage_error("unknown option ", argv[i]);
    }
    return options;
}

// A directory is usable when a file can be made in it.
void prepare_state_dir(const std::string& dir) {
    // The error_code forms report failures as values, so they reach the user through fail and not
    // as an exception.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        fail("state directory " + dir + ": " + error.message());
    }
    if (!std::filesystem::is_directory(dir, error)) {
        fail("state directory " + dir + ": not a directory");
    }
    // mkstemp replaces the XXXXXX in the string itself, so probe names the file really made when
    // unlink removes it. The unique name cannot collide with a file of the stored state.
    std::string probe = dir + "/.pelorix-sim-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        fail("state directory " + dir + ": " + strerror(errno));
    }
    close(fd);
    unlink(probe.c_str());
}

// An unset TMPDIR and an empty one both fall back to /tmp. mkdtemp creates the directory and
// writes the final name into pattern, which is what gets returned.
std::string make_temporary_state_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelorix-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("temporary state directory: " + std::string(strerror(errno)));
    }
    return pattern;
}

void remove_temporary_state_dir() {
    // The string stays empty when --state was given, so a directory the user chose is never
    // removed. The function may run more than once: removing a directory that is already gone does
    // nothing.
    if (!temporary_state_dir.empty()) {
        // May run on a firmware thread that halts: the host heap, not the firmware's.
        vesk_host_heap_enter();
        std::error_code error;
        std::filesystem::remove_all(temporary_state_dir, error);
        vesk_host_heap_exit();
    }
}

void redirect_log_port(const std::string& path) {
    // O_TRUNC starts the log afresh on each run.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("log file " + path + ": " + strerror(errno));
    }
    // The file takes over descriptor 1, so whatever the process writes to standard output goes to
    // it. The first descriptor is then no longer needed.
    if (dup2(fd, STDOUT_FILENO) < 0) {
        fail("log file " + path + ": " + strerror(errno));
    }
    close(fd);
}

// The process ends with _exit (the firmware's threads never return), so LeakSanitizer's own check
// at exit never runs: a clean stop runs it here, with the firmware still running, and reports
// what the host heap holds that nothing points to.
int leak_check_status() {
#ifdef PELORIX_LEAK_CHECK
    // A non-zero result means that leaks were found. This check returns to the caller instead of
    // ending the process, so stop_thread can turn the result into its exit status.
    return __lsan_do_recoverable_leak_check() != 0 ? EXIT_LEAKS : 0;
#else
    return 0;
#endif
}

// Threads of the kernel layer may exist before main, with every signal unblocked, so the signal
// is caught wherever it lands and only handed to the stop thread through a pipe.
int stop_pipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write is one; the flushing and the
// directory removal are not, so they are done in stop_thread.
void on_stop_signal(int) {
    const char byte = 1;
    const ssize_t ignored = write(stop_pipe[1], &byte, 1);
    (void)ignored;
}

// Sleeps in read until on_stop_signal writes a byte, then ends the whole process. One byte is
// enough: later signals add bytes that nobody reads.
void* stop_thread(void*) {
    char byte;
    while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // Output goes first: the log port, then the buffered stdio streams, then the descriptor
    // itself, so the end of the log is written out before the slower cleanup.
    vesk_chip_log_flush();
    fflush(nullptr);
    fsync(STDOUT_FILENO);
    // _exit skips the atexit handlers, so the directory has to be removed by hand.
    remove_temporary_state_dir();
    _exit(leak_check_status());
}

// The order matters: the handler writes to stop_pipe, so the pipe must exist before the handlers
// are installed, and the thread is started first so that a reader is there for the byte.
void install_stop_signals() {
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        fail("cannot make the stop pipe");
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stop_thread, nullptr) != 0) {
        fail("cannot start the stop thread");
    }
    // Nobody joins this thread; it ends with the process.
    pthread_detach(thread);
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts on some other thread are restarted where the system
    // allows it, so they do not fail with EINTR while the stop is under way.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    if (options.state_dir.empty()) {
        temporary_state_dir = make_temporary_state_dir();
        // Covers the ends through exit, such as a fail further down in this function.
        atexit(remove_temporary_state_dir);
        // A crash halt or a reset request ends the process without running atexit handlers.
        vesk_cpu_add_exit_hook(remove_temporary_state_dir);
        vesk_chip_state_set_dir(temporary_state_dir.c_str());
    } else {
        prepare_state_dir(options.state_dir);
        vesk_chip_state_set_dir(options.state_dir.c_str());
    }
    if (!options.log_file.empty()) {
        redirect_log_port(options.log_file);
    }
    if (!options.boot_record.empty()) {
        std::ifstream file(options.boot_record, std::ios::binary);
        const std::string record((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
        // The iterators read from the stream buffer directly, so reaching the end does not set the
        // stream's error flags. A false file here means that it could not be opened; an unsuitable
        // length is left to vesk_chip_boot_record_set.
        if (!file || !vesk_chip_boot_record_set(record.data(), record.size())) {
            fail("boot record " + options.boot_record + ": not a readable file of 496 bytes");
        }
    }

    // The board before the firmware's first look at its pins.
    vesk_chip_switch_set(static_cast<VeskChipSwitchPosition>(options.switch_position));
    // Buttons are only pressed here, never released, so they are still held when the firmware
    // starts.
    for (const VeskChipButton button : options.pressed) {
        vesk_chip_button_set(button, true);
    }

    std::string problem;
    if (!options.radio_file.empty() && !vesk_nwp_radio_load(options.radio_file.c_str(), &problem)) {
        fail(problem);
    }
    // Called without --air as well, since the option defaults to "none", whereas the radio file is
    // loaded only when one was named.
    if (!vesk_nwp_air_open(options.air.c_str(), &problem)) {
        fail(problem);
    }
    vesk_nwp_wifi_control_install();

    // parse_options let only "on" and "off" through, so anything but "on" is "off".
    vesk_chip_link_set_wire_speed(options.wire_speed == "on");
    std::string capture_error;
    if (!options.capture_file.empty() &&
        !vesk_chip_link_capture_start(options.capture_file, &capture_error)) {
        fail(capture_error);
    }
    if (!options.link_path.empty() && !vesk_chip_link_listen(options.link_path.c_str())) {
        fail("link socket " + options.link_path + ": " + strerror(errno));
    }
    if (!options.control_path.empty() && !vesk_chip_control_listen(options.control_path.c_str())) {
        fail("control socket " + options.control_path + ": " + strerror(errno));
    }

    vesk_chip_boot_record_add_command();
    vesk_nwp_control_add_commands();
    vesk_nvm_control_add_commands();
    if (!options.ble_hci.empty()) {
        char error[256];
        if (!vesk_nwp_ble_start(options.ble_hci.c_str(), error, sizeof error)) {
            fail("BLE controller " + options.ble_hci + ": " + error);
        }
    }

    // Installed after the setup that can fail and before the firmware starts. Until this point
    // SIGINT and SIGTERM are not handled by stop_thread.
    install_stop_signals();
    // Zero leaves the choice to the kernel layer, as the field's comment in Options says.
    if (options.cores != 0) {
        vesk_host_kernel_set_cores(options.cores);
    }

    // From here on this thread's malloc and new draw on the firmware's memory manager (see
    // libc_route_heap.cpp), so host setup that allocates belongs above this line.
    vesk_host_enter_firmware_context();
    return vesk_firmware_main();
}
