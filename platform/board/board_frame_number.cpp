// The numbering SEI in front of each video frame, written in place without allocating.
#include "board_frame_number.h"

#include <cstring>

namespace board {

namespace {

constexpr char kUuid[] = "zelmar-frame-no.";
constexpr size_t kUuidSize = 16;
constexpr size_t kDigits = 20;
// The text part of the payload is 2 + 2 + 20 + 2 + 20 = 46 bytes, so the payload with its 16-byte
// UUID is 62 bytes, which the static_assert keeps under the one-byte size limit.
constexpr size_t kTextSize = 2 + 2 + kDigits + 2 + kDigits; // "cN rDDD... nDDD..."
constexpr size_t kPayloadSize = kUuidSize + kTextSize;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr uint8_t kSeiH264[] = {0x06};
constexpr uint8_t kSeiH265[] = {39 << 1, 0x01}; // prefix SEI, layer 0, temporal id 0
static_assert(kPayloadSize < 255, "the payload size is one byte");

size_t header_size(Codec codec)
{
    return codec == Codec::h264 ? sizeof kSeiH264 : sizeof kSeiH265;
}

// Writes exactly kDigits digits from the right, padding with leading zeros: 42 becomes eighteen
// '0' followed by "42"; any uint64_t fits, since its largest value has 20 digits.
uint8_t *put_decimal(uint8_t *at, uint64_t value)
{
    for (size_t i = kDigits; i-- > 0; value /= 10)
        at[i] = static_cast<uint8_t>('0' + value % 10);
    return at + kDigits;
}

// Reads exactly kDigits bytes; any non-digit makes it false and leaves the partial value in
// *value.
bool get_decimal(const uint8_t *at, uint64_t *value)
{
    *value = 0;
    for (size_t i = 0; i < kDigits; ++i) {
        if (at[i] < '0' || at[i] > '9')
            return false;
        *value = *value * 10 + (at[i] - '0');
    }
    return true;
}

} // namespace

// Start code, NAL header, SEI type and size bytes, payload and trailing byte: 4 + 1 + 2 + 62 + 1 =
// 70 bytes for H.264, and 71 for H.265, whose NAL header has two bytes.
size_t frame_number_size(Codec codec)
{
    return sizeof kStartCode + header_size(codec) + 2 + kPayloadSize + 1;
}

// The caller must provide frame_number_size(codec) bytes at `out`; nothing here checks the room.
void put_frame_number(uint8_t *out, Codec codec, const FrameNumber &n)
{
    uint8_t *at = out;
    memcpy(at, kStartCode, sizeof kStartCode);
    at += sizeof kStartCode;
    memcpy(at, codec == Codec::h264 ? kSeiH264 : kSeiH265, header_size(codec));
    at += header_size(codec);
    *at++ = kUserDataUnregistered;
    *at++ = static_cast<uint8_t>(kPayloadSize);
    memcpy(at, kUuid, kUuidSize);
    at += kUuidSize;
    *at++ = 'c';
    *at++ = static_cast<uint8_t>('0' + n.chn % 10);
    *at++ = ' ';
    *at++ = 'r';
    at = put_decimal(at, n.run);
    *at++ = ' ';
    *at++ = 'n';
    at = put_decimal(at, n.number);
    *at = 0x80; // rbsp trailing bits
}

size_t read_frame_number(const uint8_t *frame, size_t size, FrameNumber *n)
{
    if (size < sizeof kStartCode + 1 || memcmp(frame, kStartCode, sizeof kStartCode) != 0)
        return 0;
    // Only 0x06 after the start code means H.264; any other byte is then checked against the H.265
    // header below, so other NAL units fail that comparison.
    const Codec codec = frame[sizeof kStartCode] == kSeiH264[0] ? Codec::h264 : Codec::h265;
    const size_t total = frame_number_size(codec);
    if (size < total ||
        memcmp(frame + sizeof kStartCode, codec == Codec::h264 ? kSeiH264 : kSeiH265, header_size(codec)) != 0)
        return 0;
    const uint8_t *p = frame + sizeof kStartCode + header_size(codec);
    if (p[0] != kUserDataUnregistered || p[1] != kPayloadSize || memcmp(p + 2, kUuid, kUuidSize) != 0)
        return 0;
    const uint8_t *text = p + 2 + kUuidSize;
    if (text[0] != 'c' || text[1] < '0' || text[1] > '9' || text[2] != ' ' || text[3] != 'r' ||
        !get_decimal(text + 4, &n->run) || text[4 + kDigits] != ' ' || text[5 + kDigits] != 'n' ||
        !get_decimal(text + 6 + kDigits, &n->number) || frame[total - 1] != 0x80)
        return 0;
    n->chn = text[1] - '0';
    return total;
}

} // namespace board
