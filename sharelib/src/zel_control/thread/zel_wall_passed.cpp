#include "zel_control/thread/zel_wall_passed.h"

#include <algorithm>

namespace zel_wall {

void passed_time::start(int64_t now)
{
    current_ = {now, now};
    earlier_count_ = 0;
    jump_count_ = 0;
}

void passed_time::advance(int64_t now)
{
    current_.to = std::max(current_.to, now);
}

void passed_time::jump_forward(int64_t shown_before, int64_t now)
{
    advance(now);
    if (jump_count_ == kJumps)
        jumps_[kJumps - 1].to = now;
    else
        jumps_[jump_count_++] = {shown_before, now};
}

void passed_time::step_back(int64_t now)
{
    span run = current_;
    // The readings of one run only grow, so the first jump past `now` is where the clock went wrong.
    for (int i = 0; i < jump_count_; i++) {
        if (jumps_[i].to > now) {
            run.to = std::max(run.from, std::min(run.to, jumps_[i].from));
            break;
        }
    }
    keep(run);
    current_ = {now, now, run.run + 1};
    jump_count_ = 0;
}

void passed_time::keep(span s)
{
    int n = 0;
    for (int i = 0; i < earlier_count_; i++) {
        if (earlier_[i].meets(s))
            s = {std::min(s.from, earlier_[i].from), std::max(s.to, earlier_[i].to),
                 std::min(s.run, earlier_[i].run)};
        else
            earlier_[n++] = earlier_[i];
    }
    if (n == kEarlier) {
        auto first_to_end = std::min_element(earlier_.begin(), earlier_.end(),
                                             [](const span &a, const span &b) { return a.to < b.to; });
        *first_to_end = earlier_[--n];
    }
    earlier_[n++] = s;
    earlier_count_ = n;
}

const span *passed_time::holding(int64_t t, int run, int64_t registered) const
{
    // A stretch holding time of an earlier run than the entry's (merged with later ones) does not
    // count: the worst case is a time fired twice, never one silenced.
    auto counts = [&](const span &s) { return s.holds(t) && (s.run > run || (s.run == run && t > registered)); };
    if (counts(current_))
        return &current_;
    for (int i = 0; i < earlier_count_; i++)
        if (counts(earlier_[i]))
            return &earlier_[i];
    return nullptr;
}

} // namespace zel_wall
