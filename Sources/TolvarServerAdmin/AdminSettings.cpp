/*
 * Works out the per-user paths of the settings, the database and the autostart entry from the XDG
 * variables, asking the environment or the disk afresh on each call and caching nothing.
 */
#include "AdminSettings.hpp"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdlib>

namespace tolvar {

namespace {

QString xdgFolder(const char* variable, const QString& fallbackUnderHome) {
    const char* value = std::getenv(variable);
    // A relative or empty value counts as unset, so the result does not depend on the working
    // directory.
    if (value && value[0] == '/') return QString::fromLocal8Bit(value);
    return QDir::homePath() + "/" + fallbackUnderHome;
}

} // namespace

QString AdminSettings::configurationFile() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") + "/Tolvar/TolvarServerAdmin.conf";
}

std::unique_ptr<QSettings> AdminSettings::open() {
    return std::make_unique<QSettings>(configurationFile(), QSettings::IniFormat);
}

QString AdminSettings::defaultDatabasePath() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value && value[0] == '/') return QString::fromLocal8Bit(value) + "/Tolvar Server/library.sqlite";
    // The tilde stays in the text; openStore expands it before use.
    return "~/.local/share/Tolvar Server/library.sqlite";
}

QString AdminSettings::expandTilde(const QString& path) {
    if (path == "~") return QDir::homePath();
    // mid(1) keeps the slash: "~/a" gives home plus "/a", while "~bob/a" passes through unchanged.
    if (path.startsWith("~/")) return QDir::homePath() + path.mid(1);
    return path;
}

QString AdminSettings::loginItemFile() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") + "/autostart/app.tolvar.TolvarServerAdmin.desktop";
}

bool AdminSettings::loginItemEnabled() {
    QFile file(loginItemFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const auto line = in.readLine().trimmed();
        if (line.compare("Hidden=true", Qt::CaseInsensitive) == 0) return false;
    }
    // Reached by an empty file too.
    return true;
}

} // namespace tolvar
