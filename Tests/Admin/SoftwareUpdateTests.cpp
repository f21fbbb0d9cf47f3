/*
 * Tests the admin program's software updater, from parsing a feed and comparing versions to
 * replacing the installed folder and starting the new program. One HTTPS host with its own
 * certificate authority and signing keys serves the whole fixture suite. A test publishes an
 * archive and a feed there, queues the button presses in `answers`, starts a check and waits until
 * the expected alerts are recorded and the updater is idle. Feed address, public key and authority
 * file reach the updater through environment variables, which SetUp sets anew for each test. The
 * installed folder lies in a temporary directory and the relaunch is only recorded, so no real
 * installation is touched.
 */
#include "AdminTestSupport.hpp"

#include "AdminSettings.hpp"
#include "ServerLocalization.hpp"
#include "SoftwareUpdateInstaller.hpp"
#include "SoftwareUpdateManager.hpp"

#include "Platform/Base64.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Json.hpp"

#include <QDateTime>
#include <QPushButton>

#include <cstdlib>
#include <deque>
#include <memory>

namespace tolvar::testing {

namespace {

using Alert = SoftwareUpdateManager::Alert;
namespace fs = std::filesystem;

// The fatal assertion leaves only this function: a caller goes on with its next step after a
// failed command, although the test is already marked as failed. The program's error output in the
// message then names the first cause.
void run(const std::vector<std::string>& arguments) {
    const auto result = runProgram(arguments.front(), {arguments.begin() + 1, arguments.end()});
    ASSERT_EQ(result.exitStatus, 0) << arguments.front() << ": " << result.standardError;
}

// The plain English text of an error. Tests compare it with the start of an alert's message and
// also use it as the key for localized().
std::string errorText(SoftwareUpdateError::Code code) { return SoftwareUpdateError(code).what(); }

// A throwaway certificate authority, a certificate for 127.0.0.1 and two signing keys, made once, and
// the feed's HTTPS host serving the folder "site".
class UpdateHost {
public:
    // The steps build on each other: the authority must exist before it can sign the host's
    // certificate, and the feed server is launched last because it is handed the finished
    // certificate and key files.
    UpdateHost() {
        const auto path = [&](const char* name) { return (folder / name).string(); };
        fs::create_directories(folder / "site");
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
             "/CN=Tolvar Test CA"});
        run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"});
        writeFile(folder / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        run({"/usr/bin/openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile",
             path("ext.cnf")});
        // The updater is given the public half of signing.pem only. A signature made with
        // other.pem is therefore well formed but must not verify.
        for (const char* key : {"signing.pem", "other.pem"})
            run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", path(key)});
        run({"/usr/bin/openssl", "pkey", "-in", path("signing.pem"), "-pubout", "-outform", "DER", "-out",
             path("signing.der")});
        const auto der = readFile(folder / "signing.der");
        // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw key
        // bytes: of 44 bytes, the substring from offset 12 is the key. The updater's setting takes
        // just that part, in base64.
        publicKey = base64::encode(der.substr(der.size() - 32));

        process_ = ChildProcess::launch(
            "/usr/bin/python3", {repositoryFile("Tests/Admin/Fixtures/update-feed-server.py").string(),
                                 path("site"), path("server.pem"), path("server.key")});
        // Up to 200 rounds of 50 ms give the server about 10 seconds to report its port.
        for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
            // The output is read afresh in each round and may end in the middle of the number.
            // Waiting for the newline after "PORT " keeps "PORT 45" from being taken for the whole
            // of "PORT 45123"; the offset of 5 skips the word and its space.
            const auto output = process_->standardOutput();
            if (const auto at = output.find("PORT ");
                at != std::string::npos && output.find('\n', at) != std::string::npos)
                port = std::stoi(output.substr(at + 5));
            else
                QTest::qWait(50);
        }
        if (port == 0)
            throw std::runtime_error("the update host did not start: " + process_->standardError());
    }

    // The port is known only once the server has reported it, so addresses are built on demand and
    // not stored.
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // base64 of the signature of `bytes` by one of the two keys.
    std::string sign(const std::string& bytes, const char* key = "signing.pem") const {
        writeFile(folder / "to-sign", bytes);
        // Ed25519 signs the message itself and not a digest made beforehand, which is why -rawin
        // is passed. Each call overwrites the same two work files, so calls must not overlap.
        run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", (folder / key).string(), "-rawin", "-in",
             (folder / "to-sign").string(), "-out", (folder / "signature").string()});
        return base64::encode(readFile(folder / "signature"));
    }

    TemporaryDirectory folder;
    std::string publicKey;
    // Stays 0 until the server has printed its port; the constructor takes 0 after the wait as a
    // failed start.
    int port = 0;

private:
    // Declared after `folder`, so it is destroyed first, while the files it serves still exist.
    std::unique_ptr<ChildProcess> process_;
};

// A package folder as Scripts/package-admin lays it out, holding `version` and a marker file.
void makePackage(const fs::path& top, const std::string& version, const std::string& marker) {
    fs::create_directories(top / "bin");
    fs::create_directories(top / "share" / "tolvar");
    writeFile(top / "VERSION", version + "\n");
    writeFile(top / "bin" / "TolvarServerAdmin", "#!/bin/sh\nexit 0\n");
    // A newly written file has no execute permission. It is set here so that the program in the
    // archive is executable as well, since tar records the mode.
    fs::permissions(top / "bin" / "TolvarServerAdmin", fs::perms::owner_all);
    // The marker's file name tells two packages apart. After an update, new-marker present and
    // old-marker absent shows that the folder was replaced as a whole and not merged.
    writeFile(top / "share" / "tolvar" / marker, marker);
}

} // namespace

class SoftwareUpdateTest : public AdminFixture {
protected:
    static void SetUpTestSuite() { host = new UpdateHost(); }
    static void TearDownTestSuite() {
        delete host;
        host = nullptr;
    }

    void SetUp() override {
        AdminFixture::SetUp();
        ::setenv("TOLVAR_UPDATE_FEED_URL", host->url("/feed.json").c_str(), 1);
        ::setenv("TOLVAR_UPDATE_PUBLIC_KEY", host->publicKey.c_str(), 1);
        ::setenv("TOLVAR_UPDATE_CA_FILE", (host->folder / "ca.pem").c_str(), 1);
        auto stored = AdminSettings::open();
        // No automatic check unless a test asks for one.
        stored->setValue(SoftwareUpdater::kAutomaticChecksKey, true);
        // The time stamp holds automatic checks back, not the switch, which is on. With the last
        // check at the present moment the interval has not run out; a test that wants an automatic
        // check removes the stamp or moves it into the past.
        stored->setValue(SoftwareUpdater::kLastCheckTimeKey, QDateTime::currentSecsSinceEpoch());
        // A version skipped in an earlier test would otherwise keep automatic checks silent about
        // the same version here.
        stored->remove(SoftwareUpdater::kSkippedVersionKey);
        stored->remove(SoftwareUpdater::kInstalledVersionKey);
        // The host outlives the single test, so its folder is emptied. Until a test publishes, the
        // feed is missing and a check ends with a 404.
        fs::remove_all(host->folder / "site");
        fs::create_directories(host->folder / "site");

        makePackage(installed, "0.1.0", "old-marker");
        manager = SoftwareUpdateManager::create();
        // Stands in for the dialog: it records the alert and returns the index of the button to
        // press, taken from the front of `answers`. With no answer left it returns -1, which means
        // the alert was closed without a button.
        manager->setAlertPresenter([this](const Alert& alert) {
            alerts.push_back(alert);
            if (answers.empty()) return -1;
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
        manager->updater().setInstalledFolder(installed);
        // Records the program path instead of starting a second admin program. Tests read a set
        // `relaunched` as the sign that an installation ran to its end.
        manager->updater().setRelauncher([this](const QString& program, const QStringList&) {
            relaunched = program;
            return std::optional<std::string>();
        });
    }

    void TearDown() override {
        // The manager goes first because its presenter and relauncher hold `this` and write to
        // `alerts`, `answers` and `relaunched`. These members are declared after it, so left to
        // the destructor they would be gone before the manager.
        manager.reset();
        ::setenv("TOLVAR_UPDATE_FEED_URL", "", 1);
        ::unsetenv("TOLVAR_UPDATE_PUBLIC_KEY");
        ::unsetenv("TOLVAR_UPDATE_CA_FILE");
        AdminFixture::TearDown();
    }

    // A tar.gz whose top folder holds `version` in its VERSION file.
    std::string makeArchive(const std::string& version) {
        const auto staging = folder / "staging";
        // Starts from an empty tree, so nothing from an earlier archive gets into this one.
        fs::remove_all(staging);
        makePackage(staging / "TolvarServerAdmin", version, "new-marker");
        // With -C the paths in the archive begin at TolvarServerAdmin and not at the temporary
        // directory.
        run({"/usr/bin/tar", "-czf", (folder / "update.tar.gz").string(), "-C", staging.string(),
             "TolvarServerAdmin"});
        return readFile(folder / "update.tar.gz");
    }

    // The defaults describe an update that installs. A test changes the one field it is about, so
    // a refusal can be traced to that field.
    struct Publication {
        std::string version = "2.0.0";
        // Written to the VERSION file inside the archive, while `version` goes into the feed; the
        // two can be made to disagree.
        std::string archiveVersion = "2.0.0";
        // Added to the true archive size in the feed only; the archive itself stays as it is.
        std::int64_t lengthChange = 0;
        bool flipByte = false;
        const char* key = "signing.pem";
        std::string archiveURL; // default: the archive on the host
        // Number of spaces put into the feed's notes, to make the feed large without changing any
        // other field.
        std::size_t padding = 0;
    };

    void publish(const Publication& publication) {
        auto archive = makeArchive(publication.archiveVersion);
        // Signed before the byte is flipped, so the signature belongs to the intact archive.
        const auto signature = host->sign(archive, publication.key);
        // Changes one bit in the middle and keeps the size, so the length in the feed still
        // matches and only the signature can give the change away.
        if (publication.flipByte) archive[archive.size() / 2] ^= 0x01;
        writeFile(host->folder / "site" / "update.tar.gz", archive);
        json::Json feed{
            {"version", publication.version},
            {"build", "7"},
            {"url", publication.archiveURL.empty() ? host->url("/update.tar.gz") : publication.archiveURL},
            {"length", std::int64_t(archive.size()) + publication.lengthChange},
            {"signature", signature},
            {"notes", std::string(publication.padding, ' ')}};
        // The feed is written after the archive, so it does not name a file that is not there yet.
        writeFile(host->folder / "site" / "feed.json", feed.dump());
    }

    // Waits for `count` alerts and for the updater to be idle again.
    bool waitForAlerts(std::size_t count) {
        // An alert is recorded before its answer goes back to the updater, so the count alone
        // would return while the check is still running. Waiting for idle as well lets the
        // clean-up finish before a test looks at the folders or starts the next check.
        return waitUntil([&] { return alerts.size() >= count && manager->updater().canCheckForUpdates(); },
                         30000);
    }

    // The file's newline is kept, so expected values are written as "0.1.0\n".
    std::string installedVersion() const { return readFile(installed / "VERSION"); }
    // Work folders left beside the installed one.
    int leftovers() const {
        // Counts every other entry beside the installed folder, whatever its name, so a test need
        // not know what the updater calls its work folders.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(installed.parent_path()))
            if (entry.path() != installed) ++count;
        return count;
    }

    // Shared by the whole suite; SetUp clears what the previous test published.
    static inline UpdateHost* host = nullptr;
    // The extra "install" level holds nothing but the installed folder. The staging tree and the
    // archive lie one level up, where leftovers() does not count them.
    fs::path installed = folder / "install" / "TolvarServerAdmin";
    std::unique_ptr<SoftwareUpdateManager> manager;
    std::vector<Alert> alerts;
    // Button indexes, one for each coming alert in order: {0, 1} presses the first button of the
    // first alert and the second button of the next.
    std::deque<int> answers;
    std::optional<QString> relaunched;
};

TEST(SoftwareUpdateVersions, CurrentVersionFallsBackPerPart) {
    EXPECT_EQ(SoftwareUpdateManager::currentVersion(std::nullopt, std::nullopt), "1.0.0 (1)");
    EXPECT_EQ(SoftwareUpdateManager::currentVersion(QString("2.3"), QString("57")), "2.3 (57)");
    EXPECT_EQ(SoftwareUpdateManager::currentVersion(QString("2.3"), std::nullopt), "2.3 (1)");
    // Without arguments it gives the running program's own version, the text the alerts below are
    // compared with.
    EXPECT_EQ(SoftwareUpdateManager::currentVersion(), "0.1.0 (1)");
}

// Parts are compared as numbers: 1.10 is above 1.9 because 10 is above 9. A missing part counts as
// zero, so 1.0 equals 1, and leading zeros do not matter. The part with twenty nines does not fit
// a 64-bit integer and must still compare as larger. An empty part, a letter or an empty string
// gives no order at all, which is different from equal.
TEST(SoftwareUpdateVersions, CompareNumericallyAndRejectOtherForms) {
    const struct {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.10", "1.9", 1},
        {"2", "10", -1},
        {"1.0", "1", 0},
        {"01.2", "1.2", 0},
        {"0.1.0", "0.1.1", -1},
        {"1.2.3", "1.2", 1},
        {"99999999999999999999", "1", 1},
        {"1..2", "1", std::nullopt},
        {"1.a", "1", std::nullopt},
        {"", "1", std::nullopt},
        {"1.", "1", std::nullopt},
        {"v2", "1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(SoftwareUpdateFeedParsing, AcceptsOnlyCompleteHTTPSFeedsWithinTheLimits) {
    using Code = SoftwareUpdateError::Code;
    // Builds a complete feed and lets the caller alter it, so that each case below differs from an
    // accepted feed in one respect.
    const auto feed = [](const std::function<void(json::Json&)>& change) {
        json::Json object{{"version", "2.0.0"},
                          {"build", "7"},
                          {"url", "https://updates.example/a.tar.gz"},
                          {"length", 1000},
                          {"signature", base64::encode(std::string(64, 's'))}};
        change(object);
        return object.dump();
    };
    const auto item = SoftwareUpdateItem::parse(feed([](json::Json&) {}));
    EXPECT_EQ(item.displayVersion(), "2.0.0 (7)");
    EXPECT_EQ(item.length, 1000u);
    // The feed carries base64, while the parsed item holds the 64 decoded bytes, the size of an
    // Ed25519 signature; the case with 63 bytes below is refused.
    EXPECT_EQ(item.signature, std::string(64, 's'));
    // A build given as a JSON number is accepted and becomes text.
    EXPECT_EQ(SoftwareUpdateItem::parse(feed([](json::Json& f) { f["build"] = 57; })).build, "57");

    // A length of zero or less makes the feed invalid, while one byte above kArchiveLimit is
    // reported as an archive length error, so the two ends of the range have different codes.
    const struct {
        const char* name;
        std::function<void(json::Json&)> change;
        Code error;
    } cases[] = {
        {"no url", [](json::Json& f) { f.erase("url"); }, Code::feedInvalid},
        {"empty archive", [](json::Json& f) { f["length"] = 0; }, Code::feedInvalid},
        {"negative length", [](json::Json& f) { f["length"] = -5; }, Code::feedInvalid},
        {"over 512 MiB", [](json::Json& f) { f["length"] = SoftwareUpdateItem::kArchiveLimit + 1; },
         Code::archiveLength},
        {"short signature", [](json::Json& f) { f["signature"] = base64::encode(std::string(63, 's')); },
         Code::feedInvalid},
        {"version with a suffix", [](json::Json& f) { f["version"] = "2.0.0-beta"; }, Code::feedInvalid},
        {"archive over http", [](json::Json& f) { f["url"] = "http://updates.example/a.tar.gz"; },
         Code::archiveNotHTTPS},
        {"not an object", [](json::Json& f) { f = json::Json::array(); }, Code::feedInvalid},
    };
    for (const auto& c : cases) {
        try {
            SoftwareUpdateItem::parse(feed(c.change));
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SoftwareUpdateError& error) {
            EXPECT_EQ(error.code(), c.error) << c.name;
        }
    }
    // Text that is not JSON must also surface as the updater's own error type and not as the JSON
    // library's exception.
    EXPECT_THROW(SoftwareUpdateItem::parse("not json"), SoftwareUpdateError);
}

TEST(SoftwareUpdateInstallerSwap, FailedSecondRenameRestoresTheInstalledFolder) {
    TemporaryDirectory folder;
    makePackage(folder / "app", "0.1.0", "old-marker");
    // The folder "missing" does not exist, so the installed folder can be moved aside but nothing
    // can take its place. The swap must then move it back under its own name, which leaves no
    // "aside" folder behind.
    EXPECT_THROW(SoftwareUpdateInstaller::swap(folder / "app", folder / "missing", folder / "aside"),
                 SoftwareUpdateError);
    EXPECT_EQ(readFile(folder / "app" / "VERSION"), "0.1.0\n");
    EXPECT_FALSE(fs::exists(folder / "aside"));
}

TEST_F(SoftwareUpdateTest, NewerVersionIsOfferedVerifiedAndInstalledAndTheNewProgramStarted) {
    publish(Publication());
    const auto standIn = makeStandIn("");
    ASSERT_FALSE(ServerHostRuntime::shared().launch(standIn, {}, QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(standIn.toStdString() + ".log.args"); }));

    // Presses Install Update, then Install and Relaunch.
    answers = {0, 0};
    ASSERT_TRUE(manager->canCheckForUpdates());
    manager->checkForUpdates();
    // Waits for the relaunch and not for a number of alerts, because the second alert is already
    // recorded before the folder is replaced.
    ASSERT_TRUE(waitUntil([&] { return relaunched.has_value(); }, 30000)) << alerts.size();

    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, "Software Update Available");
    EXPECT_EQ(alerts[0].message, "Tolvar Server 2.0.0 (7) is available. You are running " +
                                     SoftwareUpdateManager::currentVersion() +
                                     ".\n\nThe signed update is verified before installation.");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"Install Update", "Remind Me Later", "Skip This Version"}));
    EXPECT_EQ(alerts[1].title, "Update Ready to Install");
    EXPECT_EQ(alerts[1].buttons, (QStringList{"Install and Relaunch", "Later"}));

    // The program to start is the one in the installed folder, not a path inside the download's
    // work folder.
    EXPECT_EQ(*relaunched, QString::fromStdString(SoftwareUpdateInstaller::programIn(installed).string()));
    EXPECT_EQ(installedVersion(), "2.0.0\n");
    EXPECT_TRUE(fs::exists(installed / "share" / "tolvar" / "new-marker"));
    EXPECT_FALSE(fs::exists(installed / "share" / "tolvar" / "old-marker"));
    EXPECT_EQ(leftovers(), 0);
    EXPECT_TRUE(waitUntil([&] { return terminationsOf(standIn) == 1; }));
    EXPECT_FALSE(ServerHostRuntime::shared().process());
    EXPECT_EQ(AdminSettings::open()->value(SoftwareUpdater::kInstalledVersionKey).toString(), "2.0.0");
    EXPECT_FALSE(manager->lastError());
}

TEST_F(SoftwareUpdateTest, OfferButtonsMapToInstallDismissAndSkip) {
    publish(Publication());
    // Remind Me Later, or the alert closed: nothing is kept, the next automatic check offers again.
    for (const int answer : {1, -1}) {
        alerts.clear();
        // Only the first check gets an answer. The offer from the background check finds the queue
        // empty and is closed with -1.
        answers = {answer};
        manager->checkForUpdates();
        ASSERT_TRUE(waitForAlerts(1));
        manager->updater().checkForUpdatesInBackground();
        ASSERT_TRUE(waitForAlerts(2)) << answer;
        EXPECT_EQ(alerts[1].title, "Software Update Available");
        EXPECT_FALSE(AdminSettings::open()->contains(SoftwareUpdater::kSkippedVersionKey));
    }

    // Skip This Version: automatic checks stay silent about it, a check by the user still offers it.
    alerts.clear();
    answers = {2};
    manager->checkForUpdates();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(AdminSettings::open()->value(SoftwareUpdater::kSkippedVersionKey).toString(), "2.0.0");
    const auto before = AdminSettings::open()->value(SoftwareUpdater::kLastCheckTimeKey).toLongLong();
    // A silent check gives no alert to wait for, so the stamp serves as the signal. If it was 1000
    // it is set to 990, and a value of 1000 or more shows that the background check has run.
    AdminSettings::open()->setValue(SoftwareUpdater::kLastCheckTimeKey, before - 10);
    manager->updater().checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] {
        return manager->updater().canCheckForUpdates() &&
               AdminSettings::open()->value(SoftwareUpdater::kLastCheckTimeKey).toLongLong() >= before;
    }));
    // Leaves time for a late alert to arrive before the count is taken to be final.
    QTest::qWait(100);
    EXPECT_EQ(alerts.size(), 1u);
    manager->checkForUpdates();
    ASSERT_TRUE(waitForAlerts(2));
    EXPECT_EQ(alerts[1].title, "Software Update Available");

    // Install, then Later when it is ready: nothing changes and the download is cleared away.
    alerts.clear();
    // Presses Install Update, then Later.
    answers = {0, 1};
    manager->checkForUpdates();
    ASSERT_TRUE(waitForAlerts(2));
    EXPECT_EQ(alerts[1].title, "Update Ready to Install");
    EXPECT_EQ(installedVersion(), "0.1.0\n");
    EXPECT_EQ(leftovers(), 0);
    EXPECT_FALSE(relaunched);
}

TEST_F(SoftwareUpdateTest, UntrustworthyUpdatesInstallNothing) {
    using Code = SoftwareUpdateError::Code;
    const struct {
        const char* name;
        std::function<void(Publication&)> change;
        Code error;
    } cases[] = {
        {"flipped byte", [](Publication& p) { p.flipByte = true; }, Code::signatureInvalid},
        {"other key", [](Publication& p) { p.key = "other.pem"; }, Code::signatureInvalid},
        {"VERSION differs from the feed", [](Publication& p) { p.archiveVersion = "2.0.1"; },
         Code::versionMismatch},
        {"feed states more bytes", [](Publication& p) { p.lengthChange = 1; }, Code::archiveLength},
        {"feed states fewer bytes", [](Publication& p) { p.lengthChange = -1; }, Code::archiveLength},
        {"archive over http", [](Publication& p) { p.archiveURL = "http://127.0.0.1:9/update.tar.gz"; },
         Code::archiveNotHTTPS},
        {"redirect to http",
         [](Publication& p) {
             // The address in the feed is HTTPS and passes the check made on the feed; only the
             // place it redirects to is plain http, so the refusal has to come during the
             // download.
             p.archiveURL =
                 host->url("/redirect?to=http://127.0.0.1:" + std::to_string(host->port) + "/update.tar.gz");
         },
         Code::redirectNotHTTPS},
        {"feed over 64 KiB", [](Publication& p) { p.padding = 64 * 1024; }, Code::feedTooLarge},
    };
    for (const auto& c : cases) {
        alerts.clear();
        Publication publication;
        c.change(publication);
        publish(publication);
        // Assigned and not appended: a case that fails before the first alert leaves its answers
        // unused, and they must not pile up for the next case.
        answers = {0, 0};
        manager->checkForUpdates();
        // Some cases fail while the feed is read and others only after the offer was accepted, so
        // the number of alerts differs. The wait therefore looks at the title of the last alert.
        ASSERT_TRUE(waitUntil(
            [&] {
                return !alerts.empty() && alerts.back().title == "Unable to Check for Updates" &&
                       manager->updater().canCheckForUpdates();
            },
            30000))
            << c.name;
        EXPECT_EQ(alerts.back().style, Alert::Style::warning) << c.name;
        // rfind with position 0 tests for a prefix, since details may follow the error text.
        EXPECT_EQ(alerts.back().message.toStdString().rfind(errorText(c.error), 0), 0u)
            << c.name << ": " << alerts.back().message.toStdString();
        EXPECT_EQ(manager->lastError(), alerts.back().message) << c.name;
        EXPECT_EQ(installedVersion(), "0.1.0\n") << c.name;
        EXPECT_TRUE(fs::exists(installed / "share" / "tolvar" / "old-marker")) << c.name;
        EXPECT_EQ(leftovers(), 0) << c.name;
        EXPECT_FALSE(relaunched) << c.name;
    }
}

TEST_F(SoftwareUpdateTest, AFolderThatIsNoPackageIsNeverReplaced) {
    // A build tree has the program but no VERSION beside its bin folder.
    fs::remove(installed / "VERSION");
    publish(Publication());
    answers = {0, 0};
    manager->checkForUpdates();
    ASSERT_TRUE(waitForAlerts(2));
    // The error takes the place of the "Update Ready to Install" question, so the folder is
    // refused before the user is asked to relaunch, and the second queued answer stays unused.
    EXPECT_EQ(alerts[1].title, "Unable to Check for Updates");
    EXPECT_EQ(alerts[1].message.toStdString().rfind(errorText(SoftwareUpdateError::Code::installFailed), 0),
              0u);
    EXPECT_TRUE(fs::exists(installed / "share" / "tolvar" / "old-marker"));
    EXPECT_EQ(leftovers(), 0);
    EXPECT_FALSE(relaunched);
}

TEST_F(SoftwareUpdateTest, NoNewerVersionShowsUpToDateWithTheRunningVersion) {
    // One older version and one equal to the running version; neither may be offered.
    for (const char* version : {"0.0.9", "0.1.0"}) {
        alerts.clear();
        Publication publication;
        publication.version = publication.archiveVersion = version;
        publish(publication);
        manager->checkForUpdates();
        ASSERT_TRUE(waitForAlerts(1)) << version;
        EXPECT_EQ(alerts[0].title, "You're Up to Date");
        EXPECT_EQ(alerts[0].message,
                  "Tolvar Server " + SoftwareUpdateManager::currentVersion() + " is the latest version.");
        EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
        EXPECT_EQ(installedVersion(), "0.1.0\n");
    }
}

TEST_F(SoftwareUpdateTest, UnusablePackageSettingsKeepTheUpdaterStopped) {
    const struct {
        const char* name;
        std::string feedURL;
        std::string publicKey;
        SoftwareUpdateError::Code error;
    } cases[] = {
        {"no feed", "", host->publicKey, SoftwareUpdateError::Code::noFeed},
        {"http feed", "http://127.0.0.1:" + std::to_string(host->port) + "/feed.json", host->publicKey,
         SoftwareUpdateError::Code::feedNotHTTPS},
        {"short key", host->url("/feed.json"), base64::encode(std::string(31, 'k')),
         SoftwareUpdateError::Code::invalidPublicKey},
    };
    for (const auto& c : cases) {
        // Created before the variables change, yet the errors below are those of the new values:
        // settings are read at the first query and not at creation.
        auto stopped = SoftwareUpdateManager::create();
        ::setenv("TOLVAR_UPDATE_FEED_URL", c.feedURL.c_str(), 1);
        ::setenv("TOLVAR_UPDATE_PUBLIC_KEY", c.publicKey.c_str(), 1);
        EXPECT_FALSE(stopped->canCheckForUpdates()) << c.name;
        EXPECT_EQ(stopped->lastError(), QString::fromStdString(errorText(c.error))) << c.name;
        // Asking for a check while the updater is stopped replaces the specific error with a
        // general one.
        stopped->checkForUpdates();
        EXPECT_EQ(stopped->lastError(), "The update service is not ready. Check the appcast and try again.");
    }
    // A later query tries again, and a started updater is not started anew.
    auto retried = SoftwareUpdateManager::create();
    // The settings of the last case, the short key, are still in force here.
    EXPECT_FALSE(retried->canCheckForUpdates());
    ::setenv("TOLVAR_UPDATE_FEED_URL", host->url("/feed.json").c_str(), 1);
    ::setenv("TOLVAR_UPDATE_PUBLIC_KEY", host->publicKey.c_str(), 1);
    EXPECT_TRUE(retried->canCheckForUpdates());
    ::setenv("TOLVAR_UPDATE_FEED_URL", "", 1);
    EXPECT_TRUE(retried->canCheckForUpdates());
}

TEST_F(SoftwareUpdateTest, AutomaticChecksAreDailyAndShowOnlyOffers) {
    // A missing feed: an automatic check shows nothing.
    AdminSettings::open()->remove(SoftwareUpdater::kLastCheckTimeKey);
    ASSERT_TRUE(manager->startUpdaterIfNeeded());
    // The feed is missing and no alert is expected, so the stored stamp together with an idle
    // updater marks the end of the check. The stamp is written even though the check failed.
    ASSERT_TRUE(waitUntil([&] {
        return AdminSettings::open()->contains(SoftwareUpdater::kLastCheckTimeKey) &&
               manager->updater().canCheckForUpdates();
    }));
    QTest::qWait(100);
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(manager->lastError());

    // A check a day later offers the update.
    publish(Publication());
    // Exactly one interval ago, which already counts as due.
    AdminSettings::open()->setValue(SoftwareUpdater::kLastCheckTimeKey,
                                    QDateTime::currentSecsSinceEpoch() -
                                        SoftwareUpdater::kAutomaticCheckIntervalSeconds);
    // A new manager is needed because the fixture's one has already started, and the automatic
    // check is made on starting.
    auto later = SoftwareUpdateManager::create();
    std::vector<Alert> shown;
    later->setAlertPresenter([&](const Alert& alert) {
        shown.push_back(alert);
        return -1;
    });
    ASSERT_TRUE(later->startUpdaterIfNeeded());
    ASSERT_TRUE(waitUntil([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].title, "Software Update Available");
}

TEST_F(SoftwareUpdateTest, ErrorAlertAndLastErrorFollowTheLanguage) {
    ServerLocalization::shared().setPreference(ServerLocalization::Language::german);
    manager->checkForUpdates(); // no feed on the host: 404
    // Kept in a variable and asserted only after the language is switched back: a fatal assertion
    // here would leave the test at once and the shared localization in German for the tests that
    // follow.
    const bool shown = waitForAlerts(1);
    const auto germanTitle = localized("Unable to Check for Updates");
    const auto germanError =
        localized(QString::fromStdString(errorText(SoftwareUpdateError::Code::feedUnavailable)));
    // Read while German is set, because the text is produced in the language of the moment it is
    // asked for.
    const auto germanLastError = manager->lastError();
    ServerLocalization::shared().setPreference(ServerLocalization::Language::automatic);
    ASSERT_TRUE(shown);
    EXPECT_EQ(alerts[0].title, germanTitle);
    // A literal, because comparing one localized text with another would not show that either is
    // German.
    EXPECT_EQ(germanError, "Die Update-Quelle konnte nicht geladen werden.");
    // The updater's text in German, followed by the network's own description.
    EXPECT_TRUE(alerts[0].message.startsWith(germanError + " ")) << alerts[0].message.toStdString();
    EXPECT_EQ(germanLastError, alerts[0].message);
    // Asked again after the switch back, the same error is in English.
    EXPECT_TRUE(manager->lastError().value_or("").startsWith(
        QString::fromStdString(errorText(SoftwareUpdateError::Code::feedUnavailable)) + " "));
}

TEST_F(SoftwareUpdateTest, SettingsPageShowsVersionButtonAndLastError) {
    ::setenv("TOLVAR_UPDATE_FEED_URL", "", 1);
    // Has its own manager so that the fixture's one stays unstarted until the feed address is
    // valid again.
    auto stopped = SoftwareUpdateManager::create();
    view->setUpdateManager(*stopped);
    view->selectSection(AdminView::Section::settings);
    EXPECT_EQ(labelTexts(view.get(), "currentVersion"), QStringList{SoftwareUpdateManager::currentVersion()});
    auto* button = view->findChild<QPushButton*>("checkForUpdates");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(labelTexts(view.get(), "updateError"), QStringList{"No update feed is configured."});
    ServerLocalization::shared().setPreference(ServerLocalization::Language::japanese);
    // Read before the switch back and compared after it, so a mismatch cannot leave the language
    // changed. The label follows the language without the section being selected again.
    const auto japanese = labelTexts(view.get(), "updateError");
    ServerLocalization::shared().setPreference(ServerLocalization::Language::automatic);
    EXPECT_EQ(japanese, QStringList{QString::fromUtf8("アップデートフィードが設定されていません。")});

    ::setenv("TOLVAR_UPDATE_FEED_URL", host->url("/feed.json").c_str(), 1);
    Publication current;
    // The same version as the running one, so the click ends in a single alert and no download is
    // offered.
    current.version = current.archiveVersion = "0.1.0";
    publish(current);
    view->setUpdateManager(*manager);
    // Looked up again, so the test does not depend on the page keeping its old button when the
    // manager changes.
    button = view->findChild<QPushButton*>("checkForUpdates");
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_TRUE(waitForAlerts(1));
    EXPECT_EQ(alerts[0].title, "You're Up to Date");
    EXPECT_TRUE(labelTexts(view.get(), "updateError").isEmpty());
}

} // namespace tolvar::testing
