/*
 * Drives the paired client and playback session methods of SQLiteLibraryStore against a real
 * database file, and checks the format of generated credentials. Most store tests write through
 * the store and then ask it again by token, while a second raw connection reads the rows or
 * changes them behind the store's back. The last two tests are about freshness: a look-up that
 * starts after a commit must reflect it, whoever made the commit and however many threads are
 * asking.
 */
#include "Model/PairingCredentials.hpp"
#include "Platform/Crypto.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;
using Scope = SQLiteLibraryStore::AccessScope;

namespace {

// Members are built in declaration order and destroyed in reverse, so the folder exists before the
// store opens its file, and the store is closed before the folder object goes. Keep that order
// when adding members.
class PairedClientTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
};

} // namespace

TEST(PairingCredentialsTest, Formats) {
    // The alphabet has no plus, slash or equals sign, so a value can stand in a URL unescaped.
    // regex_match must cover the whole string, so 42 or 44 characters fail.
    const std::regex tokenForm("[A-Za-z0-9_-]{43}");
    // Tokens and keys share one set, so a key that equals some token fails as well; after 50
    // rounds it must hold 100 values.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto token = PairingCredentials::token();
        const auto key = PairingCredentials::signingKey();
        EXPECT_TRUE(std::regex_match(token, tokenForm)) << token;
        EXPECT_TRUE(std::regex_match(key, tokenForm)) << key;
        EXPECT_TRUE(seen.insert(token).second);
        EXPECT_TRUE(seen.insert(key).second);
        // Codes are not checked for repeats: six digits give only a million values, so a chance
        // repeat would be legitimate. Small numbers need leading zeros to match.
        const auto code = PairingCredentials::pairingCode();
        EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    }
    // The standard SHA-256 example for "abc", written as lowercase hex.
    EXPECT_EQ(PairingCredentials::hash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Text is hashed as its UTF-8 bytes. The literal must stay the single precomposed character; a
    // decomposed e plus accent would have other bytes and another hash.
    EXPECT_EQ(PairingCredentials::hash("é"), crypto::sha256Hex("\xC3\xA9"));
}

TEST_F(PairedClientTest, TokensAreStoredOnlyAsTheirHash) {
    const auto id = UUID::random();
    // The spaces around the label are deliberate: they must come back untrimmed, both from the
    // table and from the listing.
    store.storePairedClient(id, "  Phone  ", "token-1", "key-1", Scope::music);
    RawDatabase db(file);
    EXPECT_EQ(
        db.query(
            "SELECT id, label, token_hash, signing_key, access_scope, last_seen_at FROM paired_clients;"),
        id.uuidString() + "|  Phone  |" + PairingCredentials::hash("token-1") + "|key-1|music|NULL");
    EXPECT_TRUE(store.isValidPairingToken("token-1"));
    EXPECT_FALSE(store.isValidPairingToken("token-2"));
    // Knowing the stored hash is not enough to be let in; only the text that hashes to it counts
    // as the token.
    EXPECT_FALSE(store.isValidPairingToken(PairingCredentials::hash("token-1")));
    EXPECT_EQ(store.accessScope("token-1"), Scope::music);
    // Unlike the token, the signing key is kept readable, because the store has to hand it back.
    EXPECT_EQ(store.signingKey("token-1"), "key-1");
    const auto clients = store.pairedClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].label, "  Phone  ");
    // The look-ups above have not set the time: asking about a token does not count as a visit,
    // only touchPairedClient does.
    EXPECT_FALSE(clients[0].lastSeenAt);
}

TEST_F(PairedClientTest, RepairingUnderTheSameIdentifierReplacesTheRow) {
    const auto id = UUID::random();
    store.storePairedClient(id, "Old", "old-token", "old-key", Scope::music);
    // Gives the old row a last-seen time, so that finding none after the second pairing proves it
    // was cleared and not merely never set.
    ASSERT_TRUE(store.touchPairedClient("old-token"));
    const auto firstCreated = store.pairedClients().at(0).createdAt;
    store.storePairedClient(id, "New", "new-token", std::nullopt, Scope::music);
    EXPECT_FALSE(store.isValidPairingToken("old-token"));
    EXPECT_TRUE(store.isValidPairingToken("new-token"));
    // A pairing without a key must not inherit "old-key" from the row it replaces.
    EXPECT_EQ(store.signingKey("new-token"), std::nullopt);
    const auto clients = store.pairedClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].label, "New");
    EXPECT_FALSE(clients[0].lastSeenAt);
    // Not strictly greater, since both pairings may fall on the same clock reading.
    EXPECT_GE(clients[0].createdAt, firstCreated);
}

// A device picks its own identifier when it pairs; it must not overwrite the owner's credential.
TEST_F(PairedClientTest, PairingNeverReplacesAnAdministrationCredential) {
    const auto admin = store.createLocalAdministrationCredential("Owner");
    // The two ways to collide with the owner's row: its identifier with a new token, and a new
    // identifier with its token.
    for (const auto& [id, token] :
         {std::pair{admin.clientID, std::string("attacker-token")}, std::pair{UUID::random(), admin.token}}) {
        try {
            store.storePairedClient(id, "Attacker", token, "k", Scope::music);
            // ADD_FAILURE lets the loop go on to the second pair, where FAIL would leave the test.
            ADD_FAILURE() << "replaced the administration credential";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::administrationClientConflict);
        }
    }
    EXPECT_EQ(store.accessScope(admin.token), Scope::administration);
    EXPECT_EQ(store.signingKey(admin.token), admin.signingKey);
    EXPECT_FALSE(store.isValidPairingToken("attacker-token"));
    // A count of one also shows that the second attempt left no row under its random identifier.
    EXPECT_EQ(store.pairedClients().size(), 1u);
}

TEST_F(PairedClientTest, AdministrationCredentials) {
    // Equal labels do not merge: each call makes a separate credential with its own identifier,
    // token and key.
    const auto first = store.createLocalAdministrationCredential("Admin");
    const auto second = store.createLocalAdministrationCredential("Admin");
    EXPECT_NE(first.clientID, second.clientID);
    EXPECT_NE(first.token, second.token);
    EXPECT_NE(first.signingKey, second.signingKey);
    EXPECT_NE(first.token, first.signingKey);
    store.storePairedClient(UUID::random(), "Phone", "phone", "k", Scope::music);

    EXPECT_EQ(store.accessScope(first.token), Scope::administration);
    EXPECT_EQ(store.signingKey(second.token), second.signingKey);
    EXPECT_EQ(store.pairedClients().size(), 3u);
    const auto music = store.musicPairedClients();
    ASSERT_EQ(music.size(), 1u);
    EXPECT_EQ(music[0].label, "Phone");

    RawDatabase db(file);
    // Scope names are compared exactly, so "Music" is no known scope. The token still counts as
    // valid while accessScope gives nothing, so validity alone does not tell what a client may do.
    db.exec("UPDATE paired_clients SET access_scope = 'Music' WHERE label = 'Phone';");
    EXPECT_EQ(store.accessScope("phone"), std::nullopt);
    EXPECT_TRUE(store.isValidPairingToken("phone"));

    // Resetting removes administration credentials too, not just the music clients.
    store.resetPairings();
    for (const auto& token : {first.token, second.token, std::string("phone")}) {
        EXPECT_FALSE(store.isValidPairingToken(token));
        EXPECT_FALSE(store.touchPairedClient(token));
    }
    EXPECT_TRUE(store.pairedClients().empty());
}

TEST_F(PairedClientTest, TouchAndRevoke) {
    const auto id = UUID::random();
    store.storePairedClient(id, "Phone", "phone", "k", Scope::music);
    const auto before = Date::now();
    EXPECT_TRUE(store.touchPairedClient("phone"));
    // One letter in another case makes it a different token.
    EXPECT_FALSE(store.touchPairedClient("phonE"));
    ASSERT_TRUE(store.pairedClients().at(0).lastSeenAt);
    EXPECT_GE(*store.pairedClients().at(0).lastSeenAt, before);

    // The result tells whether a row was removed: false for an unknown identifier, and false again
    // once the client is gone.
    EXPECT_FALSE(store.revokePairedClient(UUID::random()));
    EXPECT_TRUE(store.revokePairedClient(id));
    EXPECT_FALSE(store.revokePairedClient(id));
    EXPECT_FALSE(store.isValidPairingToken("phone"));
    EXPECT_FALSE(store.touchPairedClient("phone"));
}

TEST_F(PairedClientTest, ListingRejectsCorruptRows) {
    store.storePairedClient(UUID::random(), "Phone", "phone", "k", Scope::music);
    RawDatabase db(file);
    db.exec("UPDATE paired_clients SET id = 'not-a-uuid';");
    // A row whose identifier cannot be parsed makes the whole listing throw instead of being
    // skipped.
    EXPECT_THROW(store.pairedClients(), StoreError);
}

TEST_F(PairedClientTest, PlaybackSessions) {
    // Neither this asset nor the client further down has a row of its own; a session can be
    // created without them.
    const auto asset = UUID::random();
    const auto before = Date::now();
    const auto session = store.createPlaybackSession(asset, std::nullopt);
    // Creation counts as the first play, so the two touches below bring the count to 3.
    EXPECT_EQ(session.playCount, 1);
    EXPECT_EQ(session.lastSeenAt, session.createdAt);
    EXPECT_GE(session.createdAt, before);
    RawDatabase db(file);
    EXPECT_EQ(db.query("SELECT client_id, play_count FROM playback_sessions;"), "NULL|1");

    EXPECT_TRUE(store.touchPlaybackSession(session.id));
    EXPECT_TRUE(store.touchPlaybackSession(session.id));
    EXPECT_FALSE(store.touchPlaybackSession(UUID::random()));
    const auto client = UUID::random();
    const auto later = store.createPlaybackSession(asset, client);
    const auto sessions = store.playbackSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0], later); // newest first
    EXPECT_EQ(sessions[1].playCount, 3);
    EXPECT_EQ(sessions[1].clientID, std::nullopt);

    // The limit is inclusive: a session last seen exactly at the given moment is recent, and one
    // second later it no longer is.
    const auto lastSeen = *sessions[0].lastSeenAt;
    EXPECT_TRUE(store.hasRecentPlaybackSession(lastSeen));
    EXPECT_FALSE(store.hasRecentPlaybackSession(Date{lastSeen.secondsSince1970 + 1}));
}

// Token look-ups are answered from memory between commits, so every change to the clients, made by
// this store, another connection or another process (the administration app, the command line),
// must count at the very next look-up, with the earlier answers (also "unknown") already held.
TEST_F(PairedClientTest, LookUpsSeeEveryCommittedChangeAtOnce) {
    const auto phoneID = UUID::random();
    store.storePairedClient(phoneID, "Phone", "phone", "k", Scope::music);
    const auto admin = store.createLocalAdministrationCredential("Admin");
    const auto newcomerHash = PairingCredentials::hash("newcomer");
    // The ASSERT inside returns from the lambda only, so a failed command is reported but the case
    // still runs on. It needs the sqlite3 program at this path.
    const auto inAnotherProcess = [this](const std::string& sql) {
        const auto result = tolvar::testing::runProgram("/usr/bin/sqlite3", {file.string(), sql});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    };
    // One change and the answers expected right after it: whether the phone's token is valid, the
    // administrator's scope (none if unknown), and whether the newcomer's token is valid.
    struct Case {
        std::string name;
        std::function<void()> change;
        bool phone;
        std::optional<Scope> adminScope;
        bool newcomer;
    };
    const std::vector<Case> cases{
        {"revoked through this store", [&] { store.revokePairedClient(phoneID); }, false,
         Scope::administration, false},
        {"revoked by another connection",
         [&] { RawDatabase(file).exec("DELETE FROM paired_clients WHERE label = 'Phone';"); }, false,
         Scope::administration, false},
        {"revoked by another process",
         [&] { inAnotherProcess("DELETE FROM paired_clients WHERE label = 'Phone';"); }, false,
         Scope::administration, false},
        {"every pairing reset by another process", [&] { inAnotherProcess("DELETE FROM paired_clients;"); },
         false, std::nullopt, false},
        {"scope lowered by another process",
         [&] { inAnotherProcess("UPDATE paired_clients SET access_scope = 'music';"); }, true, Scope::music,
         false},
        {"paired by another process",
         [&] {
             inAnotherProcess("INSERT INTO paired_clients (id, label, token_hash, access_scope, created_at) "
                              "VALUES ('" +
                              UUID::random().uuidString() + "', 'New', '" + newcomerHash + "', 'music', 0);");
         },
         true, Scope::administration, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from the same two rows, whatever the previous one deleted or altered.
        store.resetPairings();
        store.storePairedClient(phoneID, "Phone", "phone", "k", Scope::music);
        // Written by hand to bring back the same token; createLocalAdministrationCredential would
        // make a new one.
        RawDatabase(file).exec("INSERT INTO paired_clients (id, label, token_hash, access_scope, created_at) "
                               "VALUES ('" +
                               admin.clientID.uuidString() + "', 'Admin', '" +
                               PairingCredentials::hash(admin.token) + "', 'administration', 0);");
        for (int round = 0; round < 2; ++round) { // the second round is answered from memory
            ASSERT_TRUE(store.isValidPairingToken("phone"));
            ASSERT_EQ(store.accessScope(admin.token), Scope::administration);
            ASSERT_FALSE(store.isValidPairingToken("newcomer"));
        }
        // Nothing waits or reopens the store between the change and the look-ups.
        test.change();
        EXPECT_EQ(store.isValidPairingToken("phone"), test.phone);
        EXPECT_EQ(store.accessScope(admin.token), test.adminScope);
        EXPECT_EQ(store.isValidPairingToken("newcomer"), test.newcomer);
    }
}

// Many requests ask for the same tokens at once while another connection pairs one new device after
// another: a token is known to every look-up that starts after its pairing has committed, one whose
// pairing has not begun is unknown, and no asker is left waiting. Askers also ask for the token
// being paired right now, whose answer may be read before its commit and arrive after it.
TEST_F(PairedClientTest, ConcurrentLookUpsSeeEachPairingAsSoonAsItHasCommitted) {
    constexpr int kPairings = 300;
    const auto token = [](int index) { return "device-" + std::to_string(index); };
    // Each pairing is a single INSERT outside a transaction, so it has committed by the time exec
    // returns.
    const auto pair = [&](int index) {
        RawDatabase(file).exec("INSERT INTO paired_clients (id, label, token_hash, access_scope, created_at) "
                               "VALUES ('" +
                               UUID::random().uuidString() + "', 'D', '" +
                               PairingCredentials::hash(token(index)) + "', 'music', 0);");
    };
    // Device 0 must exist before the askers start, because committed begins at 0 and they expect
    // that token to be known.
    pair(0);
    std::atomic<int> committed{0}; // the last pairing known to have committed
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 16; ++t)
        askers.emplace_back([&] {
            while (!done) {
                // Read before the look-ups, so the pairing it names had committed before they
                // began.
                const int before = committed;
                const bool known = store.isValidPairingToken(token(before));
                store.isValidPairingToken(token(before + 1));
                const bool unknownKnown = store.isValidPairingToken(token(before + 2));
                // Pairing before + 2 starts only after committed has moved to before + 1. With
                // before = 5, knowing device-7 while committed is still 5 is therefore wrong; if
                // it has moved on, the answer proves nothing. The second read must come after the
                // look-up.
                if (!known || (unknownKnown && committed == before)) ++wrong;
            }
        });
    for (int index = 1; index <= kPairings; ++index) {
        pair(index);
        // Set only after the pairing has returned; the other way round, askers would expect a
        // token not yet committed.
        committed = index;
    }
    // The askers loop until this is set, so joining them first would never end.
    done = true;
    for (auto& asker : askers)
        asker.join();
    EXPECT_EQ(wrong, 0);
}
