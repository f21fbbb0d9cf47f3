/*
 * Checks when the periodic scan of the library roots falls due and what happens when it does, with
 * the clock passed in by each test. The slot arithmetic is checked alone, as a table; the other
 * tests build a Schedule, which holds a real store and reconciler and records what the periodic
 * object asks and hands back through its callbacks. Scans finish in the background, so the tests
 * poll the record instead of reading it once. Instants are written in UTC while slots count in
 * Berlin time, so the zone must be set before a slot is computed.
 */
#include "Scanning/PeriodicLibraryReconciler.hpp"

#include "Scanning/ReconcilerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace tolvar {
namespace {

using testing::eventually;
using testing::ReconcilerFixture;
namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text must be a valid date.
Date at(const char* iso) { return *dates::parseISO8601(iso); }

// Runs the tests of this file in a zone with daylight-saving time.
class PeriodicLibraryReconcilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv's text may not survive the setenv below, so it is copied first; tzset then makes
        // the C library take up the new zone.
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which TearDown restores by unsetting it: an empty TZ would
    // be a different setting.
    std::optional<std::string> saved_;
};

// Berlin is two hours ahead of UTC in June, so 180 minutes means 03:00 local, 01:00Z. At 00:00Z
// that is still to come; at 08:00Z it has passed and the next day's is taken. A slot equal to now
// counts as passed.
TEST_F(PeriodicLibraryReconcilerTest, NextSlotIsTheStartOfTheLocalDayPlusTheMinutes) {
    const struct {
        const char* name;
        const char* now;
        int minutes;
        const char* slot;
    } cases[] = {
        {"before today's slot", "2026-06-10T00:00:00Z", 180, "2026-06-10T01:00:00Z"},
        {"after today's slot", "2026-06-10T08:00:00Z", 180, "2026-06-11T01:00:00Z"},
        {"exactly at the slot", "2026-06-10T01:00:00Z", 180, "2026-06-11T01:00:00Z"},
        {"below 0 is midnight", "2026-06-10T08:00:00Z", -5, "2026-06-10T22:00:00Z"},
        {"above 1439 is 23:59", "2026-06-10T08:00:00Z", 5000, "2026-06-10T21:59:00Z"},
        {"23:59 passed", "2026-06-10T21:59:30Z", 5000, "2026-06-11T21:59:00Z"},
        {"winter time", "2026-01-15T00:00:00Z", 180, "2026-01-15T02:00:00Z"},
        // The clocks go forward at 02:00: three hours after midnight is 04:00 summer time.
        {"spring change day", "2026-03-29T00:30:00Z", 180, "2026-03-29T02:00:00Z"},
        // The day before, a passed slot moves to 03:00 of the next calendar day, now summer time.
        {"spring change, a day later", "2026-03-28T10:00:00Z", 180, "2026-03-29T01:00:00Z"},
        // The clocks go back at 03:00: three hours after midnight is 02:00 winter time.
        {"autumn change day", "2026-10-25T00:30:00Z", 180, "2026-10-25T01:00:00Z"},
        {"autumn change, a day later", "2026-10-24T10:00:00Z", 180, "2026-10-25T02:00:00Z"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(dates::iso8601Seconds(PeriodicLibraryReconciler::nextSlot(at(test.now), test.minutes)),
                  test.slot)
            << test.name;
}

// The callbacks from make() capture this, so a Schedule must outlive the periodic object; the
// tests declare it first. The fixture stands before the reconciler because it builds it.
struct Schedule {
    ReconcilerFixture fixture;
    std::shared_ptr<LibraryReconciler> reconciler = fixture.reconciler();
    std::vector<PollingLibraryWatcher::Root> roots;
    std::mutex mutex;
    // A multiset, so that a root handed over twice shows as an extra entry.
    std::multiset<std::string> completed;
    std::vector<Date> catchUpAsked;
    // Read anew at each call of the minutes callback, so a test can change it and then call
    // reschedule().
    std::atomic<int> minutes{180};

    Schedule() {
        fixture.addFile("Blue Lake/First/one.flac");
        fs::create_directories(fixture.folder / "Empty");
        roots = {{fixture.root, fixture.rootID},
                 {fixture.folder / "Missing", fixture.store->rootID(fixture.folder / "Missing")}, // fails
                 {fixture.folder / "Empty", fixture.store->rootID(fixture.folder / "Empty")}};
    }

    // The given catchUp is the fixed answer to whether a missed slot should be made up for; the
    // slot asked about is recorded either way.
    std::unique_ptr<PeriodicLibraryReconciler> make(PeriodicLibraryReconciler::Clock clock, bool catchUp) {
        return std::make_unique<PeriodicLibraryReconciler>(
            reconciler, roots, [this] { return minutes.load(); },
            [this, catchUp](Date slot) {
                std::lock_guard lock(mutex);
                catchUpAsked.push_back(slot);
                return catchUp;
            },
            [this](const PollingLibraryWatcher::Root& root) {
                std::lock_guard lock(mutex);
                completed.insert(root.url.filename().string());
            },
            std::move(clock));
    }

    // Takes the lock because the tests poll this while scans may still be adding entries.
    std::size_t completedCount() {
        std::lock_guard lock(mutex);
        return completed.size();
    }
};

TEST_F(PeriodicLibraryReconcilerTest, StartArmsTheNextSlotAndCatchesUpAMissedOne) {
    {
        SCOPED_TRACE("10:00, no scan since 03:00");
        Schedule schedule;
        auto periodic = schedule.make([] { return at("2026-06-10T08:00:00Z"); }, true);
        // It is 10:00 local, so today's 03:00 slot is the missed one and tomorrow's is armed.
        periodic->start();
        EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-11T01:00:00Z"));
        // Nothing waits here: the question must have been asked by the time start() returns.
        EXPECT_EQ(schedule.catchUpAsked, std::vector<Date>{at("2026-06-10T01:00:00Z")});
        // Every root is handed over, the failing one included.
        ASSERT_TRUE(eventually([&] { return schedule.completedCount() == 3; }));
        EXPECT_EQ(schedule.completed, (std::multiset<std::string>{"Music", "Missing", "Empty"}));
        // The one file under Music; the missing and the empty folder add no assets.
        EXPECT_EQ(schedule.fixture.query("SELECT COUNT(*) FROM assets;"), "1");
    }
    {
        SCOPED_TRACE("10:00, a scan completed at 04:00");
        Schedule schedule;
        auto periodic = schedule.make([] { return at("2026-06-10T08:00:00Z"); }, false);
        periodic->start();
        EXPECT_EQ(schedule.catchUpAsked.size(), 1u);
        // Leaves a scan that should not have started time to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(schedule.completedCount(), 0u);
    }
    {
        SCOPED_TRACE("02:00");
        Schedule schedule;
        auto periodic = schedule.make([] { return at("2026-06-10T00:00:00Z"); }, true);
        periodic->start();
        EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-10T01:00:00Z"));
        // The callback would say yes, but today's slot is still an hour away, so there is nothing
        // to ask about.
        EXPECT_TRUE(schedule.catchUpAsked.empty());
    }
}

TEST_F(PeriodicLibraryReconcilerTest, StartStopAndRescheduleKeepOneTimer) {
    Schedule schedule;
    auto periodic = schedule.make([] { return at("2026-06-10T00:00:00Z"); }, false);
    periodic->stop(); // without start: nothing
    periodic->reschedule();
    EXPECT_FALSE(periodic->scheduledSlot());

    periodic->start();
    // A second start must leave the armed slot as it is.
    periodic->start();
    EXPECT_EQ(schedule.catchUpAsked.size(), 0u);
    EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-10T01:00:00Z"));

    // A later time today fires today; an earlier one moves the run to tomorrow.
    schedule.minutes = 600;
    periodic->reschedule();
    EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-10T08:00:00Z"));
    // Now is 02:00 local, so 01:00 has passed today; 01:00 on June 11 is 23:00Z on June 10.
    schedule.minutes = 60;
    periodic->reschedule();
    EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-10T23:00:00Z"));

    periodic->stop();
    // A reschedule after stop must not arm the timer again.
    periodic->reschedule();
    EXPECT_FALSE(periodic->scheduledSlot());
}

TEST_F(PeriodicLibraryReconcilerTest, FiringHandsOutEveryRootAndRearmsForTomorrow) {
    Schedule schedule;
    // The clock starts 300 ms before the slot and runs on in real time, so the timer really fires.
    // The lambda holds both locals by reference, so they must outlive the periodic object.
    const auto base = at("2026-06-10T00:59:59.700Z");
    const auto started = std::chrono::steady_clock::now();
    auto periodic = schedule.make(
        [&] {
            return Date{base.secondsSince1970 +
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
        },
        true);
    periodic->start();
    EXPECT_EQ(periodic->scheduledSlot(), at("2026-06-10T01:00:00Z"));
    ASSERT_TRUE(eventually([&] { return schedule.completedCount() == 3; }, 5));
    // Polled apart from the hand-overs, as the new slot may be armed before or after they end.
    EXPECT_TRUE(eventually([&] { return periodic->scheduledSlot() == at("2026-06-11T01:00:00Z"); }, 5));
    EXPECT_EQ(schedule.completedCount(), 3u);
}

TEST_F(PeriodicLibraryReconcilerTest, RootsRemovedFromTheStoreSinceStartAreSkipped) {
    Schedule schedule;
    // Only the store forgets the root; the list passed to make() still holds it.
    schedule.fixture.store->removeLibraryRoot(schedule.roots[2].id);
    auto periodic = schedule.make([] { return at("2026-06-10T08:00:00Z"); }, true);
    periodic->start();
    ASSERT_TRUE(eventually([&] { return schedule.completedCount() == 2; }));
    // Gives a third hand-over time to appear before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(schedule.completed, (std::multiset<std::string>{"Music", "Missing"}));
    // No run of the removed root was recorded, failed or otherwise.
    EXPECT_EQ(schedule.fixture.query("SELECT COUNT(*) FROM scan_runs WHERE root_id = '" +
                                     schedule.roots[2].id.uuidString() + "';"),
              "0");
}

} // namespace
} // namespace tolvar
