#include "Media/ArtworkEndpoint.hpp"
#include "Media/ArtworkVariantCache.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Router/PrivateAPIRouter.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace tolvar::testing {
namespace {

using json::Json;
using Operations = std::map<std::string, std::set<std::string>>;

const std::filesystem::path kSource = TOLVAR_SOURCE_DIR;
const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};

// The reference checked by the pinned validator (Docs/package-lock.json), as {path: methods}, with
// every path parameter written "{id}".
Operations referenceOperations() {
    const auto docs = kSource / "Docs";
    if (!std::filesystem::exists(docs / "node_modules/@seriousme/openapi-schema-validator")) {
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "the validator is not installed: run Scripts/install-dependencies";
        return {};
    }
    const auto result =
        runProgram("/bin/sh", {"-c", "cd '" + docs.string() + "' && node validate-openapi.mjs openapi.yaml"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    if (result.exitStatus != 0) return {};
    Operations operations;
    const Json listed = json::parse(result.standardOutput);
    for (const auto& [path, methods] : listed.items()) {
        const std::string key = std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "{id}");
        for (const auto& method : methods)
            operations[key].insert(method.get<std::string>());
    }
    return operations;
}

// The whole reference with every reference resolved, or null when the validator is not installed.
Json referenceDocument() {
    const auto docs = kSource / "Docs";
    if (!std::filesystem::exists(docs / "node_modules/@seriousme/openapi-schema-validator")) {
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "the validator is not installed: run Scripts/install-dependencies";
        return nullptr;
    }
    const auto result = runProgram(
        "/bin/sh", {"-c", "cd '" + docs.string() + "' && node validate-openapi.mjs openapi.yaml --document"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    if (result.exitStatus != 0) return nullptr;
    return json::parse(result.standardOutput);
}

// Every spelling in the one path table, read from its source so that a new path is never missed.
std::vector<std::string> pathTable() {
    const std::string source = readFile(kSource / "Sources/TolvarServerCore/HTTP/APIPaths.hpp");
    const std::regex constant(R"re(constexpr std::string_view k\w+ = "([^"]*)";)re");
    std::vector<std::string> paths;
    for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it)
        paths.push_back((*it)[1]);
    return paths;
}

class APIReferenceTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [] {}, [] {}};
    std::string token = store->createLocalAdministrationCredential("owner").token;

    // Whether the router has an endpoint for this method and path: anything but its own 404 for an
    // unknown path and a 405.
    bool serves(const std::string& method, const std::string& path) {
        const auto response = router.route(
            PrivateAPIRequest(method, path, {}, {{"Authorization", "Bearer " + token}}, "", "127.0.0.1",
                              RequestIngressContext::directHTTP, UUID::random(), true));
        if (response.status == 405) return false;
        if (response.status != 404) return true;
        return json::parse(response.body).value("message", "") != "Unknown Tolvar Server endpoint.";
    }
};

TEST_F(APIReferenceTest, ReferenceValidatesAndMatchesTheRouteRows) {
    const Operations documented = referenceOperations();
    if (documented.empty())
        GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";

    // What the router answers, probing every path of the path table (prefixes with an identifier).
    const std::string id = UUID::random().uuidString();
    Operations served;
    for (const auto& constant : pathTable()) {
        // A prefix row answers its bare prefix too, as an empty identifier.
        const bool prefix = constant.size() > 1 && constant.ends_with('/');
        std::vector<std::pair<std::string, std::string>> probes = {
            {prefix ? constant + "{id}" : constant, constant}};
        if (prefix) probes.emplace_back(constant + "{id}", constant + id);
        for (const auto& [key, path] : probes)
            for (const auto& method : kMethods)
                if (serves(method, path)) served[key].insert(method);
    }
    ASSERT_FALSE(served.empty());
    for (const auto& [path, methods] : served) {
        SCOPED_TRACE(path);
        const auto found = documented.find(path);
        if (found == documented.end()) {
            std::string listed;
            for (const auto& method : methods)
                listed += " " + method;
            ADD_FAILURE() << "served but not in Docs/openapi.yaml:" << listed;
            continue;
        }
        EXPECT_EQ(found->second, methods);
    }
    for (const auto& [path, methods] : documented) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(served.contains(path)) << "documented but not served";
    }
}

// Every error reply the server's sources can give, as (status, code), must be documented: under that
// status of some operation, or among the conventions that hold for every endpoint ("403 `lanOnly`").
TEST_F(APIReferenceTest, EveryErrorTheServerGivesIsDocumented) {
    const Json document = referenceDocument();
    if (document.is_null())
        GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";

    std::map<std::string, std::vector<std::string>> descriptions; // status -> response descriptions
    for (const auto& [path, item] : document["paths"].items())
        for (const auto& [method, operation] : item.items())
            if (operation.is_object() && operation.contains("responses"))
                for (const auto& [status, response] : operation["responses"].items())
                    descriptions[status].push_back(response.value("description", ""));
    // The conventions, with their line breaks as single spaces.
    const std::string conventions =
        std::regex_replace(document["info"].value("description", ""), std::regex(R"(\s+)"), " ");

    const std::regex reply(R"re(error\(\s*([0-9]{3}),\s*"(\w+)")re");
    std::set<std::pair<std::string, std::string>> given;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSource / "Sources")) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
        const std::string source = readFile(entry.path());
        for (std::sregex_iterator it(source.begin(), source.end(), reply), end; it != end; ++it) {
            const std::pair<std::string, std::string> error{(*it)[1], (*it)[2]};
            if (!given.insert(error).second) continue;
            const auto& [status, code] = error;
            const auto& listed = descriptions[status];
            const bool documented =
                conventions.find(status + " `" + code + "`") != std::string::npos ||
                std::any_of(listed.begin(), listed.end(), [&](const std::string& description) {
                    return description.find("`" + code + "`") != std::string::npos;
                });
            EXPECT_TRUE(documented) << status << " `" << code << "` (" << entry.path().filename().string()
                                    << ") is not in Docs/openapi.yaml";
        }
    }
    // The pattern still finds the replies (a reworded helper would otherwise pass this test empty).
    EXPECT_TRUE(given.contains({"404", "notFound"}));
    EXPECT_GT(given.size(), 20u);
}

// Every status an operation gives is listed under that operation: a convention that holds for every
// endpoint ("any store failure is 500") does not tell a client that a missing audio file is 500 and
// not 404. Each operation is probed with an identifier that names nothing, and the media routes also
// with an indexed asset whose file is gone. HEAD runs the GET handler: it may answer what either lists.
TEST_F(APIReferenceTest, EveryStatusAnOperationGivesIsListedUnderIt) {
    const Json document = referenceDocument();
    if (document.is_null())
        GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";
    std::map<std::pair<std::string, std::string>, std::set<std::string>> listed; // (path, METHOD)
    for (const auto& [path, item] : document["paths"].items()) {
        const std::string key = std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "{id}");
        for (const auto& [method, operation] : item.items()) {
            if (!operation.is_object() || !operation.contains("responses")) continue;
            std::string upper = method;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            for (const auto& [status, response] : operation["responses"].items())
                listed[{key, upper}].insert(status);
        }
    }

    // An indexed asset whose file is gone.
    const auto music = folder / "music";
    std::filesystem::create_directories(music);
    writeFile(music / "a.flac", std::string(1000, 'x'));
    const UUID root = store->rootID(music);
    LibraryScanResult result;
    PhysicalAsset file;
    file.id = UUID::random();
    file.rootID = root;
    file.relativePath = "a.flac";
    file.container = AudioContainer::flac;
    file.byteCount = 1000;
    result.assets.push_back(file);
    LogicalTrack track;
    track.id = UUID::random();
    track.assetID = file.id;
    track.title = "A";
    result.logicalTracks.push_back(track);
    store->commitScanSummary(result, root, false, std::nullopt);
    const auto asset = store->loadSnapshot().assets.at(0).id.uuidString();
    std::filesystem::remove(music / "a.flac");

    struct Probe {
        std::string key, method, path;
        QueryMap query;
        int expected = 0; // 0: whatever the route gives
    };
    std::vector<Probe> probes = {
        {"/tolvar/v1/audio/assets/{id}", "GET", "/tolvar/v1/audio/assets/" + asset, {}, 500},
        {"/tolvar/v1/web/playback/{id}", "GET", "/tolvar/v1/web/playback/" + asset, {}, 500},
        {"/tolvar/v1/web/audio/{id}", "GET", "/tolvar/v1/web/audio/" + asset, {{"output", "flac"}}, 500},
    };
    const std::string nothing = UUID::random().uuidString();
    for (const auto& constant : pathTable()) {
        const bool prefix = constant.size() > 1 && constant.ends_with('/');
        const auto key = prefix ? constant + "{id}" : constant;
        for (const auto& method : kMethods)
            if (listed.contains({key, method}))
                probes.push_back({key, method, prefix ? constant + nothing : constant, {}, 0});
    }

    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.method + " " + probe.path);
        const auto response = router.route(
            PrivateAPIRequest(probe.method, probe.path, probe.query, {{"Authorization", "Bearer " + token}},
                              "", "127.0.0.1", RequestIngressContext::directHTTP, UUID::random(), true));
        if (probe.expected != 0) {
            EXPECT_EQ(response.status, probe.expected);
        }
        auto statuses = listed[{probe.key, probe.method}];
        if (probe.method == "HEAD") statuses.merge(std::set(listed[{probe.key, "GET"}]));
        EXPECT_TRUE(statuses.contains(std::to_string(response.status)))
            << response.status << " is given but not listed under " << probe.method << " " << probe.key
            << " in Docs/openapi.yaml";
    }
}

// Every JSON request body documents its members: an object schema without properties says nothing a
// client can follow.
TEST_F(APIReferenceTest, RequestBodiesListTheirMembers) {
    const Json document = referenceDocument();
    if (document.is_null())
        GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";
    std::function<void(const Json&, const std::string&)> check = [&](const Json& schema,
                                                                     const std::string& where) {
        if (schema.value("type", "") == "object") {
            EXPECT_TRUE(schema.contains("properties") && !schema["properties"].empty())
                << where << " is an object without its members";
        }
        if (schema.contains("properties"))
            for (const auto& [name, member] : schema["properties"].items())
                check(member, where + "." + name);
        if (schema.contains("items")) check(schema["items"], where + "[]");
    };
    int bodies = 0;
    for (const auto& [path, item] : document["paths"].items())
        for (const auto& [method, operation] : item.items())
            if (operation.is_object() && operation.contains("requestBody"))
                for (const auto& [type, content] : operation["requestBody"]["content"].items())
                    if (type == "application/json") {
                        ++bodies;
                        check(content.value("schema", Json::object()), method + " " + path);
                    }
    EXPECT_GT(bodies, 0);
}

// The artwork sizes: what the web player asks for is documented, and every documented keyword is one
// the server turns into one of its widths ("original" into the original file).
TEST_F(APIReferenceTest, ArtworkVariantsAgreeWithThePageAndTheServer) {
    const Json document = referenceDocument();
    if (document.is_null())
        GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";
    std::set<std::string> documented;
    for (const auto& parameter : document["paths"]["/tolvar/v1/artwork/{artworkID}"]["get"]["parameters"])
        if (parameter.value("name", "") == "variant")
            for (const auto& alternative :
                 parameter["schema"].value("anyOf", Json::array({parameter["schema"]})))
                for (const auto& value : alternative.value("enum", Json::array()))
                    if (value.is_string()) documented.insert(value.get<std::string>());
    ASSERT_FALSE(documented.empty()) << "the artwork endpoint documents no variant keywords";

    for (const auto& keyword : documented) {
        const auto width = ArtworkEndpoint::requestedWidth(keyword);
        if (keyword == "original") {
            EXPECT_EQ(width, std::nullopt);
            continue;
        }
        ASSERT_TRUE(width.has_value()) << keyword << " is documented but the server sends the original";
        EXPECT_NE(std::find(ArtworkVariantCache::kWidths.begin(), ArtworkVariantCache::kWidths.end(), *width),
                  ArtworkVariantCache::kWidths.end())
            << keyword;
    }

    // The page's requests: artworkURL(id, "medium") calls and coverImage's default.
    const std::string page = readFile(kSource / "Sources/TolvarServerCore/Resources/Web/app.js");
    const std::regex request(R"re((?:artworkURL\([^,()]+,\s*|variant\s*=\s*)"(\w+)")re");
    std::set<std::string> sent;
    for (std::sregex_iterator it(page.begin(), page.end(), request), end; it != end; ++it)
        sent.insert((*it)[1]);
    ASSERT_FALSE(sent.empty()) << "no artwork request found in app.js";
    for (const auto& keyword : sent)
        EXPECT_TRUE(documented.contains(keyword))
            << "the page asks for variant=" << keyword << ", undocumented";
}

} // namespace
} // namespace tolvar::testing
