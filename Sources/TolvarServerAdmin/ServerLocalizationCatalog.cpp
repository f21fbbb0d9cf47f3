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
         "Checking firewall status\u2026",
         "The firewall is off.",
         "The firewall is on. If another device cannot connect, allow incoming TCP port 45331 for Tolvar "
         "Server.",
         "Firewall status is unavailable. A successful local check does not prove another device can reach "
         "this computer.",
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
           "Skopiowano adres LAN."}},
         {"Connect a Device",
          {"连接设备", "連接裝置", "デバイスを接続", "Conectar un dispositivo", "Conectar um dispositivo",
           "Gerät verbinden", "Connecter un appareil", "기기 연결", "Подключение устройства",
           "Connetti un dispositivo", "Połącz urządzenie"}},
         {"1. Open Tolvar on macOS, Windows, or iPhone.",
          {"1. 在 macOS、Windows 或 iPhone 上打开 Tolvar。", "1. 在 macOS、Windows 或 iPhone 上開啟 Tolvar。",
           "1. macOS、Windows、または iPhone で Tolvar を開きます。",
           "1. Abre Tolvar en macOS, Windows o iPhone.",
           "1. Abra o Tolvar no macOS, no Windows ou no iPhone.",
           "1. Öffnen Sie Tolvar unter macOS, Windows oder auf dem iPhone.",
           "1. Ouvrez Tolvar sur macOS, Windows ou iPhone.",
           "1. macOS, Windows 또는 iPhone에서 Tolvar를 엽니다.",
           "1. Откройте Tolvar на macOS, Windows или iPhone.", "1. Apri Tolvar su macOS, Windows o iPhone.",
           "1. Otwórz Tolvar w systemie macOS lub Windows albo na iPhonie."}},
         {"2. Add a Tolvar Server and scan the QR code or enter a local address.",
          {"2. 添加 Tolvar Server，然后扫描二维码或输入本地地址。",
           "2. 加入 Tolvar Server，然後掃描 QR 碼或輸入本機位址。",
           "2. Tolvar Server を追加し、QR コードをスキャンするか、ローカルアドレスを入力します。",
           "2. Añade un Tolvar Server y escanea el código QR o introduce una dirección local.",
           "2. Adicione um Tolvar Server e escaneie o código QR ou insira um endereço local.",
           "2. Fügen Sie einen Tolvar Server hinzu und scannen Sie den QR-Code oder geben Sie eine lokale "
           "Adresse ein.",
           "2. Ajoutez un Tolvar Server, puis scannez le code QR ou saisissez une adresse locale.",
           "2. Tolvar Server를 추가하고 QR 코드를 스캔하거나 로컬 주소를 입력합니다.",
           "2. Добавьте Tolvar Server и отсканируйте QR-код или введите локальный адрес.",
           "2. Aggiungi un Tolvar Server e scansiona il codice QR oppure inserisci un indirizzo locale.",
           "2. Dodaj Tolvar Server i zeskanuj kod QR albo wpisz adres lokalny."}},
         {"3. Confirm the pairing code shown above.",
          {"3. 确认上方显示的配对码。", "3. 確認上方顯示的配對碼。",
           "3. 上に表示されているペアリングコードを確認します。",
           "3. Confirma el código de emparejamiento que se muestra arriba.",
           "3. Confirme o código de emparelhamento exibido acima.",
           "3. Bestätigen Sie den oben angezeigten Kopplungscode.",
           "3. Confirmez le code de jumelage affiché ci-dessus.", "3. 위에 표시된 페어링 코드를 확인합니다.",
           "3. Подтвердите код сопряжения, показанный выше.",
           "3. Conferma il codice di abbinamento mostrato sopra.",
           "3. Potwierdź kod parowania widoczny powyżej."}},
         {"4. Browse and play your library after pairing completes.",
          {"4. 配对完成后，即可浏览并播放你的资料库。", "4. 配對完成後，即可瀏覽並播放你的資料庫。",
           "4. ペアリングが完了したら、ライブラリをブラウズして再生できます。",
           "4. Cuando termine el emparejamiento, explora y reproduce tu biblioteca.",
           "4. Depois de concluído o emparelhamento, navegue pela sua biblioteca e reproduza suas músicas.",
           "4. Nach Abschluss der Kopplung können Sie Ihre Mediathek durchsuchen und abspielen.",
           "4. Une fois le jumelage terminé, parcourez et écoutez votre bibliothèque.",
           "4. 페어링이 완료되면 보관함을 탐색하고 재생합니다.",
           "4. После завершения сопряжения просматривайте и воспроизводите свою медиатеку.",
           "4. Al termine dell'abbinamento, sfoglia e riproduci la tua libreria.",
           "4. Po zakończeniu parowania przeglądaj i odtwarzaj swoją bibliotekę."}},
         {"External Access",
          {"外部访问", "外部存取", "外部アクセス", "Acceso externo", "Acesso externo", "Externer Zugriff",
           "Accès externe", "외부 접근", "Внешний доступ", "Accesso esterno", "Dostęp zewnętrzny"}},
         {"Remove External Address",
          {"移除外部地址", "移除外部位址", "外部アドレスを削除", "Eliminar dirección externa",
           "Remover endereço externo", "Externe Adresse entfernen", "Supprimer l'adresse externe",
           "외부 주소 제거", "Удалить внешний адрес", "Rimuovi indirizzo esterno", "Usuń adres zewnętrzny"}},
         {"Not configured. Remote access requires a separately verified HTTPS endpoint; it is not enabled "
          "automatically.",
          {"未配置。远程访问需要一个单独验证的 HTTPS 端点；它不会自动启用。",
           "未設定。遠端存取需要另行驗證的 HTTPS 端點；它不會自動啟用。",
           "未設定です。リモートアクセスには個別に検証された HTTPS "
           "エンドポイントが必要です。自動では有効になりません。",
           "Sin configurar. El acceso remoto requiere un punto de conexión HTTPS verificado por separado; no "
           "se activa automáticamente.",
           "Não configurado. O acesso remoto requer um ponto de extremidade HTTPS verificado separadamente; "
           "ele não é ativado automaticamente.",
           "Nicht konfiguriert. Der Fernzugriff erfordert einen separat überprüften HTTPS-Endpunkt; er wird "
           "nicht automatisch aktiviert.",
           "Non configuré. L'accès à distance nécessite un point de terminaison HTTPS vérifié séparément ; "
           "il n'est pas activé automatiquement.",
           "구성되지 않았습니다. 원격 접근에는 별도로 확인된 HTTPS 엔드포인트가 필요하며, 자동으로 "
           "활성화되지 않습니다.",
           "Не настроено. Для удалённого доступа нужна отдельно проверенная конечная точка HTTPS; он не "
           "включается автоматически.",
           "Non configurato. L'accesso remoto richiede un endpoint HTTPS verificato separatamente; non viene "
           "attivato automaticamente.",
           "Nie skonfigurowano. Dostęp zdalny wymaga osobno zweryfikowanego punktu końcowego HTTPS; nie jest "
           "włączany automatycznie."}},
         {"Configure External Address",
          {"配置外部地址", "設定外部位址", "外部アドレスを設定", "Configurar dirección externa",
           "Configurar endereço externo", "Externe Adresse konfigurieren", "Configurer l'adresse externe",
           "외부 주소 구성", "Настроить внешний адрес", "Configura indirizzo esterno",
           "Skonfiguruj adres zewnętrzny"}},
         {"Save HTTPS Address",
          {"保存 HTTPS 地址", "儲存 HTTPS 位址", "HTTPS アドレスを保存", "Guardar dirección HTTPS",
           "Salvar endereço HTTPS", "HTTPS-Adresse speichern", "Enregistrer l'adresse HTTPS",
           "HTTPS 주소 저장", "Сохранить адрес HTTPS", "Salva indirizzo HTTPS", "Zapisz adres HTTPS"}},
         {"Test HTTPS Connection",
          {"测试 HTTPS 连接", "測試 HTTPS 連線", "HTTPS 接続をテスト", "Probar conexión HTTPS",
           "Testar conexão HTTPS", "HTTPS-Verbindung testen", "Tester la connexion HTTPS",
           "HTTPS 연결 테스트", "Проверить подключение HTTPS", "Verifica connessione HTTPS",
           "Testuj połączenie HTTPS"}},
         {"This only records and tests an HTTPS address. You must configure a reverse proxy, DNS, router "
          "port forwarding, and certificate separately. A successful test marks the address reachable, not "
          "trusted; paired clients verify the Server identity before automatic use.",
          {"此处仅记录并测试 HTTPS "
           "地址。你必须另行配置反向代理、DNS、路由器端口转发和证书。测试成功只会将该地址标记为可访问，而非受"
           "信任；已配对的客户端会在自动使用前验证服务器身份。",
           "這裡只會記錄並測試 HTTPS "
           "位址。你必須另行設定反向代理伺服器、DNS、路由器連接埠轉送和憑證。測試成功只會將此位址標示為可連線"
           "，而非受信任；已配對的用戶端會在自動使用前驗證伺服器身分。",
           "ここでは HTTPS "
           "アドレスを記録してテストするだけです。リバースプロキシ、DNS、ルーターのポートフォワーディング、証"
           "明書は別途設定する必要があります。テストに成功すると、アドレスは到達可能としてマークされますが、"
           "信頼済みにはなりません。ペアリング済みのクライアントは、自動で使用する前にサーバーの身元を検証し"
           "ます。",
           "Aquí solo se registra y se prueba una dirección HTTPS. Debes configurar por separado un proxy "
           "inverso, el DNS, el reenvío de puertos del router y el certificado. Una prueba correcta marca la "
           "dirección como accesible, no como de confianza; los clientes emparejados verifican la identidad "
           "del servidor antes de usarla automáticamente.",
           "Isto apenas registra e testa um endereço HTTPS. Você precisa configurar separadamente um proxy "
           "reverso, o DNS, o redirecionamento de portas do roteador e o certificado. Um teste bem-sucedido "
           "marca o endereço como acessível, não como confiável; os clientes emparelhados verificam a "
           "identidade do servidor antes de usá-lo automaticamente.",
           "Hier wird nur eine HTTPS-Adresse gespeichert und getestet. Reverse-Proxy, DNS, Portweiterleitung "
           "am Router und Zertifikat müssen Sie separat einrichten. Ein erfolgreicher Test markiert die "
           "Adresse als erreichbar, nicht als vertrauenswürdig; gekoppelte Clients überprüfen die Identität "
           "des Servers, bevor sie die Adresse automatisch verwenden.",
           "Cette option enregistre et teste uniquement une adresse HTTPS. Vous devez configurer séparément "
           "un proxy inverse, le DNS, la redirection de ports du routeur et le certificat. Un test réussi "
           "marque l'adresse comme joignable, et non comme fiable ; les clients jumelés vérifient l'identité "
           "du serveur avant toute utilisation automatique.",
           "여기서는 HTTPS 주소를 기록하고 테스트하기만 합니다. 리버스 프록시, DNS, 라우터 포트 포워딩, "
           "인증서는 별도로 구성해야 합니다. 테스트에 성공하면 주소가 신뢰됨이 아닌 연결 가능으로 표시되며, "
           "페어링된 클라이언트는 자동으로 사용하기 전에 서버의 신원을 확인합니다.",
           "Здесь адрес HTTPS только сохраняется и проверяется. Обратный прокси, DNS, переадресацию портов "
           "на маршрутизаторе и сертификат нужно настроить отдельно. Успешная проверка помечает адрес как "
           "доступный, но не как доверенный; сопряжённые клиенты проверяют подлинность сервера перед "
           "автоматическим использованием.",
           "Qui viene solo registrato e verificato un indirizzo HTTPS. Devi configurare separatamente un "
           "proxy inverso, il DNS, l'inoltro delle porte del router e il certificato. Un test riuscito "
           "contrassegna l'indirizzo come raggiungibile, non come attendibile; i client abbinati verificano "
           "l'identità del server prima dell'uso automatico.",
           "Ta funkcja tylko zapisuje i testuje adres HTTPS. Odwrotne proxy, DNS, przekierowanie portów na "
           "routerze i certyfikat musisz skonfigurować osobno. Udany test oznacza adres jako osiągalny, a "
           "nie zaufany; sparowane aplikacje klienckie weryfikują tożsamość serwera przed automatycznym "
           "użyciem."}},
         {"Database path",
          {"数据库路径", "資料庫路徑", "データベースのパス", "Ruta de la base de datos",
           "Caminho do banco de dados", "Datenbankpfad", "Chemin de la base de données", "데이터베이스 경로",
           "Путь к базе данных", "Percorso del database", "Ścieżka bazy danych"}},
         {"Start Tolvar Server at login",
          {"登录时启动 Tolvar Server", "登入時啟動 Tolvar Server", "ログイン時に Tolvar Server を起動",
           "Iniciar Tolvar Server al iniciar sesión", "Iniciar o Tolvar Server ao iniciar a sessão",
           "Tolvar Server bei der Anmeldung starten", "Lancer Tolvar Server à l'ouverture de session",
           "로그인 시 Tolvar Server 시작", "Запускать Tolvar Server при входе в систему",
           "Avvia Tolvar Server al login", "Uruchamiaj Tolvar Server podczas logowania"}},
         {"Administration",
          {"管理", "管理", "管理", "Administración", "Administração", "Verwaltung", "Administration", "관리",
           "Администрирование", "Amministrazione", "Administracja"}},
         {"Reset All Pairings",
          {"重置所有配对", "重設所有配對", "すべてのペアリングをリセット",
           "Restablecer todos los emparejamientos", "Redefinir todos os emparelhamentos",
           "Alle Kopplungen zurücksetzen", "Réinitialiser tous les jumelages", "모든 페어링 재설정",
           "Сбросить все сопряжения", "Reimposta tutti gli abbinamenti", "Resetuj wszystkie parowania"}},
         {"Software Update",
          {"软件更新", "軟體更新", "ソフトウェアアップデート", "Actualización de software",
           "Atualização de software", "Softwareaktualisierung", "Mise à jour logicielle",
           "소프트웨어 업데이트", "Обновление ПО", "Aggiornamento software", "Aktualizacja oprogramowania"}},
         {"Updates are verified against the Tolvar Server signing key before installation.",
          {"安装前，更新会使用 Tolvar Server 签名密钥进行验证。",
           "安裝前，更新會以 Tolvar Server 簽署金鑰進行驗證。",
           "アップデートはインストール前に Tolvar Server の署名鍵で検証されます。",
           "Las actualizaciones se verifican con la clave de firma de Tolvar Server antes de instalarse.",
           "As atualizações são verificadas com a chave de assinatura do Tolvar Server antes da instalação.",
           "Updates werden vor der Installation anhand des Signaturschlüssels von Tolvar Server überprüft.",
           "Les mises à jour sont vérifiées à l'aide de la clé de signature de Tolvar Server avant leur "
           "installation.",
           "업데이트는 설치 전에 Tolvar Server 서명 키로 확인됩니다.",
           "Перед установкой обновления проверяются с помощью ключа подписи Tolvar Server.",
           "Gli aggiornamenti vengono verificati con la chiave di firma di Tolvar Server prima "
           "dell'installazione.",
           "Przed instalacją aktualizacje są weryfikowane za pomocą klucza podpisu Tolvar Server."}}});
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
