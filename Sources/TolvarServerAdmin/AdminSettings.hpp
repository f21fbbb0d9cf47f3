#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace tolvar {

// Where the application keeps its settings and finds its files.
// Any thread (each call makes its own QSettings).
struct AdminSettings {
    static constexpr const char* kDatabasePathKey = "databasePath";
    static constexpr const char* kLanguageKey = "tolvar.server.language";
    static constexpr const char* kAppleLanguagesKey = "AppleLanguages";

    // $XDG_CONFIG_HOME (default ~/.config) + "/Tolvar/TolvarServerAdmin.conf".
    static QString configurationFile();
    static std::unique_ptr<QSettings> open();
    // "~/.local/share/Tolvar Server/library.sqlite", or under $XDG_DATA_HOME when that is set.
    static QString defaultDatabasePath();
    // A leading "~" becomes the home folder.
    static QString expandTilde(const QString& path);
    // $XDG_CONFIG_HOME/autostart/app.tolvar.TolvarServerAdmin.desktop
    static QString loginItemFile();
    // The login item counts as registered while its entry exists without "Hidden=true".
    static bool loginItemEnabled();
};

} // namespace tolvar
