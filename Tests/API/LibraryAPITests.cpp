/*
 * Calls the library's read handlers directly on a small real SQLite library and checks statuses
 * and JSON bodies. Several tests feed one reply into the next request: page cursors walk through a
 * snapshot, and the snapshot's sync cursor opens the change feed. States that are awkward to reach
 * through scans, such as a pruned generation or an album whose artist row is gone, are made by
 * writing to the tables with SQL. The expected counts and orders come from the shared fixture, so
 * a change to its tracks, years or genres shifts the numbers in many tests.
 */
#include "API/APITestSupport.hpp"
#include "API/LibraryAPI.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Base64.hpp"

#include <chrono>
#include <set>
#include <thread>

namespace tolvar::testing {
namespace {

using json::Json;

class LibraryAPITest : public LibraryFixture {
protected:
    // The version and the flag return in the replies, as `serverVersion` and as `transcoding`.
    LibraryAPI api{store, "1.2.3", false};

    // The status check does not stop the test, and the body is parsed whatever the status, so
    // callers can read the `code` of an error reply through the same helper.
    Json get(PrivateAPIResponse (LibraryAPI::*handler)(const PrivateAPIRequest&), const std::string& target,
             int status = 200) {
        const auto response = (api.*handler)(makeRequest("GET", target));
        EXPECT_EQ(response.status, status) << target << ": " << response.body;
        return bodyOf(response);
    }
    Json snapshot(const std::string& query, int status = 200) {
        return get(&LibraryAPI::snapshotResponse, "/s" + query, status);
    }
    // Keeps the order of the reply, so comparing the result with a vector checks the sorting as
    // well as the content.
    std::vector<std::string> titles(const Json& list, const char* key = "title") {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item[key]);
        return out;
    }
};

TEST_F(LibraryAPITest, SnapshotPagesDeliverEveryTrackOnceWithItsAsset) {
    // Collects the track identifiers of all pages; a failed insert further down means that a track
    // was delivered twice.
    std::set<std::string> seen;
    std::string cursor;
    int pages = 0;
    std::optional<std::int64_t> generation;
    do {
        const Json page = snapshot("?limit=3" + (cursor.empty() ? "" : "&pageCursor=" + cursor));
        // The facets, the albums, the artists and the recent albums come with the first page
        // alone, while the sync cursor is repeated on each page.
        const bool first = pages++ == 0;
        EXPECT_EQ(page.contains("facets"), first);
        EXPECT_EQ(page.contains("recentlyAddedAlbums"), first);
        EXPECT_EQ(page["albums"].size(), first ? 3u : 0u);
        EXPECT_EQ(page["artists"].size(), first ? 3u : 0u);
        EXPECT_TRUE(page.contains("syncCursor"));
        EXPECT_LE(page["tracks"].size(), 3u);
        // Collected anew for each page: a page has to carry the assets of its own tracks. The
        // three tracks of the cue-split file share one asset, which must therefore appear again if
        // they fall on different pages.
        std::set<std::string> assets;
        for (const auto& asset : page["assets"]) {
            assets.insert(asset["id"]);
            // The split file keeps its stored flag on the wire.
            EXPECT_EQ(asset["cueBacked"], rows("SELECT cue_backed FROM assets WHERE id = '" +
                                               asset["id"].get<std::string>() + "'") == "1");
        }
        for (const auto& track : page["tracks"]) {
            EXPECT_TRUE(seen.insert(track["id"]).second) << "repeated " << track["title"];
            EXPECT_TRUE(assets.contains(track["playbackAssetID"]));
        }
        cursor = page.value("nextPageCursor", "");
        if (!cursor.empty()) {
            const auto decoded = SnapshotCursor::decode(cursor);
            ASSERT_TRUE(decoded);
            // The cursors of one walk must all name the same generation; otherwise the pages would
            // come from different states of the library and could skip or repeat tracks.
            if (generation) {
                EXPECT_EQ(decoded->generation, *generation);
            }
            generation = decoded->generation;
        }
    } while (!cursor.empty() && pages < 10);
    // Eight tracks at three to a page make 3 + 3 + 2.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTrackCount));
}

TEST_F(LibraryAPITest, PagesReadAheadAreTheFreshPagesEvenAfterTheArtworkChanged) {
    const auto page = [](LibraryAPI& from, const std::string& cursor) {
        return from.snapshotResponse(makeRequest("GET", "/s?limit=3&pageCursor=" + cursor)).body;
    };
    // Asking for the first page is what lets `api` prepare the second one in the background. If
    // the pause is too short for that the test still passes, but it then compares two freshly
    // built pages.
    std::string cursor = snapshot("?limit=3")["nextPageCursor"];
    // Give the next page time to be prepared before its albums get a cover.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cover = UUID::random();
    // Written straight to the table, so `api` is not told of the change through `store` and has to
    // notice by itself that a prepared page is out of date.
    db.exec("UPDATE albums SET artwork_id = '" + cover.uuidString() + "';");
    // Starts at 1 for the page fetched above. The two further pages raise it to 3, and the empty
    // cursor then ends the loop before the counter is touched again.
    int pages = 1;
    while (!cursor.empty() && pages++ < 10) {
        // A new object has prepared nothing, so its page is the reference; the bodies are compared
        // as text, byte for byte.
        LibraryAPI fresh{store, "1.2.3", false};
        const auto body = page(api, cursor);
        EXPECT_EQ(body, page(fresh, cursor));
        const Json json = Json::parse(body);
        for (const auto& track : json["tracks"]) {
            // "Loose" belongs to no album and so has no cover to inherit.
            if (track.contains("albumID")) {
                EXPECT_EQ(track["artworkID"], cover.uuidString()) << track["title"];
            }
        }
        cursor = json.value("nextPageCursor", "");
    }
    EXPECT_EQ(pages, 3);
}

TEST_F(LibraryAPITest, SnapshotLimitsAreClampedInSixtyFourBits) {
    // Numbers below 1 become 1. 4294967297 is 2^32 + 1 and would shrink to a single track if cut
    // to 32 bits. "abc" and "%207", which decodes to a space and a 7, are not taken as numbers and
    // give the default, which is large enough for the whole library; "+7" does count as 7.
    const struct {
        const char* limit;
        std::size_t tracks;
    } cases[] = {{"0", 1}, {"-3", 1}, {"abc", kTrackCount}, {"+7", 7}, {"4294967297", kTrackCount},
                 {"99999999999999999999", kTrackCount}, {"%207", kTrackCount}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(snapshot(std::string("?limit=") + c.limit)["tracks"].size(), c.tracks);
    }
    // A page of exactly the library's size is the last.
    EXPECT_FALSE(snapshot("?limit=8").contains("nextPageCursor"));
}

TEST_F(LibraryAPITest, SnapshotCursorsAreCheckedAndExpire) {
    // Well formed but naming a generation that does not exist, so it must get 409, which is kept
    // apart from the 400 of a cursor that cannot be read.
    const std::string expired = SnapshotCursor{-5, 0}.encoded();
    // "abcde" fails on its length: after one full group of four a single character is left, and
    // its six bits cannot make up a byte.
    const struct {
        const char* name;
        std::string query;
        int status;
        const char* code;
    } cases[] = {
        {"empty", "?pageCursor=", 400, "invalidPageCursor"},
        {"outside the alphabet", "?pageCursor=ab*d", 400, "invalidPageCursor"},
        {"4k+1 characters", "?pageCursor=abcde", 400, "invalidPageCursor"},
        {"no offset", "?pageCursor=" + base64::encodeURL(R"({"generation":1})"), 400, "invalidPageCursor"},
        {"negative offset", "?pageCursor=" + base64::encodeURL(R"({"generation":1,"offset":-1})"), 400,
         "invalidPageCursor"},
        {"generation never made", "?pageCursor=" + expired, 409, "snapshotExpired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snapshot(c.query, c.status)["code"], c.code);
    }

    // Two first pages share a generation; once it is pruned its cursors get 409.
    const auto first = SnapshotCursor::decode(snapshot("?limit=2")["nextPageCursor"].get<std::string>());
    const auto again = SnapshotCursor::decode(snapshot("?limit=2")["nextPageCursor"].get<std::string>());
    // Stops here if either cursor failed to decode, since both are dereferenced next.
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->generation, again->generation);
    db.exec("DELETE FROM snapshot_generations");
    EXPECT_EQ(snapshot("?pageCursor=" + first->encoded(), 409)["code"], "snapshotExpired");

    // Beyond the end: nothing, and no next cursor; offset 0 brings the extras back.
    const Json fresh = snapshot("?limit=1");
    // The deletion above removed the earlier generation, so a new one is needed. A limit of 1
    // leaves seven tracks over, which guarantees a next cursor to take it from.
    const auto generation = SnapshotCursor::decode(fresh["nextPageCursor"].get<std::string>())->generation;
    const Json beyond = snapshot("?pageCursor=" + SnapshotCursor{generation, 50}.encoded());
    EXPECT_TRUE(beyond["tracks"].empty());
    EXPECT_FALSE(beyond.contains("nextPageCursor"));
    EXPECT_TRUE(snapshot("?pageCursor=" + SnapshotCursor{generation, 0}.encoded()).contains("facets"));
}

TEST_F(LibraryAPITest, SnapshotAndChangeFeedMeetAtTheSyncCursor) {
    const std::string sync = snapshot("")["syncCursor"];
    // A later scan adds a file: the feed from the sync cursor shows exactly that scan's changes.
    auto builder = scan();
    commit(builder.song("new/one.flac", "Fresh", "Blue Lake", "Anna Berg", 9).result(), root, true);
    const Json page = get(&LibraryAPI::changesResponse, "/c?cursor=" + sync);
    ASSERT_FALSE(page["changes"].empty());
    // The added file was committed as one revision, so a change with an older revision would mean
    // that the feed reaches back behind the snapshot.
    for (const auto& change : page["changes"]) EXPECT_EQ(change["revision"], page["serverRevision"]);
    // The page with the changes carries a `nextCursor` although nothing follows it here. The end
    // shows one request later, as an empty list without a cursor.
    const Json end = get(&LibraryAPI::changesResponse, "/c?cursor=" + page["nextCursor"].get<std::string>());
    EXPECT_TRUE(end["changes"].empty());
    EXPECT_FALSE(end.contains("nextCursor"));
}

TEST_F(LibraryAPITest, ChangeFeedCursorsAndLimits) {
    const std::size_t total = get(&LibraryAPI::changesResponse, "/c")["changes"].size();
    // With more than two changes, the limits 1, 2 and "all of them" give different counts.
    ASSERT_GT(total, 2u);
    // 4294967296 is 2^32 and would become 0, and then 1, if cut to 32 bits. Cursor 0 yields the
    // same changes as no cursor at all.
    const struct {
        const char* query;
        std::size_t changes;
    } limits[] = {{"?limit=0", 1}, {"?limit=-4", 1}, {"?limit=2", 2}, {"?limit=4294967296", total},
                  {"?limit=x", total}, {"?cursor=0&limit=5000", total}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(get(&LibraryAPI::changesResponse, std::string("/c") + c.query)["changes"].size(), c.changes);
    }
    // An empty cursor is refused, although leaving the parameter out is allowed.
    for (const char* bad : {"?cursor=-1", "?cursor=abc", "?cursor="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(get(&LibraryAPI::changesResponse, std::string("/c") + bad, 400)["code"], "invalidCursor");
    }
    store.pruneChanges(Date::now(), 1, 1e9);
    // A request without a cursor reads from the beginning, and the beginning has been pruned, so
    // it expires just as an old cursor does; an incomplete feed must not look like a complete one.
    EXPECT_EQ(get(&LibraryAPI::changesResponse, "/c", 409)["code"], "cursorExpired");
    EXPECT_EQ(get(&LibraryAPI::changesResponse, "/c?cursor=5", 409)["code"], "cursorExpired");
}

TEST_F(LibraryAPITest, BootstrapLimitsAndArtistShape) {
    const Json three = get(&LibraryAPI::bootstrapResponse, "/b?limit=2");
    EXPECT_EQ(three["albums"].size(), 2u);
    EXPECT_EQ(three["artists"].size(), 2u);
    EXPECT_EQ(three["recentlyAddedAlbums"].size(), 2u);
    // Neither by title nor by year: Étoile is from 2005 and Zeta from 1999, yet Zeta comes first.
    EXPECT_EQ(titles(three["recentlyAddedAlbums"]), (std::vector<std::string>{"Zeta", "Étoile"}));
    const Json all = get(&LibraryAPI::bootstrapResponse, "/b?limit=500");
    EXPECT_EQ(all["albums"].size(), 3u);
    EXPECT_EQ(all["albumCount"], 3);
    EXPECT_EQ(all["artistCount"], 3);
    EXPECT_EQ(all["trackCount"], kTrackCount);
    EXPECT_EQ(all["albums"][0]["artistName"], "Anna Berg");
    // Each artist now has an image, so the missing `avatarArtworkID` below is a property of the
    // bootstrap's shape and not a lack of data; the artist list does send that key.
    db.exec("UPDATE artists SET enriched_artwork_id = '" + UUID::random().uuidString() + "'");
    const Json enriched = get(&LibraryAPI::bootstrapResponse, "/b");
    for (const auto& artist : enriched["artists"]) {
        EXPECT_FALSE(artist.contains("avatarArtworkID"));
        EXPECT_FALSE(artist.contains("albumCount"));
        EXPECT_TRUE(artist.contains("enrichedImageID"));
    }
}

TEST_F(LibraryAPITest, EmptyLibraryRepliesKeepTheirKeys) {
    SQLiteLibraryStore empty{folder / "empty.sqlite"};
    LibraryAPI emptyAPI{empty, "1", false};
    const Json page = bodyOf(emptyAPI.snapshotResponse(makeRequest("GET", "/s")));
    for (const char* key : {"tracks", "assets", "albums", "artists"}) EXPECT_TRUE(page[key].empty()) << key;
    EXPECT_FALSE(page.contains("nextPageCursor"));
    for (const char* key : {"facets", "recentlyAddedAlbums", "syncCursor"}) EXPECT_TRUE(page.contains(key)) << key;
    const Json facets = bodyOf(emptyAPI.facetsResponse());
    // Compared whole: without any albums the lists are empty arrays, not null and not left out.
    EXPECT_EQ(facets, (Json{{"serverRevision", 0}, {"years", Json::array()}, {"genres", Json::array()}}));

    const Json status = bodyOf(emptyAPI.libraryStatusResponse());
    // Pins the number of keys, so a field added to the status has to be added here as well.
    EXPECT_EQ(status.size(), 21u);
    EXPECT_EQ(status["lastScanStatus"], "never");
    EXPECT_EQ(status["scanStatus"], "idle");
    EXPECT_EQ(status["libraryState"], "ready");
    EXPECT_EQ(status["rootCount"], 0);
    // Without a scan these keys are present with the value null, unlike `nextPageCursor` and
    // `lastScan`, which are left out when there is nothing to say.
    for (const char* key : {"scanPhase", "scanPhaseElapsedSeconds", "scanElapsedSeconds", "scanItemsPerSecond",
                            "scanProgressPercent", "scanEstimatedRemainingSeconds"})
        EXPECT_TRUE(status.contains(key) && status[key].is_null()) << key;
    EXPECT_EQ(status["capabilities"].size(), 13u);
    EXPECT_FALSE(bodyOf(emptyAPI.serverInfoResponse()).contains("lastScan"));
}

TEST_F(LibraryAPITest, StatusAndServerInfoFollowRootsAndScanRuns) {
    // Called for its side effect: asking for the identifier registers the path as a root. The
    // folder is never created, which makes this the unavailable one of the two.
    store.rootID(folder / "gone");
    // Creates the folder of the fixture's own root, so exactly one root is available.
    std::filesystem::create_directories(folder / "music");
    const auto run = store.beginScanRun(root);
    store.updateScanRunProgress(run, 5, 20);
    Json status = bodyOf(api.libraryStatusResponse());
    EXPECT_EQ(status["rootCount"], 2);
    EXPECT_EQ(status["availableRootCount"], 1);
    // One missing root is enough for this state, even though the other can be read.
    EXPECT_EQ(status["libraryState"], "rootUnavailable");
    EXPECT_EQ(status["scanStatus"], "scanning");
    EXPECT_EQ(status["scanProcessed"], 5);
    EXPECT_EQ(status["scanTotal"], 20);
    // 5 of 20 items processed.
    EXPECT_EQ(status["scanProgressPercent"], 25.0);
    EXPECT_EQ(status["logicalTrackCount"], kTrackCount);
    const Json running = bodyOf(api.serverInfoResponse());
    // The two replies name the same unfinished run differently: "running" here, "scanning" in the
    // status.
    EXPECT_EQ(running["lastScan"]["status"], "running");
    EXPECT_FALSE(running["lastScan"].contains("finishedAt"));
    EXPECT_EQ(running["serverVersion"], "1.2.3");

    // The list holds one diagnostic, which the status reports as a count.
    store.finishScanRun(run, "completed", 6, 8, {"one"});
    status = bodyOf(api.libraryStatusResponse());
    EXPECT_EQ(status["scanStatus"], "idle");
    EXPECT_EQ(status["lastScanStatus"], "completed");
    EXPECT_EQ(status["lastScanDiagnosticCount"], 1);
    EXPECT_TRUE(status["scanEstimatedRemainingSeconds"].is_null());
    EXPECT_TRUE(bodyOf(api.serverInfoResponse())["lastScan"].contains("finishedAt"));

    const Json capabilities = bodyOf(api.capabilitiesResponse());
    // The full document has 21 keys, while the copy nested in the status has 13, as the empty
    // library's test checks; both must agree on `transcoding`.
    EXPECT_EQ(capabilities.size(), 21u);
    EXPECT_EQ(capabilities["artworkVariants"], Json::array({300, 800, 1600}));
    EXPECT_EQ(capabilities["transcoding"], false);
    EXPECT_EQ(status["capabilities"]["transcoding"], false);
}

TEST_F(LibraryAPITest, AlbumListSelection) {
    // `total` is true exactly where a sort is given, even an unknown one such as "Newest", which
    // falls back to the default order. A year range applies when both ends are present and in
    // order: 1990 to 1999 drops Étoile, while 2000 to 1990 is ignored. A genre combines with
    // "byYear", without regard to case and in the default order, but has no effect with "newest".
    // An empty genre matches nothing.
    const struct {
        const char* query;
        std::vector<std::string> titles;
        bool total;
    } cases[] = {
        {"", {"Blue Lake", "Zeta", "Étoile"}, false},
        {"?minYear=1990&maxYear=1999&sort=newest", {"Zeta", "Blue Lake"}, true},
        {"?minYear=2000&maxYear=1990&sort=newest", {"Zeta", "Étoile", "Blue Lake"}, true},
        {"?minYear=1990", {"Blue Lake", "Zeta", "Étoile"}, false},
        {"?sort=byYear", {"Étoile", "Zeta", "Blue Lake"}, true},
        {"?sort=byYear&genre=JAZZ", {"Blue Lake", "Zeta"}, true},
        {"?sort=newest&genre=Pop", {"Zeta", "Étoile", "Blue Lake"}, true},
        {"?sort=Newest", {"Blue Lake", "Zeta", "Étoile"}, true},
        {"?genre=", {}, false},
        {"?limit=0", {"Blue Lake"}, false},
        {"?limit=4294967297", {"Blue Lake", "Zeta", "Étoile"}, false},
        {"?offset=-5&limit=1", {"Blue Lake"}, false},
        {"?offset=1&limit=1", {"Zeta"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Json list = get(&LibraryAPI::albumsResponse, std::string("/a") + c.query);
        EXPECT_EQ(titles(list["albums"]), c.titles);
        EXPECT_EQ(list.contains("totalAlbums"), c.total);
        if (c.total) {
            // The total counts the whole library, even where the filter leaves two albums.
            EXPECT_EQ(list["totalAlbums"], 3);
        }
        EXPECT_TRUE(list["artists"].empty());
    }
    // The order must repeat between requests. Three albums have six orders, so shuffling anew for
    // each request would agree about one time in six.
    EXPECT_EQ(get(&LibraryAPI::albumsResponse, "/a?sort=random"), get(&LibraryAPI::albumsResponse, "/a?sort=random"));
}

TEST_F(LibraryAPITest, ArtistsListAndDetail) {
    const std::string enriched = UUID::random().uuidString();
    db.exec("UPDATE artists SET enriched_artwork_id = '" + enriched + "' WHERE name = 'Céline Roux'");
    const Json list = bodyOf(api.artistsResponse());
    std::map<std::string, Json> byName;
    for (const auto& artist : list["artists"]) byName[artist["name"]] = artist;
    // The fixture has four performers, but Guest Star appears only on another artist's album and
    // is not listed. Solo Voice is, although without any album.
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["Anna Berg"]["albumCount"], 2);
    EXPECT_EQ(byName["Solo Voice"]["albumCount"], 0);
    EXPECT_EQ(byName["Céline Roux"]["avatarArtworkID"], enriched);
    EXPECT_EQ(byName["Céline Roux"]["enrichedImageID"], enriched);

    const Json detail = bodyOf(api.artistDetailResponse(artistID("Anna Berg"), makeRequest("GET", "/x?limit=1")));
    EXPECT_EQ(titles(detail["albums"]), std::vector<std::string>{"Zeta"});
    // Morning, Evening and Zed, plus Duet: Guest Star performs it, but its album artist is Anna
    // Berg. Each lies in a file of its own, hence four assets.
    EXPECT_EQ(detail["tracks"].size(), 4u); // all of the artist's tracks whatever the limit
    EXPECT_EQ(detail["assets"].size(), 4u);
    EXPECT_FALSE(detail["artist"].contains("albumCount"));

    // Malformed, unknown and empty identifiers all get the same 404; a valid identifier followed
    // by a slash must not be accepted for its valid part.
    for (const std::string& bad : {std::string("nope"), artistID("Anna Berg") + "/", UUID::random().uuidString(), std::string()}) {
        SCOPED_TRACE(bad);
        const auto response = api.artistDetailResponse(bad, makeRequest("GET", "/x"));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(bodyOf(response)["message"], "Unknown artist.");
    }
}

TEST_F(LibraryAPITest, AlbumDetailCarriesItsTracksArtworkAndCueFlags) {
    const std::string artwork = UUID::random().uuidString();
    db.exec("UPDATE albums SET artwork_id = '" + artwork + "' WHERE title = 'Étoile'");
    std::string id = albumID("Étoile");
    // A lower-case identifier has to find the album too. The lambda takes an unsigned char because
    // std::tolower is undefined for negative values.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto response = api.albumDetailResponse(id);
    ASSERT_EQ(response.status, 200);
    const Json detail = bodyOf(response);
    EXPECT_EQ(detail["artistName"], "Céline Roux");
    EXPECT_EQ(titles(detail["tracks"]), (std::vector<std::string>{"Un", "Deux", "Trois"}));
    for (const auto& track : detail["tracks"]) {
        // The tracks have no cover of their own in this test; they take the one just given to
        // their album.
        EXPECT_EQ(track["artworkID"], artwork);
        EXPECT_EQ(track["isVirtual"], true);
    }
    // Three tracks cut from one file share a single asset.
    ASSERT_EQ(detail["assets"].size(), 1u);
    EXPECT_EQ(detail["assets"][0]["cueBacked"], true);

    // Without its artist row the album lists the tracks that have no album artist: none here.
    db.exec("DELETE FROM artists WHERE name = 'Anna Berg'");
    const Json orphan = bodyOf(api.albumDetailResponse(albumID("Zeta")));
    EXPECT_FALSE(orphan.contains("artistName"));
    EXPECT_TRUE(orphan["tracks"].empty());

    // The row of Zeta still exists, so in the first case the trailing slash alone makes the
    // identifier unknown.
    for (const std::string& bad : {albumID("Zeta") + "/", std::string("x"), UUID::random().uuidString()}) {
        const auto missing = api.albumDetailResponse(bad);
        EXPECT_EQ(missing.status, 404) << bad;
        EXPECT_EQ(bodyOf(missing)["message"], "Unknown album.");
    }
}

TEST_F(LibraryAPITest, TracksBatchAndSingleTrack) {
    const std::string morning = trackID("Morning");
    const std::string trois = trackID("Trois");
    // Blanks and line breaks around an identifier are trimmed, empty and malformed entries are
    // skipped, and the repeated identifier counts once: six entries give two tracks.
    Json batch = get(&LibraryAPI::tracksBatchResponse,
                     "/t?ids=%20" + morning + "%0A,,not-a-uuid," + trois + "," + morning);
    EXPECT_EQ(batch["tracks"].size(), 2u);
    EXPECT_EQ(batch["assets"].size(), 2u);
    for (const auto& asset : batch["assets"])
        EXPECT_EQ(asset["cueBacked"], asset["id"] == assetID("celine/etoile.flac"));
    // Without the parameter the reply is an empty list with status 200, not an error.
    EXPECT_EQ(get(&LibraryAPI::tracksBatchResponse, "/t")["tracks"], Json::array());

    // At most 1000 distinct identifiers are taken; the rest are not looked up.
    std::string ids;
    for (int i = 0; i < 1000; ++i) ids += UUID::random().uuidString() + ",";
    // Here the real track is the 1001st identifier and is cut off; in the next request it comes
    // first and is found, which shows that the limit keeps the front of the list.
    EXPECT_TRUE(get(&LibraryAPI::tracksBatchResponse, "/t?ids=" + ids + morning)["tracks"].empty());
    EXPECT_EQ(get(&LibraryAPI::tracksBatchResponse, "/t?ids=" + morning + "," + ids)["tracks"].size(), 1u);

    const Json single = bodyOf(api.trackResponse(trois));
    EXPECT_EQ(single["track"]["title"], "Trois");
    EXPECT_EQ(single["track"]["albumID"], albumID("Étoile"));
    const auto unknown = api.trackResponse(UUID::random().uuidString());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(bodyOf(unknown)["message"], "Unknown library track.");
}

TEST_F(LibraryAPITest, SearchExpandsAnExactArtistIntoTheirAlbums) {
    // The query has no accent, different case and two spaces, and still has to count as the exact
    // name "Céline Roux".
    const Json found = get(&LibraryAPI::searchResponse, "/q?q=celine%20%20ROUX");
    const auto& results = found["results"];
    ASSERT_FALSE(results.empty());
    // Ranks count from 0 without gaps, including the albums added after the index's own results.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]["rank"], i);
    // The album can come from the index and from the artist's expansion, but may appear just once.
    EXPECT_EQ(std::count_if(results.begin(), results.end(),
                            [](const Json& r) {
                                return r["document"]["entityType"] == "album" && r["document"]["title"] == "Étoile";
                            }),
              1);

    // With a limit of 1 the artist alone comes from the index, and their albums follow it.
    const Json one = get(&LibraryAPI::searchResponse, "/q?q=anna%20berg&limit=1");
    // The artist and their two albums: the limit holds for the hits from the index, so the reply
    // may be longer than asked for.
    ASSERT_EQ(one["results"].size(), 3u);
    EXPECT_EQ(one["results"][0]["document"]["entityType"], "artist");
    // Albums added by the expansion have no score from the index, so they carry fixed values and
    // continue the ranking after the artist.
    for (int i = 1; i < 3; ++i) {
        const auto& added = one["results"][i];
        EXPECT_EQ(added["matchKind"], "exact");
        EXPECT_EQ(added["matchedFields"], Json::array({"artists"}));
        EXPECT_EQ(added["score"], 1.0);
        EXPECT_EQ(added["rank"], i);
        EXPECT_EQ(added["document"]["artists"], Json::array({"Anna Berg"}));
    }
    EXPECT_EQ(one["results"][1]["document"]["title"], "Zeta"); // newest year first

    // A missing or empty query is answered with no results and status 200.
    EXPECT_TRUE(get(&LibraryAPI::searchResponse, "/q")["results"].empty());
    EXPECT_TRUE(get(&LibraryAPI::searchResponse, "/q?q=")["results"].empty());
    // One letter matches everything in the index but the reply stays bounded.
    EXPECT_LE(get(&LibraryAPI::searchResponse, "/q?q=e&limit=99999999999")["results"].size(),
              static_cast<std::size_t>(LibraryAPI::kSearchMaximumLimit + LibraryAPI::kSearchArtistAlbumLimit));
}

TEST_F(LibraryAPITest, ReplacementCharactersAreReportedOncePerPage) {
    TemporaryDirectory logs;
    ServerLog::configure(logs.path());
    auto builder = scan();
    // The three escaped bytes are U+FFFD in UTF-8. The last escape ends before "ken" because k is
    // not a hexadecimal digit; a letter from a to f there would be read as part of it.
    commit(builder.song("bad/one.flac", "Bro\xEF\xBF\xBDken", "Blue Lake", "Anna Berg", 7).result(), root, true);
    const Json page = snapshot("?limit=1000");
    EXPECT_EQ(page["tracks"].size(), static_cast<std::size_t>(kTrackCount + 1));
    // Asks for up to ten lines, so a second report for the same page would show up in the count.
    const auto lines = ServerLog::recentLines(ServerLog::Category::api, 10);
    // Reset before the ASSERT, which would otherwise leave the process-wide log pointing at this
    // test's directory when it fails.
    ServerLog::configure(std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[METADATA_ENCODING] stage=apiSnapshot replacementTracks=1 serializedReplacement=1"))
        << lines[0];
}

} // namespace
} // namespace tolvar::testing
