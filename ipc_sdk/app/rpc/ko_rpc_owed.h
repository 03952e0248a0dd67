// The daemon's requests that modules still owe an answer, each stamped with the link connection
// that brought it: an answer whose connection has ended must not go out on a later one, where the
// daemon may have given its id to a new request. Bounded like the id map, so requests that are
// never answered cannot make it grow.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

namespace ko_rpc {

class OwedAnswers {
public:
    static constexpr uint64_t kExpiryMs = 120000;
    static constexpr size_t kMaxEntries = 1024;

    // The request `id` that came on `connection` was handed to module `uid` (0: every module that
    // registered its method).
    void owe(uint32_t uid, int32_t id, uint64_t connection, uint64_t now_ms);
    // Takes the oldest entry module `uid` owes for `id`, else the oldest one owed by every module:
    // true with its connection in *connection, false when none is known.
    bool settle(uint32_t uid, int32_t id, uint64_t *connection);
    // When `connection` ends: forgets what it is owed except the entries `keep(uid, id)` names.
    template <typename Keep> void end_connection(uint64_t connection, Keep keep)
    {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->connection == connection && !keep(it->uid, it->id) ? entries_.erase(it) : it + 1;
    }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        uint32_t uid;
        int32_t id;
        uint64_t connection;
        uint64_t owed_ms;
    };
    bool take(uint32_t uid, int32_t id, uint64_t *connection);

    std::deque<Entry> entries_; // oldest first
};

} // namespace ko_rpc
