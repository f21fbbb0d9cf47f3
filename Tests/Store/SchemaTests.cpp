/*
 * Opens SQLiteLibraryStore on new, current and older database files and checks through a raw
 * connection what the opening left on disk. The expected tables, columns and indexes are written
 * out once as text and compared with what SQLite reports about itself. Most tests follow one path:
 * prepare a file if needed, open and close the store in a block of its own, then query the file.
 * The upgrade tests write an early layout by hand first, and the last test runs statements through
 * the store itself to see its foreign keys at work.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <set>
#include <vector>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// "name TYPE[ PK][ NN][ =default]" for every column, in physical order.
std::string columns(RawDatabase& db, const std::string& table) {
    // SQLite numbers the columns of a composite key 1, 2 and so on, hence pk > 0. The column
    // called notnull is quoted because the bare word is an operator. Defaults appear as they were
    // written, quotes included: access_scope gives "access_scope TEXT NN ='music'". The table name
    // is pasted in unescaped, so pass plain names only.
    return db.query(
        "SELECT group_concat(name || ' ' || type || CASE WHEN pk > 0 THEN ' PK' ELSE '' END || CASE WHEN "
        "\"notnull\" THEN ' NN' ELSE '' END || CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || "
        "dflt_value END, ', ') FROM pragma_table_info('" +
        table + "');");
}

// Gives the names without their order, for comparing an upgraded table with a new one: columns
// added by ALTER TABLE go to the end, so positions may differ where the content agrees. A table
// that does not exist gives a set holding one empty string, which matches no real table.
std::set<std::string> columnNames(RawDatabase& db, const std::string& table) {
    std::set<std::string> names;
    std::string rows = db.query("SELECT name FROM pragma_table_info('" + table + "');");
    std::size_t start = 0;
    while (start <= rows.size()) {
        const auto end = rows.find('\n', start);
        // On the last line end is npos; the count is then far too large and substr cuts it off at
        // the end of the text.
        names.insert(rows.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// One expected table, with its columns in the form that columns() prints.
struct TableLayout {
    const char* table;
    const char* columns;
};

// Column order counts here, so a new column must be entered at the place where a new file has it.
// INTEGER PK stands without NN where NOT NULL is not declared: SQLite never stores a null in such
// a key. A TEXT key would accept nulls, which is why those carry NN. The search_fts virtual table
// is checked separately.
const TableLayout kFreshLayout[] = {
    {"assets",
     "id TEXT PK NN, root_id TEXT NN, relative_path TEXT NN, container TEXT NN, byte_count INTEGER NN, "
     "modification_time REAL NN, codec TEXT, duration_seconds REAL, bitrate INTEGER, sample_rate INTEGER, "
     "channels INTEGER, bits_per_sample INTEGER, embedded_artwork_tried INTEGER NN =0, embedded_artwork_id "
     "TEXT, cue_backed INTEGER NN =0"},
    {"logical_tracks",
     "id TEXT PK NN, asset_id TEXT NN, track_number INTEGER NN, title TEXT NN, performer TEXT, "
     "album_title TEXT, album_artist TEXT, release_year INTEGER, genre TEXT, segment_start REAL NN, "
     "segment_end REAL, is_virtual INTEGER NN, disc_number INTEGER NN =0"},
    {"library_state", "id INTEGER PK, revision INTEGER NN, metadata_cache_version INTEGER NN =0, "
                      "derived_index_version INTEGER NN =0, embedded_artwork_recovery_done INTEGER NN =0"},
    {"library_changes",
     "id INTEGER PK, revision INTEGER NN, entity_type TEXT NN, entity_id TEXT NN, operation TEXT "
     "NN, changed_at REAL NN"},
    {"library_roots", "id TEXT PK NN, path TEXT NN, artwork_revision INTEGER"},
    {"artists", "id TEXT PK NN, name TEXT NN, canonical_name TEXT, mbid TEXT, enriched_artwork_id TEXT, "
                "enriched_flags INTEGER NN =0, is_collection_credit INTEGER NN =0"},
    {"albums",
     "id TEXT PK NN, title TEXT NN, artist_id TEXT, artwork_id TEXT, added_at REAL, release_year INTEGER, "
     "genre TEXT, disc_count INTEGER NN =0, mbid TEXT, enriched_artwork_id TEXT, enriched_release_year "
     "INTEGER, enriched_flags INTEGER NN =0, suggestion_flags INTEGER NN =0"},
    {"artist_aliases",
     "id TEXT PK NN, artist_id TEXT NN, alias TEXT NN, normalized_alias TEXT NN, source TEXT NN "
     "='local'"},
    {"artist_credits", "id TEXT PK NN, entity_type TEXT NN, entity_id TEXT NN, main_artist_id TEXT NN, "
                       "featured_artist_id TEXT, credit_text TEXT, normalized_credit TEXT"},
    {"metadata_enrichment_log",
     "id TEXT PK NN, entity_type TEXT NN, entity_id TEXT NN, field TEXT NN, source TEXT "
     "NN, confidence REAL NN, value TEXT, applied INTEGER NN =0, created_at REAL NN"},
    {"metadata_snapshots",
     "id TEXT PK NN, entity_type TEXT NN, entity_id TEXT NN, payload_json TEXT NN, created_at "
     "REAL NN, restored_at REAL, run_id TEXT"},
    {"metadata_health_settings",
     "singleton INTEGER PK, automatic_enrichment INTEGER NN =0, fill_artwork INTEGER NN "
     "=1, fill_release_year INTEGER NN =1, fill_genre INTEGER NN =1, fill_album_artist "
     "INTEGER NN =1, updated_at REAL NN"},
    {"metadata_health_runs",
     "id TEXT PK NN, mode TEXT NN, status TEXT NN, total_count INTEGER NN =0, "
     "processed_count INTEGER NN =0, missing_count INTEGER NN =0, suspicious_count INTEGER NN "
     "=0, filled_count INTEGER NN =0, attention_count INTEGER NN =0, started_at REAL NN, "
     "finished_at REAL, error_message TEXT, owner_pid INTEGER, owner_start_time INTEGER, owner_boot_id TEXT"},
    {"metadata_health_items",
     "id TEXT PK NN, run_id TEXT NN, album_id TEXT, category TEXT NN, issue_kind TEXT NN, "
     "status TEXT NN, field TEXT NN, album_title TEXT NN, artist_name TEXT, current_value "
     "TEXT, suggested_value TEXT, confidence REAL, reason TEXT, source TEXT, failure_reason "
     "TEXT, created_at REAL NN"},
    {"metadata_health_asset_fingerprints",
     "asset_id TEXT PK NN, byte_count INTEGER NN, modification_date REAL NN, "
     "checked_at REAL NN"},
    {"snapshot_generations", "id INTEGER PK, revision INTEGER NN, created_at REAL NN"},
    {"snapshot_tracks",
     "gen INTEGER NN, id TEXT NN, asset_id TEXT NN, disc_number INTEGER NN =0, track_number "
     "INTEGER NN, title TEXT NN, performer TEXT, album_title TEXT, album_artist TEXT, release_year "
     "INTEGER, genre TEXT, segment_start REAL NN, segment_end REAL, is_virtual INTEGER NN"},
    {"snapshot_assets",
     "gen INTEGER NN, id TEXT NN, root_id TEXT NN, relative_path TEXT NN, container TEXT NN, "
     "byte_count INTEGER NN, modification_time REAL NN, cue_backed INTEGER NN =0, codec TEXT, "
     "duration_seconds REAL, bitrate INTEGER, sample_rate INTEGER, channels INTEGER, "
     "bits_per_sample INTEGER"},
    {"snapshot_albums",
     "gen INTEGER NN, id TEXT NN, title TEXT NN, artist_id TEXT, artwork_id TEXT, disc_count "
     "INTEGER NN =0, release_year INTEGER, genre TEXT, added_at REAL, mbid TEXT, "
     "enriched_artwork_id TEXT, enriched_release_year INTEGER, enriched_flags INTEGER NN =0, "
     "suggestion_flags INTEGER NN =0"},
    {"snapshot_artists",
     "gen INTEGER NN, id TEXT NN, name TEXT NN, canonical_name TEXT, mbid TEXT, "
     "enriched_artwork_id TEXT, enriched_flags INTEGER NN =0, is_collection_credit INTEGER NN =0"},
    {"paired_clients",
     "id TEXT PK NN, label TEXT NN, token_hash TEXT NN, created_at REAL NN, last_seen_at REAL, "
     "signing_key TEXT, access_scope TEXT NN ='music'"},
    {"playback_sessions",
     "id TEXT PK NN, asset_id TEXT NN, client_id TEXT, created_at REAL NN, last_seen_at REAL, "
     "play_count INTEGER NN =0"},
    {"artworks",
     "id TEXT PK NN, root_id TEXT NN, relative_path TEXT NN, mime_type TEXT NN, byte_count INTEGER NN, "
     "is_cache INTEGER NN =0"},
    {"scan_cue_sheets",
     "root_id TEXT PK NN, relative_path TEXT PK NN, byte_count INTEGER NN, modification_time REAL NN"},
    {"scan_runs",
     "id TEXT PK NN, root_id TEXT NN, started_at REAL NN, finished_at REAL, status TEXT NN, phase TEXT "
     "NN ='inventory', phase_started_at REAL, asset_count INTEGER NN =0, track_count INTEGER NN =0, "
     "processed_count INTEGER NN =0, total_count INTEGER NN =0, diagnostics TEXT NN ='', owner_pid "
     "INTEGER, owner_start_time INTEGER, owner_boot_id TEXT"},
    {"library_scan_schedule", "id INTEGER PK, time_minutes INTEGER NN =180"},
    {"server_identity", "id INTEGER PK, instance_id TEXT NN"},
    {"server_security_settings", "id INTEGER PK, original_file_writes_enabled INTEGER NN =0"},
    {"server_endpoints",
     "kind TEXT PK NN, url TEXT NN, state TEXT NN, last_verified_at REAL, diagnostic TEXT"},
};

// Rows of name, table and statement, sorted by name and joined by line breaks, just as the query
// returns them. SQLite keeps the statement as text, so even a changed space in a CREATE INDEX
// makes the comparison fail. The table search_fts_content is the one FTS5 keeps its column values
// in, and c0 is its first column, here entity_id.
constexpr const char* kIndexes =
    "albums_added_at|albums|CREATE INDEX albums_added_at ON albums(added_at DESC)\n"
    "albums_artist_id|albums|CREATE INDEX albums_artist_id ON albums(artist_id)\n"
    "albums_genre|albums|CREATE INDEX albums_genre ON albums(genre)\n"
    "albums_genre_page|albums|CREATE INDEX albums_genre_page ON albums(genre COLLATE NOCASE, title COLLATE "
    "NOCASE)\n"
    "albums_newest_page|albums|CREATE INDEX albums_newest_page ON albums(added_at DESC, title COLLATE "
    "NOCASE)\n"
    "albums_release_year|albums|CREATE INDEX albums_release_year ON albums(release_year)\n"
    "albums_title_nocase|albums|CREATE INDEX albums_title_nocase ON albums(title COLLATE NOCASE)\n"
    "albums_year_page|albums|CREATE INDEX albums_year_page ON albums(release_year DESC, title COLLATE "
    "NOCASE)\n"
    "artist_aliases_artist|artist_aliases|CREATE INDEX artist_aliases_artist ON artist_aliases(artist_id)\n"
    "artist_aliases_norm|artist_aliases|CREATE INDEX artist_aliases_norm ON "
    "artist_aliases(normalized_alias)\n"
    "artist_credits_featured|artist_credits|CREATE INDEX artist_credits_featured ON "
    "artist_credits(featured_artist_id)\n"
    "artist_credits_main|artist_credits|CREATE INDEX artist_credits_main ON artist_credits(main_artist_id)\n"
    "assets_root_path|assets|CREATE INDEX assets_root_path ON assets(root_id, relative_path)\n"
    "enrichment_log_entity|metadata_enrichment_log|CREATE INDEX enrichment_log_entity ON "
    "metadata_enrichment_log(entity_type, entity_id)\n"
    "library_changes_changed_at|library_changes|CREATE INDEX library_changes_changed_at ON "
    "library_changes(changed_at)\n"
    "library_changes_revision|library_changes|CREATE INDEX library_changes_revision ON "
    "library_changes(revision, "
    "id)\n"
    "logical_tracks_album|logical_tracks|CREATE INDEX logical_tracks_album ON logical_tracks(album_title, "
    "album_artist)\n"
    "logical_tracks_album_artist|logical_tracks|CREATE INDEX logical_tracks_album_artist ON "
    "logical_tracks(album_artist)\n"
    "logical_tracks_asset_id|logical_tracks|CREATE INDEX logical_tracks_asset_id ON "
    "logical_tracks(asset_id)\n"
    "logical_tracks_performer|logical_tracks|CREATE INDEX logical_tracks_performer ON "
    "logical_tracks(performer)\n"
    "metadata_health_items_run|metadata_health_items|CREATE INDEX metadata_health_items_run ON "
    "metadata_health_items(run_id, category, issue_kind, status)\n"
    "metadata_health_runs_started|metadata_health_runs|CREATE INDEX metadata_health_runs_started ON "
    "metadata_health_runs(started_at DESC)\n"
    "search_fts_content_entity|search_fts_content|CREATE INDEX search_fts_content_entity ON "
    "search_fts_content(c0)\n"
    "snapshot_albums_gen|snapshot_albums|CREATE INDEX snapshot_albums_gen ON snapshot_albums(gen)\n"
    "snapshot_artists_gen|snapshot_artists|CREATE INDEX snapshot_artists_gen ON snapshot_artists(gen)\n"
    "snapshot_assets_gen|snapshot_assets|CREATE INDEX snapshot_assets_gen ON snapshot_assets(gen)\n"
    "snapshot_assets_page|snapshot_assets|CREATE INDEX snapshot_assets_page ON snapshot_assets(gen, id)\n"
    "snapshot_tracks_gen|snapshot_tracks|CREATE INDEX snapshot_tracks_gen ON snapshot_tracks(gen)";

// Holds only paths: the library folder does not exist yet and no store is open. That lets a test
// put an older database in place first, and leaves creating the folder to the store.
class SchemaTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "library" / "index.sqlite";
};

} // namespace

TEST_F(SchemaTest, FreshOpenCreatesEveryTableColumnIndexAndSeedRow) {
    { SQLiteLibraryStore store(file); }
    // The store was closed at the end of its block, so these queries read what it left in the
    // file.
    RawDatabase db(file);

    std::string expectedTables;
    // The set sorts the names by their bytes, which is also how ORDER BY name sorts them.
    std::set<std::string> sorted;
    for (const auto& layout : kFreshLayout) {
        sorted.insert(layout.table);
        EXPECT_EQ(columns(db, layout.table), layout.columns) << layout.table;
    }
    // A virtual table, so it is added by hand; its definition is compared further down.
    sorted.insert("search_fts");
    for (const auto& name : sorted)
        expectedTables += (expectedTables.empty() ? "" : "\n") + name;
    // Leaves out SQLite's own tables, such as the one behind AUTOINCREMENT, and the helper tables
    // that FTS5 creates for search_fts. Any other table not listed in the layout makes this fail.
    EXPECT_EQ(
        db.query(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT "
            "LIKE 'search_fts_%' ORDER BY name;"),
        expectedTables);
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no statement, so the
    // null check leaves them out.
    EXPECT_EQ(
        db.query(
            "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER "
            "BY name;"),
        kIndexes);
    EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = 'search_fts';"),
              "CREATE VIRTUAL TABLE search_fts USING fts5(entity_id UNINDEXED, entity_type UNINDEXED, title, "
              "artists, album, terms, tokenize='unicode61 remove_diacritics 2')");
    // Constraints that the column listing does not show.
    EXPECT_EQ(
        db.query(
            "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('logical_tracks') "
            "UNION ALL SELECT \"table\", \"from\", \"to\", on_delete FROM "
            "pragma_foreign_key_list('albums');"),
        "assets|asset_id|id|CASCADE\nartists|artist_id|id|NO ACTION");

    // The final 1 is embedded_artwork_recovery_done. The column's default is 0, but a new database
    // has no old cover marks to recover and starts out as done.
    EXPECT_EQ(db.query("SELECT * FROM library_state;"), "1|0|0|0|1");
    EXPECT_EQ(db.query("SELECT * FROM library_scan_schedule;"), "1|180");
    EXPECT_EQ(db.query("SELECT * FROM server_security_settings;"), "1|0");
    // Artwork, year, genre and album artist filling start switched on, while automatic enrichment
    // itself starts off. The update time is a REAL column, so zero reads as 0.0.
    EXPECT_EQ(db.query("SELECT * FROM metadata_health_settings;"), "1|0|1|1|1|1|0.0");
    const auto identity = db.query("SELECT instance_id FROM server_identity WHERE id = 1;");
    // ASSERT, because the next line dereferences the parsed value.
    ASSERT_TRUE(UUID::parse(identity).has_value()) << identity;
    // Parsing alone would not fix the letter case, so the stored text is compared with its own
    // lowercase form.
    EXPECT_EQ(identity, UUID::parse(identity)->lowercaseString());
    // Write-ahead logging is recorded in the file, so a connection that never asked for it reports
    // it as well.
    EXPECT_EQ(db.query("PRAGMA journal_mode;"), "wal");
}

// A new file is set up in one script; a file that already holds something goes the step-by-step way.
// Both must end in the same tables, columns, indexes, definitions and seed rows.
TEST_F(SchemaTest, NewFileAndStepByStepSetUpAgree) {
    { SQLiteLibraryStore store(file); }
    const auto stepwise = folder / "stepwise" / "index.sqlite";
    // SQLite does not create folders, and here the raw connection opens the file before any store
    // does.
    std::filesystem::create_directories(stepwise.parent_path());
    { RawDatabase(stepwise).exec("CREATE TABLE unrelated (x);"); }
    { SQLiteLibraryStore store(stepwise); }

    RawDatabase db(file);
    RawDatabase other(stepwise);
    // The foreign table is what made the second file count as not empty; it is left out so that
    // the rest can be compared in full, statements included.
    const std::string objects =
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name != 'unrelated' "
        "ORDER BY type, name;";
    EXPECT_EQ(db.query(objects), other.query(objects));
    std::vector<std::string> tables;
    {
        const auto names = db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
        std::size_t start = 0;
        // Splits the result into names; the last one has no line break after it and ends with the
        // text.
        while (start < names.size()) {
            auto end = names.find('\n', start);
            if (end == std::string::npos) end = names.size();
            tables.push_back(names.substr(start, end - start));
            start = end + 1;
        }
    }
    // Guards the loop below, which would pass without checking anything if the list came back
    // empty.
    ASSERT_GT(tables.size(), 30u);
    for (const auto& table : tables) {
        EXPECT_EQ(columns(db, table), columns(other, table)) << table;
        // Rows are not compared where they may rightly differ: the identity is generated for each
        // database, and the search and sequence tables hold internal bookkeeping. Their columns
        // have been compared above.
        if (table == "server_identity" || table.starts_with("search_fts") || table == "sqlite_sequence")
            continue;
        EXPECT_EQ(db.query("SELECT * FROM " + table + ";"), other.query("SELECT * FROM " + table + ";"))
            << table;
    }
    // The identity's value cannot be predicted, so only its row number and length are checked: 32
    // hex digits and 4 hyphens.
    EXPECT_EQ(db.query("SELECT id, length(instance_id) FROM server_identity;"), "1|36");
    EXPECT_EQ(db.query("PRAGMA foreign_key_check;"), "");
    // The new file needs nothing more on its next open.
    const auto before = db.query("PRAGMA schema_version;");
    { SQLiteLibraryStore store(file); }
    // SQLite raises this number whenever the schema changes, so an equal value shows that the
    // second open altered no table or index, not even by dropping and recreating one.
    EXPECT_EQ(db.query("PRAGMA schema_version;"), before);
}

TEST_F(SchemaTest, OpenCreatesPrivateFoldersAndFilesBesideTheDatabase) {
    // Stays open for the whole test, because the -wal and -shm files normally vanish when the last
    // connection closes.
    SQLiteLibraryStore store(file);
    EXPECT_EQ(store.databaseURL(), file);
    // The path is derived from the folder that holds the database.
    EXPECT_EQ(store.artworkCacheDirectory(), folder / "library" / "artwork-variants");
    // The folder for artwork comes with the first picture written there.
    EXPECT_FALSE(std::filesystem::exists(store.artworkCacheDirectory()));
    store.setOriginalFileWritesEnabled(true); // leaves a -wal file while the store is open
    // The owner alone has access: 0700 lets the owner enter the folder, 0600 lets the owner read
    // and write the files. The two side files are included because recent changes sit in the log
    // before they reach the database.
    for (const auto& [path, mode] :
         std::vector<std::pair<std::filesystem::path, unsigned>>{{folder / "library", 0700u},
                                                                 {file, 0600u},
                                                                 {file.string() + "-wal", 0600u},
                                                                 {file.string() + "-shm", 0600u}}) {
        struct stat info {};
        // ASSERT, since the mode of a file that could not be examined would mean nothing.
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the bits that tell a folder from a file and keeps the nine permission
        // bits.
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }
}

TEST_F(SchemaTest, ReopeningChangesNothingAndKeepsEditedSeedRows) {
    { SQLiteLibraryStore store(file); }
    std::string schemaBefore, identityBefore;
    {
        RawDatabase db(file);
        schemaBefore = db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
        identityBefore = db.query("SELECT instance_id FROM server_identity;");
        // Each value differs from its seed (180 becomes 75, 0 becomes 1, 0 becomes 12, 1 becomes
        // 0), so an open that wrote the seed rows again would show up.
        db.exec("UPDATE library_scan_schedule SET time_minutes = 75; UPDATE server_security_settings SET "
                "original_file_writes_enabled = 1; UPDATE library_state SET revision = 12; UPDATE "
                "metadata_health_settings SET fill_genre = 0;");
    }
    { SQLiteLibraryStore store(file); }
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT type, name, sql FROM sqlite_master ORDER BY name;"), schemaBefore);
    // The identity is generated, so an open that replaced it would give another value here.
    EXPECT_EQ(db.query("SELECT instance_id FROM server_identity;"), identityBefore);
    EXPECT_EQ(db.query("SELECT time_minutes FROM library_scan_schedule;"), "75");
    EXPECT_EQ(db.query("SELECT original_file_writes_enabled FROM server_security_settings;"), "1");
    EXPECT_EQ(db.query("SELECT revision FROM library_state;"), "12");
    EXPECT_EQ(db.query("SELECT fill_genre FROM metadata_health_settings;"), "0");
}

// A database of an early layout: no change times, no album dates, scan runs without phases or
// owners, assets marked as tried without a cover.
TEST_F(SchemaTest, OlderLayoutUpgradesInPlaceWithBackFills) {
    std::filesystem::create_directories(file.parent_path());
    {
        RawDatabase db(file);
        // The three assets cover the cases of the cover recovery: A1 was tried without finding
        // one, A2 was tried and has one, A3 was never tried. AL1 has change rows and AL2 has none.
        // S1 is finished, while S2 still claims to be running.
        db.exec(R"sql(
CREATE TABLE assets (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, relative_path TEXT NOT NULL,
  container TEXT NOT NULL, byte_count INTEGER NOT NULL, modification_time REAL NOT NULL,
  embedded_artwork_tried INTEGER NOT NULL DEFAULT 0, embedded_artwork_id TEXT);
INSERT INTO assets VALUES ('A1', 'R', 'a.flac', 'flac', 1, 0, 1, NULL),
                          ('A2', 'R', 'b.flac', 'flac', 1, 0, 1, 'ART'),
                          ('A3', 'R', 'c.flac', 'flac', 1, 0, 0, NULL);
CREATE TABLE logical_tracks (id TEXT PRIMARY KEY NOT NULL, asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  track_number INTEGER NOT NULL, title TEXT NOT NULL, performer TEXT, segment_start REAL NOT NULL, segment_end REAL,
  is_virtual INTEGER NOT NULL);
INSERT INTO logical_tracks VALUES ('T1', 'A1', 1, 'One', NULL, 0, NULL, 0);
CREATE TABLE library_state (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL);
INSERT INTO library_state VALUES (1, 7);
CREATE TABLE library_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER NOT NULL,
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL);
INSERT INTO library_changes (revision, entity_type, entity_id, operation) VALUES
  (1, 'album', 'AL1', 'upsert'), (2, 'album', 'AL1', 'upsert'), (2, 'track', 'T1', 'upsert');
CREATE TABLE artists (id TEXT PRIMARY KEY NOT NULL, name TEXT UNIQUE NOT NULL);
INSERT INTO artists VALUES ('AR1', 'Someone');
CREATE TABLE albums (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, artist_id TEXT REFERENCES artists(id),
  artwork_id TEXT, UNIQUE(title, artist_id));
INSERT INTO albums VALUES ('AL1', 'First', 'AR1', NULL), ('AL2', 'Second', 'AR1', NULL);
CREATE TABLE scan_runs (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, started_at REAL NOT NULL,
  finished_at REAL, status TEXT NOT NULL, asset_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0,
  diagnostics TEXT NOT NULL DEFAULT '');
INSERT INTO scan_runs (id, root_id, started_at, finished_at, status, diagnostics) VALUES
  ('S1', 'R', 100, 200, 'completed', ''), ('S2', 'R', 300, NULL, 'running', 'old line');
CREATE TABLE paired_clients (id TEXT PRIMARY KEY NOT NULL, label TEXT NOT NULL, token_hash TEXT UNIQUE NOT NULL,
  created_at REAL NOT NULL);
INSERT INTO paired_clients VALUES ('C1', 'Phone', 'hash', 5);
)sql");
    }
    // The times before and after the upgrade bracket whatever clock reading the store takes in
    // between.
    const double before = Date::now().secondsSince1970;
    { SQLiteLibraryStore store(file); }
    const double after = Date::now().secondsSince1970;

    RawDatabase db(file);
    // This connection is made before the store sets the file up, but it is first queried
    // afterwards and so sees the finished tables.
    RawDatabase fresh(folder / "fresh.sqlite");
    { SQLiteLibraryStore store(folder / "fresh.sqlite"); }
    for (const auto& layout : kFreshLayout)
        EXPECT_EQ(columnNames(db, layout.table), columnNames(fresh, layout.table)) << layout.table;
    // Automatic indexes are included here, so the early tables must lead to the same set of UNIQUE
    // and key indexes as new ones. Only names are compared, since the statement text of an
    // upgraded table may differ.
    EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY name;"),
              fresh.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY name;"));

    // Every change row takes the time of the upgrade; an album takes its earliest change time, or
    // the open time in whole seconds without one.
    const double changedAt = std::stod(db.query("SELECT DISTINCT changed_at FROM library_changes;"));
    EXPECT_GE(changedAt, before);
    EXPECT_LE(changedAt, after);
    // AL1 has two change rows, but both were given the same upgrade time, so the earliest of them
    // is that time.
    EXPECT_EQ(std::stod(db.query("SELECT added_at FROM albums WHERE id = 'AL1';")), changedAt);
    const double secondAdded = std::stod(db.query("SELECT added_at FROM albums WHERE id = 'AL2';"));
    EXPECT_EQ(secondAdded, std::floor(secondAdded));
    // Rounded down as well, because whole seconds may lie before the bracket: an upgrade at 1000.7
    // stores 1000.
    EXPECT_GE(secondAdded, std::floor(before));
    EXPECT_LE(secondAdded, after);

    // A completed run gets the matching phase, and that phase starts at the run's finish time,
    // 200, not at its start, 100.
    EXPECT_EQ(
        db.query("SELECT id, status, phase, phase_started_at, diagnostics FROM scan_runs WHERE id = 'S1';"),
        "S1|completed|completed|200.0|");
    // A run left as running by an earlier process cannot still be going, so opening closes it: it
    // fails, gets a finish time, and its diagnostics "old line" give way to the new message. Its
    // phase is just the column default.
    EXPECT_EQ(
        db.query(
            "SELECT status, phase, diagnostics, finished_at IS NOT NULL FROM scan_runs WHERE id = 'S2';"),
        "failed|inventory|interrupted by server restart|1");
    // Only A1 changes: its mark is cleared so that the cover can be looked for again. A2 keeps its
    // mark because it has a cover.
    EXPECT_EQ(db.query("SELECT id, embedded_artwork_tried FROM assets ORDER BY id;"), "A1|0\nA2|1\nA3|0");
    // Revision 7 survives the upgrade, and the final 1 records that the recovery has now been
    // done.
    EXPECT_EQ(db.query("SELECT * FROM library_state;"), "1|7|0|0|1");
    EXPECT_EQ(db.query("SELECT disc_number, album_title FROM logical_tracks;"), "0|NULL");
    // A client paired before scopes existed ends up with the narrower music scope and no signing
    // key, so an upgrade hands out no administration rights.
    EXPECT_EQ(db.query("SELECT access_scope, signing_key, last_seen_at FROM paired_clients;"),
              "music|NULL|NULL");

    // The cover recovery runs once per database: marks made after it survive later opens.
    db.exec("UPDATE assets SET embedded_artwork_tried = 1 WHERE id = 'A1';");
    { SQLiteLibraryStore store(file); }
    EXPECT_EQ(db.query("SELECT embedded_artwork_tried FROM assets WHERE id = 'A1';"), "1");
}

TEST_F(SchemaTest, TheFormerSnapshotPageIndexIsDroppedOnOpen) {
    { SQLiteLibraryStore store(file); }
    {
        RawDatabase db(file);
        // Puts the former index back into an otherwise current database, so the next open has just
        // this one thing to remove.
        db.exec("CREATE INDEX snapshot_tracks_page ON snapshot_tracks(gen, asset_id, track_number, id);");
    }
    { SQLiteLibraryStore store(file); }
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'snapshot_tracks_page';"), "0");
}

TEST_F(SchemaTest, AlbumDatesComeFromTheEarliestChangeRow) {
    std::filesystem::create_directories(file.parent_path());
    {
        RawDatabase db(file);
        // Here the change rows already carry times, so the album dates can be taken from real
        // history. AL2 has no album row among them, only a track row under the same identifier.
        db.exec(R"sql(
CREATE TABLE library_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER NOT NULL,
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, changed_at REAL NOT NULL);
INSERT INTO library_changes (revision, entity_type, entity_id, operation, changed_at) VALUES
  (1, 'album', 'AL1', 'upsert', 100.5), (2, 'album', 'AL1', 'upsert', 50.25), (2, 'track', 'AL2', 'upsert', 10);
CREATE TABLE albums (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, artist_id TEXT, artwork_id TEXT);
INSERT INTO albums VALUES ('AL1', 'First', NULL, NULL), ('AL2', 'Second', NULL, NULL);
)sql");
    }
    { SQLiteLibraryStore store(file); }
    RawDatabase db(file);
    // The smallest time wins, not the first row or the lowest revision: 50.25 stands in the second
    // row, after 100.5.
    EXPECT_EQ(db.query("SELECT added_at FROM albums WHERE id = 'AL1';"), "50.25");
    // A track row with the album's identifier does not count.
    EXPECT_NE(db.query("SELECT added_at FROM albums WHERE id = 'AL2';"), "10.0");
    // Times that were already there are kept; the upgrade time is only for tables that lack the
    // column.
    EXPECT_EQ(db.query("SELECT changed_at FROM library_changes ORDER BY id;"), "100.5\n50.25\n10.0");
}

TEST_F(SchemaTest, ForeignKeysCascadeAndProtect) {
    SQLiteLibraryStore store(file);
    // SQLite enforces foreign keys per connection, so the deletions must run through the store to
    // test its own setting. AR2 exists beside AR because an artist named by an album cannot be
    // deleted: AR2 has only an alias and a credit, and AR has the album.
    store.execute(R"sql(
INSERT INTO assets (id, root_id, relative_path, container, byte_count, modification_time) VALUES ('A', 'R', 'a', 'flac', 1, 0);
INSERT INTO logical_tracks (id, asset_id, track_number, title, segment_start, is_virtual) VALUES ('T', 'A', 1, 't', 0, 0);
INSERT INTO artists (id, name) VALUES ('AR', 'Artist'), ('AR2', 'Other');
INSERT INTO albums (id, title, artist_id) VALUES ('AL', 'Album', 'AR');
INSERT INTO artist_aliases (id, artist_id, alias, normalized_alias) VALUES ('X', 'AR2', 'o', 'o');
INSERT INTO artist_credits (id, entity_type, entity_id, main_artist_id) VALUES ('C', 'track', 'T', 'AR2');
INSERT INTO metadata_health_runs (id, mode, status, started_at) VALUES ('H', 'm', 's', 0);
INSERT INTO metadata_health_items (id, run_id, category, issue_kind, status, field, album_title, created_at)
  VALUES ('I', 'H', 'c', 'k', 's', 'f', 'a', 0);
DELETE FROM assets;
DELETE FROM artists WHERE id = 'AR2';
DELETE FROM metadata_health_runs;
)sql");
    RawDatabase db(file);
    EXPECT_EQ(
        db.query("SELECT (SELECT COUNT(*) FROM logical_tracks), (SELECT COUNT(*) FROM artist_aliases), "
                 "(SELECT COUNT(*) FROM artist_credits), (SELECT COUNT(*) FROM metadata_health_items);"),
        "0|0|0|0");
    // Album AL still names AR, and that reference has no cascade, so the deletion has to be
    // refused.
    try {
        store.execute("DELETE FROM artists WHERE id = 'AR';");
        FAIL() << "an artist that an album names was deleted";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::sqlite);
        // The store puts its own prefix in front of the message that SQLite gives.
        EXPECT_STREQ(error.what(), "SQLite error: FOREIGN KEY constraint failed");
    }
}
