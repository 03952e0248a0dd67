// The pre-record buffer: a ring in the caller's memory for readers in the same process, which sleep
// on its condition until the sequence moves.
#include <stdio.h>

#include <mutex>
#include <new>

#include "zel_ring_chain.h"
#include "zel_ring_client.h"
#include "zel_ring_lock.h"
#include "zel_sharebuf.h"
#include "zelmar/zel_le.h"

using zel_ring::Client;
using zel_ring::Consumer;
using zel_ring::Kind;
using zel_ring::View;

namespace {

// The "frame ready" mutex and condition sit inside the block at fixed offsets from the view's
// base, so every reader that opens the same block waits on the same pair.
pthread_mutex_t *ready_mutex(const View &v)
{
    return reinterpret_cast<pthread_mutex_t *>(v.base + zel_ring::ready_mutex_offset());
}

pthread_cond_t *ready_cond(const View &v)
{
    return reinterpret_cast<pthread_cond_t *>(v.base + zel_ring::cond_offset());
}

} // namespace

// Producer handle: view describes the ring in the caller's block, and chain is consulted and
// updated only under the video mutex, so its admits, place and written calls stay one step per
// video frame.
struct zel_prebuf {
    View view;
    std::mutex video; // orders the video producers' use of chain
    zel_ring::Chain chain;
};

// The client is built with no shared-memory mapping, because the block stays the caller's.
struct zel_prebuf_cli {
    Client client;
    explicit zel_prebuf_cli(const View &v) : client(v, nullptr) {}
};

namespace {

// Takes the ring's writer lock, waiting up to kProducerWaitMs; nonzero means it was not taken, and
// callers then return without touching the ring.
int lock_buffer(zel_prebuf_t *buffer)
{
    return zel_ring::writer_lock(buffer->view, zel_ring::kProducerWaitMs, "prebuf svc: rwlock dead, restore it\n");
}

// Broadcasts under the ready mutex so that a reader that has just compared the sequence cannot
// start waiting after the broadcast and miss it. The broadcast is sent even when the lock failed,
// and the mutex is unlocked only when it was taken.
void wake_readers(zel_prebuf_t *buffer)
{
    int got = zel_ring::mutex_lock(ready_mutex(buffer->view), -1, "prebuf svc: frame ready lock dead, restore it\n");
    pthread_cond_broadcast(ready_cond(buffer->view));
    if (got >= 0)
        zel_ring::mutex_unlock(ready_mutex(buffer->view));
}

// Client::add owns the new consumer from then on and deletes it on failure. per_pass is clamped to
// at least one, so 0 or -5 both become 1.
int add(zel_prebuf_cli_t *client, int per_pass, Client::Start start, int64_t value, zel_prebuf_video_cb video,
        zel_prebuf_audio_cb audio, void *user)
{
    if (!client || (!video && !audio))
        return -1;
    auto *c = new (std::nothrow) Consumer;
    if (!c)
        return -1;
    c->video = video;
    c->audio = audio;
    c->user = user;
    c->per_pass = per_pass < 1 ? 1u : static_cast<uint32_t>(per_pass);
    return client->client.add(c, start, value);
}

} // namespace

// Formats the block as a prerecord ring, then initialises the mutex and condition inside it; any
// failing step yields nullptr.
extern "C" zel_prebuf_t *zel_prebuf_create(void *block, int size, int capacity)
{
    View v;
    if (!zel_ring::create(block, size, capacity, Kind::prerecord, &v) || zel_ring::mutex_init(ready_mutex(v)) != 0 ||
        zel_ring::cond_init(ready_cond(v)) != 0)
        return nullptr;
    auto *buffer = new (std::nothrow) zel_prebuf;
    if (buffer)
        buffer->view = v;
    return buffer;
}

// Only the handle is freed; the block remains the caller's.
extern "C" void zel_prebuf_release(zel_prebuf_t *buffer) { delete buffer; }

extern "C" int zel_prebuf_clean(zel_prebuf_t *buffer)
{
    if (!buffer || lock_buffer(buffer) != 0)
        return -1;
    zel_ring::clear(buffer->view);
    zel_ring::mutex_unlock(buffer->view.mutex());
    // The writer lock is released before readers are woken, so a reader that wakes can take it at
    // once and re-read the emptied ring.
    wake_readers(buffer);
    return 0;
}

namespace {

// -11 means the writer lock was not taken, which is the one result Chain treats as worth retrying.
// Readers are woken only when put succeeded, and any nonzero media kind is stored as 1.
int place(zel_prebuf_t *buffer, uint64_t time_ms, int media_kind, int frame_type, const void *header,
          uint32_t header_len, const void *payload, uint32_t payload_len)
{
    if (lock_buffer(buffer) != 0)
        return -11;
    int rc = zel_ring::put(buffer->view, static_cast<uint32_t>(frame_type), media_kind ? 1u : 0u, time_ms, header,
                           header_len, payload, payload_len);
    zel_ring::mutex_unlock(buffer->view.mutex());
    if (rc == 0)
        wake_readers(buffer);
    return rc;
}

} // namespace

extern "C" int zel_prebuf_enqueue(zel_prebuf_t *buffer, uint64_t time_ms, int media_kind, int frame_type,
                                  const void *header, uint32_t header_len, const void *payload, uint32_t payload_len)
{
    // -22 for a null handle, or for a nonzero length with a null pointer.
    if (!buffer || (header_len && !header) || (payload_len && !payload))
        return -22;
    // Audio (media_kind 0) skips the chain and the video mutex, because no frame depends on it.
    if (!media_kind)
        return place(buffer, time_ms, media_kind, frame_type, header, header_len, payload, payload_len);
    const zel_ring::Chain::Frame frame{static_cast<uint32_t>(frame_type), time_ms, header, header_len, payload,
                                       payload_len};
    std::lock_guard<std::mutex> g(buffer->video);
    // A video frame the chain refuses never reaches the ring and gets -22, the result Chain treats
    // as final.
    if (!buffer->chain.admits(frame))
        return -22;
    const int rc = place(buffer, time_ms, media_kind, frame_type, header, header_len, payload, payload_len);
    // The result is fed back so that after -11 the same frame, offered again byte for byte, is
    // admitted.
    buffer->chain.written(frame, rc);
    return rc;
}

// The base returned here is what a reader hands to zel_prebuf_cli_create.
extern "C" void *zel_prebuf_block(const zel_prebuf_t *buffer) { return buffer ? buffer->view.base : nullptr; }

extern "C" zel_prebuf_cli_t *zel_prebuf_cli_create(void *block)
{
    View v;
    // SIZE_MAX is passed because the reader does not know the block's size and has only the header
    // to go on.
    if (!zel_ring::check_header(static_cast<uint8_t *>(block), SIZE_MAX, Kind::prerecord, &v)) {
        fprintf(stderr, "prebuf cli: invalid ptr\n");
        return nullptr;
    }
    auto *client = new (std::nothrow) zel_prebuf_cli(v);
    // The thread starts at once and waits on the ring's condition until a consumer is added or a
    // frame arrives.
    if (client)
        client->client.start();
    return client;
}

extern "C" void zel_prebuf_cli_release(zel_prebuf_cli_t *client) { delete client; }

extern "C" int zel_prebuf_cli_register(zel_prebuf_cli_t *client, int frames_per_pass, uint64_t time_ms,
                                       zel_prebuf_video_cb video, zel_prebuf_audio_cb audio, void *user)
{
    return add(client, frames_per_pass, Client::Start::time, static_cast<int64_t>(time_ms), video, audio, user);
}

// Negative seconds become 0, which starts at the newest frame's time; with the newest frame at
// 50000 ms, 10 seconds starts at 40000 ms.
extern "C" int zel_prebuf_cli_register_relative(zel_prebuf_cli_t *client, int frames_per_pass, int seconds,
                                                zel_prebuf_video_cb video, zel_prebuf_audio_cb audio, void *user)
{
    return add(client, frames_per_pass, Client::Start::relative, seconds < 0 ? 0 : seconds, video, audio, user);
}

extern "C" int zel_prebuf_cli_unregister(zel_prebuf_cli_t *client, void *user)
{
    // With sync false the consumer is only marked removed and is freed at the start of the next
    // pass; -1 when no live consumer has this user.
    return client ? client->client.unregister(user, false) : -1;
}
