// The nonce book: per phone key two bounded windows of nonces, searched from the newest.
#include "vasq_nonces.h"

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
    bool take(uint64_t n)
    {
        for (uint64_t seen : ring_)
            if (seen == n)
                return false;
        if (ring_.size() < cap_) {
            ring_.push_back(n);
        } else {
            ring_[next_] = n;
            next_ = (next_ + 1) % cap_;
        }
        return true;
    }

private:
    size_t cap_, next_ = 0;
    std::vector<uint64_t> ring_;
};

struct key_nonces {
    std::array<uint8_t, 32> key;
    window commands{VASQ_NONCE_COMMANDS}, frames{VASQ_NONCE_FRAMES};
};

} // namespace

struct vasq_nonce_book {
    std::mutex lock;
    std::list<key_nonces> keys; // the key used last first
};

vasq_nonce_book *vasq_nonce_book_new(void)
{
    return new (std::nothrow) vasq_nonce_book;
}

void vasq_nonce_book_free(vasq_nonce_book *book)
{
    delete book;
}

int vasq_nonce_take(vasq_nonce_book *book, const uint8_t key[32], int kind, const uint8_t nonce[8])
{
    uint64_t n;
    memcpy(&n, nonce, sizeof n);
    std::lock_guard<std::mutex> g(book->lock);
    auto it = book->keys.begin();
    while (it != book->keys.end() && memcmp(it->key.data(), key, 32) != 0)
        ++it;
    try {
        if (it == book->keys.end()) {
            if (book->keys.size() == VASQ_NONCE_KEYS)
                book->keys.pop_back();
            book->keys.emplace_front();
            memcpy(book->keys.front().key.data(), key, 32);
        } else {
            book->keys.splice(book->keys.begin(), book->keys, it);
        }
        key_nonces &k = book->keys.front();
        return (kind == VASQ_NONCE_FRAME ? k.frames : k.commands).take(n) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0; // what cannot be remembered is not taken
    }
}
