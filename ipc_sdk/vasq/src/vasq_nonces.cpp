// The nonce book: the phone keys in the order they were authorised, each with two bounded windows
// of nonces searched from the newest.
#include "vasq_nonces.h"

#include <sodium.h>
#include <string.h>

#include <array>
#include <list>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The last `cap` nonces, in a ring.
class window {
public:
    explicit window(size_t cap) : cap_(cap) {}
    bool holds(uint64_t n) const
    {
        for (uint64_t seen : ring_)
            if (seen == n)
                return true;
        return false;
    }
    void put(uint64_t n)
    {
        if (ring_.size() < cap_) {
            ring_.push_back(n);
        } else {
            ring_[next_] = n;
            next_ = (next_ + 1) % cap_;
        }
    }

private:
    size_t cap_, next_ = 0;
    std::vector<uint64_t> ring_;
};

// What sessions that proved the key sent, and apart what the unproved sent: those may be copies, whose
// nonces of their own making must neither push the key's own out nor take their room.
struct kind_nonces {
    window proved, unproved;
    explicit kind_nonces(size_t cap) : proved(cap), unproved(VASQ_NONCE_UNPROVED) {}
    bool take(uint64_t n, bool by_proved)
    {
        if (proved.holds(n) || unproved.holds(n))
            return false;
        (by_proved ? proved : unproved).put(n);
        return true;
    }
};

struct key_nonces {
    std::array<uint8_t, 32> key;
    bool known = true; // authorised under the current request key
    kind_nonces commands{VASQ_NONCE_COMMANDS}, frames{VASQ_NONCE_FRAMES};
};

using key_list = std::list<key_nonces>;

key_list::iterator find(key_list &keys, const uint8_t key[32])
{
    auto it = keys.begin();
    while (it != keys.end() && sodium_memcmp(it->key.data(), key, 32) != 0)
        ++it;
    return it;
}

} // namespace

struct vasq_nonce_book {
    std::mutex lock;
    key_list keys; // the key added longest ago first
};

vasq_nonce_book *vasq_nonce_book_new(void)
{
    return new (std::nothrow) vasq_nonce_book;
}

void vasq_nonce_book_free(vasq_nonce_book *book)
{
    delete book;
}

int vasq_nonce_book_know(vasq_nonce_book *book, const uint8_t key[32], vasq_key_held held, void *ctx)
{
    std::lock_guard<std::mutex> g(book->lock);
    auto it = find(book->keys, key);
    if (it != book->keys.end()) {
        if (it->known)
            return 0;
        it->known = true;
        book->keys.splice(book->keys.end(), book->keys, it); // authorised again: added last
        return 1;
    }
    try {
        key_nonces added;
        memcpy(added.key.data(), key, 32);
        if (book->keys.size() >= VASQ_NONCE_KEYS) {
            auto gone = book->keys.begin();
            while (std::next(gone) != book->keys.end() && held(gone->key.data(), ctx))
                ++gone;
            book->keys.erase(gone);
        }
        book->keys.push_back(std::move(added));
        return 1;
    } catch (const std::bad_alloc &) {
        return 0; // not remembered: treated as known, so it puts nobody out
    }
}

void vasq_nonce_book_new_request_key(vasq_nonce_book *book)
{
    std::lock_guard<std::mutex> g(book->lock);
    for (key_nonces &k : book->keys)
        k.known = false;
}

int vasq_nonce_take(vasq_nonce_book *book, const uint8_t key[32], int kind, const uint8_t nonce[8], int proved)
{
    uint64_t n;
    memcpy(&n, nonce, sizeof n);
    std::lock_guard<std::mutex> g(book->lock);
    auto it = find(book->keys, key);
    if (it == book->keys.end())
        return 0; // forgotten with its nonces: nothing shows that this one is new
    try {
        return (kind == VASQ_NONCE_FRAME ? it->frames : it->commands).take(n, proved != 0) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0; // what cannot be remembered is not taken
    }
}

void vasq_nonce_keep(vasq_nonce_book *book, const uint8_t key[32], const uint8_t nonce[8])
{
    uint64_t n;
    memcpy(&n, nonce, sizeof n);
    std::lock_guard<std::mutex> g(book->lock);
    auto it = find(book->keys, key);
    if (it == book->keys.end() || it->commands.proved.holds(n))
        return;
    try {
        it->commands.proved.put(n);
    } catch (const std::bad_alloc &) {
        // still among the unproved ones
    }
}
