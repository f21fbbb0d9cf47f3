#include "AdminTestSupport.hpp"

#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include "Model/ServerAccessContracts.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>

#include <cstdlib>

namespace tolvar {
// Lets a failed comparison print the endpoint as JSON. It has to be in the endpoint's own
// namespace, where GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(const ServerEndpoint& endpoint, std::ostream* out) {
    *out << json::dump(endpoint.toJSON());
}
} // namespace tolvar

namespace tolvar::testing {
namespace {

const QString kValidationMessage =
    "External access must be a plain HTTPS origin, such as https://music.example.com.";
// The same text is expected in two places: as the view's message and as the diagnostic stored with
// the endpoint.
const QString kSuccessText =
    "HTTPS health check succeeded. This address is reachable; it becomes trusted only "
    "after a paired client verifies this Server instance.";

std::string openssl(const std::vector<std::string>& arguments) {
    // A failed run is recorded with OpenSSL's own error output, but the test goes on.
    const auto result = runProgram("/usr/bin/openssl", arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput;
}

// A throwaway CA that the process's default TLS configuration trusts, a certificate for 127.0.0.1
// signed by it, and a self-signed one that nothing trusts.
class Certificates {
public:
    // Made on first use and kept until the process ends, because creation takes several OpenSSL
    // runs and changes the process-wide TLS defaults. The temporary folder lives just as long, so
    // the paths stay valid.
    static const Certificates& shared() {
        static const Certificates certificates;
        return certificates;
    }
    std::filesystem::path signedCertificate, signedKey, selfSignedCertificate, selfSignedKey;

private:
    Certificates() {
        const auto f = [&](const char* name) { return (folder_ / name).string(); };
        // The options shared by all three key requests: an elliptic curve key on P-256, left
        // unencrypted by -nodes so that no passphrase is asked for.
        const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes"};
        // The head is taken by value and extended, so ecKey can be reused unchanged for each
        // command.
        const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=Tolvar Test CA", "-keyout", f("ca.key"),
                      "-out", f("ca.pem")},
                     ecKey));
        // Only a signing request is made here; the certificate comes from the CA two steps later.
        openssl(with(
            {"req", "-new", "-subj", "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr")},
            ecKey));
        // A client matches a host given as an IP address against the alternative names, not the
        // common name. The request carries no extensions, so signing has to take them from this
        // file.
        writeFile(folder_ / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        openssl({"x509", "-req", "-days", "2", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey",
                 f("ca.key"), "-CAcreateserial", "-extfile", f("server.ext"), "-out", f("server.pem")});
        // It names the same host and is valid for the same time as the signed one, so missing
        // trust is the only reason left to refuse it.
        openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1", "-keyout", f("self.key"), "-out", f("self.pem")},
                     ecKey));
        signedCertificate = f("server.pem");
        signedKey = f("server.key");
        selfSignedCertificate = f("self.pem");
        selfSignedKey = f("self.key");
        // The CA is added to a copy of the current defaults, which keeps the authorities already
        // trusted, and the copy is then put back. Connections that use the default configuration
        // trust the CA only from here on, so certificates must be requested before the first
        // health check.
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QString::fromStdString(f("ca.pem")));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    TemporaryDirectory folder_;
};

// The owner's HTTPS proxy in front of the server (Fixtures/https-health.py), ended with the test.
class HTTPSProxy {
public:
    HTTPSProxy(const std::filesystem::path& certificate, const std::filesystem::path& key,
               std::filesystem::path control)
        : control_(std::move(control)) {
        process_.setProgram("python3");
        // TOLVAR_SOURCE_DIR must name the source folder; without it the path would begin at /Tests
        // and the script would not be found.
        process_.setArguments(
            {QString(std::getenv("TOLVAR_SOURCE_DIR")) + "/Tests/Admin/Fixtures/https-health.py",
             QString::fromStdString(certificate.string()), QString::fromStdString(key.string()),
             QString::fromStdString(control_.string())});
        process_.start();
        // The script's first output line is its port. The wait also ends if the process exits, so
        // a failed start does not use up the whole time limit; the port is then 0 and no request
        // succeeds.
        waitUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; });
        port_ = process_.readLine().trimmed().toInt();
    }
    ~HTTPSProxy() {
        process_.kill();
        // Waits for the killed process to be gone, since a QProcess should not be destroyed while
        // its program still runs.
        process_.waitForFinished(5000);
    }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
    void answer(int status, double delaySeconds = 0) {
        // The control file holds the status and the delay: answer(200, 1.0) writes "200 1.000000".
        writeFile(control_, std::to_string(status) + " " + std::to_string(delaySeconds));
    }
    // The request lines printed so far (each is printed before its answer is sent).
    QString requests() {
        // Waits up to two seconds, but only when nothing has arrived yet. Reading empties the
        // buffer, so each call returns just the lines since the one before.
        if (!process_.bytesAvailable()) process_.waitForReadyRead(2000);
        return QString::fromUtf8(process_.readAll());
    }
    void forgetRequests() { process_.readAll(); }

private:
    std::filesystem::path control_;
    QProcess process_;
    int port_ = 0;
};

// Port 0 lets the system choose. The probe closes on return, so the number can serve a server
// started later or stand for a port where connections are refused.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class ExternalAccess : public AdminFixture {
protected:
    std::optional<ServerEndpoint> stored() {
        // Opens the database anew for each look, so the answer is what was written and not what
        // the window remembers.
        for (const auto& endpoint : SQLiteLibraryStore(database).serverEndpoints())
            if (endpoint.kind == ServerEndpointKind::wan) return endpoint;
        return std::nullopt;
    }
    // Exactly this record (the store would write a new address as configured, whatever is passed).
    void store(const ServerEndpoint& endpoint) {
        SQLiteLibraryStore library(database);
        library.removeServerEndpoint(ServerEndpointKind::wan);
        library.upsertServerEndpoint(endpoint);
        // The window works with the endpoint it loaded last, so the new record has to be read in
        // before an action is tried on it.
        view->refresh(true);
    }
    // Runs a test of the stored address to its end.
    void verify() {
        view->verifyWANEndpoint();
        // The wait runs the event loop, without which the reply would never be delivered. The
        // limit of 20 seconds only bounds a test that hangs.
        ASSERT_TRUE(waitUntil([&] { return !view->wanVerificationInProgress(); }, 20000));
    }
};

TEST_F(ExternalAccess, SavingAcceptsOnlyPlainHTTPSOrigins) {
    // Both the reachable state and the diagnostic differ from what saving writes, so an untouched
    // record can be told from one that was started over.
    const ServerEndpoint old{ServerEndpointKind::wan, "https://old.example.com",
                             ServerEndpointState::reachable, std::nullopt, "checked"};
    struct Case {
        const char* typed;
        const char* storedAs; // nullptr: refused
    };
    // Surrounding white space is trimmed, but an accepted address is otherwise stored as typed:
    // the trailing slash and the capital HTTPS stay. A port is allowed, while a path, query,
    // fragment, user name or password is refused.
    const Case cases[] = {
        {"https://music.example.com", "https://music.example.com"},
        {"  https://music.example.com\n", "https://music.example.com"},
        {"https://music.example.com/", "https://music.example.com/"},
        {"https://music.example.com:8443", "https://music.example.com:8443"},
        {"HTTPS://music.example.com", "HTTPS://music.example.com"},
        // Saving the tested address again starts it over as configured.
        {"https://old.example.com", "https://old.example.com"},
        {"http://music.example.com", nullptr},
        {"https://music.example.com/tolvar", nullptr},
        {"https://music.example.com/?x=1", nullptr},
        {"https://music.example.com/#top", nullptr},
        {"https://owner@music.example.com", nullptr},
        {"https://:secret@music.example.com", nullptr},
        {"music.example.com", nullptr},
        {"https://", nullptr},
        {"https://music example.com", nullptr},
        {"", nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.typed);
        store(old);
        view->setWANEndpointText(test.typed);
        view->saveWANEndpoint();
        const auto endpoint = stored();
        ASSERT_TRUE(endpoint);
        if (!test.storedAs) {
            EXPECT_EQ(view->message(), kValidationMessage);
            EXPECT_EQ(*endpoint, old);
            // A refused address stays in the field as typed, spaces included, so that it can be
            // corrected.
            EXPECT_EQ(view->wanEndpointText(), test.typed);
            continue;
        }
        EXPECT_EQ(view->message(),
                  "External HTTPS address saved. Test it after your proxy and certificate are ready.");
        // Saving clears the old diagnostic and returns the state to configured, as the earlier
        // test says nothing about the new entry.
        EXPECT_EQ(*endpoint, (ServerEndpoint{ServerEndpointKind::wan, test.storedAs,
                                             ServerEndpointState::configured, std::nullopt, std::nullopt}));
        EXPECT_EQ(view->wanEndpointText(), test.storedAs);
    }
}

TEST_F(ExternalAccess, TheHealthTestRecordsReachableOnlyForA200) {
    const auto& certificates = Certificates::shared();
    HTTPSProxy proxy(certificates.signedCertificate, certificates.signedKey, folder / "control");
    // Both proxies read the same control file, so one call to answer sets the status for either of
    // them.
    HTTPSProxy untrusted(certificates.selfSignedCertificate, certificates.selfSignedKey, folder / "control");
    // Accepts connections and never says a word.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Shortens the wait for the silent server: its TCP connection opens, but the TLS handshake
    // gets no reply until one second has passed.
    view->setWANTestTimeout(1000);
    struct Case {
        const char* name;
        QString url;
        int status;
        bool reachable;
        const char* reason = nullptr; // the failure's exact wording, where it is ours
    };
    // For the refused and the silent address the status has no effect, as no HTTP answer ever
    // comes. The 204 case shows why the status itself must be compared with 200: the network
    // client reports no error for it.
    const Case cases[] = {
        {"200", proxy.origin(), 200, true},
        {"200 behind an origin with a trailing slash", proxy.origin() + "/", 200, true},
        {"404", proxy.origin(), 404, false},
        {"an untrusted certificate", untrusted.origin(), 200, false},
        {"a refused connection", QStringLiteral("https://127.0.0.1:%1").arg(freePort()), 200, false},
        {"no answer in time", QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()), 200, false,
         "Socket operation timed out"},
        {"a status that is not an error to the client", proxy.origin(), 204, false, "HTTP 204 No Content"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        proxy.answer(test.status);
        // A tested record that carried a verification time and another diagnostic.
        store({ServerEndpointKind::wan, test.url.toStdString(), ServerEndpointState::configured, std::nullopt,
               "earlier"});
        verify();
        const auto endpoint = stored();
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->url, test.url.toStdString());
        // Even a successful check leaves the verification time empty: the address is reachable,
        // not yet verified by a paired client.
        EXPECT_FALSE(endpoint->lastVerifiedAt);
        const auto diagnostic = QString::fromStdString(endpoint->diagnostic.value_or(""));
        EXPECT_EQ(view->message(), diagnostic);
        if (test.reachable) {
            EXPECT_EQ(endpoint->state, ServerEndpointState::reachable);
            EXPECT_EQ(diagnostic, kSuccessText);
            // Exactly one request, and the same path for both spellings of the origin: the
            // trailing slash must not lead to //healthz.
            EXPECT_EQ(proxy.requests(), "GET /healthz\n");
        } else {
            EXPECT_EQ(endpoint->state, ServerEndpointState::configured);
            EXPECT_TRUE(diagnostic.startsWith("HTTPS health check failed: ")) << diagnostic.toStdString();
            // Where the network library words the reason, only its presence is checked: more than
            // three characters must follow the prefix.
            EXPECT_GT(diagnostic.size(), QString("HTTPS health check failed: ").size() + 3);
            if (test.reason) {
                EXPECT_EQ(diagnostic, QString("HTTPS health check failed: ") + test.reason);
            }
        }
        // The failure branch does not read the proxy's output, so the 404 and 204 cases leave
        // their request lines behind. Dropping them keeps each success check to its own request.
        proxy.forgetRequests();
    }
}

TEST_F(ExternalAccess, AnOutcomeForAnAddressRemovedOrReplacedMeanwhileIsDropped) {
    const auto& certificates = Certificates::shared();
    HTTPSProxy proxy(certificates.signedCertificate, certificates.signedKey, folder / "control");
    // The delay of one second leaves time to change the address while the request is still open.
    proxy.answer(200, 1.0);
    const auto replacement = ServerEndpoint{ServerEndpointKind::wan, "https://other.example.com",
                                            ServerEndpointState::configured, std::nullopt, std::nullopt};
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        store({ServerEndpointKind::wan, proxy.origin().toStdString(), ServerEndpointState::configured,
               std::nullopt, std::nullopt});
        view->verifyWANEndpoint();
        // Makes sure that the change below really falls within the running test.
        ASSERT_TRUE(view->wanVerificationInProgress());
        if (replace) {
            view->setWANEndpointText(QString::fromStdString(replacement.url));
            view->saveWANEndpoint();
        } else {
            view->removeWANEndpoint();
        }
        // Taken after the save or removal, so the comparison at the end shows that the late
        // outcome did not overwrite that message.
        const auto message = view->message();
        ASSERT_TRUE(waitUntil([&] { return !view->wanVerificationInProgress(); }, 20000));
        EXPECT_EQ(stored(), replace ? std::optional(replacement) : std::nullopt);
        EXPECT_EQ(view->message(), message);
    }
    {
        SCOPED_TRACE("the window closed");
        const ServerEndpoint tested{ServerEndpointKind::wan, proxy.origin().toStdString(),
                                    ServerEndpointState::configured, std::nullopt, std::nullopt};
        store(tested);
        view->verifyWANEndpoint();
        // Destroys the window while its request is open. The outcome must neither reach the
        // destroyed view nor be written to the store.
        view.reset();
        // Longer than the proxy's delay of one second, and the event loop keeps running, so a late
        // answer would have had its effect by now.
        QTest::qWait(1500);
        EXPECT_EQ(stored(), tested);
    }
}

TEST_F(ExternalAccess, AStoreThatCannotBeOpenedIsReportedAndNothingChanges) {
    store({ServerEndpointKind::wan, "https://music.example.com", ServerEndpointState::configured,
           std::nullopt, std::nullopt});
    // A path below a regular file can be neither created nor opened, whatever rights the user
    // running the test has.
    writeFile(folder / "file", "");
    view->setDatabasePath(QString::fromStdString((folder / "file" / "library.sqlite").string()));
    const std::pair<const char*, std::function<void()>> actions[] = {
        {"save", [&] { view->saveWANEndpoint(); }},
        {"remove", [&] { view->removeWANEndpoint(); }},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        view->setWANEndpointText("https://other.example.com");
        action();
        // The store's own description, not the success text.
        EXPECT_FALSE(view->message().isEmpty());
        // The success messages of both actions begin with this word, as does the message for a
        // refused address, so any of them would be noticed here.
        EXPECT_FALSE(view->message().startsWith("External")) << view->message().toStdString();
        // No refresh: the page still shows what was loaded.
        EXPECT_EQ(view->wanEndpointText(), "https://other.example.com");
        // The endpoint loaded before the failure is kept, even when the action was its removal.
        ASSERT_TRUE(view->externalEndpoint());
    }
}

// The page itself, once a stand-in server child has passed its local health check.
class ConnectionsPage : public ExternalAccess {
protected:
    void SetUp() override {
        // The base class creates the folder and the window that the rest of this method uses.
        ExternalAccess::SetUp();
        const auto port = freePort();
        ServerHostRuntime::shared().setProbePort(port);
        std::filesystem::create_directories(folder / "stand-in");
        // Both gate files exist before the child starts, so it is not held back at either step.
        writeFile(folder / "stand-in" / "ready", "");
        writeFile(folder / "stand-in" / "answer", "");
        view->setServerExecutable(QString(std::getenv("TOLVAR_SOURCE_DIR")) +
                                  "/Tests/Admin/Fixtures/stand-in-server.py");
        qputenv("STANDIN_DIR", QByteArray::fromStdString((folder / "stand-in").string()));
        qputenv("STANDIN_PORT", QByteArray::number(port));
        for (const char* name : {"STANDIN_STATUS", "STANDIN_EARLY", "STANDIN_EXIT"})
            qunsetenv(name);
        SQLiteLibraryStore(database).rootID(makeMusicFolder("Music", 0));
        // Two fixed addresses replace the machine's own interfaces, so the number and order of the
        // rows do not depend on where the tests run.
        view->setLANAddressSource([](int serverPort) {
            return QStringList{QStringLiteral("http://10.0.0.5:%1").arg(serverPort),
                               QStringLiteral("http://192.168.1.100:%1").arg(serverPort)};
        });
        view->refresh(false);
        view->selectSection(AdminView::Section::connections);
        view->show();
        view->startServer(false);
        // The health check and the pairing code are waited for separately, so no test begins while
        // either is outstanding.
        ASSERT_TRUE(waitUntil([&] { return ServerHostRuntime::shared().localHealthCheckPassed(); }));
        ASSERT_TRUE(waitUntil([&] { return ServerHostRuntime::shared().pairingCode().has_value(); }));
    }
    void TearDown() override {
        // Comes first because it stops the child; the port and the variables are reset only after
        // that. The probe port belongs to the shared runtime and would otherwise carry over to
        // later tests.
        ExternalAccess::TearDown();
        ServerHostRuntime::shared().setProbePort(ServerHostRuntime::kServerPort);
        qunsetenv("STANDIN_DIR");
        qunsetenv("STANDIN_PORT");
    }
    template <class Widget = QWidget> Widget* find(const char* name) {
        QCoreApplication::processEvents();
        const auto found = view->findChildren<Widget*>(name);
        // Gives null unless exactly one widget has the name, so callers that expect one also
        // notice a duplicate left by a redraw.
        return found.size() == 1 ? found.front() : nullptr;
    }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
};

TEST_F(ConnectionsPage, CopyingARowsAddressFillsTheClipboard) {
    const auto rows = view->findChildren<QWidget*>("lanRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(view->findChildren<QLabel*>("lanQRCode").size(), 2);
    // What a phone reads off the screen: the plate as drawn, on the card around it.
    for (auto* row : rows) {
        const auto file = folder / "row.png";
        ASSERT_TRUE(row->grab().save(QString::fromStdString(file.string())));
        const auto read = runProgram("/usr/bin/zbarimg", {"--quiet", "--raw", "-Sbinary", file.string()});
        EXPECT_EQ(read.standardOutput, row->property("url").toString().toStdString());
    }
    // The second row is used because a button that copied the first address regardless of its row
    // would pass on the first.
    auto* second = rows[1]->findChild<QPushButton*>("copyLANAddress");
    ASSERT_TRUE(second);
    // Other text goes in first, so an address already on the clipboard cannot make the check pass.
    QGuiApplication::clipboard()->setText("something else");
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.100:45331");
    EXPECT_EQ(view->message(), "LAN address copied.");

    // Every redraw lists the interfaces again: an address that went away leaves its row.
    view->setLANAddressSource([](int) { return QStringList{"http://10.0.0.5:45331"}; });
    // Selecting the section that is already open draws it again, which calls the new source.
    view->selectSection(AdminView::Section::connections);
    QCoreApplication::processEvents();
    const auto left = view->findChildren<QWidget*>("lanRow");
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.front()->property("url").toString(), "http://10.0.0.5:45331");
}

// The instructions for external access name the Tolvar client in the window's language.
TEST_F(ConnectionsPage, TheExternalAccessInstructionsReadInTheWindowsLanguage) {
    struct Case {
        ServerLocalization::Language language;
        QString client;
    };
    for (const auto& [language, client] :
         {Case{ServerLocalization::Language::german, "im Tolvar-Client"},
          Case{ServerLocalization::Language::japanese, "Tolvar クライアントで"}}) {
        SCOPED_TRACE(ServerLocalization::id(language).toStdString());
        ServerLocalization::shared().setPreference(language);
        view->selectSection(AdminView::Section::connections);
        // A null object name matches every label, so all texts in the window are searched.
        const auto texts = labelTexts(view.get(), QString());
        // The English phrase must be gone and the translated one must appear in exactly one label,
        // so a text left untranslated fails either way.
        EXPECT_EQ(texts.filter("Tolvar client").size(), 0) << texts.join('\n').toStdString();
        EXPECT_EQ(texts.filter(client).size(), 1) << texts.join('\n').toStdString();
    }
    // The language is shared by the whole process and has to be put back for the tests that
    // follow.
    ServerLocalization::shared().setPreference(ServerLocalization::Language::automatic);
}

TEST_F(ConnectionsPage, AnAddressIsSavedTestedAndRemovedThroughThePage) {
    const auto& certificates = Certificates::shared();
    HTTPSProxy proxy(certificates.signedCertificate, certificates.signedKey, folder / "control");
    // Half a second is long enough to see the page in its testing state before the answer arrives.
    proxy.answer(200, 0.5);
    ASSERT_TRUE(find("externalNotConfigured"));
    auto* field = find<QLineEdit>("wanEndpointField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), "https://music.example.com");
    QTest::keyClicks(field, proxy.origin());
    // Nothing stored yet: the text in the field is not what a test would use.
    EXPECT_FALSE(button("verifyWANEndpoint")->isEnabled());

    QTest::mouseClick(button("saveWANEndpoint"), Qt::LeftButton);
    EXPECT_EQ(labelTexts(view.get(), "externalEndpointStatus"), QStringList{"Status: configured"});
    EXPECT_FALSE(find("externalNotConfigured"));
    // The field holds another address; the stored one is tested.
    find<QLineEdit>("wanEndpointField")->setText("https://elsewhere.example.com");
    ASSERT_TRUE(button("verifyWANEndpoint")->isEnabled());
    QTest::mouseClick(button("verifyWANEndpoint"), Qt::LeftButton);
    EXPECT_EQ(view->message(), QString("Testing the external HTTPS address\u2026"));
    EXPECT_TRUE(find<QProgressBar>("wanVerificationProgress"));
    // While a test runs the button is disabled, so a second one cannot be started on top of it.
    EXPECT_FALSE(button("verifyWANEndpoint")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !view->wanVerificationInProgress(); }, 20000));
    EXPECT_EQ(proxy.requests(), "GET /healthz\n");
    EXPECT_EQ(labelTexts(view.get(), "externalEndpointStatus"), QStringList{"Status: reachable"});
    EXPECT_EQ(labelTexts(view.get(), "externalEndpointDiagnostic"), QStringList{kSuccessText});
    EXPECT_FALSE(find("wanVerificationProgress"));
    // When the outcome arrives the page reloads the endpoint, and the stored address replaces the
    // unsaved one in the field.
    EXPECT_EQ(find<QLineEdit>("wanEndpointField")->text(), proxy.origin());
    screenshot("connections-external-reachable");

    QTest::mouseClick(button("removeWANEndpoint"), Qt::LeftButton);
    EXPECT_EQ(view->message(), "External address removed. It will no longer be offered to devices.");
    // The record itself is gone from the store, and the checks below expect the page to be back in
    // its first state.
    EXPECT_FALSE(stored());
    EXPECT_TRUE(find("externalNotConfigured"));
    EXPECT_EQ(find<QLineEdit>("wanEndpointField")->text(), "");
    EXPECT_FALSE(button("verifyWANEndpoint")->isEnabled());
}

TEST_F(ConnectionsPage, AStoredVerificationTimeShowsInTheStatusLine) {
    // This is 11 December 2026, 14:40 UTC. The check stops before the time of day, whose text
    // depends on the local time zone.
    const auto when = Date::fromSeconds(1'797'000'000);
    // The record is written directly, since a health test leaves the verification time empty and
    // never sets the trusted state.
    store({ServerEndpointKind::wan, "https://music.example.com", ServerEndpointState::trusted, when,
           "trusted"});
    const auto status = labelTexts(view.get(), "externalEndpointStatus");
    ASSERT_EQ(status.size(), 1);
    // The abbreviated date style, then the short time.
    EXPECT_TRUE(status.front().startsWith("Status: trusted \u00b7 verified Dec 11, 2026 "))
        << status.front().toStdString();
}

} // namespace
} // namespace tolvar::testing
