/*
 * Runs the real server binary once per command and checks its exit status, standard output and
 * standard error, mostly word for word. What a command stored is then read straight from the
 * SQLite file through a separate connection, so a wrong answer from the program cannot hide behind
 * its own reading. Commands share nothing but the database path of the fixture, and state builds
 * up from one run to the next within a test. Tests therefore depend on the order of their steps:
 * clients are created first, then listed, revoked or counted.
 */
#include "Model/PairingCredentials.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <regex>

using namespace tolvar;
using tolvar::testing::ProgramResult;
using tolvar::testing::runProgram;
using tolvar::testing::serverBinary;
using tolvar::testing::TemporaryDirectory;
using tolvar::testing::writeFile;

namespace {

// Compared byte for byte with the tail of standard error, so any change to the program's usage
// text has to be made here too. The adjacent literals join into two lines: the first ends after
// "service", the second is the whole "Usage:" line.
const std::string kUsage = "Tolvar Server bootstrap — private LAN library service\n"
                           "Usage: tolvar-server --version | --scan <music-root> [--database <index.sqlite>] "
                           "| --serve <index.sqlite> "
                           "[--root <music-root> ...] [--bind <host>] [--port <1-65535>] [--trusted-proxy "
                           "<ip> ...] | --create-admin "
                           "<index.sqlite> [--label <name>] | --clients <index.sqlite> | --revoke-client "
                           "<uuid> --database <index.sqlite> | "
                           "--reset-pairings --database <index.sqlite>\n";

ProgramResult run(const std::vector<std::string>& arguments) { return runProgram(serverBinary(), arguments); }

// A line feed ends a line rather than starting another, so "a\nb\n" gives two entries, not three,
// and empty text gives none. Empty lines in the middle are kept. The checks on line counts rely on
// this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further line feed `end` is npos, and npos minus `start` is still a huge count,
        // which substr cuts to the end of the text.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

// Returns rows joined by line feeds and columns by "|", so a whole result fits in one comparison.
// Statements that return no rows, such as UPDATE and INSERT, run in the first step and give "". A
// statement that fails to prepare gives "" as well, and only the first statement in `sql` is run.
std::string query(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (!out.empty()) out += "\n";
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = sqlite3_column_text(statement, c);
                if (c > 0) out += "|";
                // SQLite returns a null pointer for an SQL NULL, which must not be appended to a
                // string. The word NULL keeps it apart from an empty text.
                out += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
        }
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while
    // one is left. Finalizing null, as after a failed prepare, does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

struct Created {
    std::string clientID, token, signingKey;
};

// Runs a command that creates an administrator, checks the form of all it prints and hands back
// the three values for comparison with the database. `expectedLabel` is the label as printed,
// which differs from the one passed when it holds characters that get escaped.
Created createAdmin(const std::vector<std::string>& arguments, const std::string& expectedLabel) {
    const auto result = run(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto printed = lines(result.standardOutput);
    EXPECT_EQ(printed.size(), 4u) << result.standardOutput;
    // ASSERT macros need a function that returns void, so this check stops the indexing below from
    // running past the end. The caller then gets three empty strings.
    if (printed.size() != 4) return {};
    EXPECT_EQ(printed[0], "Administration credential created for " + expectedLabel +
                              ". Store these values securely; the token is shown only now.");
    // Only upper-case hexadecimal digits pass. RevokeAndReset builds on this when it sends the
    // same id in lower case.
    const std::regex id("clientID=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})");
    // regex_match has to cover the whole line, so padding or any text after the 43 characters
    // fails the test.
    const std::regex token("token=([A-Za-z0-9_-]{43})");
    const std::regex key("signingKey=([A-Za-z0-9_-]{43})");
    std::smatch m1, m2, m3;
    EXPECT_TRUE(std::regex_match(printed[1], m1, id)) << printed[1];
    EXPECT_TRUE(std::regex_match(printed[2], m2, token)) << printed[2];
    EXPECT_TRUE(std::regex_match(printed[3], m3, key)) << printed[3];
    return {m1[1], m2[1], m3[1]};
}

// GoogleTest builds a new fixture for each test, so every test starts without a database.
class StoreCommandsTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    // Built from `folder`, which must stay declared above it because members are initialized in
    // that order. The "data" folder is not made here: the first command that creates a database
    // has to make it.
    std::string database = (folder / "data" / "index.sqlite").string();
};

} // namespace

TEST_F(StoreCommandsTest, CreateAdminPrintsTheCredentialOnceAndStoresOnlyTheTokenHash) {
    // Options may stand before the command, and the first of two labels wins: "Desk", not "Other".
    const auto first =
        createAdmin({"--label", "Desk", "--create-admin", database, "--label", "Other"}, "Desk");
    // The signing key is stored as printed, while of the token only the hash is kept.
    EXPECT_EQ(query(database, "SELECT id, label, token_hash, signing_key, access_scope FROM paired_clients;"),
              first.clientID + "|Desk|" + PairingCredentials::hash(first.token) + "|" + first.signingKey +
                  "|administration");
    EXPECT_EQ(
        query(database, "SELECT COUNT(*) FROM paired_clients WHERE token_hash = '" + first.token + "';"),
        "0");

    // Without --label a default label is used, whereas an explicit empty label below stays empty.
    // Each call adds a client, hence three rows at the end.
    const auto second = createAdmin({"--create-admin", database}, "Local Server Administrator");
    EXPECT_NE(second.token, first.token);
    createAdmin({"--create-admin", database, "--label", ""}, "");
    EXPECT_EQ(query(database, "SELECT COUNT(*) FROM paired_clients;"), "3");
}

TEST_F(StoreCommandsTest, ClientsListsEveryClientOldestFirst) {
    std::filesystem::create_directories(folder / "data");
    writeFile(database, ""); // an empty file is a new database
    auto empty = run({"--clients", database});
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.standardOutput, "");

    const auto admin = createAdmin({"--create-admin", database, "--label", "Admin"}, "Admin");
    // There is one row so far, so no WHERE is needed. Fixed times make the listing predictable and
    // put this client before the one inserted next, at 1709700000.
    query(database, "UPDATE paired_clients SET created_at = 1709662062.75;");
    query(database,
          "INSERT INTO paired_clients (id, label, token_hash, created_at, last_seen_at, access_scope) VALUES "
          "('0A1B2C3D-0000-4000-8000-00000000000A', 'Phone\twith tab', 'h', 1709700000, 1709712345.9, "
          "'music');");
    const auto listed = run({"--clients", database});
    EXPECT_EQ(listed.exitStatus, 0);
    // Fractions of a second are cut, not rounded: 1709662062.75 shows as 18:07:42 and 1709712345.9
    // as 08:05:45. Tabs separate the columns, so the tab inside the label is printed as a
    // backslash and a "t". A NULL last_seen_at reads "never".
    EXPECT_EQ(listed.standardOutput,
              admin.clientID +
                  "\tAdmin\tcreated=2024-03-05T18:07:42Z\tlastSeen=never\n"
                  "0A1B2C3D-0000-4000-8000-00000000000A\tPhone\\twith tab\tcreated=2024-03-06T04:40:00Z\t"
                  "lastSeen=2024-03-06T08:05:45Z\n");
}

TEST_F(StoreCommandsTest, RevokeAndReset) {
    const auto admin = createAdmin({"--create-admin", database}, "Local Server Administrator");
    std::string lower = admin.clientID;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });

    // A well-formed id that no client has is a failure of the command, with its own message. A
    // malformed id is a usage error, as DispatchOrderAndUnmatchedArguments shows.
    const auto unknown =
        run({"--revoke-client", "00000000-0000-4000-8000-000000000000", "--database", database});
    EXPECT_NE(unknown.exitStatus, 0);
    EXPECT_EQ(unknown.standardOutput, "");
    EXPECT_NE(unknown.standardError.find("The paired client was not found."), std::string::npos);

    // The id is matched whatever its case and printed back in upper case.
    const auto revoked = run({"--database", database, "--revoke-client", lower});
    EXPECT_EQ(revoked.exitStatus, 0) << revoked.standardError;
    EXPECT_EQ(revoked.standardOutput, "Revoked paired client " + admin.clientID + "\n");
    EXPECT_EQ(query(database, "SELECT COUNT(*) FROM paired_clients;"), "0");

    // Two clients, so that the reset is seen to remove more than one.
    createAdmin({"--create-admin", database}, "Local Server Administrator");
    createAdmin({"--create-admin", database}, "Local Server Administrator");
    const auto reset = run({"--reset-pairings", "--database", database});
    EXPECT_EQ(reset.exitStatus, 0);
    EXPECT_EQ(reset.standardOutput, "All paired clients have been revoked.\n");
    EXPECT_EQ(query(database, "SELECT COUNT(*) FROM paired_clients;"), "0");
}

TEST_F(StoreCommandsTest, DispatchOrderAndUnmatchedArguments) {
    // Both commands given: neither runs, nothing is made.
    const auto both = run({"--clients", database, "--create-admin", database});
    EXPECT_EQ(both.exitStatus, 2);
    EXPECT_EQ(both.standardError, "Unexpected argument: --clients\n" + kUsage);
    EXPECT_FALSE(std::filesystem::exists(database));
    createAdmin({"--create-admin", database}, "Local Server Administrator");

    // Commands without their path, options without their value, a malformed id and no arguments at
    // all. The client created above must survive them, which the count at the end checks.
    const std::vector<std::vector<std::string>> unmatched = {
        {},
        {"--create-admin"},
        {"--clients"},
        {"--revoke-client", "not-a-uuid", "--database", database},
        {"--revoke-client", "00000000-0000-4000-8000-000000000000"},
        {"--reset-pairings"},
        {"--reset-pairings", "--database"},
        {"--serve"},
    };
    for (const auto& arguments : unmatched) {
        const auto result = run(arguments);
        std::string shown;
        for (const auto& a : arguments)
            shown += a + " ";
        // A usage error: what was wrong, then the usage, on standard error, status 2.
        EXPECT_EQ(result.exitStatus, 2) << shown;
        EXPECT_TRUE(result.standardError.ends_with("\n" + kUsage)) << shown << result.standardError;
        EXPECT_EQ(result.standardOutput, "") << shown;
    }
    EXPECT_EQ(query(database, "SELECT COUNT(*) FROM paired_clients;"), "1");
}

// Commands that only read or revoke never make a database: a mistyped path is refused and nothing
// is created, where the commands that build a library still make a new one.
TEST_F(StoreCommandsTest, ReadingAndRevokingCommandsRefuseADatabaseThatDoesNotExist) {
    const auto missing = folder / "missing" / "q.sqlite";
    // The parent of this path is a regular file, so the lookup fails in another way than for a
    // missing folder, yet the message is the same.
    const auto underAFile = folder / "file" / "q.sqlite";
    writeFile(folder / "file", "");
    for (const auto& path : {missing, underAFile}) {
        // The first list is spelled out as a vector because the type of the whole braced range is
        // deduced from it.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--clients", path.string()},
              {"--revoke-client", "00000000-0000-4000-8000-000000000000", "--database", path.string()},
              {"--reset-pairings", "--database", path.string()}}) {
            SCOPED_TRACE(arguments.front() + " " + path.string());
            const auto result = run(arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardOutput, "");
            EXPECT_EQ(result.standardError, "No library database at " + path.string() + "\n");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    // The one entry left is "file", written above, so no command left a database or a companion
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);

    // The path refused above works for a command that may create: it makes the missing folder and
    // the database.
    createAdmin({"--create-admin", missing.string()}, "Local Server Administrator");
    EXPECT_TRUE(std::filesystem::is_regular_file(missing));
}

// A database that cannot be opened ends the command with one line that names the file and says why.
TEST_F(StoreCommandsTest, AStoreThatCannotOpenNamesTheFileAndTheReason) {
    const auto base = folder.path();
    std::filesystem::create_directories(base / "folder.sqlite");
    // It needs some content, because an empty file is accepted as a new database.
    writeFile(base / "text.sqlite", "this is not a database, only some text that is long enough\n");
    writeFile(base / "file", "");
    struct Case {
        std::filesystem::path file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {base / "folder.sqlite", "Is a directory"},
        {base / "text.sqlite", "file is not a database"},
        {base / "file" / "new.sqlite", (base / "file").string() + ": Not a directory"},
    };
    for (const auto& [file, reason] : cases) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--create-admin", file.string()},
              {"--reset-pairings", "--database", file.string()}}) {
            // Reset answers a path that does not exist with "No library database at", so only the
            // creating command reaches the open error for "file/new.sqlite".
            if (arguments.front() == "--reset-pairings" && !std::filesystem::exists(file)) continue;
            SCOPED_TRACE(arguments.front() + " " + file.string());
            const auto result = run(arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardOutput, "");
            EXPECT_EQ(result.standardError,
                      "Unable to open index database: " + file.string() + ": " + reason + "\n");
        }
    }
}

// Root writes into any folder, so a read-only folder shows its fault only to another user.
TEST_F(StoreCommandsTest, ADatabaseInAReadOnlyFolderNamesTheFolderThatCannotBeMade) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const auto readOnly = folder / "read-only";
    std::filesystem::create_directories(readOnly);
    writeFile(readOnly / "index.sqlite", "");
    // Without write permission the files inside can still be found and read, but nothing can be
    // added beside them.
    std::filesystem::permissions(readOnly,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto existing = run({"--clients", (readOnly / "index.sqlite").string()});
    const auto fresh = run({"--create-admin", (readOnly / "new.sqlite").string()});
    // Restored before the checks, since the entries of a folder without write permission cannot be
    // removed at cleanup.
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
    EXPECT_EQ(existing.exitStatus, 1);
    EXPECT_EQ(existing.standardError, "Unable to open index database: " + (readOnly / "index.sqlite").string() +
                                          ": " + readOnly.string() + ": Permission denied\n");
    EXPECT_EQ(fresh.exitStatus, 1);
    EXPECT_EQ(fresh.standardError, "Unable to open index database: " + (readOnly / "new.sqlite").string() +
                                       ": " + readOnly.string() + ": Permission denied\n");
    EXPECT_FALSE(std::filesystem::exists(readOnly / "new.sqlite"));
}

namespace {

// Outside text (a root path, a client label) holding a line feed and an escape sequence can never start a
// console line of its own: each stays one line, escaped.
TEST_F(StoreCommandsTest, OutsideTextNeverForgesAConsoleLine) {
    // The line feed would start a line that looks like the program's own scan output, and the
    // escape sequence would clear a terminal.
    const std::string forged = "x\n[SCAN] run FORGED completed\x1b[2J";
    const std::string escaped = "x\\n[SCAN] run FORGED completed\\x1B[2J";
    // Only the start of a line matters: the forged words may well appear further along, after the
    // escaped line feed.
    const auto noForgedLine = [](const std::string& output) {
        for (const auto& line : lines(output))
            EXPECT_NE(line.rfind("[SCAN] run FORGED", 0), 0u) << output;
    };

    const auto missing = (folder / ("Music" + forged)).string();
    const auto failed = run({"--scan", missing, "--database", database});
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.standardError, "No such folder: " + (folder / ("Music" + escaped)).string() + "\n");
    noForgedLine(failed.standardOutput);

    // The same name as the missing folder above, now created, since a line feed is valid in a
    // POSIX file name. This takes the text through a scan that succeeds.
    const auto root = folder / ("Music" + forged);
    std::filesystem::create_directories(root);
    const auto scanned = run({"--scan", root.string(), "--database", database});
    EXPECT_EQ(scanned.exitStatus, 0) << scanned.standardError;
    EXPECT_NE(scanned.standardOutput.find("root=" + (folder / ("Music" + escaped)).string() + "\n"),
              std::string::npos)
        << scanned.standardOutput;
    noForgedLine(scanned.standardOutput);

    // createAdmin expects exactly four lines, so a raw line feed in the label would already fail
    // there.
    const auto created = createAdmin({"--create-admin", database, "--label", forged}, escaped);
    const auto listed = run({"--clients", database});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    const auto rows = lines(listed.standardOutput);
    ASSERT_EQ(rows.size(), 1u) << listed.standardOutput;
    EXPECT_EQ(rows[0].rfind(created.clientID + "\t" + escaped + "\tcreated=", 0), 0u) << rows[0];
}

} // namespace
