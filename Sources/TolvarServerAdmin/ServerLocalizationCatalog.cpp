#include "ServerLocalizationCatalog.hpp"

#include <initializer_list>
#include <utility>

namespace tolvar {

namespace {

using Language = ServerLocalization::Language;

// The translated languages, in the column order of the rows below.
constexpr std::array kColumns{Language::simplifiedChinese,
                              Language::traditionalChinese,
                              Language::japanese,
                              Language::spanish,
                              Language::portuguese,
                              Language::german,
                              Language::french,
                              Language::korean,
                              Language::russian,
                              Language::italian,
                              Language::polish};

using Row = std::pair<const char*, std::array<const char*, 11>>;

ServerLocalizationCatalog::Catalog make(std::initializer_list<const char*> keys,
                                        std::initializer_list<Row> rows) {
    ServerLocalizationCatalog::Catalog catalog;
    for (const auto* key : keys)
        catalog.keys.push_back(QString::fromUtf8(key));
    catalog.translations.resize(ServerLocalization::kAllLanguages.size());
    for (const auto& [english, texts] : rows)
        for (std::size_t column = 0; column < kColumns.size(); ++column)
            catalog.translations[static_cast<std::size_t>(kColumns[column])].insert(
                QString::fromUtf8(english), QString::fromUtf8(texts[column]));
    return catalog;
}

} // namespace

const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::translations() {
    static const Catalog catalog =
        make({"Overview",
              "Music Library",
              "Connections",
              "Paired Devices",
              "Settings",
              "Refresh",
              "Add Music Folder\u2026",
              "Start Server",
              "Stop Server",
              "Set up Tolvar Server",
              "Choose Music Folder\u2026",
              "Language",
              "Follow System",
              "Server",
              "Administration",
              "Software Update",
              "Check for Updates",
              "Rescan Library",
              "Available",
              "Unavailable",
              "Remove",
              "Save",
              "Cancel",
              "Version"},
             {{"Overview",
               {"概览", "概覽", "概要", "Resumen", "Visão geral", "Übersicht", "Aperçu", "개요", "Обзор",
                "Panoramica", "Przegląd"}},
              {"Set up Tolvar Server",
               {"设置 Tolvar Server", "設定 Tolvar Server", "Tolvar Server をセットアップ",
                "Configurar Tolvar Server", "Configurar o Tolvar Server", "Tolvar Server einrichten",
                "Configurer Tolvar Server", "Tolvar Server 설정", "Настройка Tolvar Server",
                "Configura Tolvar Server", "Skonfiguruj Tolvar Server"}},
              {"Rescan Library",
               {"重新扫描", "重新掃描", "再スキャン", "Reexaminar", "Reexaminar", "Erneut scannen",
                "Réanalyser", "다시 스캔", "Пересканировать", "Nuova scansione", "Skanuj ponownie"}}});
    return catalog;
}

const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::runtimeCatalog() {
    static const Catalog catalog = make(
        {"After the test passes, enter the same HTTPS URL as the Public URL in the Tolvar client. The client "
         "prefers the LAN address and uses this public address only when needed.",
         "SERVER",
         "Checking %@\u2026",
         "The local health check did not return an HTTP response.",
         "The local health check returned HTTP %@.",
         "The local health-check URL is invalid.",
         "This computer cannot reach the Server locally: %@",
         "The bundled tolvar-server executable is unavailable. Build the app with Scripts/package-admin.",
         "Open Tolvar Server",
         "Quit Tolvar Server",
         "CONTROL",
         "Server ready",
         "Server starting",
         "Server offline",
         "Service stopped",
         "Local network service",
         "Server",
         "Music",
         "Devices",
         "Ready",
         "Stopped",
         "Starting",
         "%d tracks",
         "%d paired",
         "Turn this computer into your private music library. Your music files stay on this computer; Tolvar "
         "Server only indexes and streams them to paired devices.",
         "Choose your music folder",
         "The original files stay exactly where they are.",
         "Build a read-only index",
         "Tolvar reads metadata, cover art and technical details.",
         "Pair a Tolvar device",
         "Use a local address and the one-time pairing code.",
         "Revision %d \u00b7 %d files \u00b7 %d logical tracks",
         "Available",
         "Unavailable",
         "Choose Replacement Folder\u2026",
         "Remove from Server\u2026",
         "Rescan Library",
         "Automatic Scan",
         "Every day at",
         "The Server performs a read-only incremental scan at this local time. You can still rescan manually "
         "at any time.",
         "Latest scan: %@ \u00b7 %d assets \u00b7 %d tracks",
         "No paired devices",
         "Start the Server, then use the address and pairing code on Overview.",
         "Revoke",
         "Last seen %@",
         "Use a local address to add this Server in Tolvar. Pairing remains required; the QR code contains "
         "no "
         "credential.",
         "Server is not ready for connections",
         "Start the Server and wait for its local health check to pass.",
         "Local Network",
         "Copy Address",
         "Pairing code: %@",
         "Connect a Device",
         "1. Open Tolvar on macOS, Windows, or iPhone.",
         "2. Add a Tolvar Server and scan the QR code or enter a local address.",
         "3. Confirm the pairing code shown above.",
         "4. Browse and play your library after pairing completes.",
         "External Access",
         "Remove External Address",
         "Not configured. Remote access requires a separately verified HTTPS endpoint; it is not enabled "
         "automatically.",
         "Configure External Address",
         "Save HTTPS Address",
         "Test HTTPS Connection",
         "This only records and tests an HTTPS address. You must configure a reverse proxy, DNS, router port "
         "forwarding, and certificate separately. A successful test marks the address reachable, not "
         "trusted; "
         "paired clients verify the Server identity before automatic use.",
         "Database path",
         "Start Tolvar Server at login",
         "Administration",
         "Reset All Pairings",
         "Software Update",
         "Updates are verified against the Tolvar Server signing key before installation.",
         "Advanced",
         "Developer & Web Administration",
         "Creates a high-privilege API credential for library administration and metadata writeback. Normal "
         "Tolvar clients and the Web Player do not need it.",
         "Create Administrator Credential\u2026",
         "Diagnostics",
         "First-time setup",
         "1. Add a music folder. Tolvar Server will start and index it automatically.",
         "Server is stopped",
         "Start the Server to make this library available to Tolvar on your local network.",
         "Starting Server",
         "Waiting for the local listener to become ready\u2026",
         "Checking local connection",
         "Retry local check",
         "Pair a device on this LAN",
         "In Tolvar, add this Server using one of these local addresses, then enter the pairing code.",
         "No active IPv4 LAN address was found. Connect to Wi-Fi or Ethernet, then reopen this window.",
         "Preparing a pairing code\u2026",
         "No music folder has been configured yet.",
         "All configured music folders are readable.",
         "%d music folder(s) cannot be read.",
         "Checking macOS firewall status\u2026",
         "macOS firewall is off.",
         "macOS firewall is on. If another device cannot connect, allow incoming connections for Tolvar "
         "Server "
         "when macOS asks.",
         "macOS firewall status is unavailable. A successful local check does not prove another device can "
         "reach this Mac.",
         "No paired devices.",
         "Loaded %d paired device(s).",
         "Loaded %d paired device(s) and %d music folder(s).",
         "Server stopped.",
         "LAN address copied."},
        {{"Server ready",
          {"服务器已就绪", "伺服器已就緒", "サーバー準備完了", "Servidor listo", "Servidor pronto",
           "Server bereit", "Serveur prêt", "서버 준비 완료", "Сервер готов", "Server pronto",
           "Serwer gotowy"}},
         {"Rescan Library",
          {"重新扫描资料库", "重新掃描資料庫", "ライブラリを再スキャン", "Reexaminar biblioteca",
           "Reexaminar biblioteca", "Mediathek erneut scannen", "Réanalyser la bibliothèque",
           "보관함 다시 스캔", "Пересканировать медиатеку", "Nuova scansione della libreria",
           "Skanuj bibliotekę ponownie"}},
         {"LAN address copied.",
          {"已复制局域网地址。", "已拷貝區域網路位址。", "LAN アドレスをコピーしました。",
           "Dirección LAN copiada.", "Endereço LAN copiado.", "LAN-Adresse kopiert.", "Adresse LAN copiée.",
           "LAN 주소를 복사했습니다.", "Адрес LAN скопирован.", "Indirizzo LAN copiato.",
           "Skopiowano adres LAN."}}});
    return catalog;
}

const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::runtimeCatalogSupplement() {
    static const Catalog catalog = make(
        {"TOLVAR / PRIVATE MUSIC SERVER",
         "Remove this music folder from Tolvar Server?",
         "Daily scan time",
         "Checking the local Server\u2026",
         "HTTPS health check succeeded. This address is reachable; it becomes trusted only after a paired "
         "client verifies this Server instance.",
         "HTTPS health check failed: %@",
         "Server stopped before becoming ready: %@",
         "Server started. Your new music folder is being indexed\u2026",
         "Server started. Waiting for the pairing code\u2026",
         "Remove Folder",
         "Cancel",
         "%@ will be removed from the Server index. The original files in %@ will not be changed.",
         "Status: %@%@",
         " \u00b7 verified %@",
         "Store these values now. They will not be shown again after this window closes.",
         "Client ID: %@",
         "Token: %@",
         "Signing key: %@",
         "New Administrator Credential",
         " \u00b7 %d diagnostic(s)",
         "%@ \u00b7 %d / %@ items",
         "Library indexing failed: %@",
         "Unknown error",
         "Library indexing completed.",
         "Use Folder",
         "That folder is already configured.",
         "Folder updated. Indexing the replacement folder\u2026",
         "Removed %@ from the Server index. Original files were not changed.",
         "Automatic daily scan is set for %@.",
         "External access must be a plain HTTPS origin, such as https://music.example.com.",
         "External HTTPS address saved. Test it after your proxy and certificate are ready.",
         "External address removed. It will no longer be offered to devices.",
         "Testing the external HTTPS address\u2026",
         "Library indexing started\u2026",
         "Login item removed.",
         "Tolvar Server will open at login.",
         "Unable to update login item: %@",
         "Administrator credential created locally. Store it before closing this window.",
         "LAN address copied."},
        {{"LAN address copied.",
          {"已复制局域网地址。", "已拷貝區域網路位址。", "LAN アドレスをコピーしました。",
           "Dirección LAN copiada.", "Endereço LAN copiado.", "LAN-Adresse kopiert.", "Adresse LAN copiée.",
           "LAN 주소를 복사했습니다.", "Адрес LAN скопирован.", "Indirizzo LAN copiato.",
           "Skopiowano adres LAN."}}});
    return catalog;
}

const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::statusCatalog() {
    static const Catalog catalog =
        make({"completed", "running", "failed", "idle", "inventory", "metadata", "commit", "directoryArtwork",
              "embeddedArtwork", "configured", "reachable", "trusted"},
             {{"running",
               {"进行中", "進行中", "実行中", "en curso", "em execução", "läuft", "en cours", "실행 중",
                "выполняется", "in corso", "w toku"}}});
    return catalog;
}

const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::updateCatalog() {
    static const Catalog catalog = make(
        {"The update service is not ready. Check the appcast and try again.", "Software Update Available",
         "Tolvar Server %@ is available. You are running %@.\n\nThe signed update is verified before "
         "installation.",
         "Install Update", "Remind Me Later", "Skip This Version", "Update Ready to Install",
         "The update has been verified and downloaded. Tolvar Server will relaunch after installation.",
         "Install and Relaunch", "Later", "You're Up to Date", "Tolvar Server %@ is the latest version.",
         "Unable to Check for Updates", "OK"},
        {{"OK", {"好", "好", "OK", "Aceptar", "OK", "OK", "OK", "확인", "ОК", "OK", "OK"}}});
    return catalog;
}

} // namespace tolvar
