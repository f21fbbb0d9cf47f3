/*
 * Runs the metadata health scan against a SQLite store in a temporary folder and a local HTTP
 * server that plays the release-group search. A test seeds artists and albums by raw SQL, begins a
 * run in the store, hands its id to the service, and then reads counts, status and findings back
 * from the store rather than from the service. The server's reply function and the write-back
 * callback share the fixture's mutex with the test body, so a test changes score, delay or
 * failures under that lock and before it starts a run. Tests of pausing, progress and cancelling
 * use slowed replies, and their time limits are derived from that delay.
 */
#include "Curation/CurationTestSupport.hpp"
#include "Curation/MetadataHealthScanService.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::StandInHTTPServer;
using tolvar::testing::TemporaryDirectory;
using Reply = StandInHTTPServer::Reply;

namespace {

// Takes the text between the first two double quotes, so a query holding "Blue" in quotes gives
// Blue. A title with a quote of its own would be cut there, so the tests keep their titles plain.
std::string quotedPhrase(const std::string& query) {
    const auto start = query.find('"');
    return query.substr(start + 1, query.find('"', start + 1) - start - 1);
}

// Member order matters: the store needs the path, the raw connection opens the same file after the
// store was built on it, and the server's lambda uses the mutex, score, delay and failing declared
// above it. The service comes last, so it is destroyed first, while the store, server and callback
// targets still exist.
class HealthScanTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "library" / "index.sqlite";
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(file);
    RawDatabase db{file};
    // Guards score, delay, failing and writebacks, which the reply function and the callback use
    // beside the test body.
    std::mutex mutex;
    // Sent as the hit's search score; 90 comes back as confidence 0.9 in the findings.
    int score = 90;
    double delay = 0;
    std::function<bool(const std::string& title)> failing; // searches for these titles answer 503
    StandInHTTPServer server{[this](const StandInHTTPServer::Request& r) { return answer(r); }};
    // Collects the root sets the service passes to its callback; an empty list means that no
    // write-back was reported.
    std::vector<std::set<UUID>> writebacks;
    std::shared_ptr<MetadataHealthScanService> service = std::make_shared<MetadataHealthScanService>(
        store, std::make_shared<MetadataEnrichmentService>(store, tolvar::testing::standInProvider(server)),
        [this](const std::set<UUID>& roots) {
            std::lock_guard lock(mutex);
            writebacks.push_back(roots);
        });

    // Every release-group search finds its own title, first released in 1999.
    Reply answer(const StandInHTTPServer::Request& request) {
        // The delay is handed over in the reply and not slept here, so a slow answer does not hold
        // the mutex.
        std::lock_guard lock(mutex);
        if (request.path != "/ws/2/release-group") return Reply{404, {}, "", 0};
        const auto title = quotedPhrase(request.query.at("query"));
        if (failing && failing(title)) return Reply{503, {}, "", delay};
        // The id is built from the title, so "Blue" becomes "rg-Blue". The hit carries no genre,
        // which fits the not-found reason expected for Blue's genre.
        json::Json hit{
            {"id", "rg-" + title}, {"score", score}, {"title", title}, {"first-release-date", "1999"}};
        json::Json reply{{"count", 1}, {"offset", 0}, {"release-groups", json::Json::array({hit})}};
        return Reply{200, {{"Content-Type", "application/json"}}, reply.dump(), delay};
    }
    // Paths are not filtered, so an expected count of 2 also rules out requests other than the
    // searches.
    int searches() { return static_cast<int>(server.requests().size()); }

    // The mbid is spliced in as SQL text: the default is the keyword NULL, and a real value must
    // bring its own quotes, as in "'mb-ann'". Names are not escaped, so they must not hold an
    // apostrophe.
    UUID addArtist(const std::string& name, const std::string& mbid = "NULL") {
        const auto id = UUID::random();
        db.exec("INSERT INTO artists (id, name, mbid) VALUES ('" + id.uuidString() + "', '" + name + "', " +
                mbid + ");");
        return id;
    }
    // The values string is a ready SQL assignment list, such as "mbid = 'mb-old', release_year =
    // 1990", applied by a second statement. Left empty, the album keeps nothing but its title and
    // artist.
    UUID addAlbum(const std::string& title, const UUID& artist, const std::string& values = "") {
        const auto id = UUID::random();
        db.exec("INSERT INTO albums (id, title, artist_id) VALUES ('" + id.uuidString() + "', '" + title +
                "', '" + artist.uuidString() + "');");
        if (!values.empty())
            db.exec("UPDATE albums SET " + values + " WHERE id = '" + id.uuidString() + "';");
        return id;
    }
    // Polls the stored run until it has an end time, for about ten seconds at most (1000 looks, 10
    // ms apart). The run must exist, because the lookup is dereferenced unchecked.
    json::Json finished(const UUID& run) {
        for (int i = 0; i < 1000; ++i) {
            auto object = *store->metadataHealthRun(run);
            // A cancel sets the status at once; the task writes its counts and end time at its next look.
            if (!object["finishedAt"].is_null()) return object;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "run did not end";
        return {};
    }
    std::vector<json::Json> items(const UUID& run) {
        return store->metadataHealthItems(run, std::nullopt, std::nullopt, std::nullopt, 0, 200);
    }
    // The result points into the list passed in, so that list must outlive it; null means that no
    // finding has this title and field.
    static const json::Json* find(const std::vector<json::Json>& list, const std::string& title,
                                  const std::string& field) {
        for (const auto& i : list)
            if (i["title"] == title && i["field"] == field) return &i;
        return nullptr;
    }
};

} // namespace

// The five findings are Nobody's mbid, three for Blue (mbid, year, genre) and the year of Old,
// which is stored as 1990 while the search says 1999.
TEST_F(HealthScanTest, FullScanRecordsFindingsWithOneSearchPerAlbum) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    addArtist("Nobody");
    // An artwork id keeps a fourth finding for Blue out of the counts.
    const auto cover = "artwork_id = '" + UUID::random().uuidString() + "'";
    const auto blue = addAlbum("Blue", ann, cover);
    // Old lacks a genre and artwork too, yet the total of five shows that an album with an mbid is
    // examined for its year alone.
    addAlbum("Old", ann, "mbid = 'mb-old', release_year = 1990");

    const auto run = store->beginMetadataHealthRun("full");
    service->scan(run, "full");
    const auto object = finished(run);
    EXPECT_EQ(object["status"], "complete");
    EXPECT_EQ(object["missingCount"], 1);
    EXPECT_EQ(object["attentionCount"], 3); // Nobody, Blue's mbid and genre
    EXPECT_EQ(object["suspiciousCount"], 1);
    EXPECT_EQ(object["totalCount"], 5);
    EXPECT_EQ(object["processedCount"], 5);
    EXPECT_EQ(object["filledCount"], 0);

    const auto list = items(run);
    ASSERT_EQ(list.size(), 5u);
    const auto* artist = find(list, "Nobody", "mbid");
    ASSERT_TRUE(artist);
    EXPECT_EQ((*artist)["issueKind"], "needsAttention");
    // A finding about an artist has no album, so the field is an empty string and not null.
    EXPECT_EQ((*artist)["albumID"], "");
    EXPECT_EQ((*artist)["confidence"], 0);
    const auto* mbid = find(list, "Blue", "mbid");
    ASSERT_TRUE(mbid);
    EXPECT_EQ((*mbid)["reason"], MetadataHealthScanService::kNotFoundReason);
    EXPECT_EQ((*mbid)["source"], "");
    EXPECT_EQ((*mbid)["albumID"], blue.uuidString());
    const auto* year = find(list, "Blue", "releaseYear");
    ASSERT_TRUE(year);
    EXPECT_EQ((*year)["issueKind"], "missing");
    EXPECT_EQ((*year)["suggestedValue"], "1999");
    EXPECT_DOUBLE_EQ((*year)["confidence"].get<double>(), 0.9);
    EXPECT_EQ((*year)["reason"], MetadataHealthScanService::kFoundReason);
    const auto* genre = find(list, "Blue", "genre");
    ASSERT_TRUE(genre);
    EXPECT_EQ((*genre)["issueKind"], "needsAttention");
    EXPECT_EQ((*genre)["reason"], MetadataHealthScanService::kNotFoundReason);
    EXPECT_EQ((*genre)["source"], "musicbrainz");
    const auto* suspicious = find(list, "Old", "releaseYear");
    ASSERT_TRUE(suspicious);
    EXPECT_EQ((*suspicious)["issueKind"], "suspicious");
    EXPECT_EQ((*suspicious)["currentValue"], "1990");
    EXPECT_EQ((*suspicious)["suggestedValue"], "1999");
    EXPECT_EQ((*suspicious)["reason"], MetadataHealthScanService::kSuspiciousReason);

    // One search per album candidate for all its fields, plus one for the year check of "Old".
    EXPECT_EQ(searches(), 2);
    // The fingerprints are recorded and an incremental scan of the unchanged library keeps the albums
    // with open findings and every artist.
    const auto again = store->beginMetadataHealthRun("incremental");
    service->scan(again, "incremental");
    // Again Nobody, three for Blue and one for Old: open findings bring their albums back although
    // nothing in the library changed.
    EXPECT_EQ(finished(again)["totalCount"], 5);

    // Fill switch off: a found value needs attention.
    store->updateMetadataHealthSettings({false, true, false, true, true});
    const auto switchedOff = store->beginMetadataHealthRun("full");
    // The items are read straight after this call, without polling, so the test relies on scan
    // having finished its work when it returns. The run call used further down comes back while
    // requests are still under way.
    service->scan(switchedOff, "full");
    const auto offList = items(switchedOff);
    const auto* offYear = find(offList, "Blue", "releaseYear");
    ASSERT_TRUE(offYear);
    EXPECT_EQ((*offYear)["issueKind"], "needsAttention");
    EXPECT_EQ((*offYear)["reason"], MetadataHealthScanService::kFoundReason);
}

// Blue lacks just its mbid and year, so the year is the one value that could be written
// automatically. Scores 90 and 85 lead to a write attempt that the policy refuses and that ends
// the run; at 84 no write is tried and the year stays a missing finding.
TEST_F(HealthScanTest, AutomaticYearWriteIsRefusedByTheWritePolicy) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    addAlbum("Blue", ann, "genre = 'Pop', artwork_id = '" + UUID::random().uuidString() + "'");
    store->updateMetadataHealthSettings({true, true, true, true, true});
    struct Case {
        int score;
        bool writesEnabled;
        std::string status, error;
    } cases[] = {
        {90, false, "failed", "Original file modifications are disabled by the Server administrator."},
        {85, true, "failed", "This original file modification requires explicit confirmation."},
        {84, false, "complete", ""},
    };
    // The cases share one album. A refused write leaves its year unset, so the next full run meets
    // the same gap.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        {
            // The inner block releases the mutex before the scan; the reply function needs it, and
            // holding it on would block the very search the scan waits for.
            std::lock_guard lock(mutex);
            score = c.score;
        }
        store->setOriginalFileWritesEnabled(c.writesEnabled);
        const auto run = store->beginMetadataHealthRun("full");
        service->scan(run, "full");
        const auto object = finished(run);
        EXPECT_EQ(object["status"], c.status);
        if (c.status == "failed") {
            EXPECT_EQ(object["errorMessage"], c.error);
            EXPECT_EQ(object["totalCount"], 1); // the mbid finding before the write
            EXPECT_EQ(object["attentionCount"], 2);
        } else {
            EXPECT_EQ(object["missingCount"], 1);
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(writebacks.empty());
}

TEST_F(HealthScanTest, PauseAndCancelNeverWaitBehindARequest) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    for (int i = 0; i < 6; ++i)
        addAlbum("Album " + std::to_string(i), ann);
    {
        std::lock_guard lock(mutex);
        delay = 0.4;
    }
    const auto run = store->beginMetadataHealthRun("full");
    service->run(run, "full");
    // Waits until a request is under way, so that the pause below falls into the middle of it.
    while (searches() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto before = std::chrono::steady_clock::now();
    service->pause(run);
    // Half the reply delay of 0.4 s: a pause that waited for the running request could not be sure
    // to stay below it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    EXPECT_EQ((*store->metadataHealthRun(run))["status"], "paused");
    // Longer than two delays, which gives a wrongly started next candidate time to show up in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const int whilePaused = searches();
    EXPECT_LE(whilePaused, 2); // the request under way finishes; no next candidate starts
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(searches(), whilePaused);

    service->cancel(run);
    const auto object = finished(run);
    EXPECT_EQ(object["status"], "cancelled");
    EXPECT_FALSE(object["finishedAt"].is_null());
    // Suspicious findings are left out of the sum because these albums have no stored year to
    // doubt.
    EXPECT_EQ(object["totalCount"], object["missingCount"].get<int>() + object["attentionCount"].get<int>());
    EXPECT_LT(searches(), 6);

    // Controls on an ended run change nothing stored.
    service->resume(run);
    service->pause(run);
    EXPECT_EQ((*store->metadataHealthRun(run))["status"], "cancelled");
}

// Whether a run learnt anything: a run whose every request failed ends "failed" with the provider's
// error; one where some failed completes and says how many in its message.
TEST_F(HealthScanTest, ARunThatReachesTheProviderForNothingFails) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    addAlbum("Alpha", ann);
    addAlbum("Beta", ann);
    addAlbum("Old", ann, "mbid = 'mb-old', release_year = 1990"); // asked about as a year proposal only
    // Three albums mean three searches, which gives the "1 of 3" in the second message. The
    // message is a JSON value so that the last case can expect null.
    const struct {
        const char* name;
        std::function<bool(const std::string&)> failing;
        std::string status;
        json::Json message;
    } cases[] = {
        {"every request fails", [](const std::string&) { return true; }, "failed",
         "MusicBrainz request failed."},
        {"one of three fails", [](const std::string& title) { return title == "Beta"; }, "complete",
         "1 of 3 online requests failed: MusicBrainz request failed."},
        {"none fails", nullptr, "complete", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            // The null pointer of the last case makes an empty function, which the reply function
            // tests before calling.
            failing = c.failing;
        }
        const auto run = store->beginMetadataHealthRun("full");
        service->scan(run, "full");
        const auto object = finished(run);
        EXPECT_EQ(object["status"], c.status);
        EXPECT_EQ(object["errorMessage"], c.message);
    }
}

// Counts rise while the run works, candidate by candidate, not only at its end.
TEST_F(HealthScanTest, ProgressShowsWhileTheRunWorks) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    for (int i = 0; i < 4; ++i)
        addAlbum("Album " + std::to_string(i), ann);
    {
        std::lock_guard lock(mutex);
        delay = 0.3;
    }
    const auto run = store->beginMetadataHealthRun("full");
    service->run(run, "full");
    // A third search means the first album has been dealt with, while the fourth album is still to
    // come and the run cannot have ended.
    while (searches() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto working = *store->metadataHealthRun(run);
    EXPECT_EQ(working["status"], "running");
    EXPECT_GE(working["processedCount"].get<int>(), 4); // the four findings of the first album at least
    EXPECT_EQ(working["processedCount"], working["totalCount"]);
    EXPECT_EQ(working["totalCount"],
              working["missingCount"].get<int>() + working["attentionCount"].get<int>());
    EXPECT_EQ(finished(run)["status"], "complete");
}

// The year proposals ask one search each: a cancel is honoured before the next one, within two
// request intervals, not after all of them.
TEST_F(HealthScanTest, CancelDuringYearProposalsAnswersWithinTwoRequests) {
    const auto ann = addArtist("Ann", "'mb-ann'");
    for (int i = 0; i < 12; ++i)
        addAlbum("Year " + std::to_string(i), ann,
                 "mbid = 'mb-" + std::to_string(i) + "', release_year = 1990");
    // Twelve searches of 0.6 s would take over seven seconds, far beyond the limit of 1.2 s
    // checked below, so a cancel honoured late cannot pass.
    const double interval = 0.6;
    {
        std::lock_guard lock(mutex);
        delay = interval;
    }
    const auto run = store->beginMetadataHealthRun("full");
    service->run(run, "full");
    while (searches() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelledAt = std::chrono::steady_clock::now();
    service->cancel(run);
    const auto object = finished(run);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - cancelledAt;
    EXPECT_EQ(object["status"], "cancelled");
    EXPECT_LT(waited.count(), 2 * interval);
    // Two searches were counted before the cancel, which leaves room for two more at the most.
    EXPECT_LE(searches(), 4);
    // The stored end time can appear shortly before the service's own task has wound down, so the
    // flag gets up to about a second.
    for (int i = 0; i < 100 && service->isScanning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(service->isScanning());
}
