/*
 * Checks that the values a server exchanges keep their JSON form and their equality rules, and
 * that masked string literals read back as text. One helper builds a full capabilities value, and
 * each capabilities test starts from it and alters a copy, so a failure points to a single member.
 * The endpoint tests do the same with a small JSON document or a base value. Two rules recur: a
 * malformed document throws JsonError, and texts that are canonically equivalent in Unicode
 * compare equal although their bytes differ.
 */
#include "Model/Obfuscated.hpp"
#include "Model/ServerAccessContracts.hpp"
#include "Model/ServerContract.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tolvar {
namespace {

using json::Json;
using json::JsonError;

// Leaves serverInstanceID out on purpose, so the default of that member is what the first test
// sees. Designated initializers must follow the declaration order of the struct, so a new member
// has to be added here at its matching place.
ServerCapabilities makeCapabilities() {
    return ServerCapabilities{
        .apiVersion = TolvarServerContract::apiVersion,
        .originalAudioRange = true,
        .dsdOriginalPlayback = true,
        .cueVirtualTracks = true,
        .artworkVariants = {128, 512, 1024},
        .syncCursor = true,
        .lanOnly = true,
        .accessMode = "paired",
        .libraryID = "main",
        .transcoding = false,
        .serverSideSearch = true,
        .playbackSessions = true,
        .requestSigning = true,
        .metadataWriteback = false,
        .metadataHealth = true,
        .snapshotFacets = true,
        .snapshotRecentlyAdded = true,
        .maxSnapshotPage = 500,
        .webPlayback = true,
        .libraryBootstrap = true,
    };
}

TEST(ServerCapabilitiesTest, WritesEveryFieldAndDefaultsTheInstanceID) {
    const Json written = makeCapabilities().toJSON();
    // The twenty members set by the helper plus the defaulted serverInstanceID make 21 keys.
    // Adding a member to the JSON form means raising this number.
    EXPECT_EQ(written.size(), 21u);
    EXPECT_EQ(written["serverInstanceID"], "default");
    EXPECT_EQ(written["artworkVariants"], Json::parse("[128,512,1024]"));
    EXPECT_EQ(written["apiVersion"], 1);
    EXPECT_EQ(ServerCapabilities::fromJSON(written), makeCapabilities());
}

TEST(ServerCapabilitiesTest, EveryMemberIsRequired) {
    const Json valid = makeCapabilities().toJSON();
    // Both copies are made afresh for each key, so exactly one member is wrong at a time. A key
    // set to null must fail just as a missing one does, and the defaulted serverInstanceID gets no
    // exception when read.
    for (const auto& [key, value] : valid.items()) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW(ServerCapabilities::fromJSON(missing), JsonError) << key;
        Json null = valid;
        null[key] = nullptr;
        EXPECT_THROW(ServerCapabilities::fromJSON(null), JsonError) << key;
    }
}

TEST(ServerCapabilitiesTest, ReadIgnoresUnknownKeysAndRejectsWrongTypes) {
    Json document = makeCapabilities().toJSON();
    document["futureFeature"] = true;
    // An empty list is a valid value, unlike a missing or null one, and it must be written back as
    // an empty array and not left out.
    document["artworkVariants"] = Json::array();
    const auto read = ServerCapabilities::fromJSON(document);
    EXPECT_TRUE(read.artworkVariants.empty());
    EXPECT_EQ(read.toJSON()["artworkVariants"], Json::array());

    // Values are not converted on reading: the text "500" is no number, 1 is no boolean and 1.5 is
    // no integer. The check reaches into the list as well, so [1.5] fails although it is an array.
    // The pairs are a plain array because artworkVariants occurs twice.
    const std::pair<const char*, Json> wrong[] = {
        {"maxSnapshotPage", "500"},
        {"lanOnly", 1},
        {"accessMode", 3},
        {"artworkVariants", "128"},
        {"artworkVariants", Json::parse("[1.5]")},
        {"apiVersion", 1.5},
    };
    for (const auto& [key, value] : wrong) {
        Json bad = makeCapabilities().toJSON();
        bad[key] = value;
        EXPECT_THROW(ServerCapabilities::fromJSON(bad), JsonError) << key << " = " << value.dump();
    }
}

TEST(ServerCapabilitiesTest, EqualityComparesTextsCanonically) {
    ServerCapabilities a = makeCapabilities(), b = makeCapabilities();
    // The same word in two spellings: a holds the composed letter (C3 A9), b holds an e followed
    // by a combining accent (65 CC 81). A bytewise comparison would call them different.
    a.libraryID = "Caf\xC3\xA9";
    b.libraryID = "Cafe\xCC\x81";
    EXPECT_EQ(a, b);
    // The library IDs still count as equal here, so the inequality can come only from the order of
    // the sizes.
    b.artworkVariants = {512, 128, 1024};
    EXPECT_NE(a, b);
}

// --- External endpoints and request ingress ---

TEST(ServerEndpointTest, RawValuesAreExact) {
    for (const auto kind : {ServerEndpointKind::lan, ServerEndpointKind::wan})
        EXPECT_EQ(fromRawValue<ServerEndpointKind>(rawValue(kind)), kind);
    for (const auto state :
         {ServerEndpointState::configured, ServerEndpointState::reachable, ServerEndpointState::trusted})
        EXPECT_EQ(fromRawValue<ServerEndpointState>(rawValue(state)), state);
    EXPECT_EQ(rawValue(ServerEndpointState::reachable), "reachable");
    EXPECT_EQ(rawValue(RequestIngressContext::Origin::trustedProxy), "trustedProxy");
    EXPECT_EQ(rawValue(RequestIngressContext::TransportSecurity::verifiedHTTPS), "verifiedHTTPS");
    // Matching is by exact letter case, and an unknown text gives nullopt here instead of
    // throwing. The fromJSON tests below show the same mismatch turned into a JsonError.
    EXPECT_EQ(fromRawValue<ServerEndpointKind>("LAN"), std::nullopt);
    EXPECT_EQ(fromRawValue<ServerEndpointState>("Trusted"), std::nullopt);
    EXPECT_EQ(fromRawValue<RequestIngressContext::Origin>("direct"), RequestIngressContext::Origin::direct);
    EXPECT_EQ(fromRawValue<RequestIngressContext::TransportSecurity>("https"), std::nullopt);
}

TEST(ServerEndpointTest, JSONLeavesAbsentMembersOut) {
    const ServerEndpoint bare{ServerEndpointKind::wan, "https://music.example.org",
                              ServerEndpointState::configured, std::nullopt, std::nullopt};
    const Json written = bare.toJSON();
    // The expected text has its keys in alphabetical order, so state comes before url although the
    // struct takes the url first. The two absent members must not appear even as null.
    EXPECT_EQ(json::dump(written),
              R"({"kind":"wan","state":"configured","url":"https://music.example.org"})");
    EXPECT_EQ(ServerEndpoint::fromJSON(written), bare);

    const ServerEndpoint verified{ServerEndpointKind::lan, "http://192.168.1.20:45331",
                                  ServerEndpointState::trusted, Date{1700000000.123456}, "reached in 12 ms"};
    // Going through dumped text, not just the Json value, proves that the fraction .123456 of the
    // date survives printing and parsing.
    EXPECT_EQ(ServerEndpoint::fromJSON(Json::parse(json::dump(verified.toJSON()))), verified);
}

TEST(ServerEndpointTest, ReadRejectsMissingOrUnknownRequiredMembers) {
    const Json valid =
        Json::parse(R"({"kind":"lan","url":"http://a","state":"reachable","diagnostic":null})");
    // Optional members may be null, like diagnostic, or missing altogether, like lastVerifiedAt in
    // this document. Both read as absent.
    EXPECT_FALSE(ServerEndpoint::fromJSON(valid).diagnostic);
    for (const char* key : {"kind", "url", "state"}) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW(ServerEndpoint::fromJSON(missing), JsonError) << key;
    }
    Json wrongCase = valid;
    wrongCase["state"] = "Reachable";
    EXPECT_THROW(ServerEndpoint::fromJSON(wrongCase), JsonError);
    Json unknownKind = valid;
    unknownKind["kind"] = "vpn";
    EXPECT_THROW(ServerEndpoint::fromJSON(unknownKind), JsonError);
}

TEST(ServerEndpointTest, Equality) {
    const ServerEndpoint base{ServerEndpointKind::lan, "http://a", ServerEndpointState::configured,
                              std::nullopt, std::nullopt};
    ServerEndpoint other = base;
    EXPECT_EQ(other, base);
    other.diagnostic = "timed out";
    EXPECT_NE(other, base);
    ServerEndpoint same = other;
    same.diagnostic = "timed out";
    EXPECT_EQ(same, other);
    // Going back to base before each new change keeps one difference at a time. Without it, the
    // leftover diagnostic would make the next inequality hold by itself.
    other = base;
    // A date of zero is a present value and must not compare equal to an absent one.
    other.lastVerifiedAt = Date{0};
    EXPECT_NE(other, base);
    other = base;
    // The url is compared as text, so letter case counts even in the host part.
    other.url = "http://A";
    EXPECT_NE(other, base);
}

TEST(RequestIngressContextTest, DirectHTTPIsTheDefault) {
    using Security = RequestIngressContext::TransportSecurity;
    using Origin = RequestIngressContext::Origin;
    EXPECT_EQ(RequestIngressContext::directHTTP,
              (RequestIngressContext{Security::plaintextHTTP, Origin::direct}));
    // A context built without arguments must claim neither HTTPS nor a proxy. Code that forgets to
    // fill one in therefore gets the plain, direct reading.
    EXPECT_EQ(RequestIngressContext{}, RequestIngressContext::directHTTP);
    EXPECT_NE(RequestIngressContext::directHTTP,
              (RequestIngressContext{Security::verifiedHTTPS, Origin::trustedProxy}));
    std::unordered_set<ServerEndpointState> states{ServerEndpointState::configured,
                                                   ServerEndpointState::configured};
    EXPECT_EQ(states.size(), 1u);
}

// --- Obfuscated literals ---

TEST(ObfuscatedTest, DecodesAndCompares) {
    const Obfuscated literal = Obfuscated::masking("/tolvar/v1/pair");
    // The stored bytes must differ from the text, otherwise the decoding check below would pass
    // with no masking at all.
    EXPECT_NE(std::string(literal.data.begin(), literal.data.end()), "/tolvar/v1/pair");
    EXPECT_EQ(literal.decoded(), "/tolvar/v1/pair");
    EXPECT_TRUE(literal == std::string_view("/tolvar/v1/pair"));
    EXPECT_TRUE(std::string("/tolvar/v1/pair") == literal);
    EXPECT_FALSE(literal == "/tolvar/v1/Pair");
    EXPECT_EQ(literal, Obfuscated::masking("/tolvar/v1/pair"));
    EXPECT_NE(literal, Obfuscated::masking("/tolvar/v2/pair"));

    EXPECT_EQ(Obfuscated{}.decoded(), "");
    EXPECT_TRUE(Obfuscated::masking("Caf\xC3\xA9").matches("Cafe\xCC\x81"));
}

TEST(ObfuscatedTest, InvalidBytesDecodeToReplacementCharacters) {
    // The bytes are masked by hand, because decoding XORs each one with the key. They come out as
    // 61 FF, and since FF cannot occur in UTF-8 it is replaced by U+FFFD, whose bytes are EF BF
    // BD, while the valid letter before it stays.
    const Obfuscated literal{{static_cast<std::uint8_t>('a' ^ Obfuscated::key),
                              static_cast<std::uint8_t>(0xFF ^ Obfuscated::key)}};
    EXPECT_EQ(literal.decoded(), "a\xEF\xBF\xBD");
}

} // namespace
} // namespace tolvar
