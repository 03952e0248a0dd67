// The producer's view of the video chain it writes. Sequence numbers run on across a refused frame, so
// a reader cannot see the loss: once a frame is refused, the frames that follow would reach readers
// without their reference and decode as garbage until the next key frame. Those frames are refused
// too, until a key frame is taken, or the refused frame itself offered again (same type, time stamp
// and size, as a caller retrying after a lock refusal does), which makes the chain whole again.
#pragma once

#include <stdint.h>

namespace zel_ring {

class Chain {
public:
    struct Frame {
        uint32_t type; // 0 = key frame
        uint64_t time;
        uint64_t bytes;
        bool operator==(const Frame &o) const { return type == o.type && time == o.time && bytes == o.bytes; }
    };

    // Whether the frame may be written; a frame refused here is not worth offering again.
    bool admits(const Frame &f)
    {
        if (!broken_ || f.type == 0 || (retry_open_ && f == refused_))
            return true;
        retry_open_ = false;
        return false;
    }
    // What became of an admitted frame.
    void written(const Frame &f, bool taken)
    {
        broken_ = !taken;
        retry_open_ = !taken;
        refused_ = f;
    }

private:
    bool broken_ = false;
    bool retry_open_ = false;
    Frame refused_{};
};

} // namespace zel_ring
