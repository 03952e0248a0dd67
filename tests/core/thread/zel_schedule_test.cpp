// The schedule on a test wall clock: next times across minute, hour, day, week, month and year ends,
// a leap day, a zone west of UTC and dates after 2038; refusals; a period's accuracy; calendar
// entries after steps of the wall clock; callbacks that cancel themselves or register others.
#include "zel_control/thread/zel_schedule.h"
#include "zel_control/thread/zel_schedule_test.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zel_control/utils/zel_time.h"
#include "zel_test_clock.h"
#include "zel_test_support.h"

using namespace std::chrono_literals;
using zeltest::ScopedTz;
using zeltest::TestWallClock;

namespace {

// Every time in these tests is in microseconds: kSec is 1,000,000, so kDay is 86,400,000,000,
// which needs the 64-bit type.
constexpr int64_t kSec = 1000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

// Expected instants read as local calendar time through zel_time_create, whose seconds are scaled
// by kSec to match the schedule's microsecond due times. Under "UTC0" it agrees with utc_us.
int64_t local_us(int y, int mo, int d, int h, int mi, int s)
{
    const zel_time t = zel_time_create(y, mo, d, h, mi, s, 0);
    return t.sec * kSec;
}

// An expected instant computed apart from the library: timegm reads the fields as UTC, which gives
// the zone-west test a reference that does not go through zel_time. tm{} zeroes the other fields,
// and the subtractions follow struct tm's 0-based months and years counted from 1900.
int64_t utc_us(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm)) * kSec;
}

// Callback for entries whose due time is only inspected. Their user pointer serves as the key that
// peek, skip and cancel look them up by.
void nothing(zel_schedule_t *, void *) {}

// unique_ptr ownership releases the schedule even when an ASSERT returns from the test early.
struct ScheduleDeleter {
    void operator()(zel_schedule_t *s) const { zel_schedule_release(s); }
};
using SchedulePtr = std::unique_ptr<zel_schedule_t, ScheduleDeleter>;

// -1 stays the result when peek fails. EXPECT rather than ASSERT records that failure, and the
// caller's comparison then fails against -1 too.
int64_t due_of(zel_schedule_t *s, void *user)
{
    int64_t due = -1;
    EXPECT_EQ(zel_schedule_peek_due(s, user, &due), 0);
    return due;
}

// Fire times of one entry: monotonic and wall clock.
struct Fires {
    // record runs on the schedule's side while the test thread reads the vectors, so the pushes
    // are guarded. count is atomic so wait_until predicates can poll it without the lock.
    std::mutex m;
    std::vector<int64_t> mono, wall;
    std::atomic<int> count{0};
    // Both clocks are pushed before count rises, so a reader that sees count == n and then takes
    // the lock finds at least n values in mono and wall. Index k of each vector belongs to the
    // same firing.
    static void record(zel_schedule_t *, void *user)
    {
        auto *f = static_cast<Fires *>(user);
        std::lock_guard<std::mutex> lock(f->m);
        f->mono.push_back(TestWallClock::monotonic_us());
        f->wall.push_back(zel_time_wall_us());
        f->count++;
    }
};

// Registers a calendar entry at offset 0 that records in `f`, and waits for its first firing.
void register_and_see_it_fire(zel_schedule_t *s, int kind, Fires *f)
{
    // Offset 0 makes the entry due at the next boundary of its unit. Callers start the clock half
    // a second before one (8:59:59.5 for an hour, 9:59:59.5 for a minute), so 3000ms is ample.
    ASSERT_EQ(zel_schedule_register(s, kind, 0, Fires::record, f), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return f->count == 1; }, 3000ms));
}

// Sixteen addresses used as distinct keys. The capacity test reuses them with i % 16, and tag[15]
// is kept for follow_clock's probe entry.
int tag[16];  // distinct user data

} // namespace

TEST(ZelScheduleNextTime, DayHourAndMinuteOffsetsFromTen)
{
    ScopedTz tz("UTC0");
    // At 10:00 on Jan 31, the daily 08:00 has passed, so it rolls over the month end to Feb 1. The
    // daily 12:00, the hourly :30 and the minute :15 are all still ahead within the current day,
    // hour and minute.
    TestWallClock clock(local_us(2027, 1, 31, 10, 0, 0));
    SchedulePtr s(zel_schedule_create());
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 12 * kHour, nothing, &tag[1]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_HOUR, 30 * kMin, nothing, &tag[2]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 15 * kSec, nothing, &tag[3]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[0]), local_us(2027, 2, 1, 8, 0, 0));  // over the month's end
    EXPECT_EQ(due_of(s.get(), &tag[1]), local_us(2027, 1, 31, 12, 0, 0));
    EXPECT_EQ(due_of(s.get(), &tag[2]), local_us(2027, 1, 31, 10, 30, 0));
    EXPECT_EQ(due_of(s.get(), &tag[3]), local_us(2027, 1, 31, 10, 0, 15));
    EXPECT_EQ(zel_schedule_get_count(s.get()), 4);
}

TEST(ZelScheduleNextTime, YearEndAndLeapDay)
{
    ScopedTz tz("UTC0");
    {
        // 20:00 on Dec 31 is past 08:00, so the next daily time falls on Jan 1 of the next year.
        TestWallClock clock(local_us(2026, 12, 31, 20, 0, 0));
        SchedulePtr s(zel_schedule_create());
        ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
        EXPECT_EQ(due_of(s.get(), &tag[0]), local_us(2027, 1, 1, 8, 0, 0));
        // 2026-12-31 is a Thursday: the week starting on Sunday 00:00 begins on 2027-01-03.
        ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_WEEK, 0, nothing, &tag[1]), 0);
        EXPECT_EQ(due_of(s.get(), &tag[1]), local_us(2027, 1, 3, 0, 0, 0));
    }
    {
        // 2028 is a leap year: from Feb 28 20:00 the next 08:00 is Feb 29, and register_onetime
        // accepts Feb 29 as a valid date.
        TestWallClock clock(local_us(2028, 2, 28, 20, 0, 0));
        SchedulePtr s(zel_schedule_create());
        ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
        EXPECT_EQ(due_of(s.get(), &tag[0]), local_us(2028, 2, 29, 8, 0, 0));
        ASSERT_EQ(zel_schedule_register_onetime(s.get(), 2028, 2, 29, 12, 0, 0, nothing, &tag[1]), 0);
        // utc_us and the local reading agree under UTC0, so this checks the date handling rather
        // than the zone.
        EXPECT_EQ(due_of(s.get(), &tag[1]), utc_us(2028, 2, 29, 12, 0, 0));
    }
}

TEST(ZelScheduleNextTime, WeekOffsetsFromAWednesday)
{
    ScopedTz tz("UTC0");
    // Week offsets count from Sunday 00:00 local, so kDay + 9 h is Monday 09:00 and 4 days + 12 h
    // is Thursday 12:00. From Wednesday Jan 6, Monday Jan 4 has gone, giving Jan 11, and Thursday
    // Jan 7 is still ahead.
    TestWallClock clock(local_us(2027, 1, 6, 10, 0, 0));  // a Wednesday
    SchedulePtr s(zel_schedule_create());
    // Monday 09:00 has passed this week; Thursday 12:00 has not.
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_WEEK, kDay + 9 * kHour, nothing, &tag[0]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_WEEK, 4 * kDay + 12 * kHour, nothing, &tag[1]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[0]), local_us(2027, 1, 11, 9, 0, 0));
    EXPECT_EQ(due_of(s.get(), &tag[1]), local_us(2027, 1, 7, 12, 0, 0));
}

TEST(ZelScheduleNextTime, ZoneWestOfUtc)
{
    // "EST5" is a POSIX zone five hours behind UTC with no summer rule, so local time is UTC minus
    // 5 all year. The assert keeps the expected values below from resting on a different zone.
    ScopedTz tz("EST5");
    ASSERT_EQ(zel_local_timezone(), -5);
    TestWallClock clock(utc_us(2027, 3, 10, 15, 0, 0));  // 10:00 local
    SchedulePtr s(zel_schedule_create());
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 12 * kHour, nothing, &tag[1]), 0);
    // 08:00 local has passed today, so it is due tomorrow at 08:00 local, which is 13:00 UTC.
    // 12:00 local today is 17:00 UTC.
    EXPECT_EQ(due_of(s.get(), &tag[0]), utc_us(2027, 3, 11, 13, 0, 0));
    EXPECT_EQ(due_of(s.get(), &tag[1]), utc_us(2027, 3, 10, 17, 0, 0));
    // Local Sunday midnight, not UTC's: Sunday 2027-03-14 00:00 local is 05:00 UTC.
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_WEEK, 0, nothing, &tag[2]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[2]), utc_us(2027, 3, 14, 5, 0, 0));
}

TEST(ZelScheduleNextTime, DatesAfter2038StayPositive)
{
    // Seconds since 1970 written out: a 32-bit time_t cannot compute them.
    constexpr int64_t k20400601_1000 = 2222157600LL * kSec;
    // The constants differ by 79,200 s, the 22 hours from 10:00 to the next day's 08:00. The next
    // constant is 213 days 14 h after the start: the rest of June (29 d 14 h) plus July to
    // December (184 d).
    constexpr int64_t k20400602_0800 = 2222236800LL * kSec;
    constexpr int64_t k20410101_0000 = 2240611200LL * kSec;
    ScopedTz tz("UTC0");
    TestWallClock clock(k20400601_1000);
    SchedulePtr s(zel_schedule_create());
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[0]), k20400602_0800);
    ASSERT_EQ(zel_schedule_register_onetime(s.get(), 2041, 1, 1, 0, 0, 0, nothing, &tag[1]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[1]), k20410101_0000);
    // May 31 2040 is before the test clock's June 1, so it is refused with the same -31 as the
    // 2001 date in the next test.
    EXPECT_EQ(zel_schedule_register_onetime(s.get(), 2040, 5, 31, 0, 0, 0, nothing, &tag[2]), -31);
}

TEST(ZelScheduleRegister, RefusesWhatWouldNeverOrAlwaysFire)
{
    ScopedTz tz("UTC0");
    SchedulePtr s(zel_schedule_create());
    // Invalid arguments give -2: a null schedule or callback, kind 7, or ONETIME through the plain
    // register, which has no date fields.
    EXPECT_EQ(zel_schedule_register(nullptr, ZEL_SCHEDULE_DELAY, 1, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, 1, nullptr, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), 7, kSec, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_ONETIME, kSec, nothing, nullptr), -2);
    // A period of 0 or less, or a negative delay, would fire without end or at once, so it is
    // refused.
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, 0, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, -5, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, -1, nothing, nullptr), -2);
    // A calendar offset must lie within its unit, from 0 up to but not including a minute, day or
    // week. A full minute, a negative hour or exactly 7 days is rejected.
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, kMin, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, -kHour, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_WEEK, 7 * kDay, nothing, nullptr), -2);
    // A onetime date already past gives -31, not -2.
    EXPECT_EQ(zel_schedule_register_onetime(s.get(), 2001, 1, 1, 0, 0, 0, nothing, nullptr), -31);
    // Values at the limits of 64 bits would never come.
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, INT64_MAX, nothing, nullptr), -2);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, INT64_MAX, nothing, nullptr), -2);
    // A year of INT_MAX is refused as invalid (-2) rather than as past.
    EXPECT_EQ(zel_schedule_register_onetime(s.get(), INT_MAX, 1, 1, 0, 0, 0, nothing, nullptr), -2);
    // A count of zero shows that no refused call left an entry behind.
    EXPECT_EQ(zel_schedule_get_count(s.get()), 0);
}

TEST(ZelScheduleRegister, The33rdEntryIsRefused)
{
    SchedulePtr s(zel_schedule_create());
    for (int i = 0; i < ZEL_SCHEDULE_MAX_ENTRIES; i++)
        ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, 3600 * kSec, nothing, &tag[i % 16]), 0);
    // Once the table is full, register returns -21 and the count stays at the maximum.
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, kHour, nothing, nullptr), -21);
    EXPECT_EQ(zel_schedule_get_count(s.get()), ZEL_SCHEDULE_MAX_ENTRIES);
    // The count falls by exactly one, so cancel removes a single entry even when two share the
    // key. That freed slot is what the next registration takes.
    EXPECT_EQ(zel_schedule_cancel(s.get(), &tag[0]), 0);
    EXPECT_EQ(zel_schedule_get_count(s.get()), ZEL_SCHEDULE_MAX_ENTRIES - 1);
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, kHour, nothing, nullptr), 0);
}

TEST(ZelScheduleSkip, MovesADailyEntryOneDayAndEndsADelay)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(local_us(2027, 6, 1, 10, 0, 0));
    SchedulePtr s(zel_schedule_create());
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 8 * kHour, nothing, &tag[0]), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, 3600 * kSec, nothing, &tag[1]), 0);
    // At 10:00 the daily 08:00 is due June 2, so skipping it leaves June 3.
    EXPECT_EQ(zel_schedule_skip_next(s.get(), &tag[0]), 0);
    EXPECT_EQ(due_of(s.get(), &tag[0]), local_us(2027, 6, 3, 8, 0, 0));
    // A delay has no further time to move to, so skipping it removes the entry and the count drops
    // from 2 to 1.
    EXPECT_EQ(zel_schedule_skip_next(s.get(), &tag[1]), 0);
    EXPECT_EQ(zel_schedule_get_count(s.get()), 1);
    // An unknown key gives -4, and a null schedule gives -2.
    EXPECT_EQ(zel_schedule_skip_next(s.get(), &tag[5]), -4);
    EXPECT_EQ(zel_schedule_skip_next(nullptr, &tag[5]), -2);
}

TEST(ZelScheduleFiring, A200MsPeriodIsNeverEarlyAndDoesNotDrift)
{
    SchedulePtr s(zel_schedule_create());
    Fires f;
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, 200000, Fires::record, &f), 0);
    // The first due time is on the monotonic clock, the same one mono is recorded from.
    const int64_t first = due_of(s.get(), &f);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count >= 20; }, 6000ms));
    zel_schedule_cancel(s.get(), &f);
    std::lock_guard<std::mutex> lock(f.m);
    const int64_t tolerance = zeltest::scaled(100ms).count() * 1000;
    for (int k = 0; k < 20; k++) {
        // Each firing is measured from the first due time plus k periods, not from the previous
        // firing. Lateness that built up would therefore break the upper bound, and any early
        // firing breaks the lower one.
        const int64_t expected = first + k * 200000;
        EXPECT_GE(f.mono[k], expected) << "fire " << k;
        EXPECT_LT(f.mono[k], expected + tolerance) << "fire " << k;
    }
}

TEST(ZelScheduleFiring, ADelayFiresOnceAndEnds)
{
    SchedulePtr s(zel_schedule_create());
    Fires f;
    // start is read before registering, so the 100 ms lower bound cannot be met only by the time
    // the call itself took.
    const int64_t start = TestWallClock::monotonic_us();
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DELAY, 100000, Fires::record, &f), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count == 1; }, 2000ms));
    // The delay ends after its firing. Waiting a further 150 ms shows that it does not fire a
    // second time.
    ASSERT_TRUE(zeltest::wait_until([&] { return zel_schedule_get_count(s.get()) == 0; }, 1000ms));
    std::this_thread::sleep_for(zeltest::scaled(150ms));
    EXPECT_EQ(f.count, 1);
    EXPECT_GE(f.mono[0] - start, 100000);
}

namespace {

// Registers a minute entry (offset 0) and a daily entry at 12:00, steps the clock by `step`, and
// checks that both fire when the stepped wall clock reaches a full minute, within a second of it (a
// forward step over the minute entry's time runs it once at once before).
void expect_calendar_follows_step(int64_t start, int64_t step)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(start);
    SchedulePtr s(zel_schedule_create());
    Fires minute, noon;
    // Offset 0 makes the minute entry due at every full minute. The start, x:59:58.5, puts a
    // boundary 1.5 s after the step in both directions.
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 0, Fires::record, &minute), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 12 * kHour, Fires::record, &noon), 0);
    clock.step(step);
    const int64_t stepped = TestWallClock::monotonic_us();
    // full is the index of the firing at a real boundary. After the forward step, firing 0 is the
    // catch-up for 11:00, which the step jumped over, and firing 1 comes at 12:00. After the
    // backward step, firing 0 is at 11:00.
    const size_t full = step > 0 ? 1 : 0;
    ASSERT_TRUE(zeltest::wait_until([&] { return minute.count > static_cast<int>(full); }, 5000ms));
    std::lock_guard<std::mutex> lock(minute.m);
    // The position within the minute on the wall clock must be below about one second, so the
    // firing follows the stepped clock's boundary.
    const int64_t in_minute = minute.wall[full] % kMin;
    EXPECT_LT(in_minute, kSec + zeltest::scaled(200ms).count() * 1000) << "fired at second " << in_minute / kSec;
    // The boundary lies 1.5 s after the step, which the 3 s bound covers with margin.
    EXPECT_LT(minute.mono[full] - stepped, 3 * kSec + zeltest::scaled(500ms).count() * 1000);
    if (full) {
        // The catch-up firing is expected promptly after the forward step, not at the next
        // boundary.
        EXPECT_LT(minute.mono[0] - stepped, zeltest::scaled(1500ms).count() * 1000);
    }
    if (step > 0) {
        // The daily entry's noon came 1.5 s after the forward step.
        ASSERT_TRUE(zeltest::wait_until([&] { return noon.count == 1; }, 2000ms));
        std::lock_guard<std::mutex> noon_lock(noon.m);
        EXPECT_GE(noon.wall[0], utc_us(2027, 5, 5, 12, 0, 0));
        EXPECT_LT(noon.wall[0], utc_us(2027, 5, 5, 12, 0, 1) + zeltest::scaled(200ms).count() * 1000);
    } else {
        // After the backward step the clock is at 10:59:58.5, so noon on the same day is still
        // ahead and has not fired.
        EXPECT_EQ(noon.count, 0);
        EXPECT_EQ(due_of(s.get(), &noon), utc_us(2027, 5, 5, 12, 0, 0));
    }
}

} // namespace

TEST(ZelScheduleWallStep, CalendarEntriesFollowAForwardHour)
{
    // Starting from 10:59:58.5 the clock lands at 11:59:58.5, 1.5 s before noon and before the
    // 12:00 minute boundary.
    expect_calendar_follows_step(utc_us(2027, 5, 5, 10, 59, 58) + 500000, kHour);
}

TEST(ZelScheduleWallStep, CalendarEntriesFollowABackwardHour)
{
    // Starting from 11:59:58.5 the clock lands at 10:59:58.5, so noon is an hour further away.
    expect_calendar_follows_step(utc_us(2027, 5, 5, 11, 59, 58) + 500000, -kHour);
}

TEST(ZelScheduleWallStep, AnHourlyEntryRunsOnceForEachHourTheClockPasses)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 8, 59, 59) + 500000);
    SchedulePtr s(zel_schedule_create());
    Fires f;
    ASSERT_NO_FATAL_FAILURE(register_and_see_it_fire(s.get(), ZEL_SCHEDULE_HOUR, &f));
    // Three seconds back from just past 9:00 makes the wall clock show 9:00 a second time. The
    // entry must not run again for that hour.
    clock.step(-3 * kSec);
    const int64_t nine_again = utc_us(2027, 5, 5, 9, 0, 0) + zeltest::scaled(500ms).count() * 1000;
    ASSERT_TRUE(zeltest::wait_until([&] { return TestWallClock::read() > nine_again; }, 6000ms));
    EXPECT_EQ(f.count, 1);
    // After the first firing the hourly entry stays due at 10:00, despite the step back.
    EXPECT_EQ(due_of(s.get(), &f), utc_us(2027, 5, 5, 10, 0, 0));
    // Forward over 10:00: that hour still runs, at once.
    clock.step(utc_us(2027, 5, 5, 10, 0, 2) - TestWallClock::read());
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count == 2; }, 3000ms));
    // The hour that ran at once, 10:00, counts as done, so the next one due is 11:00.
    EXPECT_EQ(due_of(s.get(), &f), utc_us(2027, 5, 5, 11, 0, 0));
}

namespace {

// The schedule reads the clock, as it does at every registration, so that a step is taken as one.
void follow_clock(zel_schedule_t *s)
{
    ASSERT_EQ(zel_schedule_register(s, ZEL_SCHEDULE_DELAY, kHour, nothing, &tag[15]), 0);
    ASSERT_EQ(zel_schedule_cancel(s, &tag[15]), 0);
}

void step_to(TestWallClock &clock, zel_schedule_t *s, int64_t to)
{
    // The step is relative to a fresh read, so the clock lands on `to` within the moment between
    // the read and the step.
    clock.step(to - TestWallClock::read());
    follow_clock(s);
}

} // namespace

// The wrong jump is followed by more small steps than the schedule remembers one by one.
TEST(ZelScheduleWallStep, AMomentOfAWrongClockInTheFutureDoesNotSilenceTheEntriesUntilThen)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 10, 0, 55));
    SchedulePtr s(zel_schedule_create());
    Fires minute;
    // Registered at 10:00:55, the minute entry is first due at 10:01.
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 0, Fires::record, &minute), 0);
    const int64_t right = TestWallClock::read();
    step_to(clock, s.get(), utc_us(2030, 1, 1, 0, 0, 0));
    ASSERT_TRUE(zeltest::wait_until([&] { return minute.count == 1; }, 3000ms)) << "jumped over: fires at once";
    {
        std::lock_guard<std::mutex> lock(minute.m);
        ASSERT_GE(minute.wall[0], utc_us(2030, 1, 1, 0, 0, 0));
    }
    // Nine forward steps of 3 s each, each one made known to the schedule through follow_clock.
    for (int i = 0; i < 9; i++)
        step_to(clock, s.get(), TestWallClock::read() + 3 * kSec);
    step_to(clock, s.get(), right);
    // After the return to the right time, the entry must fire at 10:01 real time, about 5 s away,
    // rather than wait for a minute after 2030.
    ASSERT_TRUE(zeltest::wait_until([&] { return minute.count == 2; }, 8000ms)) << "silenced until 2030";
    std::lock_guard<std::mutex> lock(minute.m);
    EXPECT_GE(minute.wall[1], utc_us(2027, 5, 5, 10, 1, 0));
    EXPECT_LT(minute.wall[1], utc_us(2027, 5, 5, 10, 1, 1) + zeltest::scaled(200ms).count() * 1000);
}


TEST(ZelScheduleWallStep, NeitherAFiredNorASkippedTimeComesBackAfterStepsBack)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 10, 0, 59) + 500000);
    SchedulePtr s(zel_schedule_create());
    Fires fired;
    // From 10:00:59.5 the first entry fires at 10:01. The second, at 10:02, is skipped to the next
    // day before it comes.
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 10 * kHour + kMin, Fires::record, &fired), 0);
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_DAY, 10 * kHour + 2 * kMin, nothing, &tag[0]), 0);
    ASSERT_EQ(zel_schedule_skip_next(s.get(), &tag[0]), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return fired.count == 1; }, 3000ms));
    const int64_t next_day = utc_us(2027, 5, 6, 10, 0, 0);
    // back, back again; then back, forward, back
    step_to(clock, s.get(), utc_us(2027, 5, 5, 9, 0, 0));
    step_to(clock, s.get(), utc_us(2027, 5, 5, 8, 0, 0));
    // Stepping back before 10:01 and 10:02 must not make either time due again. The fired time and
    // the skipped time both stay on the next day.
    EXPECT_EQ(due_of(s.get(), &fired), next_day + kMin);
    EXPECT_EQ(due_of(s.get(), &tag[0]), next_day + 2 * kMin);
    // A forward step that stays before 10:00, followed by another step back, still leaves both
    // entries on the next day.
    step_to(clock, s.get(), utc_us(2027, 5, 5, 8, 30, 0));
    step_to(clock, s.get(), utc_us(2027, 5, 5, 7, 0, 0));
    EXPECT_EQ(due_of(s.get(), &fired), next_day + kMin);
    EXPECT_EQ(due_of(s.get(), &tag[0]), next_day + 2 * kMin);
    EXPECT_EQ(fired.count, 1);
}

TEST(ZelScheduleWallStep, ASkipAfterAStepBackGoesPastATimeAlreadyFired)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 9, 59, 59) + 500000);
    SchedulePtr s(zel_schedule_create());
    Fires minute;
    ASSERT_NO_FATAL_FAILURE(register_and_see_it_fire(s.get(), ZEL_SCHEDULE_MINUTE, &minute));
    step_to(clock, s.get(), utc_us(2027, 5, 5, 9, 58, 30));
    // At 9:58:30, 9:59 lies ahead again and has not fired, so it is due.
    EXPECT_EQ(due_of(s.get(), &minute), utc_us(2027, 5, 5, 9, 59, 0));
    ASSERT_EQ(zel_schedule_skip_next(s.get(), &minute), 0);
    // 9:59 is skipped, and 10:00 is passed over because it has already fired, so the entry lands
    // on 10:01.
    EXPECT_EQ(due_of(s.get(), &minute), utc_us(2027, 5, 5, 10, 1, 0)) << "10:00 has fired";
    ASSERT_EQ(zel_schedule_skip_next(s.get(), &minute), 0);
    step_to(clock, s.get(), utc_us(2027, 5, 5, 9, 58, 20));
    // The step back keeps both skips and the firing, so the next time due is 10:02.
    EXPECT_EQ(due_of(s.get(), &minute), utc_us(2027, 5, 5, 10, 2, 0)) << "9:59 and 10:01 skipped";
}

TEST(ZelScheduleWallStep, AnEntryRegisteredAfterAStepBackFiresAtTimesPassedBeforeItWas)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 10, 59, 59) + 500000);
    SchedulePtr s(zel_schedule_create());
    const int64_t eleven = utc_us(2027, 5, 5, 11, 0, 0);
    // Waits until the real wall clock is past 11:00. follow_clock then lets the schedule see that
    // time as reached before the step back.
    ASSERT_TRUE(zeltest::wait_until([&] { return TestWallClock::read() > eleven + 100000; }, 3000ms));
    follow_clock(s.get());
    step_to(clock, s.get(), utc_us(2027, 5, 5, 10, 58, 59) + 500000);
    Fires minute;
    ASSERT_NO_FATAL_FAILURE(register_and_see_it_fire(s.get(), ZEL_SCHEDULE_MINUTE, &minute));
    // The new entry first fires at 10:59 and is then due at 11:00. The 11:00 the schedule had
    // passed does not count for an entry that did not exist then.
    EXPECT_EQ(due_of(s.get(), &minute), eleven) << "11:00 passed before the entry was there";
}

namespace {

// Two entries due at once: the first called holds the schedule's thread until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    // calls++ returns the old value atomically, so only the first caller blocks. Every later call
    // returns at once.
    static void hold_first(zel_schedule_t *, void *user)
    {
        auto *g = static_cast<Gate *>(user);
        if (g->calls++ > 0)
            return;
        std::unique_lock<std::mutex> lock(g->m);
        // The predicate rechecks open under the lock, so a release that comes before the wait is
        // not missed.
        g->cv.wait(lock, [g] { return g->open; });
    }
    void release()
    {
        // open is set under the same mutex the waiter checks, so the notify cannot fall between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

} // namespace

TEST(ZelScheduleWallStep, AnEntryDueBeforeAStepBackFiresAtOnce)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 10, 0, 58));
    Gate g;
    SchedulePtr s(zel_schedule_create());
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 0, Gate::hold_first, &g), 0);
    // Released whatever happens: the schedule's release waits for the callback.
    EXPECT_TRUE(zeltest::wait_until([&] { return g.calls == 1; }, 4000ms));
    // The step back by an hour comes while the first callback is held. The other entry was due
    // before the step, so it must run as soon as the thread is free.
    clock.step(-kHour);
    g.release();
    EXPECT_TRUE(zeltest::wait_until([&] { return g.calls == 2; }, 2000ms)) << "the other 10:01 entry waits an hour";
}

TEST(ZelScheduleWallStep, ATimeShownAfterAStepBackWhileTheThreadWasHeldFiresAtOnce)
{
    ScopedTz tz("UTC0");
    TestWallClock clock(utc_us(2027, 5, 5, 10, 0, 59) + 500000);
    Gate g;
    SchedulePtr s(zel_schedule_create());
    Fires half;
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 0, Gate::hold_first, &g), 0);
    // A second minute entry at :30. From 10:00:59.5 it is due at 10:01:30, while the gate entry
    // fires at 10:01:00 and holds the thread.
    EXPECT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_MINUTE, 30 * kSec, Fires::record, &half), 0);
    EXPECT_TRUE(zeltest::wait_until([&] { return g.calls == 1; }, 4000ms));
    // Back to 10:00:29.5 while the thread is held. The wall clock then passes 10:00:30 before the
    // release, a time the schedule never got to see.
    clock.step(utc_us(2027, 5, 5, 10, 0, 29) + 500000 - TestWallClock::read());
    const int64_t after_half = utc_us(2027, 5, 5, 10, 0, 30) + 200000;
    EXPECT_TRUE(zeltest::wait_until([&] { return TestWallClock::read() > after_half; }, 4000ms));
    g.release();
    EXPECT_TRUE(zeltest::wait_until([&] { return half.count == 1; }, 2000ms)) << "10:00:30 was shown, never passed";
}

TEST(ZelScheduleWallStep, APeriodKeepsItsSpacing)
{
    // Wall steps of +1 h and -2 h between firings must leave the gaps at 300 ms. The spacing is
    // checked on mono, the monotonic record.
    TestWallClock clock(utc_us(2027, 5, 5, 10, 0, 0));
    SchedulePtr s(zel_schedule_create());
    Fires f;
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, 300000, Fires::record, &f), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count >= 2; }, 3000ms));
    clock.step(kHour);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count >= 4; }, 3000ms));
    clock.step(-2 * kHour);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.count >= 6; }, 3000ms));
    zel_schedule_cancel(s.get(), &f);
    std::lock_guard<std::mutex> lock(f.m);
    const int64_t tolerance = zeltest::scaled(100ms).count() * 1000;
    // Each gap between consecutive firings is checked against the 300 ms period, including the
    // gaps that span a step.
    for (int k = 1; k < 6; k++) {
        EXPECT_GT(f.mono[k] - f.mono[k - 1], 300000 - tolerance) << k;
        EXPECT_LT(f.mono[k] - f.mono[k - 1], 300000 + tolerance) << k;
    }
}

namespace {

struct SelfCancel {
    // first counts the period's callbacks. It must stay at 1, which shows that the cancel made
    // inside the callback stopped the period from being put back.
    std::atomic<int> first{0};
    Fires second;
};

void cancel_self_and_register(zel_schedule_t *s, void *user)
{
    auto *c = static_cast<SelfCancel *>(user);
    // The counter rises before the schedule calls. The test can then tell whether the period ran
    // again even if those calls failed.
    c->first++;
    // The schedule's own operations from inside a callback: no deadlock, and the cancel wins over
    // the re-insertion of this period.
    EXPECT_EQ(zel_schedule_cancel(s, c), 0);
    EXPECT_EQ(zel_schedule_get_count(s), 0);
    // The new delay is registered from inside the callback and must fire once, 50 ms later.
    EXPECT_EQ(zel_schedule_register(s, ZEL_SCHEDULE_DELAY, 50000, Fires::record, &c->second), 0);
}

} // namespace

TEST(ZelScheduleCallbacks, ACallbackCancelsItselfAndRegistersAnother)
{
    SchedulePtr s(zel_schedule_create());
    SelfCancel c;
    ASSERT_EQ(zel_schedule_register(s.get(), ZEL_SCHEDULE_PERIOD, 50000, cancel_self_and_register, &c), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return c.second.count == 1; }, 2000ms));
    // Long enough for several more periods of 50 ms if the cancel had lost. The count of 0 then
    // shows that the delay also ended.
    std::this_thread::sleep_for(zeltest::scaled(200ms));
    EXPECT_EQ(c.first, 1);
    EXPECT_EQ(c.second.count, 1);
    EXPECT_EQ(zel_schedule_get_count(s.get()), 0);
}

TEST(ZelScheduleCallbacks, OnAPoolTheyRunOffTheScheduleThreadAndReleaseWaitsForThem)
{
    zel_thread_pool_t *pool = zel_thread_pool_create(1, 2, 4, 16);
    zel_schedule_t *s = zel_schedule_create();
    // With a pool set, callbacks run on the pool instead of the schedule thread.
    zel_schedule_timer_set_pool(s, pool);
    // Static, so the captureless lambda can reach the counters and still convert to the callback's
    // function pointer type. Resetting them lets a repeated run start from zero.
    static std::atomic<int> started{0}, finished{0};
    started = finished = 0;
    auto slow = [](zel_schedule_t *, void *) {
        started++;
        std::this_thread::sleep_for(200ms);
        finished++;
    };
    ASSERT_EQ(zel_schedule_register(s, ZEL_SCHEDULE_DELAY, 0, slow, nullptr), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return started == 1; }, 2000ms));
    // Called while the callback is still in its 200 ms sleep. finished == 1 right after it shows
    // that release waited for the callback.
    zel_schedule_release(s);
    EXPECT_EQ(finished, 1);
    zel_thread_pool_release(pool);
}

TEST(ZelScheduleConcurrency, RegisterAndCancelFromManyThreadsWhileFiring)
{
    SchedulePtr s(zel_schedule_create());
    std::atomic<int> fired{0};  // registrations tried
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                void *user = &tag[t];
                // Return values are ignored because a registration may be refused once 32 entries
                // fill the table. Delays (odd i) and 1.0–1.2 ms periods (even i) fire while the
                // threads are still working.
                zel_schedule_register(
                    s.get(), i % 2 ? ZEL_SCHEDULE_DELAY : ZEL_SCHEDULE_PERIOD, 1000 + i,
                    [](zel_schedule_t *, void *) {}, user);
                // Every third round cancels one entry under this thread's key, which may not be
                // the one just added.
                if (i % 3 == 0)
                    zel_schedule_cancel(s.get(), user);
                fired++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Only the attempts are counted: 4 threads × 200 rounds.
    EXPECT_EQ(fired, 800);
    // Periods left over keep firing; cancelling them all (also one in its callback) empties it.
    EXPECT_TRUE(zeltest::wait_until([&] {
        // Cancels are repeated until the table is empty. Periods keep firing between tries, and a
        // cancel may land while its entry's callback is running.
        for (int t = 0; t < 4; t++)
            zel_schedule_cancel(s.get(), &tag[t]);
        return zel_schedule_get_count(s.get()) == 0;
    }, 2000ms));
}
