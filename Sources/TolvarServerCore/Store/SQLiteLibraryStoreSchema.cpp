/*
 * Brings a database to the layout the program expects, by one of two routes. createSchemaOnNewFile
 * fills an empty file from a single script and reports whether it did so, while migrate walks an
 * existing file through guarded steps. schemaNeedsWork tells whether those steps have anything to
 * do, by comparing names with a reference database and then checking seeded rows, one-time updates
 * and the owners of open runs. The three must be changed together: a new column needs its step and
 * its place in the fresh script, and a new one-time update needs its own test in schemaNeedsWork.
 */
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreQueryInternals.hpp"

#include <initializer_list>
#include <set>

// The schema has no version number: every open converges whatever layout it finds to the current
// one. Every step is guarded, so repeating it changes nothing. An empty file takes the final layout
// in one script instead (kFreshSchema), which must stay what the steps build.
namespace tolvar {

namespace {

// IF NOT EXISTS leaves an existing table alone even when its columns differ, so a column added to
// this text reaches older files only through a guarded ALTER as well. The artwork columns and
// cue_backed are absent here because migrateClientsAndArtwork adds them.
constexpr std::string_view kCreateAssets = "CREATE TABLE IF NOT EXISTS assets (id TEXT PRIMARY KEY NOT NULL, "
                                           "root_id TEXT NOT NULL, relative_path TEXT NOT "
                                           "NULL, container TEXT NOT NULL, byte_count INTEGER NOT NULL, "
                                           "modification_time REAL NOT NULL, codec TEXT, "
                                           "duration_seconds REAL, bitrate INTEGER, sample_rate INTEGER, "
                                           "channels INTEGER, bits_per_sample INTEGER);";

// Deleting an asset takes its tracks along, as long as foreign keys are enabled on the connection,
// which SQLite requires for any REFERENCES clause to act. disc_number is added by a later step and
// therefore stands last in the table.
constexpr std::string_view kCreateLogicalTracks = "CREATE TABLE IF NOT EXISTS logical_tracks (id TEXT "
                                                  "PRIMARY KEY NOT NULL, asset_id TEXT NOT NULL REFERENCES "
                                                  "assets(id) ON DELETE CASCADE, track_number INTEGER NOT "
                                                  "NULL, title TEXT NOT NULL, performer TEXT, album_title "
                                                  "TEXT, album_artist TEXT, release_year INTEGER, genre "
                                                  "TEXT, segment_start REAL NOT NULL, segment_end REAL, "
                                                  "is_virtual INTEGER NOT NULL);";

// AUTOINCREMENT keeps identifiers rising even after old rows are deleted, so pruning the log never
// lets a new change take the number of an earlier one.
constexpr std::string_view kCreateLibraryChanges =
    "CREATE TABLE IF NOT EXISTS library_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER NOT "
    "NULL, "
    "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, changed_at REAL NOT NULL);";

// The normalised alias is unique across all artists, so it leads to at most one of them. This
// text, like several below, holds more than one statement and has to be run by something that
// executes them all.
constexpr std::string_view kCreateArtistAliases =
    "CREATE TABLE IF NOT EXISTS artist_aliases (id TEXT PRIMARY KEY NOT NULL, artist_id TEXT NOT NULL "
    "REFERENCES "
    "artists(id) ON DELETE CASCADE, alias TEXT NOT NULL, normalized_alias TEXT NOT NULL, source TEXT NOT "
    "NULL "
    "DEFAULT 'local', UNIQUE(normalized_alias));"
    "CREATE INDEX IF NOT EXISTS artist_aliases_artist ON artist_aliases(artist_id);"
    "CREATE INDEX IF NOT EXISTS artist_aliases_norm ON artist_aliases(normalized_alias);";

// A credit disappears with either of its artists. SQLite treats NULLs in a UNIQUE constraint as
// different from each other, so the constraint tells apart only rows that name a featured artist;
// two credits without one may otherwise be equal.
constexpr std::string_view kCreateArtistCredits =
    "CREATE TABLE IF NOT EXISTS artist_credits (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id "
    "TEXT NOT NULL, main_artist_id TEXT NOT NULL REFERENCES artists(id) ON DELETE CASCADE, "
    "featured_artist_id TEXT "
    "REFERENCES artists(id) ON DELETE CASCADE, credit_text TEXT, normalized_credit TEXT, UNIQUE(entity_type, "
    "entity_id, main_artist_id, featured_artist_id));"
    "CREATE INDEX IF NOT EXISTS artist_credits_main ON artist_credits(main_artist_id);"
    "CREATE INDEX IF NOT EXISTS artist_credits_featured ON artist_credits(featured_artist_id);";

// The entity is given by type and identifier without a foreign key, since it can lie in different
// tables. Deleting an entity therefore leaves its log entries in place.
constexpr std::string_view kCreateEnrichmentLog =
    "CREATE TABLE IF NOT EXISTS metadata_enrichment_log (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT "
    "NULL, "
    "entity_id TEXT NOT NULL, field TEXT NOT NULL, source TEXT NOT NULL, confidence REAL NOT NULL, value "
    "TEXT, "
    "applied INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS enrichment_log_entity ON metadata_enrichment_log(entity_type, entity_id);";

// run_id is missing here on purpose of order: migrateMetadataTables adds it right afterwards, to a
// table just created as well as to an older one.
constexpr std::string_view kCreateMetadataSnapshots =
    "CREATE TABLE IF NOT EXISTS metadata_snapshots (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, payload_json TEXT NOT NULL, created_at REAL NOT NULL, restored_at REAL);";

// The CHECK on the primary key admits the value 1 alone, which holds the table to a single row of
// settings.
constexpr std::string_view kCreateHealthSettings =
    "CREATE TABLE IF NOT EXISTS metadata_health_settings (singleton INTEGER PRIMARY KEY CHECK (singleton = "
    "1), "
    "automatic_enrichment INTEGER NOT NULL DEFAULT 0, fill_artwork INTEGER NOT NULL DEFAULT 1, "
    "fill_release_year "
    "INTEGER NOT NULL DEFAULT 1, fill_genre INTEGER NOT NULL DEFAULT 1, fill_album_artist INTEGER NOT NULL "
    "DEFAULT "
    "1, updated_at REAL NOT NULL);";

// Used by both set-up routes. OR IGNORE makes it harmless to repeat: once row 1 exists, the
// settings stored in it are kept. A first row has automatic enrichment off, the four kinds of
// filling on, and 0 as its update time.
constexpr std::string_view kSeedHealthSettings =
    "INSERT OR IGNORE INTO metadata_health_settings\n"
    "    (singleton, automatic_enrichment, fill_artwork, fill_release_year, fill_genre, fill_album_artist, "
    "updated_at)\n"
    "VALUES (1, 0, 1, 1, 1, 1, 0);";

// The three owner columns are not in this text; migrateMetadataTables adds them after creating the
// table. The index is descending so that the latest runs can be read first without sorting.
constexpr std::string_view kCreateHealthRuns =
    "CREATE TABLE IF NOT EXISTS metadata_health_runs (id TEXT PRIMARY KEY NOT NULL, mode TEXT NOT NULL, "
    "status TEXT "
    "NOT NULL, total_count INTEGER NOT NULL DEFAULT 0, processed_count INTEGER NOT NULL DEFAULT 0, "
    "missing_count "
    "INTEGER NOT NULL DEFAULT 0, suspicious_count INTEGER NOT NULL DEFAULT 0, filled_count INTEGER NOT NULL "
    "DEFAULT "
    "0, attention_count INTEGER NOT NULL DEFAULT 0, started_at REAL NOT NULL, finished_at REAL, "
    "error_message TEXT);"
    "CREATE INDEX IF NOT EXISTS metadata_health_runs_started ON metadata_health_runs(started_at DESC);";

// Items go with their run, but album_id has no foreign key and the album title is stored in the
// row, so an item stays readable after its album is gone. The index leads with run_id and helps
// only queries that fix the run, then narrow by category, kind and status in that order.
constexpr std::string_view kCreateHealthItems =
    "CREATE TABLE IF NOT EXISTS metadata_health_items (id TEXT PRIMARY KEY NOT NULL, run_id TEXT NOT NULL "
    "REFERENCES metadata_health_runs(id) ON DELETE CASCADE, album_id TEXT, category TEXT NOT NULL, "
    "issue_kind TEXT "
    "NOT NULL, status TEXT NOT NULL, field TEXT NOT NULL, album_title TEXT NOT NULL, artist_name TEXT, "
    "current_value TEXT, suggested_value TEXT, confidence REAL, reason TEXT, source TEXT, failure_reason "
    "TEXT, "
    "created_at REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS metadata_health_items_run ON metadata_health_items(run_id, category, "
    "issue_kind, "
    "status);";

// Generation numbers are not reused after a deletion, so a number held from an earlier snapshot
// can't come to mean a newer one.
constexpr std::string_view kCreateSnapshotGenerations =
    "CREATE TABLE IF NOT EXISTS snapshot_generations (id INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER "
    "NOT "
    "NULL, created_at REAL NOT NULL);";

// Holds a copy of each column of logical_tracks plus the generation. The identifier is not a
// primary key because the same track appears once in every generation that contains it, and
// without foreign keys a snapshot is untouched by deletions in the live tables.
constexpr std::string_view kCreateSnapshotTracks =
    "CREATE TABLE IF NOT EXISTS snapshot_tracks (gen INTEGER NOT NULL, id TEXT NOT NULL, asset_id TEXT NOT "
    "NULL, "
    "disc_number INTEGER NOT NULL DEFAULT 0, track_number INTEGER NOT NULL, title TEXT NOT NULL, performer "
    "TEXT, "
    "album_title TEXT, album_artist TEXT, release_year INTEGER, genre TEXT, segment_start REAL NOT NULL, "
    "segment_end "
    "REAL, is_virtual INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS snapshot_tracks_gen ON snapshot_tracks(gen);";

// Follows the live assets except for the two embedded artwork columns, which are not carried into
// a snapshot.
constexpr std::string_view kCreateSnapshotAssets =
    "CREATE TABLE IF NOT EXISTS snapshot_assets (gen INTEGER NOT NULL, id TEXT NOT NULL, root_id TEXT NOT "
    "NULL, "
    "relative_path TEXT NOT NULL, container TEXT NOT NULL, byte_count INTEGER NOT NULL, modification_time "
    "REAL NOT "
    "NULL, cue_backed INTEGER NOT NULL DEFAULT 0, codec TEXT, duration_seconds REAL, bitrate INTEGER, "
    "sample_rate "
    "INTEGER, channels INTEGER, bits_per_sample INTEGER);"
    "CREATE INDEX IF NOT EXISTS snapshot_assets_gen ON snapshot_assets(gen);";

// Mirrors the columns of albums, so a column added there that snapshots should carry needs a
// change here, a step in migrateSnapshotTables and an entry in the fresh script.
constexpr std::string_view kCreateSnapshotAlbums =
    "CREATE TABLE IF NOT EXISTS snapshot_albums (gen INTEGER NOT NULL, id TEXT NOT NULL, title TEXT NOT "
    "NULL, "
    "artist_id TEXT, artwork_id TEXT, disc_count INTEGER NOT NULL DEFAULT 0, release_year INTEGER, genre "
    "TEXT, "
    "added_at REAL, mbid TEXT, enriched_artwork_id TEXT, enriched_release_year INTEGER, enriched_flags "
    "INTEGER NOT "
    "NULL DEFAULT 0, suggestion_flags INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS snapshot_albums_gen ON snapshot_albums(gen);";

// The name is unique among live artists but can't be here, because each generation repeats it.
constexpr std::string_view kCreateSnapshotArtists =
    "CREATE TABLE IF NOT EXISTS snapshot_artists (gen INTEGER NOT NULL, id TEXT NOT NULL, name TEXT NOT "
    "NULL, "
    "canonical_name TEXT, mbid TEXT, enriched_artwork_id TEXT, enriched_flags INTEGER NOT NULL DEFAULT 0, "
    "is_collection_credit INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS snapshot_artists_gen ON snapshot_artists(gen);";

// Neither the asset nor the client is a foreign key, so a session row remains when either is
// removed.
constexpr std::string_view kCreatePlaybackSessions =
    "CREATE TABLE IF NOT EXISTS playback_sessions (id TEXT PRIMARY KEY NOT NULL, asset_id TEXT NOT NULL, "
    "client_id "
    "TEXT, created_at REAL NOT NULL, last_seen_at REAL, play_count INTEGER NOT NULL DEFAULT 0);";

// The default phase matters to a later step: migrateScanAndServerTables recognises runs stored
// before phases existed by this value together with a missing phase start.
constexpr std::string_view kCreateScanRuns =
    "CREATE TABLE IF NOT EXISTS scan_runs (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, started_at "
    "REAL NOT "
    "NULL, finished_at REAL, status TEXT NOT NULL, phase TEXT NOT NULL DEFAULT 'inventory', phase_started_at "
    "REAL, "
    "asset_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, processed_count INTEGER "
    "NOT "
    "NULL DEFAULT 0, total_count INTEGER NOT NULL DEFAULT 0, diagnostics TEXT NOT NULL DEFAULT '');";

// The kind is the primary key, so each kind of endpoint has one row that is replaced or updated
// rather than added to.
constexpr std::string_view kCreateServerEndpoints = "CREATE TABLE IF NOT EXISTS server_endpoints (kind TEXT "
                                                    "PRIMARY KEY NOT NULL, url TEXT NOT NULL, state TEXT NOT "
                                                    "NULL, last_verified_at REAL, diagnostic TEXT);";

// UNINDEXED columns are stored but can't be matched by a search. The tokenizer folds case and
// diacritics, so "bjork" finds "Björk". entity_id must stay the first column: FTS5 keeps it as c0
// in its content table, and the entity index is built on that name.
constexpr std::string_view kCreateSearchIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(entity_id UNINDEXED, entity_type UNINDEXED, "
    "title, "
    "artists, album, terms, tokenize='unicode61 remove_diacritics 2');";

// The final layout in one script, in the order the step-by-step set-up leaves it: a new file takes it
// at once rather than being created in an early layout and altered column by column (every column
// added makes SQLite parse the whole schema again).
constexpr std::string_view kFreshSchema =
    "CREATE TABLE assets (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, "
    "relative_path TEXT NOT NULL, container TEXT NOT NULL, byte_count INTEGER NOT NULL, "
    "modification_time REAL NOT NULL, codec TEXT, duration_seconds REAL, bitrate INTEGER, "
    "sample_rate INTEGER, channels INTEGER, bits_per_sample INTEGER, "
    "embedded_artwork_tried INTEGER NOT NULL DEFAULT 0, embedded_artwork_id TEXT, "
    "cue_backed INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE logical_tracks (id TEXT PRIMARY KEY NOT NULL, "
    "asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE, track_number INTEGER NOT NULL, "
    "title TEXT NOT NULL, performer TEXT, album_title TEXT, album_artist TEXT, "
    "release_year INTEGER, genre TEXT, segment_start REAL NOT NULL, segment_end REAL, "
    "is_virtual INTEGER NOT NULL, disc_number INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX logical_tracks_asset_id ON logical_tracks(asset_id);\n"
    "CREATE TABLE library_state (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL, "
    "metadata_cache_version INTEGER NOT NULL DEFAULT 0, "
    "derived_index_version INTEGER NOT NULL DEFAULT 0, "
    "embedded_artwork_recovery_done INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE library_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER NOT NULL, "
    "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, "
    "changed_at REAL NOT NULL);\n"
    "CREATE INDEX library_changes_revision ON library_changes(revision, id);\n"
    "CREATE INDEX library_changes_changed_at ON library_changes(changed_at);\n"
    "CREATE TABLE library_roots (id TEXT PRIMARY KEY NOT NULL, path TEXT UNIQUE NOT NULL, "
    "artwork_revision INTEGER);\n"
    "CREATE TABLE artists (id TEXT PRIMARY KEY NOT NULL, name TEXT UNIQUE NOT NULL, "
    "canonical_name TEXT, mbid TEXT, enriched_artwork_id TEXT, "
    "enriched_flags INTEGER NOT NULL DEFAULT 0, is_collection_credit INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE albums (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, "
    "artist_id TEXT REFERENCES artists(id), artwork_id TEXT, added_at REAL, release_year INTEGER, "
    "genre TEXT, disc_count INTEGER NOT NULL DEFAULT 0, mbid TEXT, enriched_artwork_id TEXT, "
    "enriched_release_year INTEGER, enriched_flags INTEGER NOT NULL DEFAULT 0, "
    "suggestion_flags INTEGER NOT NULL DEFAULT 0, UNIQUE(title, artist_id));\n"
    "CREATE INDEX albums_artist_id ON albums(artist_id);\n"
    "CREATE INDEX albums_added_at ON albums(added_at DESC);\n"
    "CREATE INDEX albums_release_year ON albums(release_year);\n"
    "CREATE INDEX albums_genre ON albums(genre);\n"
    "CREATE INDEX albums_title_nocase ON albums(title COLLATE NOCASE);\n"
    "CREATE INDEX albums_newest_page ON albums(added_at DESC, title COLLATE NOCASE);\n"
    "CREATE INDEX albums_year_page ON albums(release_year DESC, title COLLATE NOCASE);\n"
    "CREATE INDEX albums_genre_page ON albums(genre COLLATE NOCASE, title COLLATE NOCASE);\n"
    "CREATE INDEX logical_tracks_album ON logical_tracks(album_title, album_artist);\n"
    "CREATE INDEX logical_tracks_performer ON logical_tracks(performer);\n"
    "CREATE INDEX logical_tracks_album_artist ON logical_tracks(album_artist);\n"
    "CREATE TABLE artist_aliases (id TEXT PRIMARY KEY NOT NULL, "
    "artist_id TEXT NOT NULL REFERENCES artists(id) ON DELETE CASCADE, alias TEXT NOT NULL, "
    "normalized_alias TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'local', "
    "UNIQUE(normalized_alias));\n"
    "CREATE INDEX artist_aliases_artist ON artist_aliases(artist_id);\n"
    "CREATE INDEX artist_aliases_norm ON artist_aliases(normalized_alias);\n"
    "CREATE TABLE artist_credits (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, "
    "main_artist_id TEXT NOT NULL REFERENCES artists(id) ON DELETE CASCADE, "
    "featured_artist_id TEXT REFERENCES artists(id) ON DELETE CASCADE, credit_text TEXT, "
    "normalized_credit TEXT, UNIQUE(entity_type, entity_id, main_artist_id, featured_artist_id));\n"
    "CREATE INDEX artist_credits_main ON artist_credits(main_artist_id);\n"
    "CREATE INDEX artist_credits_featured ON artist_credits(featured_artist_id);\n"
    "CREATE TABLE metadata_enrichment_log (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, field TEXT NOT NULL, source TEXT NOT NULL, confidence REAL NOT NULL, "
    "value TEXT, applied INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL);\n"
    "CREATE INDEX enrichment_log_entity ON metadata_enrichment_log(entity_type, entity_id);\n"
    "CREATE TABLE metadata_snapshots (id TEXT PRIMARY KEY NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, payload_json TEXT NOT NULL, created_at REAL NOT NULL, "
    "restored_at REAL, run_id TEXT);\n"
    "CREATE TABLE metadata_health_settings (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
    "automatic_enrichment INTEGER NOT NULL DEFAULT 0, fill_artwork INTEGER NOT NULL DEFAULT 1, "
    "fill_release_year INTEGER NOT NULL DEFAULT 1, fill_genre INTEGER NOT NULL DEFAULT 1, "
    "fill_album_artist INTEGER NOT NULL DEFAULT 1, updated_at REAL NOT NULL);\n"
    "CREATE TABLE metadata_health_runs (id TEXT PRIMARY KEY NOT NULL, mode TEXT NOT NULL, "
    "status TEXT NOT NULL, total_count INTEGER NOT NULL DEFAULT 0, "
    "processed_count INTEGER NOT NULL DEFAULT 0, missing_count INTEGER NOT NULL DEFAULT 0, "
    "suspicious_count INTEGER NOT NULL DEFAULT 0, filled_count INTEGER NOT NULL DEFAULT 0, "
    "attention_count INTEGER NOT NULL DEFAULT 0, started_at REAL NOT NULL, finished_at REAL, "
    "error_message TEXT, owner_pid INTEGER, owner_start_time INTEGER, owner_boot_id TEXT);\n"
    "CREATE INDEX metadata_health_runs_started ON metadata_health_runs(started_at DESC);\n"
    "CREATE TABLE metadata_health_items (id TEXT PRIMARY KEY NOT NULL, "
    "run_id TEXT NOT NULL REFERENCES metadata_health_runs(id) ON DELETE CASCADE, album_id TEXT, "
    "category TEXT NOT NULL, issue_kind TEXT NOT NULL, status TEXT NOT NULL, field TEXT NOT NULL, "
    "album_title TEXT NOT NULL, artist_name TEXT, current_value TEXT, suggested_value TEXT, "
    "confidence REAL, reason TEXT, source TEXT, failure_reason TEXT, created_at REAL NOT NULL);\n"
    "CREATE INDEX metadata_health_items_run ON metadata_health_items(run_id, category, issue_kind, "
    "status);\n"
    "CREATE TABLE metadata_health_asset_fingerprints (asset_id TEXT PRIMARY KEY NOT NULL, "
    "byte_count INTEGER NOT NULL, modification_date REAL NOT NULL, checked_at REAL NOT NULL);\n"
    "CREATE TABLE snapshot_generations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "revision INTEGER NOT NULL, created_at REAL NOT NULL);\n"
    "CREATE TABLE snapshot_tracks (gen INTEGER NOT NULL, id TEXT NOT NULL, asset_id TEXT NOT NULL, "
    "disc_number INTEGER NOT NULL DEFAULT 0, track_number INTEGER NOT NULL, title TEXT NOT NULL, "
    "performer TEXT, album_title TEXT, album_artist TEXT, release_year INTEGER, genre TEXT, "
    "segment_start REAL NOT NULL, segment_end REAL, is_virtual INTEGER NOT NULL);\n"
    "CREATE INDEX snapshot_tracks_gen ON snapshot_tracks(gen);\n"
    "CREATE TABLE snapshot_assets (gen INTEGER NOT NULL, id TEXT NOT NULL, root_id TEXT NOT NULL, "
    "relative_path TEXT NOT NULL, container TEXT NOT NULL, byte_count INTEGER NOT NULL, "
    "modification_time REAL NOT NULL, cue_backed INTEGER NOT NULL DEFAULT 0, codec TEXT, "
    "duration_seconds REAL, bitrate INTEGER, sample_rate INTEGER, channels INTEGER, "
    "bits_per_sample INTEGER);\n"
    "CREATE INDEX snapshot_assets_gen ON snapshot_assets(gen);\n"
    "CREATE INDEX snapshot_assets_page ON snapshot_assets(gen, id);\n"
    "CREATE TABLE snapshot_albums (gen INTEGER NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, "
    "artist_id TEXT, artwork_id TEXT, disc_count INTEGER NOT NULL DEFAULT 0, release_year INTEGER, "
    "genre TEXT, added_at REAL, mbid TEXT, enriched_artwork_id TEXT, enriched_release_year INTEGER, "
    "enriched_flags INTEGER NOT NULL DEFAULT 0, suggestion_flags INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX snapshot_albums_gen ON snapshot_albums(gen);\n"
    "CREATE TABLE snapshot_artists (gen INTEGER NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, "
    "canonical_name TEXT, mbid TEXT, enriched_artwork_id TEXT, "
    "enriched_flags INTEGER NOT NULL DEFAULT 0, is_collection_credit INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX snapshot_artists_gen ON snapshot_artists(gen);\n"
    "CREATE TABLE paired_clients (id TEXT PRIMARY KEY NOT NULL, label TEXT NOT NULL, "
    "token_hash TEXT UNIQUE NOT NULL, created_at REAL NOT NULL, last_seen_at REAL, "
    "signing_key TEXT, access_scope TEXT NOT NULL DEFAULT 'music');\n"
    "CREATE TABLE playback_sessions (id TEXT PRIMARY KEY NOT NULL, asset_id TEXT NOT NULL, "
    "client_id TEXT, created_at REAL NOT NULL, last_seen_at REAL, "
    "play_count INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE artworks (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, "
    "relative_path TEXT NOT NULL, mime_type TEXT NOT NULL, byte_count INTEGER NOT NULL, "
    "is_cache INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE scan_runs (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, "
    "started_at REAL NOT NULL, finished_at REAL, status TEXT NOT NULL, "
    "phase TEXT NOT NULL DEFAULT 'inventory', phase_started_at REAL, "
    "asset_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0, "
    "processed_count INTEGER NOT NULL DEFAULT 0, total_count INTEGER NOT NULL DEFAULT 0, "
    "diagnostics TEXT NOT NULL DEFAULT '', owner_pid INTEGER, owner_start_time INTEGER, "
    "owner_boot_id TEXT);\n"
    "CREATE TABLE library_scan_schedule (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "time_minutes INTEGER NOT NULL DEFAULT 180);\n"
    "CREATE TABLE server_identity (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "instance_id TEXT NOT NULL);\n"
    "CREATE TABLE server_security_settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "original_file_writes_enabled INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE server_endpoints (kind TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL, "
    "state TEXT NOT NULL, last_verified_at REAL, diagnostic TEXT);\n"
    "CREATE VIRTUAL TABLE search_fts USING fts5(entity_id UNINDEXED, entity_type UNINDEXED, title, "
    "artists, album, terms, tokenize='unicode61 remove_diacritics 2');\n"
    "CREATE INDEX assets_root_path ON assets(root_id, relative_path);\n"
    "CREATE TABLE scan_cue_sheets (root_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
    "byte_count INTEGER NOT NULL, modification_time REAL NOT NULL, PRIMARY KEY (root_id, "
    "relative_path));\n"
    "CREATE INDEX search_fts_content_entity ON search_fts_content(c0);\n";

} // namespace

void SQLiteLibraryStore::migrate() {
    // One transaction: two processes that open a new file at the same moment both succeed, and a
    // failed open leaves nothing half-applied. The steps run in the order the upgrades were made.
    transaction([&] {
        // Goes first because later groups build on it: the back-fill of album dates reads the
        // change log, and the artwork step reads a flag in library_state and alters assets.
        migrateLibraryRows();
        migrateArtistsAndAlbums();
        migrateMetadataTables();
        migrateSnapshotTables();
        // Has to precede the last group, which probes paired_clients for a column and would find
        // no table on a file that never had one.
        migrateClientsAndArtwork();
        migrateScanAndServerTables();
    });
}

void SQLiteLibraryStore::probeAndAdd(std::string_view table, std::string_view column,
                                     std::string_view statement) {
    // SQLite has no IF NOT EXISTS for columns, and adding one twice is an error, hence the probe.
    // The explicit this-> is needed because the parameter hides the method of the same name.
    if (!this->table(table, column)) execute(statement);
}

void SQLiteLibraryStore::columnLoop(std::string_view table, std::string_view prefix,
                                    std::initializer_list<std::string_view> definitions) {
    // Every definition is probed on its own, so a table that already has some of the columns
    // receives just the rest, in the order listed.
    for (const auto definition : definitions) {
        // The name is the text before the first space: "bitrate INTEGER" gives "bitrate". A
        // definition must therefore start with the bare column name, without a leading space or
        // quotes.
        const auto name = definition.substr(0, definition.find(' '));
        // The statement is joined from its parts, for instance "ALTER TABLE assets ADD COLUMN " +
        // "bitrate INTEGER" + ";". The prefix has to end in a space and name the same table as the
        // probe, or the probe would answer for another table.
        if (!this->table(table, name)) execute(std::string(prefix) + std::string(definition) + ";");
    }
}

// The files, their tracks, the revision and its change log, the roots.
void SQLiteLibraryStore::migrateLibraryRows() {
    execute(kCreateAssets); // 1
    // These columns are also in the text above, so the loop acts only on a table that was there
    // before with fewer of them.
    columnLoop("assets", "ALTER TABLE assets ADD COLUMN ",
               {"codec TEXT", "duration_seconds REAL", "bitrate INTEGER", "sample_rate INTEGER",
                "channels INTEGER", "bits_per_sample INTEGER"}); // 2
    execute(kCreateLogicalTracks);                               // 3
    probeAndAdd("logical_tracks", "album_title",
                "ALTER TABLE logical_tracks ADD COLUMN album_title TEXT;"); // 4
    probeAndAdd("logical_tracks", "album_artist", "ALTER TABLE logical_tracks ADD COLUMN album_artist TEXT;");
    probeAndAdd("logical_tracks", "release_year",
                "ALTER TABLE logical_tracks ADD COLUMN release_year INTEGER;");
    probeAndAdd("logical_tracks", "genre", "ALTER TABLE logical_tracks ADD COLUMN genre TEXT;");
    // SQLite accepts a NOT NULL column in ALTER TABLE only with a default that isn't NULL. Tracks
    // already stored read as disc 0, which sorts them ahead of numbered discs.
    probeAndAdd("logical_tracks", "disc_number",
                "ALTER TABLE logical_tracks ADD COLUMN disc_number INTEGER NOT NULL DEFAULT 0;");
    execute("CREATE INDEX IF NOT EXISTS logical_tracks_asset_id ON logical_tracks(asset_id);"); // 5
    execute("CREATE TABLE IF NOT EXISTS library_state (id INTEGER PRIMARY KEY CHECK (id = 1), revision "
            "INTEGER "
            "NOT NULL);");                                                        // 6
    // Starts the revision at 0 on a first set-up; OR IGNORE keeps the revision an existing library
    // has reached.
    execute("INSERT OR IGNORE INTO library_state (id, revision) VALUES (1, 0);"); // 7
    probeAndAdd(
        "library_state", "metadata_cache_version",
        "ALTER TABLE library_state ADD COLUMN metadata_cache_version INTEGER NOT NULL DEFAULT 0;"); // 8
    // This and the two neighbouring columns default to 0, so an existing file starts with no
    // version recorded and with its artwork recovery still to do.
    probeAndAdd("library_state", "derived_index_version",
                "ALTER TABLE library_state ADD COLUMN derived_index_version INTEGER NOT NULL DEFAULT 0;");
    probeAndAdd("library_state", "embedded_artwork_recovery_done",
                "ALTER TABLE library_state ADD COLUMN embedded_artwork_recovery_done INTEGER NOT NULL "
                "DEFAULT 0;");
    execute(kCreateLibraryChanges);                                                                   // 9
    execute("CREATE INDEX IF NOT EXISTS library_changes_revision ON library_changes(revision, id);"); // 10
    // Runs once, when the column is missing. The added column needs a constant default, so old
    // entries first get 0 and then the present time; left at 0, they would look far older than
    // they are to anything that goes by age.
    if (!this->table("library_changes", "changed_at")) {                                              // 11
        execute("ALTER TABLE library_changes ADD COLUMN changed_at REAL NOT NULL DEFAULT 0;");
        // Prepared only after the ALTER, because SQLite resolves column names when it prepares a
        // statement.
        sqlite::Statement backFill(database_,
                                   "UPDATE library_changes SET changed_at = ? WHERE changed_at = 0;");
        backFill.bind(1, Date::now());
        backFill.stepDone();
    }
    // Every commit prunes the log by age; without this it would read every row of the log to
    // find none old enough.
    execute("CREATE INDEX IF NOT EXISTS library_changes_changed_at ON library_changes(changed_at);");
    execute("CREATE TABLE IF NOT EXISTS library_roots (id TEXT PRIMARY KEY NOT NULL, path TEXT UNIQUE NOT "
            "NULL);"); // 12
    // Existing roots get NULL here, which differs from a revision of 0.
    probeAndAdd("library_roots", "artwork_revision",
                "ALTER TABLE library_roots ADD COLUMN artwork_revision INTEGER;");
}

// The derived artists and albums, and the indexes their pages and look-ups read.
void SQLiteLibraryStore::migrateArtistsAndAlbums() {
    // Names are unique by exact text, so "ABBA" and "Abba" are two artists even though the lists
    // sort them as equal.
    execute("CREATE TABLE IF NOT EXISTS artists (id TEXT PRIMARY KEY NOT NULL, name TEXT UNIQUE NOT "
            "NULL);"); // 13
    columnLoop("artists", "ALTER TABLE artists ADD COLUMN ",
               {"canonical_name TEXT", "mbid TEXT", "enriched_artwork_id TEXT",
                "enriched_flags INTEGER NOT NULL DEFAULT 0",
                "is_collection_credit INTEGER NOT NULL DEFAULT 0"}); // 14
    // The same title may occur under different artists. With a NULL artist the constraint doesn't
    // bite, as NULLs count as different. The reference has no ON DELETE action, so with foreign
    // keys enabled an artist can't be removed while an album still points to it.
    execute("CREATE TABLE IF NOT EXISTS albums (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, "
            "artist_id TEXT "
            "REFERENCES artists(id), artwork_id TEXT, added_at REAL, release_year INTEGER, genre TEXT, "
            "UNIQUE(title, artist_id));");    // 15
    if (!this->table("albums", "added_at")) { // 16
        // A default in ALTER TABLE must be constant, so the dates can't come with the column and
        // are filled in by the next statement.
        execute("ALTER TABLE albums ADD COLUMN added_at REAL;");
        // An album takes the earliest change the log still holds for it, or the present time if
        // there is none. strftime returns text, and the REAL column turns "1700000000" into the
        // number 1700000000.0. This relies on migrateLibraryRows having given every log entry a
        // time already.
        execute("UPDATE albums SET added_at = COALESCE(\n"
                "    (SELECT MIN(changed_at) FROM library_changes WHERE entity_type = 'album' AND "
                "entity_id = "
                "albums.id),\n"
                "    strftime('%s', 'now')\n"
                ") WHERE added_at IS NULL;");
    }
    // Must run before the indexes below: an index on release_year or genre fails on an older table
    // that lacks the column.
    columnLoop("albums", "ALTER TABLE albums ADD COLUMN ",
               {"release_year INTEGER", "genre TEXT", "disc_count INTEGER NOT NULL DEFAULT 0", "mbid TEXT",
                "enriched_artwork_id TEXT", "enriched_release_year INTEGER",
                "enriched_flags INTEGER NOT NULL DEFAULT 0",
                "suggestion_flags INTEGER NOT NULL DEFAULT 0"});                  // 17
    execute("CREATE INDEX IF NOT EXISTS albums_artist_id ON albums(artist_id);"); // 18
    execute("CREATE INDEX IF NOT EXISTS albums_added_at ON albums(added_at DESC);");
    execute("CREATE INDEX IF NOT EXISTS albums_release_year ON albums(release_year);");
    execute("CREATE INDEX IF NOT EXISTS albums_genre ON albums(genre);");
    // An index serves an ORDER BY only if the collation agrees, so this one fits the album lists,
    // which sort by title COLLATE NOCASE, where a plain index on the title wouldn't.
    execute("CREATE INDEX IF NOT EXISTS albums_title_nocase ON albums(title COLLATE NOCASE);");
    // The title as second key settles the order among albums of equal date, so a page in this
    // order can be read straight from the index without a sort. The year and genre page indexes
    // work in the same way.
    execute("CREATE INDEX IF NOT EXISTS albums_newest_page ON albums(added_at DESC, title COLLATE NOCASE);");
    execute("CREATE INDEX IF NOT EXISTS albums_year_page ON albums(release_year DESC, title COLLATE "
            "NOCASE);");
    // The genre is compared without case here, which puts "Rock" and "rock" together; the plain
    // albums_genre index keeps them apart and serves exact matches.
    execute("CREATE INDEX IF NOT EXISTS albums_genre_page ON albums(genre COLLATE NOCASE, title COLLATE "
            "NOCASE);");
    // The title leads, so this index serves the track list of an album both with an album artist
    // and with none.
    execute("CREATE INDEX IF NOT EXISTS logical_tracks_album ON logical_tracks(album_title, "
            "album_artist);"); // 19
    execute("CREATE INDEX IF NOT EXISTS logical_tracks_performer ON logical_tracks(performer);");
    execute("CREATE INDEX IF NOT EXISTS logical_tracks_album_artist ON logical_tracks(album_artist);");
}

// Aliases, credits, enrichment and metadata health.
void SQLiteLibraryStore::migrateMetadataTables() {
    execute(kCreateArtistAliases);     // 20
    execute(kCreateArtistCredits);     // 21
    execute(kCreateEnrichmentLog);     // 22
    execute(kCreateMetadataSnapshots); // 23
    // Snapshots stored before this column existed keep NULL as their run.
    probeAndAdd("metadata_snapshots", "run_id",
                "ALTER TABLE metadata_snapshots ADD COLUMN run_id TEXT;"); // 24
    execute(kCreateHealthSettings);                                        // 25
    // Needs the table from the line before. schemaNeedsWork counts this row among those it
    // expects.
    execute(kSeedHealthSettings);                                          // 26
    execute(kCreateHealthRuns);                                            // 27
    execute(kCreateHealthItems);                                           // 28
    execute("CREATE TABLE IF NOT EXISTS metadata_health_asset_fingerprints (asset_id TEXT PRIMARY KEY NOT "
            "NULL, "
            "byte_count INTEGER NOT NULL, modification_date REAL NOT NULL, checked_at REAL NOT NULL);"); // 29
    // The column is already in the text of a newly created table, so this acts only on an older
    // one.
    probeAndAdd("metadata_health_items", "failure_reason",
                "ALTER TABLE metadata_health_items ADD COLUMN failure_reason TEXT;"); // 30
    // Which process runs a health scan, so that a start closes only the runs whose owner is gone.
    columnLoop("metadata_health_runs", "ALTER TABLE metadata_health_runs ADD COLUMN ",
               {"owner_pid INTEGER", "owner_start_time INTEGER", "owner_boot_id TEXT"});
    // Comes after the owner columns, so that an older file has them by the time its runs are
    // judged. schemaNeedsWork asks for a migration when a running or paused health run has no live
    // owner, and this is the step meant to settle that.
    repairInterruptedMetadataHealthRuns(Date::now());
}

// The materialised snapshots that clients page through.
void SQLiteLibraryStore::migrateSnapshotTables() {
    execute(kCreateSnapshotGenerations); // 31
    execute(kCreateSnapshotTracks);      // 32
    execute(kCreateSnapshotAssets);      // 33
    // Assets in snapshots made earlier read as 0, the same default the live table gets in
    // migrateClientsAndArtwork.
    probeAndAdd("snapshot_assets", "cue_backed",
                "ALTER TABLE snapshot_assets ADD COLUMN cue_backed INTEGER NOT NULL DEFAULT 0;"); // 34
    // The page assets of a generation by identifier range. Pages of tracks are row id ranges, so
    // the former index of the page order only cost every materialisation its upkeep.
    execute("DROP INDEX IF EXISTS snapshot_tracks_page;");
    // With the generation first, one snapshot's assets lie together in order of identifier, so a
    // page can continue from the last identifier seen instead of counting an offset.
    execute("CREATE INDEX IF NOT EXISTS snapshot_assets_page ON snapshot_assets(gen, id);");
    execute(kCreateSnapshotAlbums); // 35
    // Brings older snapshot tables up to the columns that albums gained, with the same defaults,
    // so generations already stored remain readable by the same queries.
    columnLoop("snapshot_albums", "ALTER TABLE snapshot_albums ADD COLUMN ",
               {"mbid TEXT", "enriched_artwork_id TEXT", "enriched_release_year INTEGER",
                "enriched_flags INTEGER NOT NULL DEFAULT 0",
                "suggestion_flags INTEGER NOT NULL DEFAULT 0"}); // 36
    execute(kCreateSnapshotArtists);                             // 37
    // The same set of additions as for the live artists in migrateArtistsAndAlbums; the two lists
    // have to stay alike.
    columnLoop("snapshot_artists", "ALTER TABLE snapshot_artists ADD COLUMN ",
               {"canonical_name TEXT", "mbid TEXT", "enriched_artwork_id TEXT",
                "enriched_flags INTEGER NOT NULL DEFAULT 0",
                "is_collection_credit INTEGER NOT NULL DEFAULT 0"}); // 38
}

// Paired clients, playback sessions, artworks and the assets' artwork columns.
void SQLiteLibraryStore::migrateClientsAndArtwork() {
    // Only a hash of the token is stored, and its uniqueness means that a hash identifies one
    // client at most.
    execute("CREATE TABLE IF NOT EXISTS paired_clients (id TEXT PRIMARY KEY NOT NULL, label TEXT NOT NULL, "
            "token_hash TEXT UNIQUE NOT NULL, created_at REAL NOT NULL, last_seen_at REAL);"); // 39
    // Clients paired before this column existed have NULL and thus no signing key.
    probeAndAdd("paired_clients", "signing_key",
                "ALTER TABLE paired_clients ADD COLUMN signing_key TEXT;"); // 40
    // The default also applies to the clients already paired, so each of them gets the scope
    // 'music' rather than none.
    probeAndAdd("paired_clients", "access_scope",
                "ALTER TABLE paired_clients ADD COLUMN access_scope TEXT NOT NULL DEFAULT 'music';");
    execute(kCreatePlaybackSessions); // 41
    execute("CREATE TABLE IF NOT EXISTS artworks (id TEXT PRIMARY KEY NOT NULL, root_id TEXT NOT NULL, "
            "relative_path TEXT NOT NULL, mime_type TEXT NOT NULL, byte_count INTEGER NOT NULL, is_cache "
            "INTEGER "
            "NOT NULL DEFAULT 0);"); // 42
    // Rows from before the column count as not belonging to a cache.
    probeAndAdd("artworks", "is_cache",
                "ALTER TABLE artworks ADD COLUMN is_cache INTEGER NOT NULL DEFAULT 0;"); // 43
    // Although these columns belong to assets, they are added in this group. The fresh script
    // lists them in the same order, after bits_per_sample.
    probeAndAdd("assets", "embedded_artwork_tried",
                "ALTER TABLE assets ADD COLUMN embedded_artwork_tried INTEGER NOT NULL DEFAULT 0;"); // 44
    probeAndAdd("assets", "embedded_artwork_id", "ALTER TABLE assets ADD COLUMN embedded_artwork_id TEXT;");
    probeAndAdd("assets", "cue_backed",
                "ALTER TABLE assets ADD COLUMN cue_backed INTEGER NOT NULL DEFAULT 0;");
    { // 45: files whose embedded cover was tried without a result get one more attempt, once.
        // Holds the flag outside the inner block, whose end closes the reading statement before
        // library_state is updated.
        std::int32_t recoveryDone = 0;
        {
            sqlite::Statement flag(database_,
                                   "SELECT embedded_artwork_recovery_done FROM library_state WHERE id = 1;");
            // migrateLibraryRows has put row 1 in place earlier in this transaction, so its
            // absence points to a damaged database and not to a new one.
            if (!flag.step()) throw StoreError::corruptRow();
            recoveryDone = flag.int32(0);
        }
        // An asset with tried = 1 and no artwork goes back to 0, while one with tried = 1 and an
        // artwork identifier keeps both values. On a database without assets this changes no asset
        // and merely sets the flag.
        if (recoveryDone == 0) {
            execute("UPDATE assets SET embedded_artwork_tried = 0\n"
                    "WHERE embedded_artwork_tried = 1 AND embedded_artwork_id IS NULL;");
            // The flag shares a transaction with the reset, so neither takes effect alone. Without
            // it, every migration would undo the record of failed attempts, and schemaNeedsWork
            // would go on reporting work.
            execute("UPDATE library_state SET embedded_artwork_recovery_done = 1 WHERE id = 1;");
        }
    }
}

// Scan runs and schedule, server identity, settings and endpoints, the search index.
void SQLiteLibraryStore::migrateScanAndServerTables() {
    execute(kCreateScanRuns); // 46
    // Only missing columns are added. A run stored without a phase receives 'inventory' from the
    // default and no phase start, which is the mark the update below looks for.
    columnLoop("scan_runs", "ALTER TABLE scan_runs ADD COLUMN ",
               {"processed_count INTEGER NOT NULL DEFAULT 0", "total_count INTEGER NOT NULL DEFAULT 0",
                "phase TEXT NOT NULL DEFAULT 'inventory'", "phase_started_at REAL"}); // 47
    // Which process runs a scan, so that an open only closes the runs whose owner is gone.
    columnLoop("scan_runs", "ALTER TABLE scan_runs ADD COLUMN ",
               {"owner_pid INTEGER", "owner_start_time INTEGER", "owner_boot_id TEXT"});
    // Gives ended runs from before phases a fitting phase: one that failed at time 500 gets phase
    // 'failed' with start 500. A run that really ended during its inventory has a phase start and
    // is left alone. schemaNeedsWork repeats this condition, so the two must be changed together.
    execute("UPDATE scan_runs SET phase = status, phase_started_at = finished_at WHERE status != "
            "'running' AND "
            "phase = 'inventory' AND phase_started_at IS NULL;"); // 48
    // Reads the owner columns, so it has to follow the loop that adds them.
    repairInterruptedScanRuns(Date::now());                       // 49
    execute("CREATE TABLE IF NOT EXISTS library_scan_schedule (id INTEGER PRIMARY KEY CHECK (id = 1), "
            "time_minutes INTEGER NOT NULL DEFAULT 180);");                                     // 50
    // Repeating this keeps a time that has been chosen; 180 is used only when there is no row yet.
    execute("INSERT OR IGNORE INTO library_scan_schedule (id, time_minutes) VALUES (1, 180);"); // 51
    // A newly created paired_clients has this column from the start, so the probe matters only to
    // an older table.
    probeAndAdd("paired_clients", "last_seen_at",
                "ALTER TABLE paired_clients ADD COLUMN last_seen_at REAL;"); // 52
    execute("CREATE TABLE IF NOT EXISTS server_identity (id INTEGER PRIMARY KEY CHECK (id = 1), "
            "instance_id TEXT "
            "NOT NULL);"); // 53
    // A new identifier is drawn at each migration but stored only if there is none, so an instance
    // keeps its identity. Joining it into the text works because a UUID consists of hexadecimal
    // digits and hyphens, with no quote to escape.
    execute("INSERT OR IGNORE INTO server_identity (id, instance_id) VALUES (1, '" +
            UUID::random().lowercaseString() + "');"); // 54
    execute("CREATE TABLE IF NOT EXISTS server_security_settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
            "original_file_writes_enabled INTEGER NOT NULL DEFAULT 0);"); // 55
    // Writing to original files starts switched off, and a setting already stored is kept.
    execute("INSERT OR IGNORE INTO server_security_settings (id, original_file_writes_enabled) VALUES "
            "(1, 0);");              // 56
    execute(kCreateServerEndpoints); // 57
    // Has to precede the next statement, as creating the virtual table is what creates the content
    // table that the entity index in the fresh script is built on.
    execute(kCreateSearchIndex);     // 58
    // entity_id is UNINDEXED in the search table, so finding the entries of one entity there would
    // mean reading all of them; an ordinary index on the content table gives a direct way.
    execute(storequery::kCreateSearchEntityIndex);
    // The look-up of one file's stored asset by root and path, without reading every asset.
    execute("CREATE INDEX IF NOT EXISTS assets_root_path ON assets(root_id, relative_path);");
    // The cue sheets of a root's last whole-root scan; an older file starts with none, so its next
    // rescan of a root with sheets takes the full pass once.
    execute("CREATE TABLE IF NOT EXISTS scan_cue_sheets (root_id TEXT NOT NULL, relative_path TEXT NOT "
            "NULL, byte_count INTEGER NOT NULL, modification_time REAL NOT NULL, PRIMARY KEY (root_id, "
            "relative_path));");
}

// Returns true only if this call laid out the file. False means that something was already there,
// in which case the layout still has to be judged and perhaps migrated.
bool SQLiteLibraryStore::createSchemaOnNewFile() {
    // A read first: an open of an existing file takes no write lock here.
    {
        sqlite::Statement any(database_, "SELECT EXISTS(SELECT 1 FROM sqlite_master);");
        // Any object at all makes the file count as existing, even a single table from an
        // unfinished or foreign layout. Such a file is left to the guarded steps, since the fresh
        // script has no IF NOT EXISTS and would fail on a name already taken.
        if (any.step() && any.int64(0) != 0) return false;
    }
    bool created = false;
    transaction([&] {
        // Another process may have set the file up since the read.
        {
            sqlite::Statement any(database_, "SELECT EXISTS(SELECT 1 FROM sqlite_master);");
            // Leaves only the lambda: the transaction ends without a change, created stays false,
            // and the caller learns that another process was first.
            if (any.step() && any.int64(0) != 0) return;
        }
        execute(kFreshSchema);
        // The recovery flag starts at 1 because a new file has no earlier attempts to repeat. With
        // the default of 0, schemaNeedsWork would send every new file through a migration.
        execute("INSERT INTO library_state (id, revision, embedded_artwork_recovery_done) VALUES (1, 0, 1);");
        execute(kSeedHealthSettings);
        // Plain INSERTs are enough from here on, as the tables were created a moment ago in this
        // transaction and are empty.
        execute("INSERT INTO library_scan_schedule (id, time_minutes) VALUES (1, 180);");
        sqlite::Statement identity(database_, "INSERT INTO server_identity (id, instance_id) VALUES (1, ?);");
        identity.bind(1, UUID::random().lowercaseString());
        identity.stepDone();
        execute("INSERT INTO server_security_settings (id, original_file_writes_enabled) VALUES (1, 0);");
        // Set last, so it becomes true only after every statement has succeeded.
        created = true;
    });
    return created;
}

namespace {

// The tables, indexes and columns of a database, as "kind:name" and "column:table.name".
std::set<std::string> schemaShape(sqlite3* connection) {
    // Collects names only. A change of type, default, constraint or column order leaves the shape
    // the same, so such a change would not make schemaNeedsWork ask for a migration.
    std::set<std::string> shape;
    std::vector<std::string> tables;
    {
        // Names beginning with sqlite_ belong to SQLite itself, such as the automatic indexes
        // behind UNIQUE and the sequence table of AUTOINCREMENT. They follow from the other
        // objects and need no comparison.
        sqlite::Statement objects(connection, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE "
                                              "'sqlite_%';");
        while (objects.step()) {
            const auto type = objects.text(0).value_or("");
            const auto name = objects.text(1).value_or("");
            shape.insert(type + ":" + name);
            // Virtual tables also have the type "table", so search_fts and the tables FTS5 keeps
            // for it are covered along with the ordinary ones.
            if (type == "table") tables.push_back(name);
        }
    }
    // Runs after the first statement is closed. An entry looks like "column:assets.codec", so the
    // same column name in two tables gives two entries.
    for (const auto& table : tables) {
        sqlite::Statement columns(connection, "SELECT name FROM pragma_table_info(?);");
        columns.bind(1, table);
        while (columns.step())
            shape.insert("column:" + table + "." + columns.text(0).value_or(""));
    }
    return shape;
}

// Expects a query whose first column is a truth value. No row counts as false, just like a 0.
bool exists(sqlite3* connection, std::string_view sql) {
    sqlite::Statement query(connection, sql);
    return query.step() && query.int64(0) != 0;
}

} // namespace

// Goes from the general to the particular and stops at the first reason to migrate. The order
// matters: the later queries name tables and columns that an older file may lack, and preparing
// them would fail if the shape hadn't been compared first.
bool SQLiteLibraryStore::schemaNeedsWork() {
    // Built once per process from this program's own set-up, so a table or column added to it later
    // makes every older file converge without a version number to keep in step.
    static const std::set<std::string> reference = [] {
        // The store in memory lives only until its shape is taken. Its construction must not lead
        // back into this method, because entering the initialiser of a static again while it runs
        // is undefined. If it throws, the next call tries again.
        SQLiteLibraryStore memory{InMemory{}};
        return schemaShape(memory.database_);
    }();
    // Taken after the reference is built and held until the return, so all the checks below see
    // database_ without another holder of this lock in between.
    WriterLock lock(writer_);
    const auto shape = schemaShape(database_);
    // The comparison goes one way. Something expected but absent means work, while extra tables or
    // columns in the file are tolerated, since no step would remove them.
    for (const auto& item : reference)
        if (!shape.contains(item)) return true;
    // The one object a migration drops. The comparison above can't notice a surplus, so it needs a
    // test of its own.
    if (shape.contains("index:snapshot_tracks_page")) return true;
    // The seeded rows and the one-time updates of the set-up.
    constexpr std::string_view kSeedsPresent =
        "SELECT (SELECT COUNT(*) FROM library_state WHERE id = 1 AND embedded_artwork_recovery_done = 1)"
        " + (SELECT COUNT(*) FROM library_scan_schedule WHERE id = 1)"
        " + (SELECT COUNT(*) FROM server_identity WHERE id = 1)"
        " + (SELECT COUNT(*) FROM server_security_settings WHERE id = 1)"
        " + (SELECT COUNT(*) FROM metadata_health_settings WHERE singleton = 1) = 5;";
    // Each count is 0 or 1 because its key is fixed, and the sum is compared as a whole: with all
    // rows present but the recovery flag at 0, it is 4 and the migration runs. A further seeded
    // row needs another term and a higher total.
    if (!exists(database_, kSeedsPresent)) return true;
    if (exists(database_, "SELECT EXISTS(SELECT 1 FROM scan_runs WHERE status != 'running' AND phase = "
                          "'inventory' AND phase_started_at IS NULL);"))
        return true;
    // A running scan is no reason to migrate by itself; what counts is whether the process that
    // owns it is still there.
    sqlite::Statement running(database_, "SELECT owner_pid, owner_start_time, owner_boot_id FROM scan_runs "
                                         "WHERE status = 'running';");
    while (running.step()) {
        // A run without a process identifier can't be tied to a living owner, and
        // repairInterruptedScanRuns treats it as interrupted too.
        if (running.isNull(0)) return true;
        // A missing start time stays empty instead of becoming 0, so isAlive can tell "unknown"
        // from a real value. A missing boot identifier becomes an empty string.
        const ScanRunOwner owner{running.int64(0),
                                 running.isNull(1) ? std::nullopt : std::optional(running.int64(1)),
                                 running.text(2).value_or("")};
        if (!isAlive(owner)) return true;
    }
    // Health runs left open by a process that is gone.
    sqlite::Statement health(database_, "SELECT owner_pid, owner_start_time, owner_boot_id FROM "
                                        "metadata_health_runs WHERE status IN ('running', 'paused');");
    // The same test as for scans, except that a paused run also counts as open and needs a living
    // owner.
    while (health.step()) {
        if (health.isNull(0)) return true;
        const ScanRunOwner owner{health.int64(0),
                                 health.isNull(1) ? std::nullopt : std::optional(health.int64(1)),
                                 health.text(2).value_or("")};
        if (!isAlive(owner)) return true;
    }
    // Layout, seeds and one-time updates are in place and every open run has an owner, so migrate
    // would have nothing to change.
    return false;
}

void SQLiteLibraryStore::repairInterruptedScanRuns(Date now) {
    // A run without an owner comes from an older program and is repaired as before; a run whose
    // owner still runs (in this process or another) is a scan in progress and keeps its status.
    std::vector<std::string> interrupted;
    {
        // The identifiers are collected first and the rows changed afterwards, so the table isn't
        // updated while a statement is still stepping through it. The block closes this statement
        // before the updates start.
        sqlite::Statement running(database_,
                                  "SELECT id, owner_pid, owner_start_time, owner_boot_id FROM scan_runs "
                                  "WHERE status = 'running';");
        while (running.step()) {
            const auto id = running.text(0);
            if (!id) continue;
            // The columns are shifted by one compared with schemaNeedsWork, because the identifier
            // of the run comes first here.
            if (running.isNull(1)) {
                interrupted.push_back(*id);
                continue;
            }
            const ScanRunOwner owner{running.int64(1),
                                     running.isNull(2) ? std::nullopt : std::optional(running.int64(2)),
                                     running.text(3).value_or("")};
            // This rule for choosing runs must match the one in schemaNeedsWork; if the two
            // differed, a run could be reported on each check and never repaired.
            if (!isAlive(owner)) interrupted.push_back(*id);
        }
    }
    for (const auto& id : interrupted) {
        // The status is tested again in the UPDATE, so a run that has meanwhile ended keeps its
        // own result. The finish time is that of the repair, as the real one is unknown, and the
        // phase stays where the run stopped.
        sqlite::Statement repair(database_,
                                 "UPDATE scan_runs SET status = 'failed', finished_at = ?, diagnostics = "
                                 "'interrupted by server restart' WHERE id = ? AND status = 'running';");
        repair.bindAll(now, id);
        repair.stepDone();
    }
}

} // namespace tolvar
