#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace tolvar {

// The child's combined output, cut into whole lines. The unfinished last line is kept until its end
// arrives; one longer than 4 KiB is dropped whole, so the tail of a long line (a request path, a file
// name) can never pass for a line of its own.
// Any thread: guarded by `lock_`.
class PairingCodeOutputBuffer final {
public:
    static constexpr qsizetype kMaximumPendingBytes = 4096;

    // The lines completed by this chunk, decoded as UTF-8 (invalid sequences become U+FFFD), without
    // their terminators. LF, CR and CR LF end a line; empty lines are dropped.
    QStringList append(const QByteArray& chunk);
    // The same, keeping only the lines that hold `needle`: the others are never decoded.
    QStringList append(const QByteArray& chunk, QByteArrayView needle);

private:
    std::mutex lock_;
    QByteArray pending_;
    bool discarding_ = false;
};

// What one read of the child's output changes in what the application knows of it.
struct ConsoleStateChange {
    bool listenerReady = false;
    // An error-like line seen before the listener was.
    std::optional<QString> startupDiagnostic;
    std::optional<QString> pairingCode;

    bool isEmpty() const { return !listenerReady && !startupDiagnostic && !pairingCode; }
};

// What the application reads in the server's console lines: "<time> [SYSTEM] <text>" only.
struct ServerConsoleParser {
    // The change that whole lines of one read make, for a child that was or was not ready before
    // them: a listener line makes it ready; else, before readiness, the last error-like line is its
    // diagnostic; the first pairing-code line gives the code either way.
    static ConsoleStateChange stateChange(const QStringList& lines, bool wasReady);
    // "<time> [SYSTEM] Tolvar Server listening on port N".
    static bool isListenerLine(const QString& line);
    // The six digits of "<time> [SYSTEM] Pairing code: dddddd", when exactly six follow.
    static std::optional<QString> pairingCode(const QString& line);
    // The last line (from the end) that holds "error", "failed", "address already in use" or
    // "already served by" (another server holds the database) in any letter case, trimmed;
    // lines split at LF, VT, FF, CR, NEL, U+2028, U+2029 (CR LF as one).
    static std::optional<QString> startupDiagnostic(const QString& text);
};

} // namespace tolvar
