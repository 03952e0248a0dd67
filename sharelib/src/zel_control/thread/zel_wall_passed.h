// What a schedule has seen of the wall clock: the stretches of wall time it has passed, so that a step
// back brings no fired time back, and the forward steps of the clock's current run, so that a step
// back can undo a jump that was wrong. Not locked: the schedule's mutex guards it.
#pragma once

#include <stdint.h>

#include <array>

namespace zel_wall {

struct span {
    int64_t from;
    int64_t to;
    int run = 0;  // of a passed stretch: the first run of the clock (counted by steps back) it holds
    bool holds(int64_t t) const { return t >= from && t <= to; }
    bool meets(const span &o) const { return to >= o.from && from <= o.to; }
};

class passed_time {
public:
    // Only `now` passed, nothing remembered.
    void start(int64_t now);
    // The clock read `now`, after its own pace or a jump forward from `shown_before` (the time it
    // would show without the jump): all up to `now` is passed, so a time jumped over fires once.
    void advance(int64_t now);
    void jump_forward(int64_t shown_before, int64_t now);
    // The clock stepped back to `now`. A forward jump of the current run that took the clock past
    // `now` was wrong: what was shown from that jump on counts as passed only up to the time at which
    // it came. The rest of the run stays passed.
    void step_back(int64_t now);
    // The passed stretch holding `t` that was passed while an entry registered at `registered` in
    // run `run` was there, or null: times passed before an entry existed never fired for it.
    const span *holding(int64_t t, int run, int64_t registered) const;
    // The current run of the clock: steps back so far.
    int run() const { return current_.run; }
    // The latest reading of the current run.
    int64_t latest() const { return current_.to; }

private:
    void keep(span s);

    // Earlier runs are merged where they meet; when full the one that ends first is forgotten (its
    // times could then fire again, never stay silent).
    static constexpr int kEarlier = 8;
    // Forward jumps of the current run, oldest first; when full the last one stretches over the
    // newer ones, so the first (most likely the wrong one) is always kept.
    static constexpr int kJumps = 8;

    span current_{};
    std::array<span, kEarlier> earlier_{};
    int earlier_count_ = 0;
    std::array<span, kJumps> jumps_{};
    int jump_count_ = 0;
};

} // namespace zel_wall
