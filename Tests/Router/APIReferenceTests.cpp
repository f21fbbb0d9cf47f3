#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Router/PrivateAPIRouter.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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
    const auto result = runProgram("/bin/sh", {"-c", "cd '" + docs.string() + "' && node validate-openapi.mjs openapi.yaml"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    if (result.exitStatus != 0) return {};
    Operations operations;
    const Json listed = json::parse(result.standardOutput);
    for (const auto& [path, methods] : listed.items()) {
        const std::string key = std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "{id}");
        for (const auto& method : methods) operations[key].insert(method.get<std::string>());
    }
    return operations;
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
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [] {}, [] {}};
    std::string token = store->createLocalAdministrationCredential("owner").token;

    // Whether the router has an endpoint for this method and path: anything but its own 404 for an
    // unknown path and a 405.
    bool serves(const std::string& method, const std::string& path) {
        const auto response =
            router.route(PrivateAPIRequest(method, path, {}, {{"Authorization", "Bearer " + token}}, "",
                                           "127.0.0.1", RequestIngressContext::directHTTP, UUID::random(), true));
        if (response.status == 405) return false;
        if (response.status != 404) return true;
        return json::parse(response.body).value("message", "") != "Unknown Tolvar Server endpoint.";
    }
};

TEST_F(APIReferenceTest, ReferenceValidatesAndMatchesTheRouteRows) {
    const Operations documented = referenceOperations();
    if (documented.empty()) GTEST_SKIP() << "Docs/node_modules missing; Scripts/install-dependencies installs it";

    // What the router answers, probing every path of the path table (prefixes with an identifier).
    const std::string id = UUID::random().uuidString();
    Operations served;
    for (const auto& constant : pathTable()) {
        // A prefix row answers its bare prefix too, as an empty identifier.
        const bool prefix = constant.size() > 1 && constant.ends_with('/');
        std::vector<std::pair<std::string, std::string>> probes = {{prefix ? constant + "{id}" : constant, constant}};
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
            for (const auto& method : methods) listed += " " + method;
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

} // namespace
} // namespace tolvar::testing
