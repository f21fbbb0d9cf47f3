/*
 * Turns the raw bytes a server child writes into whole text lines, and those lines into the few
 * facts the application acts on. The buffer carries an unfinished line, and whether it is skipping
 * an overlong one, from one chunk to the next under its lock. Completed lines then go to
 * `stateChange`, which runs the single-line checks over the batch. The parser functions keep
 * nothing between calls, so the caller has to remember readiness and pass it in.
 */
#include "ServerConsoleParser.hpp"

#include <QRegularExpression>

namespace tolvar {

QStringList PairingCodeOutputBuffer::append(const QByteArray& chunk) { return append(chunk, {}); }

QStringList PairingCodeOutputBuffer::append(const QByteArray& chunk, QByteArrayView needle) {
    std::lock_guard guard(lock_);
    QStringList lines;
    const char* next = chunk.constData();
    const char* const end = next + chunk.size();
    // Runs between line ends are copied whole: a busy server writes a line per request.
    const auto take = [&](const char* from, const char* to) {
        if (discarding_) return;
        // The limit counts what earlier chunks left: 4000 bytes pending plus a run of 97 makes
        // 4097, so the line is given up and further runs are skipped until a line end. Exactly
        // 4096 bytes still pass.
        if (pending_.size() + (to - from) > kMaximumPendingBytes) {
            pending_.clear();
            discarding_ = true;
            return;
        }
        pending_.append(from, to - from);
    };
    while (next < end) {
        const char* lineEnd = next;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        take(next, lineEnd);
        if (lineEnd == end) break;
        // The needle is sought in the assembled line, so it matches even when two chunks split it.
        // For CR LF the LF finds nothing pending and adds no line, also when it opens the next
        // chunk.
        if (!discarding_ && !pending_.isEmpty() && (needle.isEmpty() || pending_.contains(needle)))
            lines.push_back(QString::fromUtf8(pending_));
        pending_.clear();
        discarding_ = false;
        next = lineEnd + 1;
    }
    return lines;
}

namespace {

// The text of a system line after its time stamp and category.
std::optional<QString> systemText(const QString& line) {
    // Most lines are request lines: a plain search turns them away before the pattern runs.
    if (!line.contains(QLatin1String(" [SYSTEM] "))) return std::nullopt;
    // Anchored at the start, so a line that merely quotes " [SYSTEM] " further in, without a
    // leading UTC time stamp directly before it, is refused.
    static const QRegularExpression pattern(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)?Z \\[SYSTEM\\] (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = pattern.match(line);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

} // namespace

bool ServerConsoleParser::isListenerLine(const QString& line) {
    static const QRegularExpression listener(QStringLiteral("^Tolvar Server listening on port \\d+\\s*$"));
    const auto text = systemText(line);
    return text && listener.match(*text).hasMatch();
}

std::optional<QString> ServerConsoleParser::pairingCode(const QString& line) {
    static const QString prefix = QStringLiteral("Pairing code: ");
    const auto text = systemText(line);
    if (!text || !text->startsWith(prefix)) return std::nullopt;
    qsizetype end = prefix.size();
    while (end < text->size() && text->at(end).isDigit())
        ++end;
    // Digits are counted to their end before the check: "1234567" gives seven and no code, while
    // "123456 " gives "123456".
    if (end - prefix.size() != 6) return std::nullopt;
    return text->mid(prefix.size(), 6);
}

ConsoleStateChange ServerConsoleParser::stateChange(const QStringList& lines, bool wasReady) {
    ConsoleStateChange change;
    // All lines are searched for the listener first, because one anywhere in the batch suppresses
    // the diagnostic, even when an error line came before it.
    for (const auto& line : lines)
        if (isListenerLine(line)) change.listenerReady = true;
    if (!change.listenerReady && !wasReady) change.startupDiagnostic = startupDiagnostic(lines.join('\n'));
    for (const auto& line : lines)
        if ((change.pairingCode = pairingCode(line))) break;
    return change;
}

std::optional<QString> ServerConsoleParser::startupDiagnostic(const QString& text) {
    QStringList lines;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool isBreak = c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == QChar(0x85) ||
                             c == QChar(0x2028) || c == QChar(0x2029);
        if (!isBreak) {
            current += c;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (!current.isEmpty()) lines.push_back(current);
        current.clear();
    }
    if (!current.isEmpty()) lines.push_back(current);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const auto lower = it->toLower();
        if (lower.contains("error") || lower.contains("failed") || lower.contains("address already in use") ||
            lower.contains("already served by"))
            return it->trimmed();
    }
    return std::nullopt;
}

} // namespace tolvar
