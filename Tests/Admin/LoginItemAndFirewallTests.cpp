/*
 * Checks the login item switch and the firewall advice on the settings page, from the window down
 * to the files and programs behind them. The login tests click the switch or call the registration
 * directly, then read the desktop entry it leaves. The firewall tests put small shell scripts on
 * PATH in place of the real tools and compare the state that is read. Both groups change
 * environment variables of the whole process, so each change is undone before the test ends.
 */
#include "AdminTestSupport.hpp"

#include "AdminSettings.hpp"
#include "LoginItem.hpp"

#include <QCheckBox>

#include <cstdlib>

namespace tolvar::testing {
namespace {

using LoginItemSwitch = AdminFixture;

// Delivers pending events first, so that changes they make to the page are in place before the
// search. Gives null when there is no such switch.
QCheckBox* loginSwitch(QWidget* root) {
    QCoreApplication::processEvents();
    return root->findChild<QCheckBox*>("loginItem");
}

// Validates the entry as the desktop's own tool does; returns its complaints.
std::string validate(const std::filesystem::path& entry) {
    const auto result = runProgram("/usr/bin/desktop-file-validate", {entry.string()});
    // An empty result means a valid entry. The added word keeps a failure without any output from
    // looking like success: it gives "(failed)".
    return result.exitStatus == 0 ? "" : result.standardOutput + result.standardError + "(failed)";
}

TEST_F(LoginItemSwitch, OnWritesAValidEntryAndOffRemovesIt) {
    const auto entry = std::filesystem::path(AdminSettings::loginItemFile().toStdString());
    // Removes the whole folder, so the switch starts off and turning it on has to create the
    // folder again.
    std::filesystem::remove_all(entry.parent_path());
    view->selectSection(AdminView::Section::settings);
    view->show();
    auto* toggle = loginSwitch(view.get());
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());

    toggle->click();
    EXPECT_EQ(view->message(), "Tolvar Server will open at login.");
    EXPECT_TRUE(view->loginItemEnabled());
    // Stops here if the file is missing, since the checks below read it.
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(validate(entry), "");
    const auto text = readFile(entry);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Tolvar Server\n"), std::string::npos);
    // The entry starts the running program, here the test binary. The path is compared unescaped,
    // so it must hold none of the reserved characters tried in the next test.
    EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n"),
              std::string::npos);
    EXPECT_TRUE(LoginItem::isEnabled());

    toggle->click();
    EXPECT_EQ(view->message(), "Login item removed.");
    EXPECT_FALSE(view->loginItemEnabled());
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Removing an entry that is already gone succeeds.
    EXPECT_EQ(LoginItem::unregisterItem(), std::nullopt);
}

TEST_F(LoginItemSwitch, PathsWithReservedCharactersStayOneValidArgument) {
    const auto entry = std::filesystem::path(AdminSettings::loginItemFile().toStdString());
    struct Case {
        const char* path;
        const char* exec;
    };
    // A space needs only the quotes. Other reserved characters are escaped twice: quoting puts a
    // backslash before each, then the file format doubles every backslash. So a quote becomes two
    // backslashes and a quote, a backslash becomes four, and a percent sign is doubled because a
    // single one starts a field code.
    const Case cases[] = {
        {"/opt/Tolvar Server/TolvarServerAdmin", "Exec=\"/opt/Tolvar Server/TolvarServerAdmin\"\n"},
        {"/opt/a\"b$c`d\\e%f", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        // The second case registers over the first one's entry without removing it, so replacing
        // an existing file is covered too.
        ASSERT_EQ(LoginItem::registerItem(QString::fromUtf8(test.path)), std::nullopt);
        EXPECT_EQ(validate(entry), "");
        EXPECT_NE(readFile(entry).find(test.exec), std::string::npos) << readFile(entry);
    }
    // Replaced atomically: no temporary file is left beside the entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
    EXPECT_EQ(LoginItem::unregisterItem(), std::nullopt);
}

TEST_F(LoginItemSwitch, AFailureIsReportedAndTheSwitchKeepsItsPosition) {
    // Copied into a string because setenv may invalidate the pointer from getenv. The variable
    // must already be set.
    const std::string saved = std::getenv("XDG_CONFIG_HOME");
    // A folder below a regular file cannot be made, whatever the user's rights.
    writeFile(folder / "plain-file", "x");
    ::setenv("XDG_CONFIG_HOME", (folder / "plain-file" / "config").c_str(), 1);
    view->selectSection(AdminView::Section::settings);
    view->show();
    // Only the click runs with the unusable folder; the variable is restored before anything is
    // checked.
    loginSwitch(view.get())->click();
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    EXPECT_TRUE(view->message().startsWith("Unable to update login item: ")) << view->message().toStdString();
    // Longer than the prefix alone, so a reason must follow it.
    EXPECT_GT(view->message().size(), QString("Unable to update login item: ").size());
    // Still on although nothing was written: the switch stays where the click put it and the
    // message carries the failure.
    EXPECT_TRUE(view->loginItemEnabled());
    EXPECT_TRUE(loginSwitch(view.get())->isChecked());
}

} // namespace
} // namespace tolvar::testing

namespace tolvar::testing {
namespace {

using FirewallDiagnostics = AdminFixture;

// Puts stand-ins for the firewall tools in a folder of their own; each answers only its own
// argument, so a wrong command line shows as `unavailable`.
struct StandInTool {
    const char* name;
    // Compared with all arguments joined by spaces.
    const char* argument;
    // Used as a printf format inside single quotes, so a backslash and n become a line break in
    // the script. It must hold no single quote or percent sign.
    const char* output;
    int exitStatus;
    bool toStandardError = false;
};

std::string makeToolFolder(const std::filesystem::path& folder, const std::vector<StandInTool>& tools) {
    std::filesystem::create_directories(folder);
    for (const auto& tool : tools) {
        const auto path = folder / tool.name;
        // For ufw the script tests its arguments against "status", prints the text and exits with
        // the given status; other arguments exit with 9. It relies on the shell's own test and
        // printf, because PATH will hold nothing but this folder.
        writeFile(path, std::string("#!/bin/sh\n[ \"$*\" = \"") + tool.argument + "\" ] || exit 9\nprintf '" +
                            tool.output + "'" + (tool.toStandardError ? " >&2" : "") + "\nexit " +
                            std::to_string(tool.exitStatus) + "\n");
        // Without the execute permission the script could not be started as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    return folder.string();
}

// Sets PATH for the lifetime of the object.
class ScopedPath {
public:
    // Replaces PATH instead of extending it, so firewall tools installed on the machine are not
    // found. The old value is saved before the body overwrites it.
    explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH")) {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(FirewallDiagnostics, TheToolsAnswersDecideTheState) {
    using S = MacOSFirewallStatus;
    struct Case {
        const char* name;
        std::vector<StandInTool> tools;
        S expected;
    };
    // Several answers contain the opposite one: "not running" holds "running", and one ufw line
    // holds both of its states, yet both must read as disabled. Exit status counts too: 252 with
    // "not running" is an answer, while "Status: active" with status 1 is unavailable. With both
    // tools present, firewalld's "running" wins over ufw's "inactive".
    const Case cases[] = {
        {"firewalld upper case", {{"firewall-cmd", "--state", "RUNNING\\n", 0}}, S::enabled},
        {"firewalld not running, its own exit status",
         {{"firewall-cmd", "--state", "not running\\n", 252}},
         S::disabled},
        {"firewalld error", {{"firewall-cmd", "--state", "Error: no dbus\\n", 1}}, S::unavailable},
        {"firewalld unclear", {{"firewall-cmd", "--state", "maybe\\n", 0}}, S::unavailable},
        {"firewalld before ufw",
         {{"firewall-cmd", "--state", "running\\n", 0}, {"ufw", "status", "Status: inactive\\n", 0}},
         S::enabled},
        {"ufw active", {{"ufw", "status", "Status: active\\nTo Action From\\n", 0}}, S::enabled},
        {"ufw inactive, both words",
         {{"ufw", "status", "Status: inactive (was Status: active)\\n", 0}},
         S::disabled},
        {"ufw on standard error", {{"ufw", "status", "STATUS: ACTIVE\\n", 0, true}}, S::enabled},
        {"ufw exit 1", {{"ufw", "status", "Status: active\\n", 1}}, S::unavailable},
        {"ufw needs root",
         {{"ufw", "status", "ERROR: You need to be root to run this script\\n", 1}},
         S::unavailable},
        {"missing", {}, S::unavailable},
    };
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a fresh folder, from tools-0 to tools-10, so no script is left over from
        // an earlier one; the last stays empty. PATH is restored at the end of each round.
        ScopedPath path(makeToolFolder(folder / ("tools-" + std::to_string(index++)), test.tools));
        EXPECT_EQ(readFirewallStatus(), test.expected);
    }
}

TEST_F(FirewallDiagnostics, ShowingTheWindowReadsTheStateOffTheMainThread) {
    // Declared first so that PATH stays replaced until the wait below is over.
    ScopedPath path(makeToolFolder(folder / "tools", {{"ufw", "status", "Status: active\\n", 0}}));
    const QString enabled = "The firewall is on. If another device cannot connect, allow incoming TCP port "
                            "45331 for Tolvar Server.";
    view->selectSection(AdminView::Section::settings);
    view->show();
    view->viewDidAppear();
    // The state arrives later, so the label is polled instead of read once. Comparing whole lists
    // also requires exactly one such label, and a failure prints the texts found.
    EXPECT_TRUE(waitUntil([&] {
        return labelTexts(view.get(), "firewallDiagnostics") == QStringList{enabled};
    })) << labelTexts(view.get(), "firewallDiagnostics").join("|").toStdString();
}

} // namespace
} // namespace tolvar::testing
