#include "Media/WebAssets.hpp"

#include "HTTP/TolvarHTTPServer.hpp"
#include "Support/RawHTTPClient.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::RawHTTPClient;
using tolvar::testing::readFile;
using tolvar::testing::repositoryFile;
using tolvar::testing::TemporaryDirectory;
using tolvar::testing::writeFile;

namespace {

const char* const kPageFiles[] = {"index.html", "app.js", "lastfm.js", "app.css", "tolvar-logo.png"};

class WebAssetsTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;

    void SetUp() override {
        for (const char* name : kPageFiles)
            writeFile(folder / name, std::string("contents of ") + name);
    }
};

// A sanitizer's shadow memory and quarantine swamp figures of resident memory.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif

// The resident memory of this process, from /proc.
std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
}

} // namespace

TEST_F(WebAssetsTest, ServedPaths) {
    struct Case {
        const char* path;
        const char* file;
        const char* contentType;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/web/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/web/lastfm.js", "lastfm.js", "text/javascript; charset=utf-8"},
        {"/web/app.css", "app.css", "text/css; charset=utf-8"},
        {"/favicon.png", "tolvar-logo.png", "image/png"},
        {"/web/tolvar-logo.png", "tolvar-logo.png", "image/png"},
    };
    for (const auto& c : cases) {
        const auto expected = std::string("contents of ") + c.file;
        const auto get = WebAssets::response(c.path, "GET", folder.path());
        ASSERT_TRUE(get) << c.path;
        EXPECT_EQ(get->status, 200) << c.path;
        ASSERT_TRUE(get->sharedBody) << c.path;
        EXPECT_EQ(*get->sharedBody, expected) << c.path;
        EXPECT_TRUE(get->body.empty()) << c.path;
        EXPECT_EQ(get->headers, (HeaderMap{{"Content-Type", c.contentType},
                                           {"Cache-Control", "no-cache"},
                                           {"X-Content-Type-Options", "nosniff"}}))
            << c.path;
        EXPECT_EQ(get->contentLength, static_cast<std::int64_t>(expected.size())) << c.path;

        // HEAD announces the size of the body it leaves out.
        const auto head = WebAssets::response(c.path, "HEAD", folder.path());
        ASSERT_TRUE(head) << c.path;
        EXPECT_EQ(head->status, 200);
        EXPECT_TRUE(head->body.empty());
        EXPECT_FALSE(head->sharedBody);
        EXPECT_EQ(head->contentLength, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(head->headers, get->headers);
    }
}

// Replies share one copy of a file until it changes on disk, in place or replaced.
TEST_F(WebAssetsTest, RepliesShareOneCopyUntilTheFileChanges) {
    const auto first = WebAssets::response("/web/app.js", "GET", folder.path());
    const auto second = WebAssets::response("/web/app.js", "GET", folder.path());
    ASSERT_TRUE(first && first->sharedBody && second && second->sharedBody);
    EXPECT_EQ(first->sharedBody.get(), second->sharedBody.get());

    writeFile(folder / "app.js", "rewritten in place");
    const auto rewritten = WebAssets::response("/web/app.js", "GET", folder.path());
    ASSERT_TRUE(rewritten && rewritten->sharedBody);
    EXPECT_EQ(*rewritten->sharedBody, "rewritten in place");
    EXPECT_EQ(rewritten->contentLength, 18);

    writeFile(folder / "replacement", "a new script");
    std::filesystem::rename(folder / "replacement", folder / "app.js");
    const auto replaced = WebAssets::response("/web/app.js", "GET", folder.path());
    ASSERT_TRUE(replaced && replaced->sharedBody);
    EXPECT_EQ(*replaced->sharedBody, "a new script");
    EXPECT_EQ(*first->sharedBody, "contents of app.js"); // a reply under way keeps what it had
}

TEST_F(WebAssetsTest, OtherPathsAndMethodsFallThrough) {
    const std::pair<const char*, const char*> cases[] = {
        {"/INDEX.HTML", "GET"},
        {"/web/", "GET"},
        {"/web/app.js/", "GET"},
        {"/web/app.js", "OPTIONS"},
        {"/", "POST"},
        {"/", "get"},
        {"/web/app.js?x", "GET"},
        {"/tolvar/v1/web/logout", "GET"},
        {"", "GET"},
        {"/web/../index.html", "GET"},
    };
    for (const auto& [path, method] : cases)
        EXPECT_FALSE(WebAssets::response(path, method, folder.path())) << method << " " << path;
}

TEST_F(WebAssetsTest, AMissingFileFailsOnlyItsOwnPaths) {
    std::filesystem::remove(folder / "lastfm.js");
    const auto missing = WebAssets::response("/web/lastfm.js", "GET", folder.path());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(missing->body, "Web interface is unavailable.");
    EXPECT_EQ(missing->body.size(), 29u);
    EXPECT_EQ(missing->headers, (HeaderMap{{"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_FALSE(missing->contentLength);
    EXPECT_EQ(WebAssets::response("/", "GET", folder.path())->status, 200);

    // A folder in a file's place cannot be served either.
    std::filesystem::remove(folder / "app.css");
    std::filesystem::create_directory(folder / "app.css");
    EXPECT_EQ(WebAssets::response("/web/app.css", "GET", folder.path())->status, 500);

    const auto noFolder = WebAssets::response("/", "HEAD", std::nullopt);
    ASSERT_TRUE(noFolder);
    EXPECT_EQ(noFolder->status, 500);
}

// The pages call only paths of the one path table, and load nothing from outside the server.
TEST(WebPageFilesTest, PagesUseOnlyKnownPathsAndNothingOutside) {
    const auto table = readFile(repositoryFile("Sources/TolvarServerCore/HTTP/APIPaths.hpp"));
    std::set<std::string> known;
    const std::regex constant(R"re(std::string_view k\w+ = "([^"]*)")re");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), constant); it != std::sregex_iterator();
         ++it)
        known.insert((*it)[1]);
    ASSERT_GT(known.size(), 40u);

    const std::regex used(R"re("(/(?:tolvar|web)/[^"?`$]*|/favicon\.png)")re");
    std::set<std::string> seen;
    for (const char* name : kPageFiles) {
        if (std::string_view(name).ends_with(".png")) continue;
        const auto text =
            readFile(repositoryFile(std::string("Sources/TolvarServerCore/Resources/Web/") + name));
        for (auto it = std::sregex_iterator(text.begin(), text.end(), used); it != std::sregex_iterator();
             ++it) {
            const std::string path = (*it)[1];
            seen.insert(path);
            EXPECT_TRUE(known.contains(path)) << name << " uses " << path;
        }
        EXPECT_EQ(text.find("http://"), std::string::npos) << name;
        EXPECT_EQ(text.find("https://"), std::string::npos) << name;
        EXPECT_EQ(text.find("innerHTML"), std::string::npos) << name << ": library text is set as text";
        EXPECT_EQ(text.find("insertAdjacentHTML"), std::string::npos) << name;
    }
    for (const char* path : {"/tolvar/v1/pair", "/tolvar/v1/web/playback/", "/tolvar/v1/web/lastfm/",
                             "/tolvar/v1/web/logout", "/web/app.js", "/web/lastfm.js", "/web/app.css"})
        EXPECT_TRUE(seen.contains(path)) << path;
}

// Readers that send four pipelined requests for the script and then stop reading, served by the real
// listener: each costs a small fixed amount, since every reply is sent from one copy of the file, and
// what they cost is given back when they leave (once most of a burst of connections has gone, the
// listener hands the allocator's free memory back; at this size the allocator gives most of it back
// by itself, so Benchmarks/http-load measures that hand-back with thousands of readers). Resident
// memory is measured, so the bounds are wide.
TEST_F(WebAssetsTest, ReadersThatStopReadingShareOneCopyOfTheFile) {
    std::string script(256 * 1024, ' ');
    for (std::size_t i = 0; i < script.size(); ++i)
        script[i] = static_cast<char>('a' + (i * 7919) % 26);
    writeFile(folder / "app.js", script);
    constexpr const char* kGetScript = "GET /web/app.js HTTP/1.1\r\nHost: t\r\n\r\n";
    std::atomic<int> routed{0};
    TolvarHTTPServer server(
        [&](const PrivateAPIRequest& request) {
            ++routed;
            return WebAssets::response(request.path, request.method, folder.path()).value();
        },
        {});
    constexpr int kReaders = 100;
    // A burst of readers far smaller than the server's, so that the listener hands memory back once
    // most of them have left.
    server.setMemoryLimits({.burstConnections = kReaders / 2});
    server.start("127.0.0.1", 0);
    const int port = *server.boundPort();
    {
        RawHTTPClient reader(port);
        reader.send(kGetScript);
        const auto whole = reader.readResponse();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->body, script);
    }

    ::malloc_trim(0);
    const auto before = residentKiB();
    std::string pipelined;
    for (int n = 0; n < 4; ++n)
        pipelined += kGetScript;
    std::vector<std::unique_ptr<RawHTTPClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawHTTPClient>(port, "127.0.0.1", 1024));
        readers.back()->send(pipelined);
    }
    // Every reader has a reply under way once the requests routed stop growing (what the socket
    // buffers take lets a few more replies through).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int last = -1, steady = 0; steady < 20 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        const int now = routed;
        steady = now == last && now > kReaders ? steady + 1 : 0;
        last = now;
    }
    ASSERT_GT(routed, kReaders);
    // A copy of the file per reader would be 25 MiB.
    const auto held = residentKiB() - before;
    if (kMemoryFiguresHold) {
        EXPECT_LT(held, kReaders * 40) << "KiB held by " << kReaders << " readers";
    }

    readers.clear();
    auto left = residentKiB() - before;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         kMemoryFiguresHold && left >= kReaders * 40 && std::chrono::steady_clock::now() < until;
         left = residentKiB() - before)
        std::this_thread::sleep_for(20ms);
    if (kMemoryFiguresHold) {
        EXPECT_LT(left, kReaders * 40) << "KiB still held once the readers left";
    }
}
