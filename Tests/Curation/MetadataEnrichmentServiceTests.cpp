#include "Curation/CurationTestSupport.hpp"
#include "Curation/MetadataEnrichmentService.hpp"
#include "Model/ServerLog.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::StandInHTTPServer;
using tolvar::testing::TemporaryDirectory;
using Reply = StandInHTTPServer::Reply;

namespace {

// What the stand-in answers for a searched name or title.
struct Hit {
    Hit(std::string id_, int score_ = 100, std::string date_ = {})
        : id(std::move(id_)), score(score_), date(std::move(date_)) {}
    std::string id;
    int score;
    // Empty leaves the release date out of the reply altogether.
    std::string date;
};

// Returns the text between the first two quotation marks. For x:"Blue Lake" the marks are at 2 and
// 12, so 12 - 2 - 1 = 9 characters are taken from position 3. The query must hold such a pair.
std::string quotedPhrase(const std::string& query) {
    const auto start = query.find('"');
    const auto end = query.find('"', start + 1);
    return query.substr(start + 1, end - start - 1);
}

// The order of the members matters, as they are initialised from top to bottom. The store creates
// the file that db opens, the server's handler uses mutex and hits, and makeService needs the
// store, the server and the clock's value. They are destroyed in reverse, so the service goes
// before what it uses.
class EnrichmentTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    TemporaryDirectory logs;
    std::filesystem::path file = folder / "library" / "index.sqlite";
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(file);
    RawDatabase db{file};
    std::mutex mutex;
    std::map<std::string, std::vector<Hit>> hits; // by searched name or title
    double searchDelay = 0;
    StandInHTTPServer server{[this](const StandInHTTPServer::Request& r) { return answer(r); }};
    // The service's time in seconds, which stands still until setClock moves it, so a cooldown can
    // pass without waiting.
    double clockSeconds = 1000;
    std::shared_ptr<MetadataEnrichmentService> service = makeService(5);

    void SetUp() override { ServerLog::configure(logs.path()); }
    // The log is shared by the whole process and must let go of the folder before the fixture
    // deletes it.
    void TearDown() override { ServerLog::configure(std::nullopt); }

    // Takes the timeout as a parameter so that a test can swap in a service with a shorter one.
    // The clock refers to the fixture, so the service must not outlive it.
    std::shared_ptr<MetadataEnrichmentService> makeService(double downloadTimeout) {
        MetadataEnrichmentOptions options;
        options.downloadTimeout = downloadTimeout;
        options.coverUserAgent = "TolvarServer/0.1.0 (mailto:owner@example.org)";
        options.clock = [this] {
            std::lock_guard lock(mutex);
            return Date::fromSeconds(clockSeconds);
        };
        return std::make_shared<MetadataEnrichmentService>(store, tolvar::testing::standInProvider(server),
                                                           std::nullopt, options);
    }

    // Plays three roles by path: searches, the cover look-up by release group, and the image it
    // redirects to. For "rg-at-png" the look-up answers 307 to /image/rg-at-png, and the ending
    // "png" then picks the PNG bytes. Delays are handed back in the Reply, so the mutex is not
    // held while they run.
    Reply answer(const StandInHTTPServer::Request& request) {
        std::lock_guard lock(mutex);
        if (request.path == "/ws/2/artist" || request.path == "/ws/2/release-group") {
            const bool artists = request.path == "/ws/2/artist";
            auto list = json::Json::array();
            // A phrase without registered hits gets an empty list here, and so a valid reply with
            // a count of 0.
            for (const Hit& hit : hits[quotedPhrase(request.query.at("query"))]) {
                // The name or title repeats the identifier, not the phrase that was searched for.
                json::Json element{
                    {"id", hit.id}, {"score", hit.score}, {artists ? "name" : "title", hit.id}};
                if (!hit.date.empty()) element["first-release-date"] = hit.date;
                list.push_back(element);
            }
            json::Json reply{
                {"count", list.size()}, {"offset", 0}, {artists ? "artists" : "release-groups", list}};
            return Reply{200, {{"Content-Type", "application/json"}}, reply.dump(), searchDelay};
        }
        // Covers: the release group's identifier says how the archive answers.
        const std::string prefix = "/release-group/";
        if (request.path.rfind(prefix, 0) == 0) {
            // Takes the part between the prefix and the next slash. Without a further slash find
            // gives npos, the length stays huge, and substr takes the rest.
            const auto id =
                request.path.substr(prefix.size(), request.path.find('/', prefix.size()) - prefix.size());
            // Tested before the redirect, so such an album still counts as one cover look-up but
            // has no image.
            if (id.find("nocover") != std::string::npos) return Reply{404, {}, "", 0};
            return Reply{307, {{"Location", "/image/" + id}}, "", 0};
        }
        // The part after the last hyphen: "/image/rg-first-slow" gives "slow". Endings that no
        // branch names, such as "framed", reach the last line and get a plain JPEG.
        const std::string kind = request.path.substr(request.path.rfind('-') + 1);
        if (kind == "png") return Reply{200, {{"Content-Type", "image/png"}}, tolvar::testing::kPNGBytes, 0};
        if (kind == "webp")
            return Reply{
                // The length covers the zero bytes in the literal: 4 for RIFF, 4 for the number
                // and 12 for the rest make 20.
                200, {{"Content-Type", "image/webp"}}, std::string("RIFF\x10\0\0\0WEBPVP8 xxxx", 20), 0};
        // Without a content type the image can be recognised by its bytes alone.
        if (kind == "bare") return Reply{200, {}, tolvar::testing::kJPEGBytes, 0};
        if (kind == "empty") return Reply{200, {{"Content-Type", "image/jpeg"}}, "", 0};
        if (kind == "html") return Reply{200, {{"Content-Type", "text/html"}}, "<html>no</html>", 0};
        if (kind == "disguised") return Reply{200, {{"Content-Type", "image/jpeg"}}, "<html>no</html>", 0};
        // 30 << 20 adds 31,457,280 bytes to a valid JPEG start, so it is the size and not the
        // content that has to turn it away.
        if (kind == "huge")
            return Reply{200,
                         {{"Content-Type", "image/jpeg"}},
                         tolvar::testing::kJPEGBytes + std::string(30 << 20, 'x'),
                         0};
        // The look-up carries no user agent, falls through to the last line and sees a JPEG; the
        // download names itself and gets a page instead.
        if (kind == "switch" && request.headers.count("user-agent"))
            return Reply{200, {{"Content-Type", "text/html"}}, "<html>changed</html>", 0};
        if (kind == "plainhttp") return Reply{302, {{"Location", "http://192.0.2.1/cover.jpg"}}, "", 0};
        // Only the download stalls (it names itself); the look-up before it goes through.
        if (kind == "slow")
            return Reply{200,
                         {{"Content-Type", "image/jpeg"}},
                         tolvar::testing::kJPEGBytes,
                         request.headers.count("user-agent") ? 30.0 : 0.0};
        return Reply{200, {{"Content-Type", "image/jpeg"}}, tolvar::testing::kJPEGBytes, 0};
    }

    void setHits(const std::string& key, std::vector<Hit> list) {
        std::lock_guard lock(mutex);
        hits[key] = std::move(list);
    }
    void setClock(double seconds) {
        std::lock_guard lock(mutex);
        clockSeconds = seconds;
    }
    // Counts artist and album searches alike, so a phrase should belong to one entity in a test
    // that relies on the number.
    int searchesFor(const std::string& phrase) {
        int count = 0;
        for (const auto& request : server.requests())
            if (request.query.count("query") && quotedPhrase(request.query.at("query")) == phrase) ++count;
        return count;
    }
    // Cover look-ups (the downloads that follow them carry a user agent).
    int coverRequests() {
        int count = 0;
        for (const auto& request : server.requests())
            count += request.path.rfind("/release-group/", 0) == 0 && !request.headers.count("user-agent");
        return count;
    }

    // The flags start at 2 and not at 0, so a test can see that a pass or a restore leaves a bit
    // set earlier alone. Names go into the SQL as they are and must not hold an apostrophe.
    UUID addArtist(const std::string& name, bool collection = false) {
        const auto id = UUID::random();
        db.exec(
            "INSERT INTO artists (id, name, canonical_name, enriched_flags, is_collection_credit) VALUES ('" +
            id.uuidString() + "', '" + name + "', '" + name + "', 2, " + (collection ? "1" : "0") + ");");
        return id;
    }
    // `values` sets further columns, e.g. "release_year = 1997".
    UUID addAlbum(const std::string& title, const std::optional<UUID>& artist,
                  const std::string& values = "") {
        const auto id = UUID::random();
        db.exec("INSERT INTO albums (id, title, artist_id) VALUES ('" + id.uuidString() + "', '" + title +
                "', " + (artist ? "'" + artist->uuidString() + "'" : "NULL") + ");");
        if (!values.empty())
            db.exec("UPDATE albums SET " + values + " WHERE id = '" + id.uuidString() + "';");
        return id;
    }
    // Gives identifier, enriched year, whether a cover is linked, and flags, joined by "|", with
    // NULL spelled out. "rg-at-png|1990|1|13" is a fully enriched album, "NULL|NULL|0|0" an
    // untouched one.
    std::string albumRow(const UUID& id) {
        return db.query(
            "SELECT mbid, enriched_release_year, enriched_artwork_id IS NOT NULL, enriched_flags FROM "
            "albums WHERE id = '" +
            id.uuidString() + "';");
    }
    std::string artistMBID(const UUID& id) {
        return db.query("SELECT mbid FROM artists WHERE id = '" + id.uuidString() + "';");
    }
    std::vector<std::string> logLines() {
        return ServerLog::recentLines(ServerLog::Category::enrichment, 200);
    }
    // Compares line endings, as a line may begin with other text, and so "applied 4" does not
    // match a line ending in "applied 40". The size test comes first because the subtraction would
    // wrap for a shorter line.
    bool logged(const std::string& text) {
        for (const auto& line : logLines())
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
};

} // namespace

TEST_F(EnrichmentTest, GateStartsOnePassPerCooldownAndAnswersDuringAPass) {
    // The pair reads: a pass is running, and a new one may start now.
    EXPECT_EQ(service->backgroundState(), (MetadataEnrichmentService::BackgroundState{false, true}));
    // Runs in the caller's thread, so both log lines are there when it returns. Even a pass with
    // nothing to do uses up the cooldown, counted from its start at 1000.
    service->requestEnrichment(); // empty library
    EXPECT_TRUE(logged("[ENRICHMENT] background pass started"));
    EXPECT_TRUE(logged("[ENRICHMENT] background pass applied 0"));
    EXPECT_EQ(service->backgroundState(), (MetadataEnrichmentService::BackgroundState{false, false}));

    const auto artist = addArtist("Blue Lake");
    setHits("Blue Lake", {{"mb-blue", 90}});
    setClock(1010); // within the cooldown, although the first pass has ended
    service->requestEnrichment();
    EXPECT_EQ(searchesFor("Blue Lake"), 0);
    setClock(1120); // 120 s after the first start
    EXPECT_EQ(service->backgroundState(), (MetadataEnrichmentService::BackgroundState{false, true}));

    // While a slow pass runs, another request returns at once and the state says running.
    {
        std::lock_guard lock(mutex);
        searchDelay = 1.0;
    }
    // Needs its own thread, because requestEnrichment returns to the caller that started the pass
    // only when the pass has ended.
    std::thread pass([&] { service->requestEnrichment(); });
    // The request is listed before its delayed answer goes out, so from here on the pass is inside
    // its wait of one second.
    while (searchesFor("Blue Lake") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = std::chrono::steady_clock::now();
    service->requestEnrichment();
    // Half the search delay is the limit: a request that queued behind the pass or searched by
    // itself would be expected to take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_EQ(service->backgroundState(), (MetadataEnrichmentService::BackgroundState{true, false}));
    pass.join();
    EXPECT_EQ(artistMBID(artist), "mb-blue");
    EXPECT_EQ(searchesFor("Blue Lake"), 1);

    // A pass that fails at its first list still moves the gate and ends running.
    db.exec("ALTER TABLE artists RENAME TO artists_gone;");
    // 1120 + 120, the first moment at which the gate opens again. The failure must stay inside
    // requestEnrichment, since an exception would end the test here.
    setClock(1240);
    service->requestEnrichment();
    EXPECT_EQ(service->backgroundState(), (MetadataEnrichmentService::BackgroundState{false, false}));
    db.exec("ALTER TABLE artists_gone RENAME TO artists;");
}

// The scores lie on both sides of the limits: an artist is accepted at 70 and not at 69, an album
// at 60 and not at 59.
TEST_F(EnrichmentTest, BackgroundPassThresholdsAndSkips) {
    const auto low = addArtist("Low");
    const auto edge = addArtist("Edge");
    const auto firstLow = addArtist("First Low");
    addArtist("A & B", true);
    setHits("Low", {{"mb-low", 69}});
    setHits("Edge", {{"mb-edge", 70}});
    setHits("First Low", {{"mb-1", 50}, {"mb-2", 99}});
    // A full score, so that the collection mark is what keeps this artist from being looked up.
    setHits("A & B", {{"mb-ab", 100}});

    const auto below = addAlbum("Below", edge);
    const auto at = addAlbum("At", edge);
    addAlbum("Orphan", std::nullopt);
    const auto enrichedYear = addAlbum("Enriched Year", edge, "enriched_release_year = 1997");
    // A random identifier is enough for the album to count as having its own picture; no artwork
    // row is added for it.
    const auto framed = addAlbum("Framed", edge, "artwork_id = '" + UUID::random().uuidString() + "'");
    setHits("Below", {{"rg-below", 59, "1990"}});
    setHits("At", {{"rg-at-png", 60, "1990"}});
    setHits("Orphan", {{"rg-orphan", 100}});
    // With the enriched year as the filter, the 1980 hit is dropped and the 1997 one is first.
    setHits("Enriched Year", {{"rg-wrong-year", 100, "1980"}, {"rg-ey-nocover", 80, "1997"}});
    setHits("Framed", {{"rg-framed", 100, "2001"}});

    service->runSynchronously();

    EXPECT_EQ(artistMBID(low), "NULL");
    EXPECT_EQ(artistMBID(edge), "mb-edge");
    EXPECT_EQ(artistMBID(firstLow), "NULL"); // only the first hit counts
    EXPECT_EQ(searchesFor("A & B"), 0);
    EXPECT_EQ(searchesFor("Orphan"), 0);
    EXPECT_EQ(albumRow(below), "NULL|NULL|0|0");
    // The flags add up by field: 8 for the identifier, 4 for the year and 1 for the cover make 13.
    EXPECT_EQ(albumRow(at), "rg-at-png|1990|1|13"); // identifier, year and cover
    // Just 8: the year was there before the pass and the archive has no cover.
    EXPECT_EQ(albumRow(enrichedYear), "rg-ey-nocover|1997|0|8");
    // 8 + 4 = 12, as no cover was fetched.
    EXPECT_EQ(albumRow(framed), "rg-framed|2001|0|12");
    EXPECT_EQ(coverRequests(), 2); // "At" and "Enriched Year"; the framed album has a picture
    // One artist, "Edge", and three albums: "At", "Enriched Year" and "Framed".
    EXPECT_TRUE(logged("background pass applied 4"));
    // The store marks the downloaded cover as cached, below "enriched/".
    EXPECT_EQ(db.query("SELECT relative_path, mime_type, is_cache FROM artworks;"),
              "enriched/" + at.uuidString() + "-cover.png|image/png|1");
    EXPECT_TRUE(std::filesystem::exists(store->artworkCacheDirectory() / "enriched" /
                                        (at.uuidString() + "-cover.png")));
}

TEST_F(EnrichmentTest, CoverDownloadsKeepOnlyRealImages) {
    const auto artist = addArtist("Artist");
    const struct {
        std::string kind;
        std::optional<std::string> mimeType; // nothing: no cover stored
        std::string extension;
    } cases[] = {
        {"png", "image/png", "png"},     {"webp", "image/webp", "jpg"}, {"bare", "image/jpeg", "jpg"},
        {"nocover", std::nullopt, ""},   {"empty", std::nullopt, ""},   {"html", std::nullopt, ""},
        {"disguised", std::nullopt, ""}, {"huge", std::nullopt, ""},    {"plainhttp", std::nullopt, ""},
        {"switch", std::nullopt, ""}, // an image at the look-up, a page at the download
    };
    std::vector<UUID> albums;
    for (const auto& c : cases) {
        albums.push_back(addAlbum("Album " + c.kind, artist));
        setHits("Album " + c.kind, {{"rg-" + c.kind, 100}});
    }
    service->runSynchronously();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.kind);
        const auto row =
            db.query("SELECT a.mime_type, a.relative_path, a.byte_count FROM albums b JOIN artworks a ON "
                     "a.id = b.enriched_artwork_id WHERE b.id = '" +
                     albums[i].uuidString() + "';");
        const auto name = albums[i].uuidString() + "-cover.";
        if (!c.mimeType) {
            // The join finds no artwork row for an album without a cover, and the query then gives
            // empty text.
            EXPECT_EQ(row, "");
            EXPECT_FALSE(
                std::filesystem::exists(store->artworkCacheDirectory() / "enriched" / (name + "jpg")));
            continue;
        }
        const auto path = store->artworkCacheDirectory() / "enriched" / (name + c.extension);
        // The stored byte count is compared with the size of the file on disk, so row and file
        // have to agree.
        EXPECT_EQ(row, *c.mimeType + "|enriched/" + name + c.extension + "|" +
                           std::to_string(std::filesystem::file_size(path)));
    }
    // Nothing but the three covers lies in the folder (no temporary files either).
    int files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(store->artworkCacheDirectory() / "enriched"))
        ++files;
    EXPECT_EQ(files, 3);
    int downloads = 0;
    for (const auto& request : server.requests()) {
        // Downloads are told from look-ups by their user agent. The path test leaves out the
        // redirected image requests, so each download counts once.
        if (request.path.rfind("/release-group/", 0) != 0 || !request.headers.count("user-agent")) continue;
        ++downloads;
        EXPECT_EQ(request.headers.at("user-agent"), "TolvarServer/0.1.0 (mailto:owner@example.org)");
    }
    // The four are png, webp, bare and switch; the last is the one that passes the look-up and
    // fails at the download.
    EXPECT_EQ(downloads, 4); // the look-up already turns away whatever is no image
}

TEST_F(EnrichmentTest, FillRunReportsItsChangesAndRollsBackEveryOne) {
    const auto artist = addArtist("Blue Lake");
    setHits("Blue Lake", {{"mb-blue", 70}});
    const auto fresh = addAlbum("Fresh", artist);
    const auto tagged = addAlbum("Tagged", artist, "release_year = 1990");
    const auto framed = addAlbum("Framed", artist, "artwork_id = '" + UUID::random().uuidString() + "'");
    setHits("Fresh", {{"rg-fresh-png", 60, "1997"}});
    setHits("Tagged", {{"rg-tagged-nocover", 90, "1990"}});
    setHits("Framed", {{"rg-framed", 90}});
    // Taken before the run, so that the restore at the end can be compared with all three rows at
    // once.
    const std::string before = albumRow(fresh) + "/" + albumRow(tagged) + "/" + albumRow(framed);

    const auto runID = UUID::random();
    const auto items = service->runFillPassWithSnapshots(runID, 40, 40);
    using Item = MetadataEnrichmentService::FillRunItem;
    // The artist comes first, then the albums by title: "Fresh" was added before "Framed" but
    // follows it here.
    EXPECT_EQ(items, (std::vector<Item>{
                         {"artist", artist, "Blue Lake", {"mbid"}},
                         {"album", framed, "Framed", {"mbid"}},
                         {"album", fresh, "Fresh", {"mbid", "releaseYear", "cover"}},
                         {"album", tagged, "Tagged", {"mbid", "releaseYear"}}, // the tagged year stays
                     }));
    // An album with its own release year gets no enriched one, so the flags show the identifier's
    // 8 alone.
    EXPECT_EQ(albumRow(tagged), "rg-tagged-nocover|NULL|0|8");
    EXPECT_EQ(coverRequests(), 2); // not for the framed album
    // The log names a run by the first eight characters of its identifier.
    const std::string prefix = runID.uuidString().substr(0, 8);
    EXPECT_TRUE(logged("fill run " + prefix + " started"));
    EXPECT_TRUE(logged("fill run " + prefix + " applied 4"));

    // One snapshot per entity, of its state before the run; the artist's flags without the mbid bit.
    EXPECT_EQ(db.query("SELECT payload_json FROM metadata_snapshots WHERE entity_type = 'artist';"),
              R"({"enrichedFlags":2,"mbid":null})");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM metadata_snapshots WHERE run_id = '" + runID.uuidString() +
                       "' AND entity_id = '" + fresh.uuidString() + "';"),
              "1");
    EXPECT_EQ(db.query("SELECT payload_json FROM metadata_snapshots WHERE entity_id = '" +
                       fresh.uuidString() + "';"),
              R"({"enrichedArtworkID":null,"enrichedFlags":0,"enrichedReleaseYear":null,"mbid":null})");

    // Counts the restored entities: one artist and three albums.
    EXPECT_EQ(store->restoreMetadataRun(runID), 4);
    EXPECT_EQ(artistMBID(artist), "NULL");
    EXPECT_EQ(albumRow(fresh) + "/" + albumRow(tagged) + "/" + albumRow(framed), before);
}

TEST_F(EnrichmentTest, FillRunEndingAtACoverTimeOutStaysRestorable) {
    // The cover download stalls for 30 seconds, so a limit of half a second ends it quickly with a
    // transport error.
    service = makeService(0.5);
    const auto artist = addArtist("Artist");
    // The titles start with A and B so that this album is handled first and the other is still
    // waiting when the run ends.
    const auto first = addAlbum("A First", artist);
    const auto later = addAlbum("B Later", artist);
    setHits("A First", {{"rg-first-slow", 100, "1997"}});
    setHits("B Later", {{"rg-later", 100}});
    const auto runID = UUID::random();
    EXPECT_THROW(service->runFillPassWithSnapshots(runID, 40, 40), HTTPClient::TransportError);
    // Identifier and year are written before the download starts, so they stay when it fails: 8 +
    // 4 = 12, without the cover's 1.
    EXPECT_EQ(albumRow(first), "rg-first-slow|1997|0|12");
    EXPECT_EQ(searchesFor("B Later"), 0);
    EXPECT_FALSE(logged("applied"));
    // One snapshot exists, for the album that was changed; the artist had no hit and the second
    // album was not reached.
    EXPECT_EQ(store->restoreMetadataRun(runID), 1);
    EXPECT_EQ(albumRow(first), "NULL|NULL|0|0");
    EXPECT_EQ(albumRow(later), "NULL|NULL|0|0");
}

TEST_F(EnrichmentTest, SuggestionsAndYearProposals) {
    const auto artist = addArtist("Artist");
    const auto weak = addAlbum("Weak", artist);
    const auto strong = addAlbum("Strong", artist, "artwork_id = '" + UUID::random().uuidString() + "'");
    const auto absent = addAlbum("Absent", artist);
    // Suggestions ask for a score of 70 even for albums, so 69 gives nothing although a background
    // pass would accept it from 60 on.
    setHits("Weak", {{"rg-weak", 69, "1997"}});
    setHits("Strong", {{"rg-strong", 70, "1997"}});
    setHits("Absent", {{"rg-absent-nocover", 90}});

    EXPECT_EQ(service->missingFieldSuggestion(weak), std::nullopt);
    const auto suggestion = service->missingFieldSuggestion(strong);
    ASSERT_TRUE(suggestion);
    // The confidence is the score divided by 100: 70 becomes 0.7.
    EXPECT_EQ(*suggestion, (MetadataEnrichmentService::MissingFieldSuggestion{1997, std::nullopt, "Artist",
                                                                              0.7, "musicbrainz"}));
    // The album's own picture does not stop the artwork suggestion.
    const auto artwork = service->artworkSuggestion(strong);
    ASSERT_TRUE(artwork);
    EXPECT_EQ(artwork->data, tolvar::testing::kJPEGBytes);
    // Reads the latest request, so it has to follow the suggestion directly. The user agent here
    // is the plain one, without the contact that the pass's cover downloads carry.
    EXPECT_EQ(server.requests().back().headers.at("user-agent"), "TolvarServer/0.1.0");
    // The score of 90 is high enough, but the archive answers 404; the weak album below fails on
    // its score of 69.
    EXPECT_FALSE(service->artworkSuggestion(absent));
    EXPECT_FALSE(service->artworkSuggestion(weak));
    EXPECT_EQ(service->missingFieldSuggestion(UUID::random()), std::nullopt);

    // Four albums tagged 1997, of which one should get a proposal: the others have the same year,
    // no year, or a score of 59, just under the limit of 60.
    const auto same = addAlbum("Same", artist, "release_year = 1997");
    const auto differs = addAlbum("Differs", artist, "release_year = 1997");
    const auto undated = addAlbum("Undated", artist, "release_year = 1997");
    const auto unsure = addAlbum("Unsure", artist, "release_year = 1997");
    setHits("Same", {{"rg-same", 100, "1997"}});
    setHits("Differs", {{"rg-differs", 60, "1995"}});
    setHits("Undated", {{"rg-undated", 100}});
    setHits("Unsure", {{"rg-unsure", 59, "1995"}});
    (void)same, (void)undated, (void)unsure;
    const auto proposals = service->proposeYearCorrections(100);
    using Proposal = MetadataEnrichmentService::YearProposal;
    // The tagged year 1997 comes before the proposed 1995, and the score of 60 gives the
    // confidence 0.6.
    const Proposal expected{differs, "Differs", "Artist", 1997, 1995, 0.6};
    EXPECT_EQ(proposals, std::vector<Proposal>{expected});
    // Goes through real JSON text, so the confidence has to survive being written out and read
    // back.
    EXPECT_EQ(Proposal::fromJSON(json::Json::parse(expected.toJSON().dump())), expected);
    // Missing fields are an error and are not filled in with defaults.
    EXPECT_THROW(Proposal::fromJSON(json::Json{{"title", "x"}, {"confidence", 1}}), json::JsonError);
}
