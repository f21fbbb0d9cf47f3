#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Library/LibraryTestSupport.hpp"
#include "Platform/Json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar::testing {

// A request as the listener would build it from a method, a target and a body.
inline PrivateAPIRequest makeRequest(const std::string& method, const std::string& target,
                                     const std::string& body = {}, HeaderMap headers = {}) {
    auto parsed = parseRequestTarget(target);
    return PrivateAPIRequest(method, parsed.path, parsed.query, std::move(headers), body, "127.0.0.1",
                             RequestIngressContext::directHTTP, UUID::random(), true);
}

inline json::Json bodyOf(const PrivateAPIResponse& response) { return json::parse(response.body); }

// A small library on a real store: two albums of one artist, a cue-split album of another whose
// name carries accents, a performer without any album, and a guest performer on an album of another artist.
class LibraryFixture : public LibraryStoreTest {
protected:
    void SetUp() override {
        auto builder = scan();
        builder.file("anna/blue/01.flac", {{"Morning", "Anna Berg", "Blue Lake", "Anna Berg", 1995, "Jazz", 1, 1}})
            .file("anna/blue/02.flac", {{"Evening", "Anna Berg", "Blue Lake", "Anna Berg", 1995, "Jazz", 1, 2}})
            .file("anna/zeta/01.flac", {{"Zed", "Anna Berg", "Zeta", "Anna Berg", 1999, "jazz", 1, 1}}, 3000)
            .file("celine/etoile.flac", {{"Un", "Céline Roux", "Étoile", "Céline Roux", 2005, "Pop", 1, 1},
                                         {"Deux", "Céline Roux", "Étoile", "Céline Roux", 2005, "Pop", 1, 2},
                                         {"Trois", "Céline Roux", "Étoile", "Céline Roux", 2005, "Pop", 1, 3}},
                  2000)
            .file("loose/single.flac", {{"Loose", "Solo Voice", std::nullopt, std::nullopt, {}, {}, 1, 1}})
            .file("guest/duet.flac", {{"Duet", "Guest Star", "Blue Lake", "Anna Berg", 1995, "Jazz", 1, 3}});
        commit(builder);
    }

    static constexpr int kTrackCount = 8;

    std::string albumID(const std::string& title) {
        return db.query("SELECT id FROM albums WHERE title = '" + title + "'");
    }
    std::string artistID(const std::string& name) {
        return db.query("SELECT id FROM artists WHERE name = '" + name + "'");
    }
};

} // namespace tolvar::testing
