// The "netstat" shell command: the local stack's connection table or its memory pools. The
// stack's tables are read under its core lock and printed after it is released, so a slow
// console never holds the stack.
#include <stdio.h>

#include "applications/services/network/network.h"
#include "cli/cli.h"
#include "cli/cli_args.h"
#include "core/kernel.h"
#include "core/string.h"
#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "print/printf.h"

namespace {

constexpr uint32_t NETSTAT_REFRESH_MS = 1000;
// Ctrl+C is looked for this often while waiting for the next refresh.
constexpr uint32_t NETSTAT_POLL_MS = 50;
// IPADDR_STRLEN_MAX already counts the terminating NUL; a colon and the longest port, as in
// ":65535", take 6 more characters, so 7 leaves one to spare.
constexpr size_t ADDRESS_TEXT_MAX = IPADDR_STRLEN_MAX + 7;

struct NetstatCliArguments {
    bool continuous;
    bool help;
    bool stats;
};

// Indexed by lwIP's tcp_state value, so the order must follow that enum: CLOSED is 0, LISTEN is 1,
// ESTABLISHED is 4, TIME-WAIT is 10.
constexpr const char* netstat_cli_connection_state_string_map[] = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
};
constexpr size_t netstat_cli_connection_state_string_map_count =
    sizeof(netstat_cli_connection_state_string_map) /
    sizeof(netstat_cli_connection_state_string_map[0]);

constexpr const char* netstat_cli_usage[] = {
    "Usage: netstat [options]\r",
    "Print network stack state.\r",
    "Options:\r",
    "  -c, --continuous    Continuous output mode (refresh every 1s)\r",
    "  -s, --stats         Show lwIP buffer statistics\r",
    "  -h, --help          Show this help message\r",
};

// Prints one whole screen of output; a false return would end continuous mode.
typedef bool (*NetstatCliPrinter)(void);

// Options may come in any order and combine, as in "-s -c". The first unknown word is reported,
// turns on help and ends the parsing, so nothing after it is looked at.
NetstatCliArguments netstat_cli_parse_arguments(VeskString* args) {
    NetstatCliArguments parsed{};
    VeskString* word = vesk_string_alloc();
    while (args_read_string_and_trim(args, word)) {
        if (vesk_string_equal_str(word, "-c") || vesk_string_equal_str(word, "--continuous")) {
            parsed.continuous = true;
        } else if (vesk_string_equal_str(word, "-s") || vesk_string_equal_str(word, "--stats")) {
            parsed.stats = true;
        } else if (vesk_string_equal_str(word, "-h") || vesk_string_equal_str(word, "--help")) {
            parsed.help = true;
        } else {
            printf_("Unknown argument: %s\r\n", vesk_string_get_cstr(word));
            parsed.help = true;
            break;
        }
    }
    vesk_string_free(word);
    return parsed;
}

// The negative test comes first because the cast to size_t would turn -1 into a huge index; a
// state beyond the table, such as 11, also gives "UNKNOWN" instead of a read past the end.
const char* netstat_cli_state_name(int state) {
    if (state < 0 || static_cast<size_t>(state) >= netstat_cli_connection_state_string_map_count) {
        return "UNKNOWN";
    }
    return netstat_cli_connection_state_string_map[state];
}

// "*" for no address or the all-zero one, else the IPv6 text; then ":port", or ":*" for 0.
void netstat_cli_format_ip_port(const ip_addr_t* address, u16_t port, char* out, size_t size) {
    // The initial "*" stays in place when there is no address to convert.
    char text[IPADDR_STRLEN_MAX] = "*";
    if (address != nullptr && !ip_addr_isany(address)) {
        ipaddr_ntoa_r(address, text, sizeof text);
    }
    if (port == 0) {
        snprintf_(out, size, "%s:*", text);
    } else {
        snprintf_(out, size, "%s:%hu", text, port);
    }
}

// Counts a segment queue in TCP sequence numbers, not just payload bytes: SYN and FIN occupy one
// number although they carry no data. Two segments of 1460 and 540 bytes, the second with FIN,
// give 2001. A null queue gives 0.
unsigned long netstat_cli_segments_length(const struct tcp_seg* seg) {
    unsigned long total = 0;
    for (; seg != nullptr; seg = seg->next) {
        total += seg->len;
        if ((TCPH_FLAGS(seg->tcphdr) & (TCP_SYN | TCP_FIN)) != 0) {
            total += 1;
        }
    }
    return total;
}

// Core lock held.
void netstat_cli_append_tcp(VeskString* out, const struct tcp_pcb* pcb) {
    char local[ADDRESS_TEXT_MAX];
    char foreign[ADDRESS_TEXT_MAX];
    netstat_cli_format_ip_port(&pcb->local_ip, pcb->local_port, local, sizeof local);
    unsigned long recv_q = 0;
    unsigned long send_q = 0;
    // A listening entry is really the smaller tcp_pcb_listen, which has no remote port and no data
    // queues, so those fields must not be read through pcb. A CLOSED entry is bound but not
    // connected and has no peer to show either. Both get "*:*".
    if (pcb->state == CLOSED || pcb->state == LISTEN) {
        netstat_cli_format_ip_port(nullptr, 0, foreign, sizeof foreign);
#if TCP_LISTEN_BACKLOG
        // For a listener, Recv-Q shows connections waiting to be accepted, not bytes. The field
        // exists only when lwIP is built with the listen backlog.
        if (pcb->state == LISTEN) {
            recv_q = reinterpret_cast<const struct tcp_pcb_listen*>(pcb)->accepts_pending;
        }
#endif
    } else {
        netstat_cli_format_ip_port(&pcb->remote_ip, pcb->remote_port, foreign, sizeof foreign);
        // Data the application refused is kept by the stack to be offered again; tot_len covers
        // the whole pbuf chain. Send-Q adds what is still unsent to what is sent but not yet
        // acknowledged.
        recv_q = pcb->refused_data != nullptr ? pcb->refused_data->tot_len : 0;
        send_q =
            netstat_cli_segments_length(pcb->unsent) + netstat_cli_segments_length(pcb->unacked);
    }
    vesk_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s\033[0K\r\n", recv_q, send_q,
                           local, foreign, netstat_cli_state_name(pcb->state));
}

// Prints the heading, then builds all rows in one string under the core lock, because the lists
// and their entries may change as soon as it is released. With no connections only the heading
// appears. The true result lets continuous mode go on.
bool netstat_cli_print_pcb_table(void) {
    printf_("%-6s %-6s %-6s %-22s %-22s %s\033[0K\r\n", "Proto", "Recv-Q", "Send-Q",
            "Local Address", "Foreign Address", "State");
    VeskString* out = vesk_string_alloc();
    LOCK_TCPIP_CORE();
    for (struct tcp_pcb* const* list : tcp_pcb_lists) {
        for (const struct tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
            netstat_cli_append_tcp(out, pcb);
        }
    }
    // UDP control blocks hold no data queues, hence the fixed zeros. An unconnected one shows
    // "*:*" as its peer.
    for (const struct udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
        char local[ADDRESS_TEXT_MAX];
        char remote[ADDRESS_TEXT_MAX];
        netstat_cli_format_ip_port(&pcb->local_ip, pcb->local_port, local, sizeof local);
        netstat_cli_format_ip_port(&pcb->remote_ip, pcb->remote_port, remote, sizeof remote);
        vesk_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s\033[0K\r\n", 0UL, 0UL, local,
                               remote);
    }
    UNLOCK_TCPIP_CORE();
    printf_("%s", vesk_string_get_cstr(out));
    vesk_string_free(out);
    return true;
}

// Same scheme as the connection table: rows are collected under the core lock and printed after
// it. Watermark is the highest use seen, Errors the failed allocations.
bool netstat_cli_print_memp_stats(void) {
    printf_("%-20s %6s %6s %9s %6s %6s\033[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors",
            "%Util");
    VeskString* out = vesk_string_alloc();
    LOCK_TCPIP_CORE();
    for (size_t i = 0; i < MEMP_MAX; i++) {
        const struct stats_mem* pool = lwip_stats.memp[i];
        const unsigned used = static_cast<unsigned>(pool->used);
        const unsigned avail = static_cast<unsigned>(pool->avail);
        // A pool with no elements would divide by zero, so it reports 0. The division rounds down:
        // 3 of 8 in use gives 300 / 8 = 37.
        const unsigned long util = avail == 0 ? 0UL : used * 100UL / avail;
        vesk_string_cat_printf(out, "%-20s %6u %6u %9u %6hu %6lu\033[0K\r\n", pool->name, used,
                               avail, static_cast<unsigned>(pool->max),
                               static_cast<unsigned short>(pool->err), util);
    }
    UNLOCK_TCPIP_CORE();
    printf_("%s", vesk_string_get_cstr(out));
    vesk_string_free(out);
    return true;
}

// Sleeps for the refresh period; false as soon as the pipe breaks or Ctrl+C is typed.
bool netstat_cli_wait(PipeSide* pipe) {
    const uint32_t start = vesk_get_tick();
    for (;;) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return false;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, that is 512.
        const uint32_t elapsed = vesk_get_tick() - start;
        if (elapsed >= NETSTAT_REFRESH_MS) {
            return true;
        }
        // The last sleep is cut short so the period is not overrun: with 970 elapsed it sleeps 30
        // instead of 50.
        const uint32_t left = NETSTAT_REFRESH_MS - elapsed;
        vesk_delay_ms(left < NETSTAT_POLL_MS ? left : NETSTAT_POLL_MS);
    }
}

}  // namespace

// Help wins over the other options, including when an unknown word turned it on. Without -c the
// chosen table is printed once; with it the command keeps its thread until the wait reports Ctrl+C
// or a broken pipe.
void netstat_cli_command_entry(PipeSide* pipe, VeskString* args, void* context) {
    (void)context;
    const NetstatCliArguments arguments = netstat_cli_parse_arguments(args);
    if (arguments.help) {
        for (const char* line : netstat_cli_usage) {
            puts_(line);
        }
        return;
    }
    const NetstatCliPrinter printer =
        arguments.stats ? netstat_cli_print_memp_stats : netstat_cli_print_pcb_table;
    if (!arguments.continuous) {
        printer();
        return;
    }
    for (;;) {
        // The cursor goes home and the new table overwrites the old one, each row erasing its own
        // leftover tail. Only then is the rest of the screen cleared, which removes rows of a
        // longer previous table without blanking the display in between.
        printf_("\033[1;1H");
        const bool more = printer();
        printf_("\033[0J");
        // Pushes out buffered text before the wait, so the screen is complete during the pause.
        fflush_(stdout);
        if (!more || !netstat_cli_wait(pipe)) {
            return;
        }
    }
}
