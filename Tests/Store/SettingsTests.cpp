/*
 * Checks how the store keeps its switches, its instance identifier and its server endpoints,
 * through the store itself and through a second, raw connection to the same file. The usual path
 * is to write through the store, read back, then use RawDatabase to put in a value the store's own
 * calls would not write, and read again. Both connections share one file, so an edit through one
 * shows in the next read through the other. Each test has its own temporary folder and database,
 * so no state passes between tests.
 */
#include "Model/ServerAccessContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// Members are built in declaration order: the folder first, then the path inside it, then the
// store that opens that path. Destruction runs the other way, so the store is gone before the
// folder.
class SettingsTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
};

// The defaults describe an endpoint with nothing verified, which is also the form a changed URL is
// reduced to.
ServerEndpoint endpoint(ServerEndpointKind kind, std::string url,
                        ServerEndpointState state = ServerEndpointState::configured,
                        std::optional<Date> verified = std::nullopt,
                        std::optional<std::string> diagnostic = std::nullopt) {
    return ServerEndpoint{kind, std::move(url), state, verified, std::move(diagnostic)};
}

} // namespace

TEST_F(SettingsTest, OriginalFileWriteSwitch) {
    EXPECT_FALSE(store.originalFileWritesEnabled());
    store.setOriginalFileWritesEnabled(true);
    EXPECT_TRUE(store.originalFileWritesEnabled());
    store.setOriginalFileWritesEnabled(false);
    EXPECT_FALSE(store.originalFileWritesEnabled());
    RawDatabase db(file);
    // The setter takes a bool, so the 2 has to come from SQL. It must read as on, because the rule
    // is "not 0" and not "equal to 1".
    db.exec("UPDATE server_security_settings SET original_file_writes_enabled = 2;");
    EXPECT_TRUE(store.originalFileWritesEnabled());
    db.exec("DELETE FROM server_security_settings;");
    // A missing settings row is an error for the reader, not a default of off.
    EXPECT_THROW(store.originalFileWritesEnabled(), StoreError);
    EXPECT_NO_THROW(store.setOriginalFileWritesEnabled(true)); // no row: nothing changes
}

// Switches are whole 64-bit integers: any value other than 0 is on, however large.
TEST_F(SettingsTest, SwitchesReadAllSixtyFourBits) {
    RawDatabase db(file);
    // 4294967296 is 2^32, whose low 32 bits are all 0. A read cut down to 32 bits would see 0 and
    // report off.
    for (const std::string value : {"4294967296", "-4294967296", "0"}) {
        SCOPED_TRACE(value);
        db.exec("UPDATE server_security_settings SET original_file_writes_enabled = " + value + ";");
        db.exec("UPDATE metadata_health_settings SET fill_genre = " + value + ";");
        EXPECT_EQ(store.originalFileWritesEnabled(), value != "0");
        EXPECT_EQ(store.metadataHealthSettings().fillGenre, value != "0");
    }
}

TEST_F(SettingsTest, InstanceIdentifierIsStableAndLowerCase) {
    const auto identifier = store.serverInstanceID();
    // Parsing and formatting again gives the lower-case form, so equality shows both that the text
    // is a valid UUID and that it came back in lower case.
    EXPECT_EQ(identifier, UUID::parse(identifier).value().lowercaseString());
    EXPECT_EQ(SQLiteLibraryStore(file).serverInstanceID(), identifier);
    RawDatabase db(file);
    db.exec("UPDATE server_identity SET instance_id = '';");
    // EXPECT_THROW would check only the exception type; the written-out catch also checks the
    // error code.
    try {
        store.serverInstanceID();
        FAIL();
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
    }
}

TEST_F(SettingsTest, EndpointValidation) {
    using K = ServerEndpointKind;
    using S = ServerEndpointState;
    // Taken together, the cases say that wan needs https while lan also takes http, that the
    // scheme may be in capitals, that a host is required, and that trusted needs a time while
    // reachable does not.
    const struct {
        const char* name;
        ServerEndpoint endpoint;
        bool valid;
    } cases[] = {
        {"wan https in capitals", endpoint(K::wan, "HTTPS://music.example.org/"), true},
        {"wan over http", endpoint(K::wan, "http://music.example.org"), false},
        {"lan http private address and port", endpoint(K::lan, "http://192.168.1.20:45331"), true},
        {"lan ftp", endpoint(K::lan, "ftp://192.168.1.20"), false},
        {"wan ftp", endpoint(K::wan, "ftp://music.example.org"), false},
        {"no scheme", endpoint(K::lan, "192.168.1.20:45331"), false},
        {"no host", endpoint(K::lan, "http:///path"), false},
        {"not a URL", endpoint(K::lan, "http://bad host"), false},
        {"trusted without time", endpoint(K::wan, "https://a.example", S::trusted), false},
        {"trusted with time", endpoint(K::wan, "https://a.example", S::trusted, Date{10}), true},
        {"reachable without time", endpoint(K::wan, "https://a.example", S::reachable), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case stored, so a refused endpoint must leave the list empty. It
        // also leaves no older URL to compare with, so an accepted state and time come back as
        // given.
        store.removeServerEndpoint(c.endpoint.kind);
        if (c.valid) {
            EXPECT_NO_THROW(store.upsertServerEndpoint(c.endpoint));
            EXPECT_EQ(store.serverEndpoints(), std::vector<ServerEndpoint>{c.endpoint});
        } else {
            try {
                store.upsertServerEndpoint(c.endpoint);
                ADD_FAILURE() << "accepted";
            } catch (const StoreError& error) {
                EXPECT_EQ(error.code(), StoreError::Code::invalidEndpoint);
            }
            EXPECT_TRUE(store.serverEndpoints().empty());
        }
    }
}

TEST_F(SettingsTest, AChangedURLIsStoredUnverified) {
    using K = ServerEndpointKind;
    using S = ServerEndpointState;
    const auto first = endpoint(K::wan, "https://a.example", S::reachable, Date{100}, "reached");
    store.upsertServerEndpoint(first);
    EXPECT_EQ(store.serverEndpoints(), std::vector<ServerEndpoint>{first});

    // The URL is the stored one, so the new state, time and diagnostic are taken over as given.
    const auto trusted = endpoint(K::wan, "https://a.example", S::trusted, Date{200}, "ok");
    store.upsertServerEndpoint(trusted);
    EXPECT_EQ(store.serverEndpoints(), std::vector<ServerEndpoint>{trusted});

    // The URL differs from the stored one, so what was claimed for it is dropped: trusted, 300 and
    // "claimed" come back as configured, no time and no diagnostic.
    store.upsertServerEndpoint(endpoint(K::wan, "https://b.example", S::trusted, Date{300}, "claimed"));
    EXPECT_EQ(store.serverEndpoints(), std::vector<ServerEndpoint>{endpoint(K::wan, "https://b.example")});
    RawDatabase db(file);
    // Reads the row itself, to show that the reset is in the table and not just in what the store
    // returns.
    EXPECT_EQ(db.query("SELECT * FROM server_endpoints;"), "wan|https://b.example|configured|NULL|NULL");
}

TEST_F(SettingsTest, EndpointListingAndRemoval) {
    EXPECT_TRUE(store.serverEndpoints().empty());
    const auto wan = endpoint(ServerEndpointKind::wan, "https://a.example");
    const auto lan =
        endpoint(ServerEndpointKind::lan, "http://10.0.0.2:45331", ServerEndpointState::reachable);
    store.upsertServerEndpoint(wan);
    store.upsertServerEndpoint(lan);
    // wan was stored first but lan is listed first, so the order is not that of insertion.
    EXPECT_EQ(store.serverEndpoints(), (std::vector<ServerEndpoint>{lan, wan}));
    store.removeServerEndpoint(ServerEndpointKind::lan);
    // Removing a kind that has no row is allowed and changes nothing.
    store.removeServerEndpoint(ServerEndpointKind::lan);
    EXPECT_EQ(store.serverEndpoints(), std::vector<ServerEndpoint>{wan});

    RawDatabase db(file);
    // Only the wan row is left, so an UPDATE without WHERE hits just that one. The second
    // statement restores the state before it spoils the kind, and the third restores the kind
    // before it spoils the URL, so each read meets one bad column.
    for (const char* corruption : {"UPDATE server_endpoints SET state = 'Configured';",
                                   "UPDATE server_endpoints SET state = 'configured', kind = 'WAN';",
                                   "UPDATE server_endpoints SET kind = 'wan', url = 'not a url';"}) {
        SCOPED_TRACE(corruption);
        db.exec(corruption);
        try {
            store.serverEndpoints();
            ADD_FAILURE() << "read a corrupt row";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
        }
    }
    // The stored URL of the kind is read before an upsert.
    EXPECT_THROW(store.upsertServerEndpoint(wan), StoreError);
}
