#pragma once

#include "AdminView.hpp"
#include "ServerHostRuntime.hpp"
#include "Support/TestSupport.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tolvar::testing {

// Runs the event loop until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
    return QTest::qWaitFor(condition, milliseconds);
}

// The visible buttons and cards under a widget laid out lower than their minimum size hint: a page
// that squeezes them instead of scrolling cuts their texts and controls off.
QStringList squeezedWidgets(QWidget* root);

// The texts of the labels under a widget with an object name (rows replaced by a redraw have left
// the widget tree already).
inline QStringList labelTexts(QWidget* root, const QString& objectName) {
    // New rows show themselves through the event loop.
    QCoreApplication::processEvents();
    QStringList texts;
    for (auto* label : root->findChildren<QLabel*>(objectName))
        texts << label->text();
    return texts;
}

// A window on a fresh database in a temporary folder; any server child is stopped at the end.
class AdminFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A folder of `count` short audio files (made by ffmpeg) under the temporary folder.
    std::filesystem::path makeMusicFolder(const std::string& name, int count = 1);
    // An executable shell script standing in for the server: it records its arguments and a line
    // per SIGTERM in files beside it, prints `output`, then waits.
    QString makeStandIn(const std::string& output, const std::string& name = "stand-in");
    std::string argumentsOf(const QString& standIn) const;
    int terminationsOf(const QString& standIn) const;
    void stopServerAndWait();
    // Saves a picture of the window's widget under build/test-artifacts/admin/.
    void screenshot(const QString& name);

    TemporaryDirectory folder;
    std::filesystem::path database = folder / "data" / "library.sqlite";
    std::unique_ptr<AdminView> view;
};

// A window whose server is Fixtures/stand-in-server.py with a stored folder; the stand-in answers
// its health check on a free port once gated (see the script).
class StandInServerFixture : public AdminFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // Creates the stand-in's gate file ("ready", "answer").
    void gate(const char* name);
    // What the stand-in recorded under a name ("args", "version", "term"), or nothing.
    std::string recorded(const char* name);
    QString standInPath() const;

    quint16 port = 0;
};

} // namespace tolvar::testing
