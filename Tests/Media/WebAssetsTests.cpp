#include "Media/WebAssets.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace tolvar;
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
        EXPECT_EQ(get->body, expected) << c.path;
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
        EXPECT_EQ(head->contentLength, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(head->headers, get->headers);
    }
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
