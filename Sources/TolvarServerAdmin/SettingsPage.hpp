#pragma once

#include "AdminPage.hpp"

class QCheckBox;
class QLineEdit;

namespace tolvar {

// The database path, the login item, the language, resetting pairings, software updates, the
// administration credential and the local diagnostics.
// Main thread.
class SettingsPage final : public AdminPage {
public:
    using AdminPage::AdminPage;

    void build(QVBoxLayout* body, QVBoxLayout* content) override;
    void render() override;
    void showDatabasePath(const QString& path);

    void resetPairings();
    void createAdministrator();
    void setLoginItemEnabled(bool enabled);
    void toggleLoginItem();

private:
    // The groups of the page below the server settings, in page order.
    QWidget* administrationGroup();
    QWidget* softwareUpdateGroup();
    QWidget* advancedGroup();
    QWidget* developerArea();

    QLineEdit* databasePathEdit_ = nullptr;
    QCheckBox* loginItemSwitch_ = nullptr;
    QVBoxLayout* settingsDynamic_ = nullptr;
    // The disclosure groups of "Advanced": collapsed until the user opens them.
    bool developerExpanded_ = false;
    bool diagnosticsExpanded_ = false;
};

} // namespace tolvar
