/*
 * Creates and deletes the desktop entry that starts the application at login. The path comes from
 * AdminSettings, which also answers isEnabled(), so writing and checking share one source.
 * Failures come back as text and are not thrown.
 */
#include "LoginItem.hpp"

#include "AdminSettings.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tolvar {

namespace {

// Exec= takes a quoted argument with ", `, $ and \ escaped, and the value itself escapes \ again
// and % as %%; a path with spaces or quotes then still starts the right file.
QString execValue(const QString& executable) {
    // Two passes in this order: a$b is first quoted as "a\$b", then becomes "a\\$b" in the file. A
    // single backslash ends up as four, and 100% as 100%%.
    QString quoted = "\"";
    for (const QChar c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    QString value;
    for (const QChar c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

} // namespace

bool LoginItem::isEnabled() { return AdminSettings::loginItemEnabled(); }

QByteArray LoginItem::entry(const QString& executable) {
    QString text = "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Tolvar Server\n"
                   "Exec=" +
                   execValue(executable) + "\n";
    return text.toUtf8();
}

std::optional<QString> LoginItem::registerItem(const QString& executable) {
    // A line break would end the Exec line and let the rest of the path be read as further keys.
    if (executable.contains('\n') || executable.contains('\r'))
        return QString::fromLocal8Bit(std::strerror(EINVAL));
    const auto path = AdminSettings::loginItemFile();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFileInfo(path).absolutePath().toStdString()),
                                        error);
    if (error) return QString::fromStdString(error.message());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    file.write(entry(executable));
    // A failed write also makes commit() fail, and the file at the path is replaced only when it
    // succeeds.
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

std::optional<QString> LoginItem::unregisterItem() {
    const auto path = AdminSettings::loginItemFile().toStdString();
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return QString::fromStdString(error.message());
    return std::nullopt;
}

} // namespace tolvar
