// A controller that a test plays on the far side of the processor's HCI link (a Unix socket):
// it answers every command with Command Complete, withholds buffer credits until told, records
// the commands and ACL data the host sent, and injects what a central's controller would report.
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ble_fake_controller {

using Bytes = std::vector<uint8_t>;

// Every injected packet carries this one handle. It fits in the low byte, so connect(),
// disconnect() and credit() write the high byte as a literal 0x00; a value above 0xFF would need
// those three changed.
constexpr uint16_t kConnection = 0x0040;
constexpr uint8_t kAclLength = 27;
// Reported together with kAclLength in the reply to opcode 0x2002. serve() does not return credits
// by itself, so a test must call credit() for each packet it wants acknowledged.
constexpr uint8_t kAclCredits = 2;

class FakeController {
  public:
    // The socket is bound and listening before the thread starts, so a host may connect to spec()
    // as soon as construction ends. The path holds only the process id, so two live controllers in
    // one process would collide.
    FakeController() {
        path_ = "/tmp/ble-fake-controller-" + std::to_string(getpid()) + ".sock";
        // bind() fails on a path that already exists, for example one left by a run that crashed.
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the sockets down wakes serve() from a blocking accept() or read(), so join() can
    // return. fd_ is closed only after the join, so the thread cannot read from a descriptor
    // number that was reused.
    ~FakeController() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    std::string spec() const { return "unix:" + path_; }

    // The length field is one byte, so params may hold at most 255 bytes. credit(1) goes out as 04
    // 13 05 01 40 00 01 00.
    void event(uint8_t code, const Bytes& params) {
        Bytes packet = {0x04, code, static_cast<uint8_t>(params.size())};
        packet.insert(packet.end(), params.begin(), params.end());
        send(packet);
    }
    // 0x3E is the LE Meta event; the first byte of params must be the subevent code.
    void le_event(const Bytes& params) { event(0x3E, params); }
    // An L2CAP frame from the central, in one ACL packet.
    void l2cap(uint16_t cid, const Bytes& payload) {
        // Two lengths are nested: the ACL length counts the 4-byte L2CAP header, the L2CAP length
        // does not. A 3-byte payload on cid 4 gives 02 40 20 07 00 03 00 04 00 and then the
        // payload; 0x20 marks the first fragment of a frame.
        const size_t length = payload.size() + 4;
        Bytes packet = {0x02,
                        static_cast<uint8_t>(kConnection),
                        static_cast<uint8_t>(kConnection >> 8 | 0x20),
                        static_cast<uint8_t>(length),
                        static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(payload.size()),
                        static_cast<uint8_t>(payload.size() >> 8),
                        static_cast<uint8_t>(cid),
                        static_cast<uint8_t>(cid >> 8)};
        packet.insert(packet.end(), payload.begin(), payload.end());
        send(packet);
    }
    // LE Connection Complete with status 0 and the host as peripheral. The address is copied
    // unchanged, so it must be in HCI order, least significant byte first. Interval 0x0018 is 30
    // ms and timeout 0x00C8 is 2 s.
    void connect(const uint8_t (&address)[6], uint8_t type) {
        Bytes p = {0x01, 0x00, static_cast<uint8_t>(kConnection), 0x00, 0x01, type};
        p.insert(p.end(), address, address + 6);
        p.insert(p.end(), {0x18, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00});
        le_event(p);
    }
    // Reports the link as ended by the remote user (0x13). The socket stays open, so connect() can
    // follow.
    void disconnect() { event(0x05, {0x00, static_cast<uint8_t>(kConnection), 0x00, 0x13}); }
    void credit(uint16_t packets) {
        event(0x13, {1, static_cast<uint8_t>(kConnection), 0x00, static_cast<uint8_t>(packets),
                     static_cast<uint8_t>(packets >> 8)});
    }

    // Waits until a command with opcode came (after the first skip of them); its parameters.
    bool wait_command(uint16_t opcode, Bytes* params = nullptr) {
        // The condition is tested before sleeping, so a command recorded earlier satisfies the
        // wait at once. After 10 seconds without a match the result is false and params is left
        // untouched.
        std::unique_lock<std::mutex> lock(mutex_);
        const bool seen = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& c : commands_)
                if (c.first == opcode)
                    return true;
            return false;
        });
        for (auto it = commands_.begin(); seen && it != commands_.end(); ++it) {
            if (it->first == opcode) {
                if (params != nullptr)
                    *params = it->second;
                // A match is consumed, so waiting twice for one opcode needs two commands. The
                // erase invalidates the iterator, hence the break.
                commands_.erase(it);
                break;
            }
        }
        return seen;
    }
    // Drops every command recorded so far, so that a wait sees only what comes next.
    void forget_commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
    }
    // How many commands with opcode are recorded.
    size_t command_count(uint16_t opcode) {
        // Commands already taken by wait_command() are gone from the list and are not counted.
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : commands_)
            n += c.first == opcode ? 1 : 0;
        return n;
    }
    // The parameters of the latest command with opcode; empty when none came.
    Bytes last_command(uint16_t opcode) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The command stays recorded. One sent without parameters also yields an empty result;
        // command_count() tells the two apart.
        for (auto it = commands_.rbegin(); it != commands_.rend(); ++it)
            if (it->first == opcode)
                return it->second;
        return {};
    }
    // Counts fragments, not L2CAP frames, over the whole life of the controller.
    size_t acl_packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return acl_.size();
    }
    // The ATT PDUs the host sent, reassembled.
    std::vector<Bytes> att_pdus() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> out;
        Bytes frame;
        for (const Bytes& packet : acl_) {
            // Stored packets start at the ACL header, so bits 4 and 5 of byte 1 are the boundary
            // flag. Value 1 continues a frame; other values start a new one and drop an unfinished
            // one.
            if (((packet[1] >> 4) & 0x03) != 0x01)
                frame.clear();
            frame.insert(frame.end(), packet.begin() + 4, packet.end());
            // A 30-byte PDU makes a 34-byte frame, sent as fragments of 27 and 7 bytes; the size
            // matches only after the second. Channel 0x0004 is ATT, and frames for other channels
            // are discarded.
            if (frame.size() >= 4 && frame.size() == 4u + (frame[0] | frame[1] << 8)) {
                if ((frame[2] | frame[3] << 8) == 0x0004)
                    out.emplace_back(frame.begin() + 4, frame.end());
                frame.clear();
            }
        }
        return out;
    }

  private:
    // Blocks until the host has connected, so a test may inject right after starting it. Holding
    // the mutex through the write keeps a packet from mixing with a reply from serve().
    void send(const Bytes& packet) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fd_ >= 0; });
        ASSERT_EQ(write(fd_, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    }
    // A stream read may return fewer bytes than asked, hence the loop. With n of 0 it succeeds
    // without reading, which commands without parameters rely on.
    bool read_all(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t got = read(fd_, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // Serves a single connection and ends at end of stream or at an unknown packet type, since the
    // next packet boundary could not be found after one.
    void serve() {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd_ = fd;
        }
        changed_.notify_all();
        for (;;) {
            uint8_t type;
            if (!read_all(&type, 1))
                return;
            if (type == 0x01) {
                uint8_t head[3];
                if (!read_all(head, 3))
                    return;
                Bytes params(head[2]);
                if (!read_all(params.data(), params.size()))
                    return;
                const uint16_t opcode = static_cast<uint16_t>(head[0] | head[1] << 8);
                Bytes complete = {0x04, 0x0E, 0, 1, head[0], head[1], 0x00};
                if (opcode == 0x2002)  // LE Read Buffer Size
                    complete.insert(complete.end(), {kAclLength, 0x00, kAclCredits});
                // The length excludes the three bytes before the parameters: 4 for a plain reply,
                // 7 for the buffer size reply.
                complete[2] = static_cast<uint8_t>(complete.size() - 3);
                {
                    // Recording and replying share one lock, so an event that a test injects after
                    // seeing the command always follows its Command Complete.
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.emplace_back(opcode, params);
                    ASSERT_EQ(write(fd_, complete.data(), complete.size()),
                              static_cast<ssize_t>(complete.size()));
                }
                changed_.notify_all();
            } else if (type == 0x02) {
                uint8_t head[4];
                if (!read_all(head, 4))
                    return;
                Bytes packet(head, head + 4);
                packet.resize(4u + (head[2] | head[3] << 8));
                if (!read_all(packet.data() + 4, packet.size() - 4))
                    return;
                // changed_ is not notified here, so a test that waits for ACL data has to poll
                // acl_packets() or att_pdus().
                std::lock_guard<std::mutex> lock(mutex_);
                acl_.push_back(packet);
            } else {
                return;
            }
        }
    }

    std::string path_;
    int listener_ = -1;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<uint16_t, Bytes>> commands_;
    std::vector<Bytes> acl_;
};

}  // namespace ble_fake_controller
