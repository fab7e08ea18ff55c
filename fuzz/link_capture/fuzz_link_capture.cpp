// The link capture's stream cutting against a model written from its contract: arbitrary byte
// chunks, with recording switched on and off and stopped between them. Every record must be a
// handshake byte fed while recording or a whole frame at its place in the stream that began while
// recording with no stop before its end, in order, with its bytes.
//
// Input: steps of one control byte (bit 0 recording, bit 1 stop first, bits 2..7 and the next
// byte the chunk size, 0..16383), then the chunk's bytes from the rest of the input (zeros once it
// runs out).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "link_capture_stream.h"

using vesk_chip::LinkCaptureStream;

namespace {

constexpr size_t HS = LinkCaptureStream::HANDSHAKE_BYTES;
constexpr size_t FRAME = LinkCaptureStream::FRAME_BYTES;

struct Step {
    size_t begin;  // stream offset of the chunk's first byte
    size_t size;
    bool recording;
    bool stop;
};

struct Record {
    LinkCaptureStream::Kind kind;
    size_t offset;
};

// The step whose chunk holds stream byte `offset`.
size_t step_of(const std::vector<Step>& steps, size_t offset) {
    for (size_t i = 0; i < steps.size(); i++) {
        if (offset >= steps[i].begin && offset < steps[i].begin + steps[i].size) {
            return i;
        }
    }
    abort();
}

std::vector<Record> model(const std::vector<Step>& steps, size_t total) {
    std::vector<Record> records;
    for (size_t offset = 0; offset < total;) {
        if (offset < HS) {
            if (steps[step_of(steps, offset)].recording) {
                records.push_back({LinkCaptureStream::KindHandshake, offset});
            }
            offset++;
            continue;
        }
        if (offset + FRAME > total) {
            break;
        }
        const size_t first = step_of(steps, offset);
        const size_t last = step_of(steps, offset + FRAME - 1);
        bool recorded = steps[first].recording;
        for (size_t i = first + 1; i <= last; i++) {
            recorded = recorded && !steps[i].stop;
        }
        if (recorded) {
            records.push_back({LinkCaptureStream::KindFrame, offset});
        }
        offset += FRAME;
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Step> steps;
    std::vector<uint8_t> stream;
    size_t pos = 0;
    while (pos + 2 <= size && steps.size() < 64) {
        const uint8_t control = data[pos];
        const size_t chunk = (size_t{control} >> 2) | size_t{data[pos + 1]} << 6;
        pos += 2;
        const size_t from_input = std::min(chunk, size - pos);
        steps.push_back({stream.size(), chunk, (control & 1) != 0, (control & 2) != 0});
        stream.insert(stream.end(), data + pos, data + pos + from_input);
        stream.resize(stream.size() + chunk - from_input, 0);
        pos += from_input;
    }

    // What was emitted: kind, the step it came in, the handshake byte's offset, the frame's bytes.
    struct Emitted {
        LinkCaptureStream::Kind kind;
        size_t step;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    LinkCaptureStream cutter;
    std::vector<Emitted> got;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& step = steps[i];
        if (step.stop) {
            cutter.stop_recording();
        }
        const uint8_t* chunk = stream.data() + step.begin;
        cutter.feed(chunk, step.size, step.recording,
                    [&](LinkCaptureStream::Kind kind, const uint8_t* bytes, size_t n) {
                        const bool handshake = kind == LinkCaptureStream::KindHandshake;
                        if (n != (handshake ? 1 : FRAME)) {
                            abort();
                        }
                        if (handshake && (bytes < chunk || bytes >= chunk + step.size)) {
                            abort();  // handshake bytes are passed in place
                        }
                        const size_t offset =
                            handshake ? step.begin + static_cast<size_t>(bytes - chunk) : 0;
                        got.push_back({kind, i, offset, std::vector<uint8_t>(bytes, bytes + n)});
                    });
    }

    // In order; a frame comes when its last byte is fed and holds the stream's bytes.
    const std::vector<Record> want = model(steps, stream.size());
    if (got.size() != want.size()) {
        abort();
    }
    for (size_t i = 0; i < got.size(); i++) {
        const Record& w = want[i];
        if (got[i].kind != w.kind) {
            abort();
        }
        if (w.kind == LinkCaptureStream::KindHandshake) {
            if (got[i].offset != w.offset) {
                abort();
            }
            continue;
        }
        if (got[i].step != step_of(steps, w.offset + FRAME - 1) ||
            memcmp(got[i].bytes.data(), stream.data() + w.offset, FRAME) != 0) {
            abort();
        }
    }
    return 0;
}
