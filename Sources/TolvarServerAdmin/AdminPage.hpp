#pragma once

// moc cannot parse the C++20 library headers the store pulls in, and needs none of them.
#ifndef Q_MOC_RUN
#include "Model/ServerAccessContracts.hpp"
#include "Store/StoreRecords.hpp"
#endif

#include <QColor>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>

class QHBoxLayout;
class QLabel;
class QLayout;
class QVBoxLayout;
class QWidget;

namespace tolvar {

class AdminView;

// One page of the window's workspace: the widgets that last as long as the window's current build
// (a new language builds it afresh), and the part drawn again at every redraw. The state lives in
// the view the page belongs to.
// Main thread.
class AdminPage {
public:
    explicit AdminPage(AdminView& view) : view_(view) {}
    virtual ~AdminPage() = default;
    AdminPage(const AdminPage&) = delete;
    AdminPage& operator=(const AdminPage&) = delete;

    // Fills a new page body; `content` is already in it and is what `render` redraws.
    virtual void build(QVBoxLayout* body, QVBoxLayout* content);
    virtual void render() = 0;

protected:
    AdminView& view_;
    QVBoxLayout* content_ = nullptr;
};

// Small pieces the pages share.
namespace adminui {

inline QString qstring(const std::string& text) { return QString::fromStdString(text); }
inline QString num(std::int64_t value) { return QString::number(value); }
bool isReadableFolder(const std::filesystem::path& path);
// The folder's last path component.
QString displayName(const LibraryRoot& root);
// Removes and deletes (later) everything in a layout.
void clearLayout(QLayout* layout);
QHBoxLayout* row(int spacing);
QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent = nullptr);
// Short texts that never wrap: a wrapping label is laid out again for every width the layout tries.
QLabel* oneLine(QLabel* label);
QLabel* selectable(QLabel* label);
// The platform's empty-state view: a symbol, a title and a description, centred.
QWidget* emptyState(const QString& title, const QString& symbol, const QString& description);
// A date in the abbreviated style and a time in the short style of the locale in effect.
QString formatDate(Date date);
// The latest scan's line, with its progress while it runs.
QWidget* scanStatusView(const ScanRunRecord& run);

} // namespace adminui

} // namespace tolvar
