/*
 * Runs the MusicBrainz client, its rate limiter and its configuration against a local HTTP server
 * whose replies come from one handler. The handler looks first for words planted in the search
 * query and then at the path, so a test picks its scenario by the name it searches for. Tests that
 * need the server start their own, point a provider at it, and compare what the provider returned
 * with what the server recorded. The limiter tests need no server: they measure real time on a
 * steady clock.
 */
#include "Curation/CurationTestSupport.hpp"
#include "Curation/ImageDownload.hpp"
#include "Curation/MusicBrainzProvider.hpp"
#include "Platform/Json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace tolvar;
using tolvar::testing::StandInHTTPServer;
using Reply = StandInHTTPServer::Reply;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Shares its name with the qualifier in json::JsonError below. That still resolves, because lookup
// before :: ignores functions.
Reply json(const std::string& body, int status = 200) {
    return Reply{status, {{"Content-Type", "application/json"}}, body, 0};
}

// The web service and the cover archive, answering in their own formats (with their extra keys).
Reply service(const StandInHTTPServer::Request& request) {
    // A request without a query parameter yields an empty string, which matches none of the words
    // below, so the path alone decides.
    const auto query = request.query.count("query") ? request.query.at("query") : "";
    // The word checks come before the path checks, so they work for artist and release searches
    // alike.
    if (query.find("unavailable") != std::string::npos) return json("{\"error\":\"busy\"}", 503);
    if (query.find("garbled") != std::string::npos) return json("<html>oops</html>");
    // The body is valid JSON with a usable artist, so a client that ignored the size would
    // succeed. Only the 5 MiB of padding can make this reply fail.
    if (query.find("oversized") != std::string::npos)
        return json(R"({"artists":[{"id":"a1","name":"X","score":100}],"padding":")" +
                    std::string(5 * 1024 * 1024, 'x') + "\"}");
    if (request.path == "/ws/2/artist") {
        if (query.find("noid") != std::string::npos) return json(R"({"artists":[{"name":"X","score":90}]})");
        // The second artist has no score, which the client is expected to report as 0 rather than
        // drop the hit.
        return json(R"({"created":"2024-01-01T00:00:00Z","count":2,"offset":0,"artists":[
            {"id":"a1","type":"Group","name":"Blue Lake","score":87,"country":"NO"},
            {"id":"a2","name":"Blue Lakes"}]})");
    }
    if (request.path == "/ws/2/release-group") {
        // The release-groups key is absent here, not an empty array; the client must read both as
        // no hits.
        if (query.find("nothing") != std::string::npos) return json(R"({"count":0,"offset":0})");
        // Each hit covers a different date or tag case. In g1 rock and pop tie at 2, so the first
        // listed wins, and jazz without a count must not. In g7 the larger count wins although it
        // comes second. The year 0999, the text 21xx, an empty date and a null date all have to
        // give no year.
        return json(R"({"count":7,"offset":0,"release-groups":[
            {"id":"g1","title":"One","first-release-date":"1997-05-21","score":100,
             "artist-credit":[{"name":"Someone Else"}],"releases":[{"id":"r1"}],
             "tags":[{"name":"rock","count":2},{"name":"pop","count":2},{"name":"jazz"}]},
            {"id":"g2","title":"Two","first-release-date":"1997","score":60,"tags":[]},
            {"id":"g3","title":"Three","first-release-date":"0999-01-01"},
            {"id":"g4","title":"Four","first-release-date":"21xx"},
            {"id":"g5","title":"Five","first-release-date":""},
            {"id":"g6","title":"Six","first-release-date":"1998-02","tags":[{"name":"Jazz","count":1}]},
            {"id":"g7","title":"Seven","first-release-date":null,"tags":[{"name":"b","count":1},{"name":"a","count":3}]}]})");
    }
    // Must stand before the prefix test below, which would also match this path and redirect it.
    if (request.path == "/release-group/missing/front") return Reply{404, {}, "Not found", 0};
    // rfind with position 0 is a starts-with test. The Location is a bare path, so the client has
    // to resolve it against the server's origin.
    if (request.path.rfind("/release-group/", 0) == 0)
        return Reply{307, {{"Location", "/images/front.png"}}, "", 0};
    if (request.path == "/images/front.png")
        return Reply{200, {{"Content-Type", "image/png"}}, tolvar::testing::kPNGBytes, 0};
    return Reply{404, {}, "", 0};
}

} // namespace

// Waking up may come late but never early, so only lower bounds on release times are sure; the
// upper bounds are far below an interval.
TEST(MusicBrainzRateLimiterTest, CallersGetSlotsAFullIntervalApart) {
    constexpr double interval = 0.5;
    MusicBrainzRateLimiter limiter(interval);
    // Read before the first throttle, so the first slot cannot lie before it and the lower bounds
    // of 0.5 and 1.0 hold on a slow machine too.
    const auto start = Clock::now();
    std::vector<double> released;
    // Callers enter at 0, 0.25 and 0.6 s (each after the one before was let through).
    for (double entry : {0.0, 0.25, 0.6}) {
        // The second caller enters at 0.25 and waits for 0.5; the third enters at 0.6 and waits
        // for 1.0. If an entry time has already passed, the sleep returns at once.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(entry)));
        limiter.throttle();
        released.push_back(seconds(Clock::now() - start));
    }
    EXPECT_LT(released[0], 0.4); // the first goes at once
    EXPECT_GE(released[1], 0.5); // one interval after the first
    EXPECT_GE(released[2], 1.0); // one interval after the second, not after its own entry

    // Longer than the 0.5 s interval, so the next slot is already due. A limiter that always
    // waited a full interval would break the 0.4 s bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // long after the last slot
    const auto before = Clock::now();
    limiter.throttle();
    EXPECT_LT(seconds(Clock::now() - before), 0.4);
}

TEST(MusicBrainzRateLimiterTest, ConcurrentCallersQueueUpInsteadOfGoingTogether) {
    // Twelve calls leave eleven gaps, 0.55 s in all. If the four threads were let through
    // together, three rounds would need only two gaps, 0.1 s.
    constexpr double interval = 0.05;
    MusicBrainzRateLimiter limiter(interval);
    const auto start = Clock::now();
    std::mutex mutex;
    Clock::time_point last = start;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                limiter.throttle();
                // Taken after throttle returns, so the lock guards the shared time without making
                // the callers queue on the test's own mutex.
                std::lock_guard lock(mutex);
                last = std::max(last, Clock::now());
            }
        });
    // After the joins no thread writes the shared time any more, so it is read below without the
    // lock.
    for (auto& thread : threads)
        thread.join();
    // Twelve requests need eleven whole intervals, however the callers overlap.
    EXPECT_GE(seconds(last - start), 11 * interval);
}

TEST(MusicBrainzProviderTest, ArtistSearchSendsTheNameAsTypedWithItsHeaders) {
    StandInHTTPServer server(service);
    auto provider = standInProvider(server);
    // Quotes and backslashes need a backslash so that they stay inside the quoted phrase: 12"
    // becomes 12\". The &, + and % have meaning in a URL and must be encoded to arrive unchanged.
    const struct {
        std::string name, expectedQuery;
    } cases[] = {
        {"Blue Lake", R"(artist:"Blue Lake")"},
        {"坂本龍一 & Ünïcode", R"(artist:"坂本龍一 & Ünïcode")"},
        {R"(12" Singles)", R"(artist:"12\" Singles")"},
        {R"(Back\Slash + 100%)", R"(artist:"Back\\Slash + 100%")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = provider->searchArtist(c.name);
        // The server is shared by all cases and its record keeps growing, so the newest entry
        // belongs to this search.
        const auto request = server.requests().back();
        EXPECT_EQ(request.path, "/ws/2/artist");
        EXPECT_EQ(request.query.at("query"), c.expectedQuery);
        EXPECT_EQ(request.query.at("fmt"), "json");
        EXPECT_EQ(request.query.at("inc"), "tags");
        EXPECT_EQ(request.query.at("limit"), "10");
        EXPECT_EQ(request.headers.at("user-agent"), "TolvarServer/0.1.0 (mailto:owner@example.org)");
        EXPECT_EQ(request.headers.at("accept"), "application/json");
        ASSERT_EQ(matches.size(), 2u);
        // Scores are scaled from 0–100 to 0–1, so 87 becomes 0.87.
        EXPECT_EQ(matches[0], (MetadataArtistMatch{"a1", "Blue Lake", 0.87}));
        EXPECT_EQ(matches[1], (MetadataArtistMatch{"a2", "Blue Lakes", 0}));
    }
}

TEST(MusicBrainzProviderTest, ReleaseSearchMapsYearsGenresAndTheCallersArtist) {
    StandInHTTPServer server(service);
    auto provider = standInProvider(server);

    const auto all = provider->searchRelease("Title", "Blue Lake", std::nullopt, std::nullopt);
    // An assertion rather than an expectation, because the loop below indexes the expected table
    // by the number of results.
    ASSERT_EQ(all.size(), 7u);
    const struct {
        std::string id;
        std::optional<std::int64_t> year;
        std::optional<std::string> genre;
        double score;
    } expected[] = {
        {"g1", 1997, "rock", 1.0},
        {"g2", 1997, std::nullopt, 0.6},
        {"g3", std::nullopt, std::nullopt, 0},
        {"g4", std::nullopt, std::nullopt, 0},
        {"g5", std::nullopt, std::nullopt, 0},
        {"g6", 1998, "Jazz", 0},
        {"g7", std::nullopt, "a", 0},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(all[i].releaseGroupID, expected[i].id);
        // The release identifier repeats the group's, even for g1, whose reply lists a release r1
        // of its own.
        EXPECT_EQ(all[i].releaseID, expected[i].id);
        EXPECT_EQ(all[i].releaseYear, expected[i].year);
        EXPECT_EQ(all[i].genre, expected[i].genre);
        EXPECT_DOUBLE_EQ(all[i].score, expected[i].score);
        EXPECT_EQ(all[i].artistName, "Blue Lake"); // not the service's credit
    }
    EXPECT_EQ(server.requests().back().query.at("query"), R"(release:"Title" AND artist:"Blue Lake")");

    // The year filter drops only hits with another year.
    std::vector<std::string> kept;
    for (const auto& match : provider->searchRelease("Title", "Blue Lake", std::nullopt, 1997))
        kept.push_back(match.releaseGroupID);
    // Only g6, dated 1998, is dropped. Hits with no readable year stay, since nothing shows that
    // they are from another year.
    EXPECT_EQ(kept, (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "g7"}));

    // An identifier joins the query only when it is one.
    const std::string mbid = "0383dadf-2a4e-4d10-a46a-e9e041da8eb3";
    provider->searchRelease(R"(a "b" \c)", "X", mbid, std::nullopt);
    EXPECT_EQ(server.requests().back().query.at("query"),
              R"(release:"a \"b\" \\c" AND artist:"X" AND arid:)" + mbid);
    // This text would close the phrase and add a clause of its own. The arid clause is left out
    // and the search still goes ahead with title and artist.
    provider->searchRelease("T", "X", std::string("x\" OR artist:\"y"), std::nullopt);
    EXPECT_EQ(server.requests().back().query.at("query"), R"(release:"T" AND artist:"X")");

    EXPECT_TRUE(provider->searchRelease("nothing", "X", std::nullopt, std::nullopt).empty());
}

TEST(MusicBrainzProviderTest, FailuresSurface) {
    StandInHTTPServer server(service);
    auto provider = standInProvider(server);
    // Caught by hand because EXPECT_THROW checks only the type, and the message matters too: it
    // carries neither the status nor the body.
    try {
        provider->searchArtist("unavailable");
        FAIL() << "expected a failure";
    } catch (const MusicBrainzProviderError& error) {
        EXPECT_STREQ(error.what(), "MusicBrainz request failed.");
    }
    // The reply has status 200 and a JSON content type, so the failure has to come from parsing
    // the body.
    EXPECT_THROW(provider->searchRelease("garbled", "X", std::nullopt, std::nullopt), json::JsonError);
    EXPECT_THROW(provider->searchArtist("noid"), json::JsonError);
    // A well-formed reply past the size limit is refused as a failed request.
    EXPECT_THROW(provider->searchArtist("oversized"), MusicBrainzProviderError);

    // Nothing listens on the port of a server that has gone.
    std::shared_ptr<MusicBrainzProvider> orphan;
    {
        // The server is destroyed at the end of this block while the provider lives on with its
        // address. The connection failure then surfaces as a different type from a refused reply.
        StandInHTTPServer gone(service);
        orphan = standInProvider(gone);
    }
    EXPECT_THROW(orphan->searchArtist("x"), HTTPClient::TransportError);
}

TEST(MusicBrainzProviderTest, CoverLookUpOffersTheRequestURLOfAnImage) {
    StandInHTTPServer server(service);
    auto provider = standInProvider(server);
    const auto offers = provider->artwork("g1");
    ASSERT_EQ(offers.size(), 1u);
    // The offer holds the URL first requested, not the redirect's target, although the image type
    // comes from the final reply.
    EXPECT_EQ(offers[0].url, server.origin() + "/release-group/g1/front?maxheight=1000");
    EXPECT_EQ(offers[0].mimeType, "image/png");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u); // the look-up and its redirect
    EXPECT_EQ(requests[0].query.at("maxheight"), "1000");
    // Searches send a user agent, cover look-ups do not.
    EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);
    EXPECT_EQ(requests[1].path, "/images/front.png");

    // A 404 means there is no cover and gives an empty list, not an exception.
    EXPECT_TRUE(provider->artwork("missing").empty());
}

TEST(MusicBrainzProviderTest, ConfigurationAcceptsPlainHTTPOnlyForLoopback) {
    const auto defaults = MusicBrainzConfiguration::fromEnvironment({});
    EXPECT_EQ(defaults.baseURL, "https://musicbrainz.org/ws/2/");
    EXPECT_EQ(defaults.coverArtURL, "https://coverartarchive.org/release-group/");
    // One address ends in a slash and the other does not; both must end up with a single slash
    // before the added path.
    const auto local =
        MusicBrainzConfiguration::fromEnvironment({{"TOLVAR_MUSICBRAINZ_URL", "http://[::1]:8080/"},
                                                   {"TOLVAR_COVER_ART_URL", "https://covers.example"}});
    EXPECT_EQ(local.baseURL, "http://[::1]:8080/ws/2/");
    EXPECT_EQ(local.coverArtURL, "https://covers.example/release-group/");
    // The last address merely starts like a loopback address, so a prefix comparison would wrongly
    // accept it. The second is loopback but has the wrong scheme.
    for (const char* bad :
         {"http://musicbrainz.example", "ftp://127.0.0.1", "http://127.0.0.1.example.org"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(MusicBrainzConfiguration::fromEnvironment({{"TOLVAR_MUSICBRAINZ_URL", bad}}),
                     std::invalid_argument);
    }
}

TEST(MusicBrainzProviderTest, TheServersClientComesFromTheEnvironment) {
    StandInHTTPServer server(service);
    ::unsetenv("TOLVAR_COVER_ART_URL");
    ::setenv("TOLVAR_MUSICBRAINZ_URL", server.origin().c_str(), 1);
    ::setenv("TOLVAR_MUSICBRAINZ_CONTACT", "https://owner.example/contact", 1);
    // The settings are read here, once: the search below still reaches the local server with the
    // contact after both variables have been removed. Removing them keeps the process-wide
    // environment from leaking into other tests.
    const auto provider = MusicBrainzProvider::fromEnvironment();
    ::unsetenv("TOLVAR_MUSICBRAINZ_URL");
    ::unsetenv("TOLVAR_MUSICBRAINZ_CONTACT");
    EXPECT_EQ(provider->coverArtURL(), "https://coverartarchive.org/release-group/");
    EXPECT_DOUBLE_EQ(provider->rateLimiter()->minimumInterval(), 1.1);
    provider->searchArtist("Blue Lake");
    EXPECT_EQ(server.requests().at(0).headers.at("user-agent"),
              "TolvarServer/0.1.0 (https://owner.example/contact)");
}
