// The shared frame ring: its producer and the C entry points of its clients.
#include "zel_sharebuf.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "zel_ring_chain.h"
#include "zel_ring_client.h"
#include "zel_ring_lock.h"
#include "zelmar/zel_le.h"
#include "zel_sharemem.h"

using zel_ring::Client;
using zel_ring::Consumer;
using zel_ring::Kind;
using zel_ring::View;

// A producer's handle. `view` is the checked geometry, and `mem` is the mapping, or null when the
// caller supplied the block.
struct zel_sharebuf {
    View view;
    zel_sharemem_t *mem = nullptr;
    int lock_type = 0;
    std::mutex local; // record locks do not exclude threads of this process
    // Counts enqueues refused with -11 because a lock could not be had within the producer's wait.
    std::atomic<unsigned> refusals{0};
    zel_ring::Chain chain; // under local
};

struct zel_sharebuf_cli {
    Client client;
    zel_sharebuf_cli(const View &v, zel_sharemem_t *m) : client(v, m) {}
};

namespace {

zel_sharebuf_t *make_ring(const View &v, zel_sharemem_t *mem)
{
    // Allocation failure gives null instead of throwing.
    auto *ring = new (std::nothrow) zel_sharebuf;
    if (!ring)
        return nullptr;
    ring->view = v;
    ring->mem = mem;
    return ring;
}

int producer_lock(zel_sharebuf_t *ring)
{
    // Record locks take the mapping's descriptor; zel_sharebuf_set_lock_type refuses them when
    // there is no mapping.
    if (ring->lock_type != 0)
        return zel_ring::record_lock(ring->mem->fd, true, zel_ring::kProducerWaitMs);
    // The in-block mutex; writer_lock also empties a ring left torn by a dead holder.
    return zel_ring::writer_lock(ring->view, zel_ring::kProducerWaitMs, "sharebuf svc: rwlock dead, restore it\n");
}

void producer_unlock(zel_sharebuf_t *ring)
{
    if (ring->lock_type != 0)
        zel_ring::record_unlock(ring->mem->fd);
    else
        zel_ring::mutex_unlock(ring->view.mutex());
}

bool state_sound(const View &v)
{
    zel_ring::State s;
    return zel_ring::read_state(v, &s) && zel_ring::check_entries(v, s);
}

// A producer killed while it wrote the header leaves a ring whose geometry holds but whose state does
// not: it is emptied in place under the lock, so the next producer can take it. A reader holding the
// lock (a process stopped meanwhile) keeps no producer from a sound ring: its frames are refused
// only while the lock is held. False for a torn ring whose lock cannot be had.
bool reset_if_torn(const View &v, const char *name)
{
    // The lock could not be had within 1000 ms, so the state is judged without it.
    if (zel_ring::writer_lock(v, 1000, "sharebuf svc: rwlock dead, restore it\n") != 0) {
        // A sound state is usable even while another process holds the lock.
        if (state_sound(v))
            return true;
        fprintf(stderr, "sharebuf svc: existing shm lock not free, file=%s\n", name);
        return false;
    }
    if (!state_sound(v)) {
        fprintf(stderr, "sharebuf svc: existing shm with a damaged state emptied, file=%s\n", name);
        zel_ring::clear(v);
    }
    zel_ring::mutex_unlock(v.mutex());
    return true;
}

zel_sharebuf_t *adopt(const char *name, int size)
{
    // The existing file is taken as it stands, with its own capacity; the requested capacity is
    // not applied.
    zel_sharemem_t *mem = zel_sharemem_open(name, size);
    if (!mem)
        return nullptr;
    auto *base = static_cast<uint8_t *>(mem->addr);
    View v;
    if (memcmp(base, "SHAREBUF", 8) != 0) {
        fprintf(stderr, "sharebuf svc: open existing sharemem, ptr indicator incorrect\n");
    } else if (static_cast<int>(zel_get_le32(base + zel_ring::kTotal)) != size) {
        fprintf(stderr, "sharebuf svc: existing shm with unexpect size %d, expect=%d\n",
                static_cast<int>(zel_get_le32(base + zel_ring::kTotal)), size);
    } else if (!zel_ring::check_geometry(base, static_cast<size_t>(size), Kind::shared, &v)) {
        fprintf(stderr, "sharebuf svc: existing shm with a damaged header, file=%s\n", name);
    } else if (reset_if_torn(v, name)) {
        if (zel_sharebuf_t *ring = make_ring(v, mem))
            return ring;
    }
    // Any refusal closes the mapping and returns null.
    zel_sharemem_close(mem);
    return nullptr;
}

} // namespace

extern "C" zel_sharebuf_t *zel_sharebuf_create(void *block, int size, int capacity)
{
    View v;
    // A ring over the caller's block has no mapping, so record locks are refused for it.
    return zel_ring::create(block, size, capacity, Kind::shared, &v) ? make_ring(v, nullptr) : nullptr;
}

extern "C" zel_sharebuf_t *zel_sharebuf_create_ex(const char *name, int size, int capacity)
{
    std::string path = zel_sharemem_real_path(name);
    struct stat st;
    // An existing file at the ring's path, even a symbolic link (lstat), is adopted instead of
    // being formatted again.
    if (!path.empty() && lstat(path.c_str(), &st) == 0)
        return adopt(name, size);
    zel_sharemem_t *mem = zel_sharemem_create(name, size);
    if (!mem) {
        fprintf(stderr, "sharebuf svc: create mapping failed, file=%s\n", name ? name : "(null)");
        return nullptr;
    }
    zel_sharebuf_t *ring = zel_sharebuf_create(mem->addr, size, capacity);
    if (!ring) {
        fprintf(stderr, "sharebuf svc: create buffer failed, file=%s\n", name);
        // The mapping created just above is destroyed when formatting it fails.
        zel_sharemem_destroy(mem);
        return nullptr;
    }
    // The ring owns the mapping from here, and zel_sharebuf_release destroys it.
    ring->mem = mem;
    return ring;
}

extern "C" void zel_sharebuf_release(zel_sharebuf_t *ring)
{
    if (!ring)
        return;
    zel_sharemem_destroy(ring->mem);
    delete ring;
}

extern "C" int zel_sharebuf_set_lock_type(zel_sharebuf_t *ring, int type)
{
    // A non-zero lock type needs the mapping's descriptor.
    if (!ring || (type != 0 && !ring->mem))
        return -1;
    ring->lock_type = type;
    return 0;
}

namespace {

int place(zel_sharebuf_t *ring, uint32_t frame_type, uint64_t time_ms, const void *header, uint32_t header_len,
          const void *payload, uint32_t payload_len)
{
    uint64_t need = static_cast<uint64_t>(header_len) + payload_len;
    // An oversized frame is refused before any lock is taken, so no held frame is dropped for it.
    if (need > ring->view.data_size)
        return -22;
    // The bytes are copied between two short holds of the lock, so readers copy out at the same time.
    if (producer_lock(ring) != 0) {
        ring->refusals++;
        return -11;
    }
    // Reserve drops old entries and records them under the first hold, so readers no longer reach
    // the region before it is overwritten.
    int64_t at = zel_ring::reserve(ring->view, static_cast<uint32_t>(need));
    producer_unlock(ring);
    // The size was checked above, so -22 here means reserve found the live state out of range.
    if (at < 0)
        return -22;
    auto offset = static_cast<uint32_t>(at);
    zel_ring::copy_frame(ring->view, offset, header, header_len, payload, payload_len);
    if (producer_lock(ring) != 0) {
        ring->refusals++;
        return -11; // the room stays free; nothing held was harmed
    }
    // Every shared-ring frame is indexed as video (media 1) with the caller's type and time.
    zel_ring::commit(ring->view, offset, frame_type, 1, time_ms, header_len, payload_len);
    producer_unlock(ring);
    return 0;
}

} // namespace

extern "C" int zel_sharebuf_enqueue(zel_sharebuf_t *ring, uint32_t frame_type, uint64_t time_ms, const void *header,
                                    uint32_t header_len, const void *payload, uint32_t payload_len)
{
    // A zero length may come with a null pointer; a non-zero length may not.
    if (!ring || (header_len && !header) || (payload_len && !payload))
        return -22;
    const zel_ring::Chain::Frame frame{frame_type, time_ms, header, header_len, payload, payload_len};
    // Local serialises this process's producers through the chain check, both lock holds and the
    // chain update.
    std::lock_guard<std::mutex> g(ring->local);
    // A frame that the chain refuses is never placed.
    if (!ring->chain.admits(frame))
        return -22;
    const int rc = place(ring, frame_type, time_ms, header, header_len, payload, payload_len);
    // The chain learns the result, success or error, of each frame it admitted.
    ring->chain.written(frame, rc);
    return rc;
}

extern "C" unsigned zel_sharebuf_lock_refusals(const zel_sharebuf_t *ring) { return ring ? ring->refusals.load() : 0; }

extern "C" void *zel_sharebuf_block(const zel_sharebuf_t *ring) { return ring ? ring->view.base : nullptr; }

extern "C" zel_sharebuf_cli_t *zel_sharebuf_cli_create(void *block)
{
    View v;
    // The block's size is unknown, so SIZE_MAX is passed and the header's own total bounds every
    // later read.
    if (!zel_ring::check_header(static_cast<uint8_t *>(block), SIZE_MAX, Kind::shared, &v)) {
        fprintf(stderr, "sharebuf cli: invalid ptr\n");
        return nullptr;
    }
    // A client over the caller's block owns no mapping and follows no writer.
    return new (std::nothrow) zel_sharebuf_cli(v, nullptr);
}

extern "C" zel_sharebuf_cli_t *zel_sharebuf_cli_create_ex(const char *name)
{
    View v;
    zel_sharemem_t *mem = zel_ring::map_shared(name, &v, true);
    if (!mem)
        return nullptr;
    auto *client = new (std::nothrow) zel_sharebuf_cli(v, mem);
    if (!client) {
        zel_sharemem_close(mem);
        return nullptr;
    }
    // Only a client opened by name can map a writer's new file after a restart.
    client->client.follow(name);
    return client;
}

extern "C" int zel_sharebuf_cli_start(zel_sharebuf_cli_t *client) { return client ? client->client.start() : -1; }
extern "C" int zel_sharebuf_cli_stop(zel_sharebuf_cli_t *client) { return client ? client->client.stop() : -1; }
extern "C" void zel_sharebuf_cli_release(zel_sharebuf_cli_t *client) { delete client; }

namespace {

Consumer *new_consumer(zel_sharebuf_frame_cb callback, void *user)
{
    auto *c = new (std::nothrow) Consumer;
    if (c) {
        c->frame = callback;
        c->user = user;
    }
    return c;
}

int add_plain(zel_sharebuf_cli_t *client, Client::Start start, int64_t value, zel_sharebuf_frame_cb callback,
              void *user)
{
    // A null client or callback gives -1 without allocating a consumer.
    Consumer *c = client && callback ? new_consumer(callback, user) : nullptr;
    return c ? client->client.add(c, start, value) : -1;
}

} // namespace

extern "C" int zel_sharebuf_cli_register(zel_sharebuf_cli_t *client, uint64_t time_ms, zel_sharebuf_frame_cb callback,
                                         void *user)
{
    // The time in milliseconds goes through as the start value.
    return add_plain(client, Client::Start::time, static_cast<int64_t>(time_ms), callback, user);
}

extern "C" int zel_sharebuf_cli_register_relative(zel_sharebuf_cli_t *client, int seconds,
                                                  zel_sharebuf_frame_cb callback, void *user)
{
    // A negative number of seconds is clamped to 0.
    return add_plain(client, Client::Start::relative, seconds < 0 ? 0 : seconds, callback, user);
}

extern "C" int zel_sharebuf_cli_register_cond(zel_sharebuf_cli_t *client, zel_sharebuf_cond_cb condition,
                                              void *cond_arg, zel_sharebuf_frame_cb callback, void *user, int once,
                                              zel_sharebuf_free_fn free_arg, int from_newest)
{
    Consumer *c = client && condition && callback ? new_consumer(callback, user) : nullptr;
    if (!c)
        return -1;
    c->condition = condition;
    c->cond_arg = cond_arg;
    c->free_arg = free_arg;
    c->once = once != 0;
    // A conditional consumer starts at the next sequence to be written or before the oldest frame;
    // the start value is unused.
    return client->client.add(c, from_newest ? Client::Start::newest : Client::Start::oldest, 0);
}

extern "C" int zel_sharebuf_cli_unregister(zel_sharebuf_cli_t *client, void *user)
{
    return client ? client->client.unregister(user, false) : -1;
}

extern "C" int zel_sharebuf_cli_unregister_sync(zel_sharebuf_cli_t *client, void *user)
{
    // The synchronous form waits for a callback already running for this consumer.
    return client ? client->client.unregister(user, true) : -1;
}

extern "C" int zel_sharebuf_cli_set_interval(zel_sharebuf_cli_t *client, int ms)
{
    if (!client || ms < 0)
        return -1;
    // The interval is stored in microseconds; negative values are refused.
    client->client.set_interval_us(static_cast<uint32_t>(ms) * 1000u);
    return 0;
}

extern "C" int zel_sharebuf_cli_set_lock_type(zel_sharebuf_cli_t *client, int type)
{
    if (!client)
        return -1;
    // The type is taken as given, with no check against the producer's.
    client->client.set_lock_type(type);
    return 0;
}
