// A reader of another thread that holds a ring's lock, as one copying a large frame out on a loaded
// host does, for as long as the object lives: the producer's bounded wait runs out meanwhile.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zel_formal_stream2/zel_ring_layout.h"

class RingLockHolder {
public:
    explicit RingLockHolder(void *block)
        : holder_([this, block] {
              auto *m = reinterpret_cast<pthread_mutex_t *>(static_cast<uint8_t *>(block) + zel_ring::kLockArea);
              pthread_mutex_lock(m);
              held_ = true;
              while (!done_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              pthread_mutex_unlock(m);
          })
    {
        while (!held_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RingLockHolder()
    {
        done_ = true;
        holder_.join();
    }

private:
    std::atomic<bool> held_{false}, done_{false};
    std::thread holder_;
};
