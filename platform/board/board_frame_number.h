// The numbering the board puts in front of every video frame it hands out: an SEI NAL unit of user
// data unregistered (H.264 type 6, H.265 prefix SEI type 39) whose payload is all printable ASCII, so
// it needs no emulation prevention and survives muxers that keep SEI in their samples:
//   "zelmar-frame-no." (the 16-byte UUID) "c<channel> r<run> n<number>"
// with the run (the board start's monotonic time in microseconds) and the number (frames of the
// channel handed out since that start, from 0) as 20 decimal digits each. Readers find the UUID and
// count the numbers that did not arrive.
#pragma once

#include "board_es_split.h"

#include <cstddef>
#include <cstdint>

namespace board {

struct FrameNumber {
    int chn;
    uint64_t run;
    uint64_t number;
};

// Bytes of the numbering NAL unit, start code included.
size_t frame_number_size(Codec codec);
// Writes the numbering NAL unit (frame_number_size bytes) to `out`.
void put_frame_number(uint8_t *out, Codec codec, const FrameNumber &n);
// The size of the numbering NAL unit at the start of `frame` and what it says; 0 when there is none.
size_t read_frame_number(const uint8_t *frame, size_t size, FrameNumber *n);

} // namespace board
