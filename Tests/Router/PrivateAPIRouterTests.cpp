#include "Router/PrivateAPIRouter.hpp"

#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Json.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::TemporaryDirectory;

namespace {

class RouterTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::shared_ptr<SQLiteLibraryStore> store =
        std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
    PlaybackActivityTracker activity;
    PrivateAPIRouter router{store, "9.9.9", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {},
                            [] {}, [] {}};
    std::string musicToken = PairingCredentials::token();

    void SetUp() override {
        store->storePairedClient(UUID::random(), "phone", musicToken, PairingCredentials::signingKey(),
                                 SQLiteLibraryStore::AccessScope::music);
    }

    static PrivateAPIRequest request(std::string method, std::string path, HeaderMap headers = {},
                                     std::string source = "192.168.1.5") {
        return PrivateAPIRequest(std::move(method), std::move(path), {}, std::move(headers), "",
                                 std::move(source), RequestIngressContext::directHTTP, UUID::random(), true);
    }
};

} // namespace

TEST_F(RouterTest, GatesInOrder) {
    const HeaderMap bearer = {{"Authorization", "Bearer " + musicToken}};
    struct Case {
        const char* name;
        PrivateAPIRequest request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"public source", request("GET", "/healthz", {}, "8.8.8.8"), 403,
         R"({"code":"lanOnly","message":"Tolvar Server only accepts local network requests."})"},
        {"health needs no token", request("GET", "/healthz"), 200,
         R"({"apiVersion":1,"serverVersion":"9.9.9","status":"ok"})"},
        {"no token", request("GET", "/tolvar/v1/nothing"), 401,
         R"({"code":"tokenInvalid","message":"A valid Bearer pairing token is required."})"},
        {"unknown path", request("GET", "/tolvar/v1/nothing", bearer), 404,
         R"({"code":"notFound","message":"Unknown Tolvar Server endpoint."})"},
        {"unknown path, POST", request("POST", "/tolvar/v1/nothing", bearer), 405,
         R"({"code":"methodNotAllowed","message":"Only GET and HEAD are available for this endpoint."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = router.route(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}
