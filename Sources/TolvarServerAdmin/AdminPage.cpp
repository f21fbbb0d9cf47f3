/*
 * Supplies the default build step of a page and the helpers that pages draw with. A redraw can
 * empty a layout with clearLayout and fill it with new widgets. emptyState and scanStatusView
 * return a box without a parent, so the caller has to place it in a layout or otherwise own it.
 * Their texts are set when they are built, so a changed scan record needs a new view.
 */
#include "AdminPage.hpp"

#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <unistd.h>

namespace tolvar {

// Keeps only the content layout. An override must call this or set content_ itself, or the pointer
// stays null when render runs.
void AdminPage::build(QVBoxLayout*, QVBoxLayout* content) { content_ = content; }

namespace adminui {

// Listing a folder takes read permission and entering it takes execute permission, so both are
// asked for. access() judges by the real user ID.
bool isReadableFolder(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK | X_OK) == 0; }

QString displayName(const LibraryRoot& root) {
    auto name = root.url.filename().string();
    // A path that ends in a slash has an empty filename: "/music/" gives "", and its parent
    // "/music" gives "music". For "/" the name stays empty.
    if (name.empty()) name = root.url.parent_path().filename().string();
    return qstring(name);
}

void clearLayout(QLayout* layout) {
    // takeAt removes the item and moves the others down, so index 0 is right until it returns
    // null. The caller then owns the item.
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Later: the widget may be the one whose signal is running now.
            widget->hide();
            // Takes the widget out of the old tree at once, although its deletion waits for the
            // event loop.
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (auto* inner = item->layout()) {
            // Emptied first, because deleting a layout does not delete the widgets it manages.
            clearLayout(inner);
        }
        // For a widget this frees only the layout's wrapper; for a nested layout the item is the
        // layout itself.
        delete item;
    }
}

// Has no parent until the caller adds it to another layout or sets it on a widget.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(ServerTheme::symbol(name, color, size));
    label->setFixedSize(size, size);
    return label;
}

QLabel* oneLine(QLabel* label) {
    label->setWordWrap(false);
    return label;
}

QLabel* selectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* emptyState(const QString& title, const QString& symbol, const QString& description) {
    auto* box = new QWidget();
    box->setObjectName("emptyState");
    // The texts take the whole width and wrap within it, centred: a label placed at its size hint
    // would not grow to the height its wrapped text needs.
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    auto* icon = symbolLabel(symbol, ServerTheme::textTertiary(), 40);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* titleLabel = makeLabel(title, ServerTheme::system(17, QFont::DemiBold), ServerTheme::textPrimary());
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    auto* detail = makeLabel(description, ServerTheme::body(), ServerTheme::textSecondary());
    detail->setAlignment(Qt::AlignCenter);
    layout->addWidget(detail);
    layout->setContentsMargins(0, 40, 0, 40);
    return box;
}

QString formatDate(Date date) {
    const auto when = QDateTime::fromMSecsSinceEpoch(qint64(date.secondsSince1970 * 1000.0));
    const QLocale locale;
    // The abbreviated date style: the locale's long date without its weekday and with the month's
    // short name ("Dec 11, 2026", "11. Dez. 2026", "2026年12月11日").
    static const QRegularExpression weekday(QStringLiteral("dddd[,\\s]*|[,\\s]*dddd"));
    // "dddd, MMMM d, yyyy" loses "dddd, " and becomes "MMM d, yyyy". The pattern takes commas and
    // spaces on either side, since some locales put the weekday last.
    auto format = locale.dateFormat(QLocale::LongFormat)
                      .remove(weekday)
                      .replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return locale.toString(when.date(), format.trimmed()) + " " +
           locale.toString(when.time(), QLocale::ShortFormat);
}

QWidget* scanStatusView(const ScanRunRecord& run) {
    auto* box = new QWidget();
    box->setObjectName("scanStatus");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto text = fill(localized("Latest scan: %@ \u00b7 %d assets \u00b7 %d tracks"),
                     {localizedValue(qstring(run.status)), num(run.assetCount), num(run.trackCount)});
    if (!run.diagnostics.empty())
        text += fill(localized(" \u00b7 %d diagnostic(s)"), {num(std::int64_t(run.diagnostics.size()))});
    auto* line = makeLabel(text, ServerTheme::system(10, QFont::Normal, true), ServerTheme::textTertiary());
    line->setObjectName("scanStatusLine");
    layout->addWidget(line);
    if (run.status == "running") {
        auto* bar = new QProgressBar();
        bar->setObjectName("scanProgress");
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // Without a total there is no fraction to show; the range 0 to 0 below makes Qt draw a
        // busy indicator instead.
        if (run.totalCount >= 1) {
            bar->setRange(0, 1000);
            // Scaled to thousandths, so 30 of 120 items gives 250. The division is done in double,
            // which keeps the fraction and lets the counts exceed the range of int.
            bar->setValue(int(1000.0 * double(run.processedCount) / double(run.totalCount)));
        } else {
            bar->setRange(0, 0);
        }
        layout->addWidget(bar);
        // The total is filled in as text because it may be an ellipsis, shown while the total is
        // zero.
        auto* progress =
            makeLabel(fill(localized("%@ \u00b7 %d / %@ items"),
                           {localizedValue(qstring(run.phase)), num(run.processedCount),
                            run.totalCount == 0 ? QStringLiteral("\u2026") : num(run.totalCount)}),
                      ServerTheme::system(11), ServerTheme::textTertiary());
        progress->setObjectName("scanProgressText");
        layout->addWidget(progress);
    }
    return box;
}

} // namespace adminui

} // namespace tolvar
