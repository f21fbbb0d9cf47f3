/*
 * Builds five separate tables of interface texts, keyed by English wording, with eleven translated
 * languages for each wording that has a row. Every accessor hands two literal lists to make(): the
 * English keys, whose order is kept, and the rows that pair an English wording with its texts in
 * the order of kColumns. make() turns the rows into one map per language, indexed by the value of
 * ServerLocalization::Language. A table is built at the first call of its accessor and is constant
 * from then on. Since the wording itself is the key, a changed English text has to change in both
 * lists and wherever it is looked up.
 */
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

// Turns the two literal lists into a Catalog. The lists are handled independently and are not
// checked against each other: a key without a row stays in keys and adds nothing to translations,
// while a row whose English text is in no key still lands in the maps. A typing slip in a row
// therefore compiles, files the translations under the misspelt wording and leaves the right
// wording without any. A row with more than eleven texts does not compile, but one with fewer
// does: the missing places are null pointers, which QString::fromUtf8 turns into null strings,
// stored as if they were translations.
ServerLocalizationCatalog::Catalog make(std::initializer_list<const char*> keys,
                                        std::initializer_list<Row> rows) {
    // Filled completely before it is returned, so the static in the calling accessor goes from not
    // built to finished with no visible state in between. The key loop and the row loop do not
    // read each other's results. Only the resize has an order to keep, because it must come before
    // the row loop.
    ServerLocalizationCatalog::Catalog catalog;
    // Keeps the keys in the order in which they are written, because a vector position can carry
    // meaning: in translations() it equals the value of ServerLocalization::Key. Nothing here
    // removes repeats, so a wording listed twice would appear twice and move every later key on by
    // one place.
    for (const auto* key : keys)
        catalog.keys.push_back(QString::fromUtf8(key));
    // Makes one slot for each of the 13 enum values, with automatic and english included although
    // neither has a column. The slot number can then be the enum value itself, with no conversion
    // table. Slots 0 (automatic) and 3 (english) get no entries from the loop below. The loop
    // writes through operator[], which does not grow the container, so without this resize the
    // first insertion would be out of range. The highest slot used is 12, for polish. This holds
    // as long as the enum values run from 0 without gaps and kAllLanguages lists each of them
    // once.
    catalog.translations.resize(ServerLocalization::kAllLanguages.size());
    // Files each text under its language, going from column to enum value to slot. For the row
    // "Refresh", column 0 holds "刷新" and kColumns[0] is simplifiedChinese, value 1, so the text
    // goes to slot 1. Column 2 holds "更新" for japanese, value 4, and goes to slot 4; column 10
    // holds "Odśwież" for polish and goes to slot 12. The inner loop is bounded by kColumns, while
    // the length 11 in Row is written separately. Both must change together when a language is
    // added, or texts[column] would run past its array, and each row then needs its new text in
    // the matching place.
    for (const auto& [english, texts] : rows)
        for (std::size_t column = 0; column < kColumns.size(); ++column)
            catalog.translations[static_cast<std::size_t>(kColumns[column])].insert(
                QString::fromUtf8(english), QString::fromUtf8(texts[column]));
    return catalog;
}

} // namespace

// Serves the short fixed labels that ServerLocalization::Key enumerates, such as page names and
// button texts. Unlike the other catalogs, the position of a key matters here as well as its
// wording, because the key list runs parallel to that enum. Each of the 24 keys has a row, so each
// label has a text in all eleven translated languages, and English is the key itself.
const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::translations() {
    // The key list follows the enum entry by entry: Key::setupServer has the value 9, and the
    // tenth text is "Set up Tolvar Server". A label added, removed or moved must change at the
    // same place in the enum, and kKeyCount must stay equal to the length, now 24. The compiler
    // checks none of this here, so a swap would pair a Key with another label's text. The rows are
    // free of that rule because they are found by wording: "Set up Tolvar Server" is the second
    // row although it is the tenth key. Within a row the order of kColumns is fixed.
    static const Catalog catalog = make(
        {"Overview",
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
          {"重新扫描", "重新掃描", "再スキャン", "Reexaminar", "Reexaminar", "Erneut scannen", "Réanalyser",
           "다시 스캔", "Пересканировать", "Nuova scansione", "Skanuj ponownie"}},
         {"Music Library",
          {"音乐资料库", "音樂資料庫", "ミュージックライブラリ", "Biblioteca de música",
           "Biblioteca de música", "Musikmediathek", "Bibliothèque musicale", "음악 보관함",
           "Музыкальная медиатека", "Libreria musicale", "Biblioteka muzyczna"}},
         {"Connections",
          {"连接", "連線", "接続", "Conexiones", "Conexões", "Verbindungen", "Connexions", "연결",
           "Подключения", "Connessioni", "Połączenia"}},
         {"Paired Devices",
          {"已配对设备", "已配對裝置", "ペアリング済みデバイス", "Dispositivos emparejados",
           "Dispositivos emparelhados", "Gekoppelte Geräte", "Appareils jumelés", "페어링된 기기",
           "Сопряжённые устройства", "Dispositivi abbinati", "Sparowane urządzenia"}},
         {"Settings",
          {"设置", "設定", "設定", "Configuración", "Configurações", "Einstellungen", "Paramètres", "설정",
           "Настройки", "Impostazioni", "Ustawienia"}},
         {"Refresh",
          {"刷新", "重新整理", "更新", "Actualizar", "Atualizar", "Aktualisieren", "Actualiser", "새로 고침",
           "Обновить", "Aggiorna", "Odśwież"}},
         {"Add Music Folder\u2026",
          {"添加音乐文件夹…", "加入音樂資料夾…", "音楽フォルダを追加…", "Añadir carpeta de música…",
           "Adicionar pasta de música…", "Musikordner hinzufügen…", "Ajouter un dossier de musique…",
           "음악 폴더 추가…", "Добавить папку с музыкой…", "Aggiungi cartella musicale…",
           "Dodaj folder z muzyką…"}},
         {"Start Server",
          {"启动服务器", "啟動伺服器", "サーバーを起動", "Iniciar servidor", "Iniciar servidor",
           "Server starten", "Démarrer le serveur", "서버 시작", "Запустить сервер", "Avvia server",
           "Uruchom serwer"}},
         {"Stop Server",
          {"停止服务器", "停止伺服器", "サーバーを停止", "Detener servidor", "Parar servidor",
           "Server stoppen", "Arrêter le serveur", "서버 중지", "Остановить сервер", "Arresta server",
           "Zatrzymaj serwer"}},
         {"Choose Music Folder\u2026",
          {"选择音乐文件夹…", "選擇音樂資料夾…", "音楽フォルダを選択…", "Elegir carpeta de música…",
           "Escolher pasta de música…", "Musikordner auswählen…", "Choisir le dossier de musique…",
           "음악 폴더 선택…", "Выбрать папку с музыкой…", "Scegli cartella musicale…",
           "Wybierz folder z muzyką…"}},
         {"Language",
          {"语言", "語言", "言語", "Idioma", "Idioma", "Sprache", "Langue", "언어", "Язык", "Lingua",
           "Język"}},
         {"Follow System",
          {"跟随系统", "跟隨系統", "システムに従う", "Según el sistema", "Seguir o sistema",
           "Systemeinstellung", "Selon le système", "시스템 설정 따르기", "Как в системе", "Segui il sistema",
           "Zgodnie z systemem"}},
         {"Server",
          {"服务器", "伺服器", "サーバー", "Servidor", "Servidor", "Server", "Serveur", "서버", "Сервер",
           "Server", "Serwer"}},
         {"Administration",
          {"管理", "管理", "管理", "Administración", "Administração", "Verwaltung", "Administration", "관리",
           "Администрирование", "Amministrazione", "Administracja"}},
         {"Software Update",
          {"软件更新", "軟體更新", "ソフトウェアアップデート", "Actualización de software",
           "Atualização de software", "Softwareaktualisierung", "Mise à jour logicielle",
           "소프트웨어 업데이트", "Обновление ПО", "Aggiornamento software", "Aktualizacja oprogramowania"}},
         {"Check for Updates",
          {"检查更新", "檢查更新", "アップデートを確認", "Buscar actualizaciones", "Verificar atualizações",
           "Nach Updates suchen", "Rechercher des mises à jour", "업데이트 확인", "Проверить обновления",
           "Controlla aggiornamenti", "Sprawdź aktualizacje"}},
         {"Available",
          {"可用", "可用", "利用可能", "Disponible", "Disponível", "Verfügbar", "Disponible", "사용 가능",
           "Доступно", "Disponibile", "Dostępny"}},
         {"Unavailable",
          {"不可用", "無法使用", "利用不可", "No disponible", "Indisponível", "Nicht verfügbar",
           "Indisponible", "사용 불가", "Недоступно", "Non disponibile", "Niedostępny"}},
         {"Remove",
          {"移除", "移除", "削除", "Quitar", "Remover", "Entfernen", "Retirer", "제거", "Удалить", "Rimuovi",
           "Usuń"}},
         {"Save",
          {"保存", "儲存", "保存", "Guardar", "Salvar", "Speichern", "Enregistrer", "저장", "Сохранить",
           "Salva", "Zapisz"}},
         {"Cancel",
          {"取消", "取消", "キャンセル", "Cancelar", "Cancelar", "Abbrechen", "Annuler", "취소", "Отмена",
           "Annulla", "Anuluj"}},
         {"Version",
          {"版本", "版本", "バージョン", "Versión", "Versão", "Version", "Version", "버전", "Версия",
           "Versione", "Wersja"}}});
    // Each call returns a reference to the same object, so the caller makes no copy and must not
    // try to alter or delete it. References into it stay valid until the static objects are
    // destroyed at program exit, which means that code running in the destructor of another static
    // object should not count on them.
    return catalog;
}

// Serves the longer texts of the running application: status lines, setup steps, pairing help,
// firewall hints and explanations. All 98 keys have a row. Six wordings also stand in
// translations(): "Server", "Administration", "Software Update", "Available", "Unavailable" and
// "Rescan Library". The first five have the same translations in both places and need to be edited
// in both to stay alike. "Rescan Library" differs: German has "Mediathek erneut scannen" here and
// "Erneut scannen" there, so the catalog that is asked first decides which one appears, and
// merging the two tables would lose one of them.
const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::runtimeCatalog() {
    // A row belongs to a key only if the joined texts are equal to the last character. Line breaks
    // in the source do not count, since adjacent literals are concatenated: the QR code sentence
    // is split before and after "no" in the key list but not in its row, and still gives one
    // string. Case and punctuation do count: "SERVER" and "Server" are two entries, as are "No
    // paired devices" and "No paired devices.". Placeholders carry no numbers and fill() takes
    // values in order, so each translation must keep their number and sequence, as in "Latest
    // scan", where the time precedes assets and tracks.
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
        {{"After the test passes, enter the same HTTPS URL as the Public URL in the Tolvar client. The "
          "client prefers the LAN address and uses this public address only when needed.",
          {"测试通过后，请在 Tolvar client 中将同一个 HTTPS URL 填写为公共 "
           "URL。客户端会优先使用局域网地址，仅在需要时才使用此公共地址。",
           "測試通過後，請在 Tolvar client 中將同一個 HTTPS URL 輸入為公開 "
           "URL。用戶端會優先使用區域網路位址，僅在需要時才使用此公開位址。",
           "テストに合格したら、Tolvar client で同じ HTTPS URL を公開 URL "
           "として入力してください。クライアントは LAN "
           "アドレスを優先し、必要な場合にのみこの公開アドレスを使用します。",
           "Cuando la prueba se supere, introduce la misma URL HTTPS como URL pública en el Tolvar client. "
           "El cliente prefiere la dirección LAN y solo usa esta dirección pública cuando es necesario.",
           "Depois que o teste for aprovado, insira a mesma URL HTTPS como URL pública no Tolvar client. O "
           "cliente prefere o endereço LAN e só usa este endereço público quando necessário.",
           "Geben Sie nach bestandenem Test dieselbe HTTPS-URL im Tolvar client als öffentliche URL ein. Der "
           "Client bevorzugt die LAN-Adresse und verwendet diese öffentliche Adresse nur bei Bedarf.",
           "Une fois le test réussi, saisissez la même URL HTTPS comme URL publique dans le Tolvar client. "
           "Le client privilégie l'adresse LAN et n'utilise cette adresse publique qu'en cas de besoin.",
           "테스트를 통과하면 Tolvar client에서 같은 HTTPS URL을 공개 URL로 입력하세요. 클라이언트는 LAN "
           "주소를 우선 사용하며 필요할 때만 이 공개 주소를 사용합니다.",
           "Когда проверка пройдёт, введите тот же HTTPS URL в Tolvar client в качестве публичного URL. "
           "Клиент предпочитает адрес LAN и использует этот публичный адрес только при необходимости.",
           "Dopo che il test è stato superato, inserisci lo stesso URL HTTPS come URL pubblico nel Tolvar "
           "client. Il client preferisce l'indirizzo LAN e usa questo indirizzo pubblico solo quando "
           "necessario.",
           "Gdy test się powiedzie, wprowadź ten sam adres URL HTTPS jako publiczny URL w Tolvar client. "
           "Klient preferuje adres LAN i używa tego adresu publicznego tylko w razie potrzeby."}},
         {"SERVER",
          {"服务器", "伺服器", "サーバー", "SERVIDOR", "SERVIDOR", "SERVER", "SERVEUR", "서버", "СЕРВЕР",
           "SERVER", "SERWER"}},
         {"Checking %@\u2026",
          {"正在检查 %@…", "正在檢查 %@…", "%@ を確認中…", "Comprobando %@…", "Verificando %@…",
           "%@ wird geprüft…", "Vérification de %@…", "%@ 확인 중…", "Проверка %@…", "Verifica di %@…",
           "Sprawdzanie %@…"}},
         {"The local health check did not return an HTTP response.",
          {"本地健康检查未返回 HTTP 响应。", "本機健康檢查未傳回 HTTP 回應。",
           "ローカルのヘルスチェックで HTTP 応答が返されませんでした。",
           "La comprobación de estado local no devolvió ninguna respuesta HTTP.",
           "A verificação de integridade local não retornou uma resposta HTTP.",
           "Die lokale Statusprüfung hat keine HTTP-Antwort geliefert.",
           "La vérification d'état locale n'a renvoyé aucune réponse HTTP.",
           "로컬 상태 확인에서 HTTP 응답이 반환되지 않았습니다.",
           "Локальная проверка работоспособности не вернула HTTP-ответ.",
           "Il controllo di integrità locale non ha restituito una risposta HTTP.",
           "Lokalne sprawdzenie stanu nie zwróciło odpowiedzi HTTP."}},
         {"The local health check returned HTTP %@.",
          {"本地健康检查返回了 HTTP %@。", "本機健康檢查傳回了 HTTP %@。",
           "ローカルのヘルスチェックが HTTP %@ を返しました。",
           "La comprobación de estado local devolvió HTTP %@.",
           "A verificação de integridade local retornou HTTP %@.",
           "Die lokale Statusprüfung hat HTTP %@ zurückgegeben.",
           "La vérification d'état locale a renvoyé HTTP %@.",
           "로컬 상태 확인 결과 HTTP %@이(가) 반환되었습니다.",
           "Локальная проверка работоспособности вернула HTTP %@.",
           "Il controllo di integrità locale ha restituito HTTP %@.",
           "Lokalne sprawdzenie stanu zwróciło HTTP %@."}},
         {"The local health-check URL is invalid.",
          {"本地健康检查 URL 无效。", "本機健康檢查 URL 無效。", "ローカルのヘルスチェック URL が無効です。",
           "La URL de comprobación de estado local no es válida.",
           "A URL de verificação de integridade local é inválida.",
           "Die URL der lokalen Statusprüfung ist ungültig.",
           "L'URL de vérification d'état locale n'est pas valide.", "로컬 상태 확인 URL이 올바르지 않습니다.",
           "Недопустимый URL локальной проверки работоспособности.",
           "L'URL del controllo di integrità locale non è valido.",
           "Adres URL lokalnego sprawdzenia stanu jest nieprawidłowy."}},
         {"This computer cannot reach the Server locally: %@",
          {"此电脑无法在本地连接到服务器：%@", "此電腦無法在本機連線到伺服器：%@",
           "このコンピュータからローカルでサーバーに接続できません: %@",
           "Este equipo no puede conectar con el servidor localmente: %@",
           "Este computador não consegue acessar o servidor localmente: %@",
           "Dieser Computer kann den Server lokal nicht erreichen: %@",
           "Cet ordinateur ne parvient pas à joindre le serveur en local : %@",
           "이 컴퓨터에서 로컬로 서버에 연결할 수 없습니다: %@",
           "Этот компьютер не может подключиться к серверу локально: %@",
           "Questo computer non riesce a raggiungere il server in locale: %@",
           "Ten komputer nie może lokalnie połączyć się z serwerem: %@"}},
         {"The bundled tolvar-server executable is unavailable. Build the app with Scripts/package-admin.",
          {"内置的 tolvar-server 可执行文件不可用。请使用 Scripts/package-admin 构建应用。",
           "內建的 tolvar-server 執行檔無法使用。請使用 Scripts/package-admin 建置應用程式。",
           "同梱の tolvar-server 実行ファイルを利用できません。Scripts/package-admin "
           "でアプリをビルドしてください。",
           "El ejecutable tolvar-server incluido no está disponible. Compila la aplicación con "
           "Scripts/package-admin.",
           "O executável tolvar-server incluído não está disponível. Compile o aplicativo com "
           "Scripts/package-admin.",
           "Die mitgelieferte ausführbare Datei tolvar-server ist nicht verfügbar. Erstellen Sie die App mit "
           "Scripts/package-admin.",
           "L'exécutable tolvar-server fourni est indisponible. Compilez l'application avec "
           "Scripts/package-admin.",
           "번들로 포함된 tolvar-server 실행 파일을 사용할 수 없습니다. Scripts/package-admin으로 앱을 "
           "빌드하세요.",
           "Встроенный исполняемый файл tolvar-server недоступен. Соберите приложение с помощью "
           "Scripts/package-admin.",
           "L'eseguibile tolvar-server incluso non è disponibile. Compila l'app con Scripts/package-admin.",
           "Dołączony plik wykonywalny tolvar-server jest niedostępny. Zbuduj aplikację za pomocą "
           "Scripts/package-admin."}},
         {"Open Tolvar Server",
          {"打开 Tolvar Server", "打開 Tolvar Server", "Tolvar Server を開く", "Abrir Tolvar Server",
           "Abrir o Tolvar Server", "Tolvar Server öffnen", "Ouvrir Tolvar Server", "Tolvar Server 열기",
           "Открыть Tolvar Server", "Apri Tolvar Server", "Otwórz Tolvar Server"}},
         {"Quit Tolvar Server",
          {"退出 Tolvar Server", "結束 Tolvar Server", "Tolvar Server を終了", "Salir de Tolvar Server",
           "Encerrar o Tolvar Server", "Tolvar Server beenden", "Quitter Tolvar Server", "Tolvar Server 종료",
           "Завершить Tolvar Server", "Esci da Tolvar Server", "Zakończ Tolvar Server"}},
         {"CONTROL",
          {"控制", "控制", "コントロール", "CONTROL", "CONTROLE", "STEUERUNG", "CONTRÔLE", "제어",
           "УПРАВЛЕНИЕ", "CONTROLLO", "STEROWANIE"}},
         {"Server starting",
          {"服务器正在启动", "伺服器正在啟動", "サーバー起動中", "Iniciando servidor", "Iniciando servidor",
           "Server startet", "Serveur en cours de démarrage", "서버 시작 중", "Сервер запускается",
           "Server in avvio", "Serwer się uruchamia"}},
         {"Server offline",
          {"服务器离线", "伺服器離線", "サーバーオフライン", "Servidor desconectado", "Servidor desconectado",
           "Server nicht aktiv", "Serveur hors ligne", "서버 오프라인", "Сервер не в сети",
           "Server non in linea", "Serwer wyłączony"}},
         {"Service stopped",
          {"服务已停止", "服務已停止", "サービス停止", "Servicio detenido", "Serviço parado",
           "Dienst gestoppt", "Service arrêté", "서비스 중지됨", "Служба остановлена", "Servizio arrestato",
           "Usługa zatrzymana"}},
         {"Local network service",
          {"局域网服务", "區域網路服務", "ローカルネットワークサービス", "Servicio de red local",
           "Serviço de rede local", "Lokaler Netzwerkdienst", "Service réseau local", "로컬 네트워크 서비스",
           "Служба локальной сети", "Servizio di rete locale", "Usługa sieci lokalnej"}},
         {"Server",
          {"服务器", "伺服器", "サーバー", "Servidor", "Servidor", "Server", "Serveur", "서버", "Сервер",
           "Server", "Serwer"}},
         {"Music",
          {"音乐", "音樂", "ミュージック", "Música", "Música", "Musik", "Musique", "음악", "Музыка", "Musica",
           "Muzyka"}},
         {"Devices",
          {"设备", "裝置", "デバイス", "Dispositivos", "Dispositivos", "Geräte", "Appareils", "기기",
           "Устройства", "Dispositivi", "Urządzenia"}},
         {"Ready",
          {"就绪", "就緒", "準備完了", "Listo", "Pronto", "Bereit", "Prêt", "준비됨", "Готов", "Pronto",
           "Gotowy"}},
         {"Stopped",
          {"已停止", "已停止", "停止中", "Detenido", "Parado", "Gestoppt", "Arrêté", "중지됨", "Остановлен",
           "Arrestato", "Zatrzymany"}},
         {"Starting",
          {"正在启动", "正在啟動", "起動中", "Iniciando", "Iniciando", "Startet", "Démarrage", "시작 중",
           "Запускается", "In avvio", "Uruchamianie"}},
         {"%d tracks",
          {"%d 首曲目", "%d 首曲目", "%d 曲", "%d pistas", "%d faixas", "%d Titel", "%d morceaux",
           "트랙 %d개", "Треков: %d", "%d brani", "Utwory: %d"}},
         {"%d paired",
          {"已配对 %d 台", "已配對 %d 台", "%d 台ペアリング済み", "%d emparejados", "%d emparelhados",
           "%d gekoppelt", "%d jumelés", "%d개 페어링됨", "Сопряжено: %d", "%d abbinati", "Sparowane: %d"}},
         {"Turn this computer into your private music library. Your music files stay on this computer; "
          "Tolvar Server only indexes and streams them to paired devices.",
          {"将这台电脑变成你的私人音乐资料库。音乐文件始终保留在这台电脑上；Tolvar Server "
           "只会为其建立索引，并将其串流到已配对的设备。",
           "將這台電腦變成你的私人音樂資料庫。音樂檔案始終保留在這台電腦上；Tolvar Server "
           "只會為其建立索引，並串流至已配對的裝置。",
           "このコンピュータをあなた専用のミュージックライブラリにしましょう。音楽ファイルはこのコンピュータ"
           "に置かれたままで、Tolvar Server "
           "はそれらをインデックス化し、ペアリング済みのデバイスにストリーミングするだけです。",
           "Convierte este equipo en tu biblioteca musical privada. Tus archivos de música permanecen en "
           "este equipo; Tolvar Server solo los indexa y los transmite a los dispositivos emparejados.",
           "Transforme este computador na sua biblioteca de música particular. Seus arquivos de música ficam "
           "neste computador; o Tolvar Server apenas os indexa e os transmite para dispositivos "
           "emparelhados.",
           "Machen Sie diesen Computer zu Ihrer privaten Musikmediathek. Ihre Musikdateien bleiben auf "
           "diesem Computer; Tolvar Server indexiert sie nur und streamt sie an gekoppelte Geräte.",
           "Transformez cet ordinateur en bibliothèque musicale privée. Vos fichiers musicaux restent sur "
           "cet ordinateur ; Tolvar Server se contente de les indexer et de les diffuser vers les appareils "
           "jumelés.",
           "이 컴퓨터를 나만의 음악 보관함으로 만드세요. 음악 파일은 이 컴퓨터에 그대로 있으며, Tolvar "
           "Server는 파일을 색인하고 페어링된 기기로 스트리밍할 뿐입니다.",
           "Превратите этот компьютер в личную музыкальную медиатеку. Музыкальные файлы остаются на этом "
           "компьютере; Tolvar Server только индексирует их и передаёт потоком на сопряжённые устройства.",
           "Trasforma questo computer nella tua libreria musicale privata. I tuoi file musicali restano su "
           "questo computer; Tolvar Server si limita a indicizzarli e a trasmetterli in streaming ai "
           "dispositivi abbinati.",
           "Zmień ten komputer w swoją prywatną bibliotekę muzyczną. Pliki muzyczne pozostają na tym "
           "komputerze; Tolvar Server jedynie je indeksuje i przesyła strumieniowo do sparowanych "
           "urządzeń."}},
         {"Choose your music folder",
          {"选择你的音乐文件夹", "選擇你的音樂資料夾", "音楽フォルダを選択", "Elige tu carpeta de música",
           "Escolha sua pasta de música", "Musikordner auswählen", "Choisissez votre dossier de musique",
           "음악 폴더 선택", "Выберите папку с музыкой", "Scegli la cartella musicale",
           "Wybierz folder z muzyką"}},
         {"The original files stay exactly where they are.",
          {"原始文件会原样保留在原处。", "原始檔案會原封不動地保留在原處。",
           "元のファイルは今ある場所にそのまま残ります。",
           "Los archivos originales se quedan exactamente donde están.",
           "Os arquivos originais permanecem exatamente onde estão.",
           "Die Originaldateien bleiben genau dort, wo sie sind.",
           "Les fichiers d'origine restent exactement là où ils sont.",
           "원본 파일은 원래 위치에 그대로 유지됩니다.", "Исходные файлы остаются там же, где и были.",
           "I file originali restano esattamente dove si trovano.",
           "Oryginalne pliki pozostają dokładnie tam, gdzie są."}},
         {"Build a read-only index",
          {"建立只读索引", "建立唯讀索引", "読み取り専用のインデックスを作成",
           "Crea un índice de solo lectura", "Crie um índice somente leitura",
           "Schreibgeschützten Index erstellen", "Créez un index en lecture seule", "읽기 전용 색인 생성",
           "Создайте индекс только для чтения", "Crea un indice di sola lettura",
           "Zbuduj indeks tylko do odczytu"}},
         {"Tolvar reads metadata, cover art and technical details.",
          {"Tolvar 会读取元数据、封面图片和技术细节。", "Tolvar 會讀取後設資料、封面圖片和技術細節。",
           "Tolvar がメタデータ、カバーアート、技術情報を読み取ります。",
           "Tolvar lee los metadatos, las carátulas y los detalles técnicos.",
           "O Tolvar lê metadados, capas e detalhes técnicos.",
           "Tolvar liest Metadaten, Cover und technische Details.",
           "Tolvar lit les métadonnées, les pochettes et les détails techniques.",
           "Tolvar가 메타데이터, 커버 아트, 기술 정보를 읽습니다.",
           "Tolvar считывает метаданные, обложки и технические сведения.",
           "Tolvar legge metadati, copertine e dettagli tecnici.",
           "Tolvar odczytuje metadane, okładki i szczegóły techniczne."}},
         {"Pair a Tolvar device",
          {"配对 Tolvar 设备", "配對 Tolvar 裝置", "Tolvar デバイスをペアリング",
           "Empareja un dispositivo Tolvar", "Emparelhe um dispositivo Tolvar", "Tolvar-Gerät koppeln",
           "Jumelez un appareil Tolvar", "Tolvar 기기 페어링", "Выполните сопряжение с устройством Tolvar",
           "Abbina un dispositivo Tolvar", "Sparuj urządzenie Tolvar"}},
         {"Use a local address and the one-time pairing code.",
          {"使用本地地址和一次性配对码。", "使用本機位址和一次性配對碼。",
           "ローカルアドレスとワンタイムのペアリングコードを使用します。",
           "Usa una dirección local y el código de emparejamiento de un solo uso.",
           "Use um endereço local e o código de emparelhamento de uso único.",
           "Verwenden Sie eine lokale Adresse und den einmaligen Kopplungscode.",
           "Utilisez une adresse locale et le code de jumelage à usage unique.",
           "로컬 주소와 일회용 페어링 코드를 사용하세요.",
           "Используйте локальный адрес и одноразовый код сопряжения.",
           "Usa un indirizzo locale e il codice di abbinamento monouso.",
           "Użyj adresu lokalnego i jednorazowego kodu parowania."}},
         {"Revision %d \u00b7 %d files \u00b7 %d logical tracks",
          {"修订版 %d · %d 个文件 · %d 首逻辑曲目", "修訂版 %d · %d 個檔案 · %d 首邏輯曲目",
           "リビジョン %d · %d ファイル · %d 論理トラック", "Revisión %d · %d archivos · %d pistas lógicas",
           "Revisão %d · %d arquivos · %d faixas lógicas", "Revision %d · %d Dateien · %d logische Titel",
           "Révision %d · %d fichiers · %d morceaux logiques", "리비전 %d · 파일 %d개 · 논리 트랙 %d개",
           "Ревизия %d · файлов: %d · логических треков: %d", "Revisione %d · %d file · %d brani logici",
           "Rewizja %d · pliki: %d · utwory logiczne: %d"}},
         {"Available",
          {"可用", "可用", "利用可能", "Disponible", "Disponível", "Verfügbar", "Disponible", "사용 가능",
           "Доступно", "Disponibile", "Dostępny"}},
         {"Unavailable",
          {"不可用", "無法使用", "利用不可", "No disponible", "Indisponível", "Nicht verfügbar",
           "Indisponible", "사용 불가", "Недоступно", "Non disponibile", "Niedostępny"}},
         {"Choose Replacement Folder\u2026",
          {"选择替代文件夹…", "選擇替代資料夾…", "置き換えるフォルダを選択…", "Elegir carpeta de reemplazo…",
           "Escolher pasta substituta…", "Ersatzordner auswählen…", "Choisir un dossier de remplacement…",
           "대체 폴더 선택…", "Выбрать папку для замены…", "Scegli cartella sostitutiva…",
           "Wybierz folder zastępczy…"}},
         {"Remove from Server\u2026",
          {"从服务器中移除…", "從伺服器移除…", "サーバーから削除…", "Quitar del servidor…",
           "Remover do servidor…", "Vom Server entfernen…", "Retirer du serveur…", "서버에서 제거…",
           "Удалить с сервера…", "Rimuovi dal server…", "Usuń z serwera…"}},
         {"Automatic Scan",
          {"自动扫描", "自動掃描", "自動スキャン", "Análisis automático", "Varredura automática",
           "Automatischer Scan", "Analyse automatique", "자동 스캔", "Автоматическое сканирование",
           "Scansione automatica", "Automatyczne skanowanie"}},
         {"Every day at",
          {"每天", "每天", "毎日", "Todos los días a las", "Todos os dias às", "Täglich um",
           "Tous les jours à", "매일", "Ежедневно в", "Ogni giorno alle", "Codziennie o"}},
         {"The Server performs a read-only incremental scan at this local time. You can still rescan "
          "manually at any time.",
          {"服务器会在此本地时间执行只读增量扫描。你仍可随时手动重新扫描。",
           "伺服器會在此本地時間執行唯讀增量掃描。你仍可隨時手動重新掃描。",
           "サーバーはこのローカル時刻に読み取り専用の差分スキャンを実行します。いつでも手動で再スキャンする"
           "こともできます。",
           "El servidor realiza un análisis incremental de solo lectura a esta hora local. Puedes volver a "
           "analizar manualmente en cualquier momento.",
           "O servidor faz uma varredura incremental somente leitura neste horário local. Você ainda pode "
           "fazer uma nova varredura manualmente a qualquer momento.",
           "Der Server führt zu dieser Ortszeit einen schreibgeschützten inkrementellen Scan durch. Sie "
           "können jederzeit auch manuell erneut scannen.",
           "Le serveur effectue une analyse incrémentielle en lecture seule à cette heure locale. Vous "
           "pouvez toujours relancer une analyse manuellement à tout moment.",
           "서버가 이 현지 시간에 읽기 전용 증분 스캔을 수행합니다. 언제든지 수동으로 다시 스캔할 수도 "
           "있습니다.",
           "Сервер выполняет инкрементное сканирование только для чтения в это местное время. Вы по-прежнему "
           "можете в любой момент запустить повторное сканирование вручную.",
           "Il server esegue una scansione incrementale di sola lettura a quest'ora locale. Puoi comunque "
           "ripetere la scansione manualmente in qualsiasi momento.",
           "Serwer wykonuje przyrostowe skanowanie tylko do odczytu o tej godzinie czasu lokalnego. Nadal "
           "możesz w dowolnej chwili ręcznie uruchomić ponowne skanowanie."}},
         {"Latest scan: %@ \u00b7 %d assets \u00b7 %d tracks",
          {"最近扫描：%@ · %d 个资源 · %d 首曲目", "最近掃描：%@ · %d 個資源 · %d 首曲目",
           "最新のスキャン: %@ · %d アセット · %d 曲", "Último análisis: %@ · %d recursos · %d pistas",
           "Última varredura: %@ · %d recursos · %d faixas", "Letzter Scan: %@ · %d Medienobjekte · %d Titel",
           "Dernière analyse : %@ · %d ressources · %d morceaux", "최근 스캔: %@ · 에셋 %d개 · 트랙 %d개",
           "Последнее сканирование: %@ · объектов: %d · треков: %d",
           "Ultima scansione: %@ · %d risorse · %d brani",
           "Ostatnie skanowanie: %@ · zasoby: %d · utwory: %d"}},
         {"No paired devices",
          {"没有已配对的设备", "沒有已配對的裝置", "ペアリング済みのデバイスはありません",
           "No hay dispositivos emparejados", "Nenhum dispositivo emparelhado", "Keine gekoppelten Geräte",
           "Aucun appareil jumelé", "페어링된 기기 없음", "Нет сопряжённых устройств",
           "Nessun dispositivo abbinato", "Brak sparowanych urządzeń"}},
         {"Start the Server, then use the address and pairing code on Overview.",
          {"请启动服务器，然后使用“概览”中的地址和配对码。",
           "請啟動伺服器，然後使用「概覽」中的位址和配對碼。",
           "サーバーを起動してから、「概要」に表示されるアドレスとペアリングコードを使用してください。",
           "Inicia el servidor y usa la dirección y el código de emparejamiento que aparecen en Resumen.",
           "Inicie o servidor e use o endereço e o código de emparelhamento exibidos em Visão geral.",
           "Starten Sie den Server und verwenden Sie dann die Adresse und den Kopplungscode unter "
           "„Übersicht“.",
           "Démarrez le serveur, puis utilisez l'adresse et le code de jumelage indiqués dans Aperçu.",
           "서버를 시작한 다음 개요에 표시된 주소와 페어링 코드를 사용하세요.",
           "Запустите сервер, затем используйте адрес и код сопряжения на странице «Обзор».",
           "Avvia il server, quindi usa l'indirizzo e il codice di abbinamento mostrati in Panoramica.",
           "Uruchom serwer, a następnie użyj adresu i kodu parowania z sekcji Przegląd."}},
         {"Revoke",
          {"撤销", "撤銷", "解除", "Revocar", "Revogar", "Widerrufen", "Révoquer", "해제", "Отозвать",
           "Revoca", "Unieważnij"}},
         {"Last seen %@",
          {"上次在线：%@", "上次上線：%@", "最終接続: %@", "Última conexión: %@", "Última conexão: %@",
           "Zuletzt aktiv: %@", "Dernière activité : %@", "마지막 접속: %@", "Последняя активность: %@",
           "Ultimo accesso: %@", "Ostatnia aktywność: %@"}},
         {"Use a local address to add this Server in Tolvar. Pairing remains required; the QR code contains "
          "no credential.",
          {"使用本地地址在 Tolvar 中添加此服务器。仍需完成配对；二维码不包含任何凭据。",
           "使用本機位址在 Tolvar 中加入此伺服器。仍需完成配對；QR 碼不含任何憑證。",
           "ローカルアドレスを使って Tolvar にこのサーバーを追加します。ペアリングは引き続き必要です。QR "
           "コードに認証情報は含まれません。",
           "Usa una dirección local para añadir este servidor en Tolvar. El emparejamiento sigue siendo "
           "obligatorio; el código QR no contiene credenciales.",
           "Use um endereço local para adicionar este servidor no Tolvar. O emparelhamento continua "
           "obrigatório; o código QR não contém credenciais.",
           "Verwenden Sie eine lokale Adresse, um diesen Server in Tolvar hinzuzufügen. Die Kopplung ist "
           "weiterhin erforderlich; der QR-Code enthält keine Zugangsdaten.",
           "Utilisez une adresse locale pour ajouter ce serveur dans Tolvar. Le jumelage reste nécessaire ; "
           "le code QR ne contient aucun identifiant.",
           "로컬 주소를 사용해 Tolvar에 이 서버를 추가하세요. 페어링은 여전히 필요하며, QR 코드에는 자격 "
           "증명이 포함되어 있지 않습니다.",
           "Используйте локальный адрес, чтобы добавить этот сервер в Tolvar. Сопряжение по-прежнему "
           "обязательно; QR-код не содержит учётных данных.",
           "Usa un indirizzo locale per aggiungere questo server in Tolvar. L'abbinamento resta necessario; "
           "il codice QR non contiene credenziali.",
           "Użyj adresu lokalnego, aby dodać ten serwer w Tolvar. Parowanie nadal jest wymagane; kod QR nie "
           "zawiera danych uwierzytelniających."}},
         {"Server is not ready for connections",
          {"服务器尚未准备好接受连接", "伺服器尚未準備好接受連線",
           "サーバーは接続を受け付ける準備ができていません", "El servidor no está listo para conexiones",
           "O servidor não está pronto para conexões", "Der Server ist nicht bereit für Verbindungen",
           "Le serveur n'est pas prêt à accepter des connexions", "서버가 연결을 받을 준비가 되지 않았습니다",
           "Сервер не готов к подключениям", "Il server non è pronto per le connessioni",
           "Serwer nie jest gotowy na połączenia"}},
         {"Start the Server and wait for its local health check to pass.",
          {"请启动服务器，并等待其本地健康检查通过。", "請啟動伺服器，並等待其本機健康檢查通過。",
           "サーバーを起動し、ローカルのヘルスチェックに合格するまでお待ちください。",
           "Inicia el servidor y espera a que supere la comprobación de estado local.",
           "Inicie o servidor e aguarde até que ele seja aprovado na verificação de integridade local.",
           "Starten Sie den Server und warten Sie, bis seine lokale Statusprüfung erfolgreich ist.",
           "Démarrez le serveur et attendez que sa vérification d'état locale réussisse.",
           "서버를 시작하고 로컬 상태 확인을 통과할 때까지 기다리세요.",
           "Запустите сервер и дождитесь успешной локальной проверки работоспособности.",
           "Avvia il server e attendi che superi il controllo di integrità locale.",
           "Uruchom serwer i poczekaj, aż lokalne sprawdzenie stanu zakończy się powodzeniem."}},
         {"Local Network",
          {"局域网", "區域網路", "ローカルネットワーク", "Red local", "Rede local", "Lokales Netzwerk",
           "Réseau local", "로컬 네트워크", "Локальная сеть", "Rete locale", "Sieć lokalna"}},
         {"Copy Address",
          {"复制地址", "拷貝位址", "アドレスをコピー", "Copiar dirección", "Copiar endereço",
           "Adresse kopieren", "Copier l'adresse", "주소 복사", "Скопировать адрес", "Copia indirizzo",
           "Kopiuj adres"}},
         {"Pairing code: %@",
          {"配对码：%@", "配對碼：%@", "ペアリングコード: %@", "Código de emparejamiento: %@",
           "Código de emparelhamento: %@", "Kopplungscode: %@", "Code de jumelage : %@", "페어링 코드: %@",
           "Код сопряжения: %@", "Codice di abbinamento: %@", "Kod parowania: %@"}},
         {"Server ready",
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
           "인증서는 별도로 구성해야 합니다. 테스트에 성공하면 주소는 신뢰할 수 있는 주소가 아니라 연결 "
           "가능한 주소로 표시되며, 페어링된 클라이언트는 자동으로 사용하기 전에 서버의 신원을 확인합니다.",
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
           "Przed instalacją aktualizacje są weryfikowane za pomocą klucza podpisu Tolvar Server."}},
         {"Advanced",
          {"高级", "進階", "詳細", "Avanzado", "Avançado", "Erweitert", "Avancé", "고급", "Дополнительно",
           "Avanzate", "Zaawansowane"}},
         {"Developer & Web Administration",
          {"开发者与网页管理", "開發者與網頁管理", "開発者および Web 管理", "Desarrollo y administración web",
           "Desenvolvimento e administração web", "Entwicklung und Webadministration",
           "Développement et administration web", "개발자 및 웹 관리", "Разработка и веб-администрирование",
           "Sviluppo e amministrazione web", "Narzędzia dla programistów i administracja WWW"}},
         {"Creates a high-privilege API credential for library administration and metadata writeback. Normal "
          "Tolvar clients and the Web Player do not need it.",
          {"创建一个用于资料库管理和元数据写回的高权限 API 凭据。普通 Tolvar 客户端和 Web Player 不需要它。",
           "建立一個用於資料庫管理和後設資料回寫的高權限 API 憑證。一般 Tolvar 用戶端和 Web Player "
           "不需要它。",
           "ライブラリの管理とメタデータの書き戻しに使う高権限の API 資格情報を作成します。通常の Tolvar "
           "クライアントと Web Player には不要です。",
           "Crea una credencial de API con privilegios elevados para administrar la biblioteca y escribir "
           "los metadatos en los archivos. Los clientes habituales de Tolvar y el Web Player no la "
           "necesitan.",
           "Cria uma credencial de API com privilégios elevados para administrar a biblioteca e gravar "
           "metadados nos arquivos. Clientes Tolvar comuns e o Web Player não precisam dela.",
           "Erstellt API-Zugangsdaten mit weitreichenden Berechtigungen für die Verwaltung der Mediathek und "
           "das Zurückschreiben von Metadaten. Normale Tolvar-Clients und der Web Player benötigen sie "
           "nicht.",
           "Crée un identifiant d'API à privilèges élevés pour l'administration de la bibliothèque et la "
           "réécriture des métadonnées. Les clients Tolvar ordinaires et le Web Player n'en ont pas besoin.",
           "보관함 관리와 메타데이터 되쓰기에 사용하는 고권한 API 자격 증명을 생성합니다. 일반 Tolvar "
           "클라이언트와 Web Player에는 필요하지 않습니다.",
           "Создаёт учётные данные API с расширенными правами для администрирования медиатеки и записи "
           "метаданных в файлы. Обычным клиентам Tolvar и Web Player они не нужны.",
           "Crea una credenziale API con privilegi elevati per l'amministrazione della libreria e la "
           "riscrittura dei metadati. I normali client Tolvar e il Web Player non ne hanno bisogno.",
           "Tworzy poświadczenia API z wysokimi uprawnieniami do administrowania biblioteką i zapisywania "
           "metadanych w plikach. Zwykłe aplikacje klienckie Tolvar i Web Player ich nie potrzebują."}},
         {"Create Administrator Credential\u2026",
          {"创建管理员凭据…", "建立管理者憑證…", "管理者資格情報を作成…",
           "Crear credencial de administrador…", "Criar credencial de administrador…",
           "Administrator-Zugangsdaten erstellen…", "Créer un identifiant d'administrateur…",
           "관리자 자격 증명 생성…", "Создать учётные данные администратора…",
           "Crea credenziale di amministratore…", "Utwórz poświadczenia administratora…"}},
         {"Diagnostics",
          {"诊断", "診斷", "診断", "Diagnóstico", "Diagnóstico", "Diagnose", "Diagnostic", "진단",
           "Диагностика", "Diagnostica", "Diagnostyka"}},
         {"First-time setup",
          {"首次设置", "首次設定", "初回セットアップ", "Configuración inicial", "Configuração inicial",
           "Ersteinrichtung", "Configuration initiale", "초기 설정", "Первоначальная настройка",
           "Configurazione iniziale", "Konfiguracja początkowa"}},
         {"1. Add a music folder. Tolvar Server will start and index it automatically.",
          {"1. 添加音乐文件夹。Tolvar Server 将自动启动并为其建立索引。",
           "1. 加入音樂資料夾。Tolvar Server 將自動啟動並為其建立索引。",
           "1. 音楽フォルダを追加します。Tolvar Server が自動的に起動し、インデックスを作成します。",
           "1. Añade una carpeta de música. Tolvar Server se iniciará y la indexará automáticamente.",
           "1. Adicione uma pasta de música. O Tolvar Server será iniciado e a indexará automaticamente.",
           "1. Fügen Sie einen Musikordner hinzu. Tolvar Server startet automatisch und indexiert ihn.",
           "1. Ajoutez un dossier de musique. Tolvar Server démarrera et l'indexera automatiquement.",
           "1. 음악 폴더를 추가합니다. Tolvar Server가 자동으로 시작되어 폴더를 색인합니다.",
           "1. Добавьте папку с музыкой. Tolvar Server автоматически запустится и проиндексирует её.",
           "1. Aggiungi una cartella musicale. Tolvar Server si avvierà e la indicizzerà automaticamente.",
           "1. Dodaj folder z muzyką. Tolvar Server uruchomi się i automatycznie go zindeksuje."}},
         {"Server is stopped",
          {"服务器已停止", "伺服器已停止", "サーバーは停止しています", "El servidor está detenido",
           "O servidor está parado", "Der Server ist gestoppt", "Le serveur est arrêté", "서버가 중지됨",
           "Сервер остановлен", "Il server è arrestato", "Serwer jest zatrzymany"}},
         {"Start the Server to make this library available to Tolvar on your local network.",
          {"启动服务器，让 Tolvar 能在你的局域网中使用此资料库。",
           "啟動伺服器，讓 Tolvar 能在你的區域網路中使用此資料庫。",
           "サーバーを起動すると、ローカルネットワーク上の Tolvar "
           "からこのライブラリを利用できるようになります。",
           "Inicia el servidor para que Tolvar pueda acceder a esta biblioteca en tu red local.",
           "Inicie o servidor para disponibilizar esta biblioteca ao Tolvar na sua rede local.",
           "Starten Sie den Server, um diese Mediathek für Tolvar in Ihrem lokalen Netzwerk verfügbar zu "
           "machen.",
           "Démarrez le serveur pour rendre cette bibliothèque accessible à Tolvar sur votre réseau local.",
           "서버를 시작하면 로컬 네트워크의 Tolvar에서 이 보관함을 사용할 수 있습니다.",
           "Запустите сервер, чтобы эта медиатека стала доступна Tolvar в вашей локальной сети.",
           "Avvia il server per rendere questa libreria disponibile a Tolvar nella tua rete locale.",
           "Uruchom serwer, aby ta biblioteka była dostępna dla Tolvar w Twojej sieci lokalnej."}},
         {"Starting Server",
          {"正在启动服务器", "正在啟動伺服器", "サーバーを起動しています", "Iniciando el servidor",
           "Iniciando o servidor", "Server wird gestartet", "Démarrage du serveur", "서버 시작 중",
           "Запуск сервера", "Avvio del server", "Uruchamianie serwera"}},
         {"Waiting for the local listener to become ready\u2026",
          {"正在等待本地监听器就绪…", "正在等待本機監聽器就緒…",
           "ローカルリスナーの準備ができるのを待っています…",
           "Esperando a que el agente de escucha local esté listo…",
           "Aguardando o ouvinte local ficar pronto…", "Warten, bis der lokale Listener bereit ist…",
           "En attente de la disponibilité de l'écouteur local…", "로컬 리스너가 준비되기를 기다리는 중…",
           "Ожидание готовности локального прослушивателя…", "In attesa che il listener locale sia pronto…",
           "Oczekiwanie na gotowość lokalnego odbiornika…"}},
         {"Checking local connection",
          {"正在检查本地连接", "正在檢查本機連線", "ローカル接続を確認しています",
           "Comprobando la conexión local", "Verificando a conexão local", "Lokale Verbindung wird geprüft",
           "Vérification de la connexion locale", "로컬 연결 확인 중", "Проверка локального подключения",
           "Verifica della connessione locale", "Sprawdzanie połączenia lokalnego"}},
         {"Retry local check",
          {"重试本地检查", "重試本機檢查", "ローカルチェックを再試行", "Reintentar la comprobación local",
           "Tentar a verificação local novamente", "Lokale Prüfung wiederholen",
           "Relancer la vérification locale", "로컬 확인 다시 시도", "Повторить локальную проверку",
           "Riprova il controllo locale", "Ponów sprawdzenie lokalne"}},
         {"Pair a device on this LAN",
          {"在此局域网中配对设备", "在此區域網路中配對裝置", "この LAN 上のデバイスをペアリング",
           "Emparejar un dispositivo en esta LAN", "Emparelhar um dispositivo nesta LAN",
           "Gerät in diesem LAN koppeln", "Jumeler un appareil sur ce LAN", "이 LAN에서 기기 페어링",
           "Сопряжение устройства в этой локальной сети", "Abbina un dispositivo su questa LAN",
           "Sparuj urządzenie w tej sieci LAN"}},
         {"In Tolvar, add this Server using one of these local addresses, then enter the pairing code.",
          {"在 Tolvar 中，使用以下任一本地地址添加此服务器，然后输入配对码。",
           "在 Tolvar 中，使用下列任一本機位址加入此伺服器，然後輸入配對碼。",
           "Tolvar "
           "で、次のいずれかのローカルアドレスを使ってこのサーバーを追加し、ペアリングコードを入力してくださ"
           "い。",
           "En Tolvar, añade este servidor con una de estas direcciones locales y luego introduce el código "
           "de emparejamiento.",
           "No Tolvar, adicione este servidor usando um destes endereços locais e depois insira o código de "
           "emparelhamento.",
           "Fügen Sie diesen Server in Tolvar über eine dieser lokalen Adressen hinzu und geben Sie dann den "
           "Kopplungscode ein.",
           "Dans Tolvar, ajoutez ce serveur à l'aide de l'une de ces adresses locales, puis saisissez le "
           "code de jumelage.",
           "Tolvar에서 다음 로컬 주소 중 하나로 이 서버를 추가한 다음 페어링 코드를 입력하세요.",
           "В Tolvar добавьте этот сервер по одному из этих локальных адресов, затем введите код сопряжения.",
           "In Tolvar, aggiungi questo server usando uno di questi indirizzi locali, quindi inserisci il "
           "codice di abbinamento.",
           "W Tolvar dodaj ten serwer, używając jednego z tych adresów lokalnych, a następnie wpisz kod "
           "parowania."}},
         {"No active IPv4 LAN address was found. Connect to Wi-Fi or Ethernet, then reopen this window.",
          {"未找到有效的 IPv4 局域网地址。请连接到 Wi-Fi 或以太网，然后重新打开此窗口。",
           "找不到有效的 IPv4 區域網路位址。請連接 Wi-Fi 或乙太網路，然後重新開啟此視窗。",
           "有効な IPv4 LAN アドレスが見つかりませんでした。Wi-Fi "
           "またはイーサネットに接続してから、このウインドウを開き直してください。",
           "No se encontró ninguna dirección LAN IPv4 activa. Conéctate a una red Wi-Fi o Ethernet y vuelve "
           "a abrir esta ventana.",
           "Nenhum endereço LAN IPv4 ativo foi encontrado. Conecte-se a uma rede Wi-Fi ou Ethernet e abra "
           "esta janela novamente.",
           "Es wurde keine aktive IPv4-LAN-Adresse gefunden. Stellen Sie eine WLAN- oder Ethernet-Verbindung "
           "her und öffnen Sie dieses Fenster erneut.",
           "Aucune adresse LAN IPv4 active n'a été trouvée. Connectez-vous au Wi-Fi ou à Ethernet, puis "
           "rouvrez cette fenêtre.",
           "활성 IPv4 LAN 주소를 찾을 수 없습니다. Wi-Fi 또는 이더넷에 연결한 다음 이 창을 다시 여세요.",
           "Активный адрес IPv4 в локальной сети не найден. Подключитесь к Wi-Fi или Ethernet, затем снова "
           "откройте это окно.",
           "Nessun indirizzo LAN IPv4 attivo trovato. Connettiti al Wi-Fi o a Ethernet, quindi riapri questa "
           "finestra.",
           "Nie znaleziono aktywnego adresu IPv4 w sieci LAN. Połącz się z Wi-Fi lub siecią Ethernet, a "
           "następnie ponownie otwórz to okno."}},
         {"Preparing a pairing code\u2026",
          {"正在准备配对码…", "正在準備配對碼…", "ペアリングコードを準備しています…",
           "Preparando un código de emparejamiento…", "Preparando um código de emparelhamento…",
           "Kopplungscode wird vorbereitet…", "Préparation d'un code de jumelage…", "페어링 코드 준비 중…",
           "Подготовка кода сопряжения…", "Preparazione di un codice di abbinamento…",
           "Przygotowywanie kodu parowania…"}},
         {"No music folder has been configured yet.",
          {"尚未配置音乐文件夹。", "尚未設定音樂資料夾。", "音楽フォルダはまだ設定されていません。",
           "Todavía no se ha configurado ninguna carpeta de música.",
           "Nenhuma pasta de música foi configurada ainda.", "Es wurde noch kein Musikordner konfiguriert.",
           "Aucun dossier de musique n'a encore été configuré.", "아직 구성된 음악 폴더가 없습니다.",
           "Папка с музыкой ещё не настроена.", "Non è ancora stata configurata alcuna cartella musicale.",
           "Nie skonfigurowano jeszcze żadnego folderu z muzyką."}},
         {"All configured music folders are readable.",
          {"所有已配置的音乐文件夹均可读取。", "所有已設定的音樂資料夾皆可讀取。",
           "設定済みの音楽フォルダはすべて読み取り可能です。",
           "Todas las carpetas de música configuradas se pueden leer.",
           "Todas as pastas de música configuradas podem ser lidas.",
           "Alle konfigurierten Musikordner sind lesbar.",
           "Tous les dossiers de musique configurés sont lisibles.",
           "구성된 모든 음악 폴더를 읽을 수 있습니다.",
           "Все настроенные папки с музыкой доступны для чтения.",
           "Tutte le cartelle musicali configurate sono leggibili.",
           "Wszystkie skonfigurowane foldery z muzyką można odczytać."}},
         {"%d music folder(s) cannot be read.",
          {"有 %d 个音乐文件夹无法读取。", "有 %d 個音樂資料夾無法讀取。",
           "%d 個の音楽フォルダを読み取れません。", "No se pueden leer %d carpeta(s) de música.",
           "Não é possível ler %d pasta(s) de música.", "%d Musikordner können nicht gelesen werden.",
           "%d dossier(s) de musique illisible(s).", "음악 폴더 %d개를 읽을 수 없습니다.",
           "Не удаётся прочитать папки с музыкой: %d.", "Cartelle musicali non leggibili: %d.",
           "Nie można odczytać folderów z muzyką: %d."}},
         {"Checking firewall status\u2026",
          {"正在检查防火墙状态…", "正在檢查防火牆狀態…", "ファイアウォールの状態を確認しています…",
           "Comprobando el estado del cortafuegos…", "Verificando o status do firewall…",
           "Firewall-Status wird geprüft…", "Vérification de l'état du pare-feu…", "방화벽 상태 확인 중…",
           "Проверка состояния брандмауэра…", "Verifica dello stato del firewall…",
           "Sprawdzanie stanu zapory sieciowej…"}},
         {"The firewall is off.",
          {"防火墙已关闭。", "防火牆已關閉。", "ファイアウォールはオフです。",
           "El cortafuegos está desactivado.", "O firewall está desativado.",
           "Die Firewall ist ausgeschaltet.", "Le pare-feu est désactivé.", "방화벽이 꺼져 있습니다.",
           "Брандмауэр выключен.", "Il firewall è disattivato.", "Zapora sieciowa jest wyłączona."}},
         {"The firewall is on. If another device cannot connect, allow incoming TCP port 45331 for Tolvar "
          "Server.",
          {"防火墙已开启。如果其他设备无法连接，请为 Tolvar Server 允许传入的 TCP 端口 45331。",
           "防火牆已開啟。如果其他裝置無法連線，請為 Tolvar Server 允許傳入的 TCP 連接埠 45331。",
           "ファイアウォールはオンです。ほかのデバイスから接続できない場合は、Tolvar Server 用に受信 TCP "
           "ポート 45331 を許可してください。",
           "El cortafuegos está activado. Si otro dispositivo no puede conectarse, permite las conexiones "
           "entrantes al puerto TCP 45331 para Tolvar Server.",
           "O firewall está ativado. Se outro dispositivo não conseguir se conectar, permita conexões de "
           "entrada na porta TCP 45331 para o Tolvar Server.",
           "Die Firewall ist eingeschaltet. Wenn sich ein anderes Gerät nicht verbinden kann, erlauben Sie "
           "eingehende Verbindungen auf TCP-Port 45331 für Tolvar Server.",
           "Le pare-feu est activé. Si un autre appareil ne parvient pas à se connecter, autorisez les "
           "connexions entrantes sur le port TCP 45331 pour Tolvar Server.",
           "방화벽이 켜져 있습니다. 다른 기기에서 연결할 수 없으면 Tolvar Server에 대해 들어오는 TCP 포트 "
           "45331을 허용하세요.",
           "Брандмауэр включён. Если другое устройство не может подключиться, разрешите входящие подключения "
           "к TCP-порту 45331 для Tolvar Server.",
           "Il firewall è attivo. Se un altro dispositivo non riesce a connettersi, consenti le connessioni "
           "in entrata sulla porta TCP 45331 per Tolvar Server.",
           "Zapora sieciowa jest włączona. Jeśli inne urządzenie nie może się połączyć, zezwól na połączenia "
           "przychodzące na porcie TCP 45331 dla Tolvar Server."}},
         {"Firewall status is unavailable. A successful local check does not prove another device can reach "
          "this computer.",
          {"无法获取防火墙状态。本地检查成功并不能证明其他设备可以访问这台电脑。",
           "無法取得防火牆狀態。本機檢查成功並不代表其他裝置能連線到這台電腦。",
           "ファイアウォールの状態を取得できません。ローカルチェックに成功しても、ほかのデバイスからこのコン"
           "ピュータに接続できるとは限りません。",
           "El estado del cortafuegos no está disponible. Que la comprobación local sea correcta no "
           "garantiza que otro dispositivo pueda acceder a este equipo.",
           "O status do firewall não está disponível. Uma verificação local bem-sucedida não comprova que "
           "outro dispositivo consegue acessar este computador.",
           "Der Firewall-Status ist nicht verfügbar. Eine erfolgreiche lokale Prüfung beweist nicht, dass "
           "ein anderes Gerät diesen Computer erreichen kann.",
           "L'état du pare-feu n'est pas disponible. Une vérification locale réussie ne prouve pas qu'un "
           "autre appareil peut joindre cet ordinateur.",
           "방화벽 상태를 확인할 수 없습니다. 로컬 확인에 성공했다고 해서 다른 기기가 이 컴퓨터에 연결할 수 "
           "있다는 의미는 아닙니다.",
           "Состояние брандмауэра недоступно. Успешная локальная проверка не гарантирует, что другое "
           "устройство сможет подключиться к этому компьютеру.",
           "Lo stato del firewall non è disponibile. Un controllo locale riuscito non dimostra che un altro "
           "dispositivo possa raggiungere questo computer.",
           "Stan zapory sieciowej jest niedostępny. Udane sprawdzenie lokalne nie dowodzi, że inne "
           "urządzenie może połączyć się z tym komputerem."}},
         {"No paired devices.",
          {"没有已配对的设备。", "沒有已配對的裝置。", "ペアリング済みのデバイスはありません。",
           "No hay dispositivos emparejados.", "Nenhum dispositivo emparelhado.", "Keine gekoppelten Geräte.",
           "Aucun appareil jumelé.", "페어링된 기기가 없습니다.", "Нет сопряжённых устройств.",
           "Nessun dispositivo abbinato.", "Brak sparowanych urządzeń."}},
         {"Loaded %d paired device(s).",
          {"已加载 %d 台已配对的设备。", "已載入 %d 台已配對的裝置。",
           "ペアリング済みのデバイスを %d 台読み込みました。", "Se cargaron %d dispositivo(s) emparejado(s).",
           "%d dispositivo(s) emparelhado(s) carregado(s).", "%d gekoppelte(s) Gerät(e) geladen.",
           "%d appareil(s) jumelé(s) chargé(s).", "페어링된 기기 %d대를 불러왔습니다.",
           "Загружено сопряжённых устройств: %d.", "Dispositivi abbinati caricati: %d.",
           "Wczytano sparowane urządzenia: %d."}},
         {"Loaded %d paired device(s) and %d music folder(s).",
          {"已加载 %d 台已配对的设备和 %d 个音乐文件夹。", "已載入 %d 台已配對的裝置和 %d 個音樂資料夾。",
           "ペアリング済みのデバイス %d 台と音楽フォルダ %d 個を読み込みました。",
           "Se cargaron %d dispositivo(s) emparejado(s) y %d carpeta(s) de música.",
           "%d dispositivo(s) emparelhado(s) e %d pasta(s) de música carregados.",
           "%d gekoppelte(s) Gerät(e) und %d Musikordner geladen.",
           "%d appareil(s) jumelé(s) et %d dossier(s) de musique chargés.",
           "페어링된 기기 %d대와 음악 폴더 %d개를 불러왔습니다.",
           "Загружено сопряжённых устройств: %d, папок с музыкой: %d.",
           "Dispositivi abbinati caricati: %d; cartelle musicali: %d.",
           "Wczytano sparowane urządzenia: %d i foldery z muzyką: %d."}},
         {"Server stopped.",
          {"服务器已停止。", "伺服器已停止。", "サーバーを停止しました。", "Servidor detenido.",
           "Servidor parado.", "Server gestoppt.", "Serveur arrêté.", "서버가 중지되었습니다.",
           "Сервер остановлен.", "Server arrestato.", "Serwer zatrzymany."}}});
    // Some texts here depend on others and must be edited with them. The hint that sends the user
    // to Overview names that page as the "Overview" row of translations() does, for example
    // „Übersicht“ in German and «Обзор» in Russian. The port 45331 and the path
    // Scripts/package-admin are plain text, not placeholders, so a new value means changing the
    // key, the row's English text and all eleven translations. The step numbers belong to the
    // texts too: "1. Open Tolvar on macOS, Windows, or iPhone." and "1. Add a music folder. …" are
    // separate entries that both begin with 1.
    return catalog;
}

// Serves further run-time texts, among them confirmation prompts, credential fields, indexing
// progress and the results of actions, in a table with its own key list. Two of its 39 keys also
// occur elsewhere. "LAN address copied." is in runtimeCatalog() with the same eleven translations,
// so a change of wording belongs in both. "Cancel" has its row in translations(), where German is
// "Abbrechen"; here it is a key only, so a search confined to this table finds the wording but no
// translation for it.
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
    // The row for "LAN address copied." fills one entry in each of the eleven language maps. The
    // other 38 wordings are in the key list alone, so code that reads a translation from this
    // table must be ready to find none. Giving one of them translations takes only a new row with
    // eleven texts; the key list stays as it is, because the wording is already there.
    return catalog;
}

// Serves single status words instead of sentences. They are lower case, and two are written as
// identifiers, "directoryArtwork" and "embeddedArtwork", so a word has to arrive in exactly this
// spelling to match: "Running" or "directory artwork" would be a different text. Such words are
// values known only at run time, the case that ServerLocalization::localizedValue() is declared
// for, and that look-up also accepts words which no catalog holds.
const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::statusCatalog() {
    // Of the twelve words, "running" has a row, giving for example "läuft" in German and "w toku"
    // in Polish. These are lower-case forms that can stand inside a longer line, unlike the
    // capitalised labels of the other catalogs, such as "Starting" with "Startet". A word added
    // here should keep that form in the languages that have letter case. Changing the English word
    // is not just a change of wording, since it is also the value that is matched.
    static const Catalog catalog =
        make({"completed", "running", "failed", "idle", "inventory", "metadata", "commit", "directoryArtwork",
              "embeddedArtwork", "configured", "reachable", "trusted"},
             {{"running",
               {"进行中", "進行中", "実行中", "en curso", "em execução", "läuft", "en cours", "실행 중",
                "выполняется", "in corso", "w toku"}}});
    // For the eleven words without a row, such as "completed" or "trusted", the language maps of
    // this table have no entry, though each word is present in keys. A caller can therefore tell a
    // known word that lacks a translation from a word this catalog does not list, but only by
    // looking at keys as well as at translations.
    return catalog;
}

// Serves the texts of the software update dialogs: the offer of a new release, the notice before
// installation, the result when nothing newer exists, and the failure message. Titles, messages
// and button texts are separate keys, so a dialog needs one look-up for each part. "Later" and
// "Remind Me Later" are two distinct keys and cannot stand in for each other.
const ServerLocalizationCatalog::Catalog& ServerLocalizationCatalog::updateCatalog() {
    // "Tolvar Server %@ is available. You are running %@." takes the offered version first and the
    // running one second: with "2.1" and "2.0" it reads "Tolvar Server 2.1 is available. You are
    // running 2.0." Swapped values would still produce a plausible sentence, so the order deserves
    // care in the caller and in any translation. The two line breaks before "The signed update"
    // belong to the key, and a look-up without them asks for another text. The version numbers are
    // inserted as ready-made strings, so their format is up to the caller.
    static const Catalog catalog = make(
        {"The update service is not ready. Check the appcast and try again.", "Software Update Available",
         "Tolvar Server %@ is available. You are running %@.\n\nThe signed update is verified before "
         "installation.",
         "Install Update", "Remind Me Later", "Skip This Version", "Update Ready to Install",
         "The update has been verified and downloaded. Tolvar Server will relaunch after installation.",
         "Install and Relaunch", "Later", "You're Up to Date", "Tolvar Server %@ is the latest version.",
         "Unable to Check for Updates", "OK"},
        {{"OK", {"好", "好", "OK", "Aceptar", "OK", "OK", "OK", "확인", "ОК", "OK", "OK"}}});
    // The row for "OK" stores a text for each language even where it equals the key, as in German,
    // French and Polish. Those languages therefore have a real entry and not a gap, which matters
    // to code that treats a missing entry differently from a translation. Spanish has "Aceptar"
    // and Korean "확인", so a button must be sized for the translated text and not for the two
    // letters of the key.
    return catalog;
}

} // namespace tolvar
