/*
 * Times the request path of the private API in process, with no sockets. Two benchmarks share one
 * fixture, a router over a database of paired clients, and send it a prepared request again and
 * again: one authenticated request that ends in 404 and one health check. The third leaves the
 * router out and calls the signature check directly on requests signed beforehand. Each of those
 * requests has its own nonce and may be used once, so the number of iterations is tied to the
 * number of requests.
 */
#include "Router/PrivateAPIRouter.hpp"

#include "Model/PairingCredentials.hpp"
#include "Model/PlaybackActivityTracker.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Crypto.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

using namespace tolvar;

namespace {

// A router over a real database with 200 paired clients, made once per run in a temporary folder.
class RouterFixture {
public:
    // The private constructor makes this the only way to get a fixture. It is built on the first
    // call, which both callers make before their timed loop, and destroyed at program exit.
    static RouterFixture& shared() {
        static RouterFixture fixture;
        return fixture;
    }
    // The router goes first, as it was built on the store; then this reference to the store is
    // dropped, and the folder with the database is removed last.
    ~RouterFixture() {
        router.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::shared_ptr<SQLiteLibraryStore> store;
    // Declared before the router that is given it, so it is still alive whenever the router is
    // destroyed.
    PlaybackActivityTracker activity;
    std::unique_ptr<PrivateAPIRouter> router;
    // Overwritten for each client while the fixture is filled, so it ends up as the token of the
    // last one, "client 199".
    std::string token;

private:
    RouterFixture() {
        // The process ID in the name keeps two runs at the same time out of each other's folder.
        folder =
            std::filesystem::temp_directory_path() / ("tolvar-router-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        store = std::make_shared<SQLiteLibraryStore>(folder / "library.sqlite");
        for (int i = 0; i < 200; ++i) {
            token = PairingCredentials::token();
            store->storePairedClient(UUID::random(), "client " + std::to_string(i), token,
                                     PairingCredentials::signingKey(),
                                     SQLiteLibraryStore::AccessScope::music);
        }
        router = std::make_unique<PrivateAPIRouter>(
            store, "1.0.0", nullptr, std::nullopt, activity, 8, [](const std::set<UUID>&) {}, [] {}, [] {});
    }
};

// Only method, path and headers vary between the benchmarks. The client address is in a private
// range, which the local-network gate calls for.
PrivateAPIRequest makeRequest(std::string method, std::string path, HeaderMap headers) {
    return PrivateAPIRequest(std::move(method), std::move(path), {{"limit", "50"}, {"offset", "100"}},
                             std::move(headers), "", "192.168.1.20", RequestIngressContext::directHTTP,
                             UUID::random(), true);
}

// A bearer-token GET through every gate (local network, token hash and store look-up, administration
// prefixes, method) to the 404 envelope, tagged like the listener does.
void BM_AuthenticatedGetToNotFound(benchmark::State& state) {
    auto& fixture = RouterFixture::shared();
    const auto request =
        makeRequest("GET", "/tolvar/v1/library/nothing", {{"Authorization", "Bearer " + fixture.token}});
    for (auto _ : state) {
        auto response = attachRequestID(fixture.router->route(request), request.requestID);
        // A request stopped earlier, for example by a refused token, would be timed on a shorter
        // path; the check turns that into an error.
        if (response.status != 404) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_AuthenticatedGetToNotFound);

// The signature check alone: key decoding, window, nonce store (about 30,000 live nonces at 100
// signed requests a second), canonical text, HMAC and comparison. The signed requests are made
// before the timed loop.
constexpr std::int64_t kSignedRequests = 50'000;

void BM_SignatureCheck(benchmark::State& state) {
    const std::string key = PairingCredentials::signingKey();
    // The key is written in the URL-safe Base64 alphabet, while the decoder is given the standard
    // one, so "-" and "_" are mapped back. One "=" completes a text whose length is three past a
    // multiple of four, such as the 43 characters of a 32-byte key.
    std::string standard = key;
    for (auto& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    standard += "=";
    const auto keyBytes = *base64::decode(standard);
    std::vector<PrivateAPIRequest> requests;
    std::vector<Date> times;
    requests.reserve(kSignedRequests);
    for (std::int64_t i = 0; i < kSignedRequests; ++i) {
        // Integer division puts 100 requests in each second: request 250 gets the start time plus
        // 2. The whole set spans 500 seconds, so old nonces can pass out of the window while the
        // loop runs.
        const std::int64_t timestamp = 1'700'000'000 + i / 100;
        const std::string nonce = "nonce-" + std::to_string(i);
        // Signed before the signature headers exist, since a signature cannot cover itself.
        // Timestamp and nonce enter the signed text as separate arguments and must equal the
        // header values set below.
        auto request = makeRequest("GET", "/tolvar/v1/library/albums", {});
        const auto digest = crypto::hmacSHA256(keyBytes, canonicalSigningText(request, timestamp, nonce));
        request.headers = {
            {"X-Tolvar-Signature",
             base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))},
            {"X-Tolvar-Timestamp", std::to_string(timestamp)},
            {"X-Tolvar-Nonce", nonce}};
        requests.push_back(std::move(request));
        // The clock for the check is supplied, half a second after signing, so the result does not
        // depend on the real date. Entry i belongs to request i.
        times.push_back(Date{static_cast<double>(timestamp) + 0.5});
    }
    // One store serves the whole loop, so it fills up as it would under steady traffic and its
    // look-ups are measured at that size.
    NonceReplayStore nonces;
    std::size_t next = 0;
    std::int64_t accepted = 0;
    for (auto _ : state) {
        accepted += validateRequestSignature(requests[next], key, nonces, times[next]);
        ++next;
    }
    // Each accepted signature adds one, so a single refusal makes the totals differ and the run is
    // reported as an error.
    if (accepted != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("signature refused");
    state.counters["nonces"] = static_cast<double>(nonces.size());
}
// The count must equal the number of prepared requests: more would read past the end of the
// vectors, and starting over would present used nonces.
BENCHMARK(BM_SignatureCheck)->Iterations(kSignedRequests);

// "/healthz" from the local network, tagged like the listener does.
void BM_Health(benchmark::State& state) {
    auto& fixture = RouterFixture::shared();
    const auto request = makeRequest("GET", "/healthz", {});
    for (auto _ : state) {
        auto response = attachRequestID(fixture.router->route(request), request.requestID);
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_Health);

} // namespace
