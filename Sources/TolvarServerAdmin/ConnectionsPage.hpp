#pragma once

#include "AdminPage.hpp"

#include <QPixmap>
#include <QPointer>
#include <QStringList>

#include <optional>
#include <vector>

class QLineEdit;
class QNetworkAccessManager;

namespace tolvar {

// How devices reach the server: the LAN addresses with their QR codes, and the one external HTTPS
// address, which the page records, tests and removes.
// Main thread; the test's request is asynchronous on it.
class ConnectionsPage final : public AdminPage {
public:
    explicit ConnectionsPage(AdminView& view);
    ~ConnectionsPage() override;

    void render() override;
    void showWANEndpointText(const QString& text);

    void copyLANEndpoint(const QString& url);
    void saveWANEndpoint();
    void verifyWANEndpoint();
    void removeWANEndpoint();

private:
    void refreshQRCodes(const std::vector<std::optional<QPixmap>>& codes);
    QWidget* lanRow(const QString& url, const std::optional<QPixmap>& code,
                    const std::optional<QString>& pairingCode);
    void renderExternalAccess(QVBoxLayout* layout);
    QWidget* externalEndpointCard(const ServerEndpoint& endpoint);
    QWidget* externalEndpointForm();
    void finishWANVerification(const ServerEndpoint& tested, const std::optional<QString>& failure);

    QNetworkAccessManager* network_ = nullptr;
    QPointer<QLineEdit> wanField_;
    // What the page shows now, and its QR images in row order.
    QStringList connectionsShown_;
    std::vector<QPointer<QLabel>> lanQRCodes_;
};

} // namespace tolvar
