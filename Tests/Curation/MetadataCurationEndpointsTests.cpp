#include "Curation/CurationTestSupport.hpp"
#include "Curation/MetadataCurationEndpoints.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::StandInHTTPServer;
using tolvar::testing::TemporaryDirectory;

namespace {

// Each call makes a request with a fresh random identifier, so the racing requests are not repeats
// of one another.
PrivateAPIRequest scanRequest() {
    return PrivateAPIRequest("POST", "/tolvar/v2/metadata-health/scan", {}, {}, R"({"mode":"full"})",
                             "127.0.0.1", RequestIngressContext::directHTTP, UUID::random(), true);
}

} // namespace

// Scans started at the same moment: one starts, every other one is told a scan already runs; once it
// has ended, the next one starts.
TEST(MetadataCurationEndpointsTest, OneHealthScanAtATime) {
    TemporaryDirectory folder;
    const auto file = folder / "library" / "index.sqlite";
    auto store = std::make_shared<SQLiteLibraryStore>(file);
    // Opened after the store, which creates the tables that the rows go into.
    RawDatabase db(file);
    const auto artist = UUID::random();
    db.exec("INSERT INTO artists (id, name, mbid) VALUES ('" + artist.uuidString() + "', 'Ann', 'mb');");
    db.exec("INSERT INTO albums (id, title, artist_id) VALUES ('" + UUID::random().uuidString() +
            "', 'Blue', '" + artist.uuidString() + "');");
    // Every answer is held back for 0.3 seconds, so the scan that won is still busy when the
    // others ask.
    StandInHTTPServer service([](const StandInHTTPServer::Request&) {
        return StandInHTTPServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"count":0})", 0.3};
    });
    // The factory holds store and service by reference; both are declared before the endpoints and
    // so outlive them.
    MetadataCurationEndpoints endpoints(store, nullptr, [&] {
        return std::make_shared<MetadataEnrichmentService>(store, tolvar::testing::standInProvider(service));
    });

    std::vector<std::future<PrivateAPIResponse>> replies;
    // The async policy forces separate threads. Deferred calls would run one by one inside get().
    for (int i = 0; i < 6; ++i)
        replies.push_back(std::async(std::launch::async,
                                     [&] { return endpoints.metadataHealthScanResponse(scanRequest()); }));
    int started = 0;
    for (auto& reply : replies) {
        const auto response = reply.get();
        if (response.status == 202) {
            ++started;
            continue;
        }
        EXPECT_EQ(response.status, 409);
        const auto body = json::Json::parse(response.body);
        EXPECT_EQ(body["code"], "metadataHealthScanRunning");
        EXPECT_EQ(body["message"], "A Metadata Health scan is already running.");
    }
    EXPECT_EQ(started, 1);

    // Waits at most 500 × 10 ms, about 5 seconds. If the scan still ran then, the final request
    // would get 409 and fail the test.
    for (int i = 0; i < 500 && endpoints.metadataHealthScan()->isScanning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(endpoints.metadataHealthScanResponse(scanRequest()).status, 202);
}
