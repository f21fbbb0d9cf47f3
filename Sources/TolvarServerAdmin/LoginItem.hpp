#pragma once

#include <QString>

#include <optional>

namespace tolvar {

// The application's login item: an autostart entry under $XDG_CONFIG_HOME/autostart.
// Any thread (file-system work only).
struct LoginItem {
    // Whether the entry exists and is not hidden.
    static bool isEnabled();
    // Writes the entry atomically so that it starts `executable` (an absolute path); none on success,
    // else the system's error text.
    static std::optional<QString> registerItem(const QString& executable);
    // Deletes the entry; an entry already gone is success.
    static std::optional<QString> unregisterItem();
    // The text of the entry for `executable`.
    static QByteArray entry(const QString& executable);
};

} // namespace tolvar
