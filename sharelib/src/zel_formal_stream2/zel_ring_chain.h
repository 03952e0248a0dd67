// The producer's view of the video chain it writes. Sequence numbers run on across a refused frame, so
// a reader cannot see the loss: once a frame is refused, the frames that follow would reach readers
// without their reference and decode as garbage until the next key frame. Those frames are refused
// too, until a key frame is taken, or the frame refused for the lock is offered again, byte for byte,
// as a caller retrying after -11 does, which makes the chain whole again.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>
#include <vector>

namespace zel_ring {

class Chain {
public:
    struct Frame {
        uint32_t type; // 0 = key frame
        uint64_t time;
        const void *header;
        uint32_t header_len;
        const void *payload;
        uint32_t payload_len;
    };

    // Whether the frame may be written; a frame refused here is not worth offering again.
    bool admits(const Frame &f)
    {
        if (!broken_ || f.type == 0 || (retry_open_ && is_refused(f)))
            return true;
        retry_open_ = false;
        return false;
    }
    // What became of an admitted frame: 0 taken, -11 refused for the lock, else refused for good.
    void written(const Frame &f, int rc)
    {
        broken_ = rc != 0;
        // A key frame is taken whenever it comes: only a refused dependent frame is kept to know it again.
        retry_open_ = rc == -11 && f.type != 0 && keep(f);
    }

private:
    bool keep(const Frame &f)
    {
        type_ = f.type;
        time_ = f.time;
        header_len_ = f.header_len;
        const auto *header = static_cast<const uint8_t *>(f.header);
        const auto *payload = static_cast<const uint8_t *>(f.payload);
        try {
            bytes_.assign(header, header + f.header_len);
            bytes_.insert(bytes_.end(), payload, payload + f.payload_len);
        } catch (const std::bad_alloc &) {
            bytes_.clear();
            return false; // not known again: the chain waits for a key frame
        }
        return true;
    }
    bool is_refused(const Frame &f) const
    {
        return f.type == type_ && f.time == time_ && f.header_len == header_len_ &&
               bytes_.size() == static_cast<uint64_t>(f.header_len) + f.payload_len &&
               (f.header_len == 0 || memcmp(bytes_.data(), f.header, f.header_len) == 0) &&
               (f.payload_len == 0 || memcmp(bytes_.data() + f.header_len, f.payload, f.payload_len) == 0);
    }

    bool broken_ = false;
    bool retry_open_ = false;
    uint32_t type_ = 0;
    uint64_t time_ = 0;
    uint32_t header_len_ = 0;
    std::vector<uint8_t> bytes_; // the refused frame's header and payload
};

} // namespace zel_ring
