/*
 * Runs the real server against a small library made on the spot and checks its artwork route over
 * HTTP. The fixture writes pictures, scans them, obtains a token and adds artwork rows straight to
 * the database; the server starts last, so those rows are in place before its first request. The
 * tests build addresses from the fixture's identifiers, fetch them with curl and compare status,
 * headers and bytes. Variant sizes are measured by a separate program from the bytes received. The
 * second test also watches the variant folder to count how many files a burst of equal requests
 * produces.
 */
#include "Media/ImageFixtures.hpp"
#include "Support/ServerProcess.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace tolvar {
namespace {

using testing::readFile;
using testing::runProgram;
using testing::serverBinary;
using testing::ServerProcess;
using testing::TemporaryDirectory;
using testing::writeFile;
using testing::writePatternImage;
namespace fs = std::filesystem;

// Status stays 0 when curl delivered no complete response head, so a failed transfer matches none
// of the statuses the tests expect.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    // The lookup is exact and the stored names are lower-case, so ask for "etag", not "ETag". A
    // missing header gives nullopt, which differs from one with an empty value.
    std::optional<std::string> header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

// One GET with curl, as a client would make it.
Reply curlGet(const std::string& url, const std::string& token, std::vector<std::string> headers = {}) {
    // The -i option puts the response head before the body on standard output, and the parsing
    // below depends on it. The time limit keeps a hanging server from blocking the test.
    std::vector<std::string> arguments{"-s", "-i", "--max-time",
                                       "20", "-H", "Authorization: Bearer " + token};
    for (const auto& header : headers) {
        arguments.push_back("-H");
        arguments.push_back(header);
    }
    arguments.push_back(url);
    const auto result = runProgram("/usr/bin/curl", arguments);
    Reply reply;
    const auto& text = result.standardOutput;
    // The first blank line ends the head. An image body may contain the same four bytes further
    // on, so the search has to run from the front.
    const auto split = text.find("\r\n\r\n");
    if (split == std::string::npos) return reply;
    reply.body = text.substr(split + 4);
    std::istringstream head(text.substr(0, split));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code starts at index 9 and takes three characters, hence the
    // minimum length of 12.
    if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline removes only the line feed. The carriage return would otherwise stay in the
        // value and break exact comparisons; the last header has none, because the split cut it
        // off.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        for (auto& character : name)
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return reply;
}

// A variant that is still being made when the request's wait ends is answered 502 "Retry shortly" while
// the job goes on and fills the cache; a busy machine gets there often. A client asks again, as this
// does (at most 30 times) while the answer is 502.
Reply curlGetVariant(const std::string& url, const std::string& token) {
    // The first request counts as attempt one, so the loop adds at most 29 more. There is no pause
    // between them. If the last answer is still 502 it is returned as it is, and the caller's
    // status check fails.
    Reply reply = curlGet(url, token);
    for (int attempt = 1; attempt < 30 && reply.status == 502; ++attempt)
        reply = curlGet(url, token);
    return reply;
}

// Runs one or more statements separated by semicolons. ASSERT needs a function returning void and
// leaves only this function, not its caller.
void execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied because sqlite3_free releases the original, and the database is closed
    // before the assertion can return early.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(status, SQLITE_OK) << message;
}

// Gives the first column of the first row as text. No row and a statement that cannot be prepared
// both give an empty string, which the fixture checks for. The text belongs to the statement, so
// it is copied before sqlite3_finalize.
std::string queryOne(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// Width and height as vipsheader reads them from the bytes.
std::pair<int, int> vipsHeaderSize(const fs::path& scratch, const std::string& bytes) {
    // The same scratch file is overwritten on each call, so calls must not overlap. Bytes that
    // vipsheader rejects give {0, 0}, which no variant in these tests expects.
    const auto file = scratch / "variant.img";
    writeFile(file, bytes);
    const auto width = runProgram("/usr/bin/vipsheader", {"-f", "width", file.string()});
    const auto height = runProgram("/usr/bin/vipsheader", {"-f", "height", file.string()});
    if (width.exitStatus != 0 || height.exitStatus != 0) return {0, 0};
    return {std::stoi(width.standardOutput), std::stoi(height.standardOutput)};
}

// A scanned library with covers of every kind, an administration token, and the running server.
struct ArtworkServer {
    // Members are initialised in the order they are declared and the paths build on the folder, so
    // it has to come first. The server is declared last and is therefore destroyed first, while
    // the folder still exists.
    TemporaryDirectory folder;
    fs::path root = folder / "Music";
    fs::path album = root / "Artist/Album";
    fs::path database = folder / "data/library.sqlite";
    fs::path variants = folder / "data/artwork-variants";
    std::string token;
    // Fixed identifiers let the tests name each cover without reading the database. They are
    // upper-case, as in the expected entity tags.
    const std::string big = "0A4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string png = "1B4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string undecodable = "2C4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string truncated = "3D4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string enriched = "4E4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    std::unique_ptr<ServerProcess> server;

    ArtworkServer() {
        fs::create_directories(album);
        // Half a second of tagged audio is enough for the scan to store an album, whose identifier
        // is needed below.
        const auto made = runProgram("/usr/bin/ffmpeg",
                                     {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=duration=0.5", "-metadata", "album=Album", "-metadata",
                                      "album_artist=Artist", "-c:a", "flac", (album / "01.flac").string()});
        // Setup errors are thrown because the ASSERT macros cannot be used in a constructor.
        if (made.exitStatus != 0) throw std::runtime_error(made.standardError);
        // Stored 3000x3000 with orientation 6: upright, its top half is white.
        writePatternImage(album / "big.jpg", 3000, 3000, 6);
        // Twice as wide as high, so the 800x400 medium variant shows that the proportions are
        // kept.
        writePatternImage(album / "back.png", 1000, 500);
        // Plain text under a picture's name: the original can still be served byte for byte, while
        // making a variant from it has to fail.
        writeFile(album / "cover.jpg", "this is not a picture");
        // The whole picture stays outside the music root, so only its first half becomes part of
        // the library.
        writePatternImage(folder / "whole.jpg", 1200, 1200);
        const auto whole = readFile(folder / "whole.jpg");
        writeFile(album / "truncated.jpg", whole.substr(0, whole.size() / 2));

        // The scan must come first: it fills the tables from which the root and album identifiers
        // are read below.
        const auto scan =
            runProgram(serverBinary(), {"--scan", root.string(), "--database", database.string()});
        if (scan.exitStatus != 0) throw std::runtime_error(scan.standardError);
        const auto admin = runProgram(serverBinary(), {"--create-admin", database.string()});
        std::smatch match;
        if (!std::regex_search(admin.standardOutput, match, std::regex("token=(\\S+)")))
            throw std::runtime_error("no token: " + admin.standardOutput);
        token = match[1].str();

        // A cover fetched for the album sits in the cache folder, filed under the album's identifier.
        fs::create_directories(variants);
        writePatternImage(variants / "fetched.jpg", 900, 900);
        const auto rootID = queryOne(database, "SELECT id FROM library_roots;");
        const auto albumID = queryOne(database, "SELECT id FROM albums;");
        if (rootID.empty() || albumID.empty()) throw std::runtime_error("the scan stored no root or album");
        std::string sql;
        // The owner goes into root_id: the library root for files in the music folder, the album
        // for the fetched cover. The path is relative to the music root or to the variant folder
        // accordingly. Each row claims a byte count of 1, yet the tests expect tags with the real
        // body size, so a tag built from the stored count would fail.
        const auto row = [&](const std::string& id, const std::string& owner, const std::string& path,
                             const std::string& mime, int isCache) {
            sql += "INSERT OR REPLACE INTO artworks (id, root_id, relative_path, mime_type, byte_count, "
                   "is_cache) "
                   "VALUES ('" +
                   id + "', '" + owner + "', '" + path + "', '" + mime + "', 1, " + std::to_string(isCache) +
                   ");";
        };
        row(big, rootID, "Artist/Album/big.jpg", "image/jpeg", 0);
        row(png, rootID, "Artist/Album/back.png", "image/png", 0);
        row(undecodable, rootID, "Artist/Album/cover.jpg", "image/jpeg", 0);
        row(truncated, rootID, "Artist/Album/truncated.jpg", "image/jpeg", 0);
        row(enriched, albumID, "fetched.jpg", "image/jpeg", 1);
        execute(database, sql);

        server = std::make_unique<ServerProcess>(database);
    }

    std::string url(const std::string& id, const std::string& query = "") const {
        return server->baseURL() + "/tolvar/v1/artwork/" + id + query;
    }
};

// Builds the expected tag, quotes included: identifier in capitals, variant width (0 for the
// original) and body size. A medium variant of 5000 bytes ends in -800-5000.
std::string entityTag(const std::string& id, int width, std::size_t bytes) {
    std::string upper = id;
    for (auto& character : upper)
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    return "\"" + upper + "-" + std::to_string(width) + "-" + std::to_string(bytes) + "\"";
}

TEST(ArtworkServeTest, ServesOriginalsAndVariantsOfEveryKindOfCover) {
    ArtworkServer fixture;
    // The same cover asked for in lower case must be found and must carry the tag with the
    // upper-case identifier.
    std::string lowerBig = fixture.big;
    for (auto& character : lowerBig)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));

    // Named variants match regardless of case, and a number moves up to the next width: 301 is
    // past 300 and gives 800. An unknown name or a negative number gives the original instead of
    // an error.
    const struct {
        const char* name;
        std::string id;
        std::string query;
        int status;
        std::string contentType;  // for 200
        int tagWidth;             // for 200
        std::pair<int, int> size; // of a variant; {0, 0} for the original
        std::string original;     // file of the original; empty for a variant
    } cases[] = {
        {"original", fixture.big, "", 200, "image/jpeg", 0, {0, 0}, "Artist/Album/big.jpg"},
        {"small, upright", fixture.big, "?variant=SMALL", 200, "image/webp", 300, {300, 300}, ""},
        {"301 is medium", lowerBig, "?variant=301", 200, "image/webp", 800, {800, 800}, ""},
        {"thumb is the original",
         fixture.big,
         "?variant=thumb",
         200,
         "image/jpeg",
         0,
         {0, 0},
         "Artist/Album/big.jpg"},
        {"-5 is the original",
         fixture.big,
         "?variant=-5",
         200,
         "image/jpeg",
         0,
         {0, 0},
         "Artist/Album/big.jpg"},
        {"png", fixture.png, "?variant=medium", 200, "image/webp", 800, {800, 400}, ""},
        {"png original", fixture.png, "", 200, "image/png", 0, {0, 0}, "Artist/Album/back.png"},
        {"truncated JPEG: what decodes",
         fixture.truncated,
         "?variant=small",
         200,
         "image/webp",
         300,
         {300, 300},
         ""},
        {"enriched cover", fixture.enriched, "?variant=small", 200, "image/webp", 300, {300, 300}, ""},
        {"undecodable", fixture.undecodable, "?variant=small", 502, "", 0, {0, 0}, ""},
        {"undecodable original",
         fixture.undecodable,
         "",
         200,
         "image/jpeg",
         0,
         {0, 0},
         "Artist/Album/cover.jpg"},
        {"extension after the id", fixture.big + ".jpg", "", 404, "", 0, {0, 0}, ""},
        {"unknown", "5F4F2C6E-1B3D-4E5F-8A9B-0C1D2E3F4A5B", "?variant=small", 404, "", 0, {0, 0}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto url = fixture.url(test.id, test.query);
        // Only cases that expect 200 are retried. The undecodable cover is meant to answer 502,
        // and asking again would just repeat that.
        const auto reply = test.status == 200 ? curlGetVariant(url, fixture.token) : curlGet(url, fixture.token);
        ASSERT_EQ(reply.status, test.status) << reply.body;
        if (test.status != 200) {
            EXPECT_FALSE(reply.header("etag"));
            EXPECT_FALSE(reply.header("cache-control"));
            continue;
        }
        EXPECT_EQ(reply.header("content-type"), test.contentType);
        EXPECT_EQ(reply.header("cache-control"), "private, max-age=86400");
        // The size comes from the body received, so a tag that disagrees with the bytes sent fails
        // here.
        const auto tag = entityTag(test.id.substr(0, 36), test.tagWidth, reply.body.size());
        EXPECT_EQ(reply.header("etag"), tag);
        if (!test.original.empty()) {
            EXPECT_EQ(reply.body, readFile(fixture.root / test.original));
        } else {
            EXPECT_EQ(vipsHeaderSize(fixture.folder.path(), reply.body), test.size);
            if (test.id == fixture.big) {
                // The white half is on top only once orientation 6 has been applied. The square
                // size alone could not show a missing rotation.
                EXPECT_GT(testing::decodeImage(reply.body)->topMean, 200);
            }
        }

        // Revalidation: only the exact tag answers 304.
        const auto revalidated =
            curlGet(fixture.url(test.id, test.query), fixture.token, {"If-None-Match: " + tag});
        EXPECT_EQ(revalidated.status, 304);
        EXPECT_TRUE(revalidated.body.empty());
        EXPECT_EQ(revalidated.header("etag"), tag);
        // The same tag with the weak prefix W/ must get the full answer.
        EXPECT_EQ(
            curlGet(fixture.url(test.id, test.query), fixture.token, {"If-None-Match: W/" + tag}).status,
            200);
    }
    // The undecodable cover is the one case here whose variant fails. The log line may follow its
    // 502, hence the wait.
    EXPECT_TRUE(
        fixture.server->waitForOutput("[ARTWORK][VARIANT_FAILED] width=300", std::chrono::seconds(60)));
}

// As many parallel requests as one client may have in the artwork lane (half of its 24).
TEST(ArtworkServeTest, ParallelRequestsForANewVariantShareOneGeneration) {
    ArtworkServer fixture;
    fs::create_directories(fixture.variants);
    // The watch is set before the first request so that no rename is missed. Non-blocking mode
    // lets the final read return at once when no events remain.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, fixture.variants.c_str(), IN_MOVED_TO), 0);

    constexpr int kClients = 12;
    // Sized in advance so that each thread writes only its own element and nothing is reallocated;
    // no lock is needed. Replies are read only after all threads have been joined.
    std::vector<Reply> replies(kClients);
    std::vector<std::thread> clients;
    for (int index = 0; index < kClients; ++index)
        clients.emplace_back([&, index] {
            replies[index] = curlGetVariant(fixture.url(fixture.big, "?variant=large"), fixture.token);
        });
    for (auto& client : clients)
        client.join();

    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("etag"), replies.front().header("etag"));
        EXPECT_EQ(reply.body, replies.front().body);
    }
    EXPECT_EQ(vipsHeaderSize(fixture.folder.path(), replies.front().body), std::make_pair(1600, 1600));

    int finished = 0;
    alignas(inotify_event) char buffer[16384];
    // One read can return several events of different lengths. Each is a fixed header followed by
    // a name field of len bytes, padding included, so a 16-byte header with len 32 moves the
    // offset by 48.
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Names that begin with a dot are not counted.
            if (event->len > 0 && event->name[0] != '.') ++finished;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    // Twelve clients, and any repeats after a 502, must together leave exactly one file moved into
    // place.
    EXPECT_EQ(finished, 1);
}

} // namespace
} // namespace tolvar
