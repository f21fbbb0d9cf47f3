#pragma once

#include "AdminPage.hpp"

class QLabel;

namespace tolvar {

// The first-run page shown while no music folder is stored, and the overview: three summary cards
// and the setup card that follows the server child from stopped to pairing.
// Main thread.
class OverviewPage final : public AdminPage {
public:
    using AdminPage::AdminPage;

    // The first-run page, made afresh with the window.
    QWidget* buildOnboarding();
    void render() override;
    void showMessage(const QString& text);
    // The first-run page's server line, shown only while a server child runs.
    void renderOnboardingServer();

private:
    QWidget* setupStatus();

    QLabel* onboardingMessage_ = nullptr;
    QWidget* onboardingServer_ = nullptr;
    QLabel* onboardingServerStatus_ = nullptr;
};

} // namespace tolvar
