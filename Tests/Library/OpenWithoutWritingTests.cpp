#include "Store/SQLiteLibraryStore.hpp"

#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvar {
namespace {

using testing::RawDatabase;
using testing::TemporaryDirectory;

TEST(OpenWithoutWritingTest, AnOpenFindsWorkOnlyWhereTheSchemaOrItsRowsAreIncomplete) {
    struct Case {
        const char* name;
        const char* damage;
    };
    const Case cases[] = {
        {"missing index", "DROP INDEX assets_root_path;"},
        {"missing table", "DROP TABLE server_endpoints;"},
        {"missing column", "ALTER TABLE albums DROP COLUMN suggestion_flags;"},
        {"missing schedule row", "DELETE FROM library_scan_schedule;"},
        {"missing identity", "DELETE FROM server_identity;"},
        {"missing security row", "DELETE FROM server_security_settings;"},
        {"missing health settings", "DELETE FROM metadata_health_settings;"},
        {"artwork recovery not done", "UPDATE library_state SET embedded_artwork_recovery_done = 0;"},
        {"run without owner",
         "INSERT INTO scan_runs (id, root_id, started_at, status) VALUES ('R', 'X', 1, 'running');"},
        {"run of a gone process", "INSERT INTO scan_runs (id, root_id, started_at, status, owner_pid, "
                                  "owner_start_time, owner_boot_id) "
                                  "VALUES ('R', 'X', 1, 'running', 999999999, 1, 'old boot');"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory folder;
        const auto file = folder / "library.sqlite";
        EXPECT_FALSE(SQLiteLibraryStore(file).schemaNeedsWork());
        RawDatabase(file).exec(test.damage);
        // Opens that missed the damage would leave it in place and the check would still see it. A
        // repaired run gets its phase filled at the open after its repair.
        { SQLiteLibraryStore repairing(file); }
        { SQLiteLibraryStore again(file); }
        EXPECT_FALSE(SQLiteLibraryStore(file).schemaNeedsWork());
    }
    // A run of a living process is a scan in progress, not work for the open.
    TemporaryDirectory folder;
    const auto file = folder / "library.sqlite";
    SQLiteLibraryStore store(file);
    store.beginScanRun(store.rootID(folder / "Music"));
    EXPECT_FALSE(SQLiteLibraryStore(file).schemaNeedsWork());
}

TEST(OpenWithoutWritingTest, OpeningAndReadingDoNotWaitForAnotherWriter) {
    TemporaryDirectory folder;
    const auto file = folder / "library.sqlite";
    SQLiteLibraryStore(file).beginScanRun(SQLiteLibraryStore(file).rootID(folder / "Music"));
    RawDatabase writer(file);
    writer.exec("BEGIN IMMEDIATE; UPDATE library_scan_schedule SET time_minutes = 10;");
    const auto started = std::chrono::steady_clock::now();
    std::vector<ScanRunRecord> runs;
    EXPECT_NO_THROW(runs = SQLiteLibraryStore(file).latestScanRuns(8));
    EXPECT_EQ(runs.size(), 1u);
    // Far below the five-second busy wait that a schema transaction would have to sit out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    writer.exec("ROLLBACK;");
}

} // namespace
} // namespace tolvar
