// The answers modules owe the daemon (see ko_rpc_owed.h).
#include "app/rpc/ko_rpc_owed.h"

namespace ko_rpc {

void OwedAnswers::owe(uint32_t uid, int32_t id, uint64_t connection, uint64_t now_ms)
{
    // Entries are pushed in time order, so the front is always the oldest: it is dropped while the
    // deque is full or it has expired, so at 1024 entries one goes before the push.
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || now_ms - entries_.front().owed_ms >= kExpiryMs))
        entries_.pop_front();
    entries_.push_back({uid, id, connection, now_ms});
}

bool OwedAnswers::take(uint32_t uid, int32_t id, uint64_t *connection)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // Scanning from the front makes the match the oldest entry with this uid and id.
        if (it->uid == uid && it->id == id) {
            *connection = it->connection;
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool OwedAnswers::settle(uint32_t uid, int32_t id, uint64_t *connection)
{
    // The fallback search is skipped for uid 0, since the first take already searched uid 0.
    return take(uid, id, connection) || (uid != 0 && take(0, id, connection));
}

} // namespace ko_rpc
