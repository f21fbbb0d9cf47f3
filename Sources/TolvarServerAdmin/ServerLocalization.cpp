/*
 * Chooses the language of the application's texts and looks them up, falling back to English where
 * a translation is missing. The stored preference is read once at construction; `setPreference`
 * saves a new one, applies it to Qt's locale and dialogs, and then announces it. Look-ups resolve
 * the preference again on each call, so "automatic" follows what the system reports at that
 * moment. Texts come by two routes: a `Key` goes through the translations table, while an English
 * string is sought in five catalogs in turn. Placeholders are filled afterwards by `fill`, so
 * catalogs hold the text with its markers.
 */
#include "ServerLocalization.hpp"

#include "AdminSettings.hpp"
#include "ServerLocalizationCatalog.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include <cstdlib>
#include <mutex>

namespace tolvar {

namespace {

// One selectable language. A null display name and code mark the entry that follows the system,
// and callers get an empty optional for them.
struct LanguageInfo {
    ServerLocalization::Language language;
    const char* id;
    const char* displayName;
    const char* code;
};

// Row order is part of the contract: `info` uses the enumerator's value as the index, so each row
// must stand at the position of its own language. The ids are what the settings store, so renaming
// one makes a saved choice unrecognised.
constexpr std::array<LanguageInfo, 13> kLanguages{{
    {ServerLocalization::Language::automatic, "automatic", nullptr, nullptr},
    {ServerLocalization::Language::simplifiedChinese, "simplifiedChinese", "简体中文", "zh-Hans"},
    {ServerLocalization::Language::traditionalChinese, "traditionalChinese", "繁體中文", "zh-Hant"},
    {ServerLocalization::Language::english, "english", "English", "en"},
    {ServerLocalization::Language::japanese, "japanese", "日本語", "ja"},
    {ServerLocalization::Language::spanish, "spanish", "Español", "es"},
    {ServerLocalization::Language::portuguese, "portuguese", "Português", "pt"},
    {ServerLocalization::Language::german, "german", "Deutsch", "de"},
    {ServerLocalization::Language::french, "french", "Français", "fr"},
    {ServerLocalization::Language::korean, "korean", "한국어", "ko"},
    {ServerLocalization::Language::russian, "russian", "Русский", "ru"},
    {ServerLocalization::Language::italian, "italian", "Italiano", "it"},
    {ServerLocalization::Language::polish, "polish", "Polski", "pl"},
}};

const LanguageInfo& info(ServerLocalization::Language language) {
    return kLanguages[static_cast<std::size_t>(language)];
}

// Held while the recorder runs, so a recorder must not itself call `localized` or `setRecorder`:
// the mutex is not recursive.
std::mutex gRecorderMutex;
ServerLocalization::Recorder gRecorder;

// Qt's own texts (standard buttons, file panel) come from its catalogs in the language in effect.
void installQtCatalog(ServerLocalization::Language language) {
    // The application owns the translator and may delete it first; the QPointer then turns null
    // and the removal below is skipped.
    static QPointer<QTranslator> installed;
    auto* application = QCoreApplication::instance();
    if (!application) return;
    // The old catalog goes before any early return, so a change from German to English does not
    // leave Qt's German texts in place.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const auto code = ServerLocalization::appleLanguageCode(language);
    // Qt's source texts are already English, so no catalog is needed for it.
    if (!code || language == ServerLocalization::Language::english) return;
    // Owned by the application, so it goes before the application does.
    auto* translator = new QTranslator(application);
    // Looks for names such as "qtbase_de" in Qt's translations directory. When nothing loads, Qt's
    // texts stay English while the application's own are still translated.
    if (!translator->load(QLocale(*code), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
}

} // namespace

QString ServerLocalization::id(Language language) { return QString::fromLatin1(info(language).id); }

// Matches the exact, case-sensitive id; an unknown one gives nothing, which the constructor turns
// into `automatic`.
std::optional<ServerLocalization::Language> ServerLocalization::languageFromID(const QString& identifier) {
    for (const auto& entry : kLanguages)
        if (identifier == QLatin1String(entry.id)) return entry.language;
    return std::nullopt;
}

std::optional<QString> ServerLocalization::displayName(Language language) {
    const auto* name = info(language).displayName;
    if (!name) return std::nullopt;
    return QString::fromUtf8(name);
}

std::optional<QString> ServerLocalization::appleLanguageCode(Language language) {
    const auto* code = info(language).code;
    if (!code) return std::nullopt;
    return QString::fromLatin1(code);
}

// The key's English text, which doubles as the look-up key for its translations in `text`.
QString ServerLocalization::rawText(Key key) {
    return ServerLocalizationCatalog::translations().keys[static_cast<std::size_t>(key)];
}

// Never returns `automatic`: an explicit preference comes back as it is, and anything else ends in
// a listed language or English. Callers rely on this when they index a catalog or dereference the
// language code.
ServerLocalization::Language ServerLocalization::resolve(Language preference,
                                                         const QStringList& preferredLanguages,
                                                         const QString& localeIdentifier) {
    if (preference != Language::automatic) return preference;
    // Only the first preferred language counts: {"en-US", "de-DE"} gives English although German
    // is supported. The locale identifier is used only when the list is empty.
    const auto code =
        (preferredLanguages.isEmpty() ? localeIdentifier : preferredLanguages.first()).toLower();
    // Must precede the table, whose "zh" entry would otherwise claim "zh-Hant-TW" for Simplified
    // Chinese.
    if (code.startsWith("zh-hant") || code.startsWith("zh-tw") || code.startsWith("zh-hk"))
        return Language::traditionalChinese;
    static const std::array<std::pair<const char*, Language>, 10> prefixes{{
        {"zh", Language::simplifiedChinese},
        {"ja", Language::japanese},
        {"es", Language::spanish},
        {"pt", Language::portuguese},
        {"de", Language::german},
        {"fr", Language::french},
        {"ko", Language::korean},
        {"ru", Language::russian},
        {"it", Language::italian},
        {"pl", Language::polish},
    }};
    // Regional variants fall to their base language: "pt-BR" becomes "pt-br" and matches "pt".
    for (const auto& [prefix, language] : prefixes)
        if (code.startsWith(QLatin1String(prefix))) return language;
    return Language::english;
}

const std::vector<QString>& ServerLocalization::runtimeCatalogKeys() {
    return ServerLocalizationCatalog::runtimeCatalog().keys;
}
const std::vector<QString>& ServerLocalization::runtimeCatalogSupplementKeys() {
    return ServerLocalizationCatalog::runtimeCatalogSupplement().keys;
}
const std::vector<QString>& ServerLocalization::statusCatalogKeys() {
    return ServerLocalizationCatalog::statusCatalog().keys;
}
const std::vector<QString>& ServerLocalization::updateCatalogKeys() {
    return ServerLocalizationCatalog::updateCatalog().keys;
}
const std::vector<QString>& ServerLocalization::updateErrorCatalogKeys() {
    return ServerLocalizationCatalog::updateErrorCatalog().keys;
}

// The first call constructs the object and thereby sets Qt's default locale. The application
// object should exist by then, because Qt's own catalog is installed only when there is one.
ServerLocalization& ServerLocalization::shared() {
    // Never released: views may look texts up while the application object goes away.
    static auto* instance = new ServerLocalization();
    return *instance;
}

ServerLocalization::ServerLocalization() {
    const auto stored = AdminSettings::open()->value(AdminSettings::kLanguageKey).toString();
    // A missing or unrecognised stored id means following the system.
    preference_ = languageFromID(stored).value_or(Language::automatic);
    applyLanguageToSystemComponents(preference_);
}

// The signal comes last, so that slots which fetch their texts again already get the new language
// and locale.
void ServerLocalization::setPreference(Language language) {
    preference_ = language;
    AdminSettings::open()->setValue(AdminSettings::kLanguageKey, id(language));
    applyLanguageToSystemComponents(language);
    emit preferenceChanged();
}

void ServerLocalization::applyLanguageToSystemComponents(Language language) {
    auto settings = AdminSettings::open();
    // Tests the preference, not the resolved language, so following the system removes the
    // override instead of pinning today's language. The environment variable is kept in step for
    // this process and for children that inherit its environment.
    if (const auto code = appleLanguageCode(language)) {
        settings->setValue(AdminSettings::kAppleLanguagesKey, QStringList{*code});
        ::setenv("AppleLanguages", code->toUtf8().constData(), 1);
    } else {
        settings->remove(AdminSettings::kAppleLanguagesKey);
        ::unsetenv("AppleLanguages");
    }
    // Qt's own components: number and date formats, and its dialogs' texts. Following the system keeps
    // its locale, unless that is the plain C locale (no locale chosen), whose formats are a program's
    // (a time reads 03:00:00): then those of the language in effect.
    const QLocale system = QLocale::system();
    const auto inEffect = resolve(language, system.uiLanguages(), system.name());
    // On a German system, `automatic` keeps the system locale with its regional formats; under the
    // C locale, where the language resolves to English, the default becomes QLocale("en"). An
    // explicit choice replaces the locale in either case.
    const bool keepSystem = language == Language::automatic && system.language() != QLocale::C;
    QLocale::setDefault(keepSystem ? system : QLocale(*appleLanguageCode(inEffect)));
    installQtCatalog(inEffect);
}

ServerLocalization::Language ServerLocalization::resolvedLanguage() const {
    const QLocale system = QLocale::system();
    return resolve(preference_, system.uiLanguages(), system.name());
}

// The table is searched by English text in the column of the resolved language; a text without an
// entry there is returned in English.
QString ServerLocalization::text(Key key) const {
    const auto english = rawText(key);
    const auto& table = ServerLocalizationCatalog::translations().translations;
    const auto found = table[static_cast<std::size_t>(resolvedLanguage())].find(english);
    return found == table[static_cast<std::size_t>(resolvedLanguage())].end() ? english : *found;
}

QString ServerLocalization::localized(const QString& english) const {
    {
        const std::lock_guard lock(gRecorderMutex);
        // Called before the look-up, so the recorder also sees texts that no catalog translates,
        // and sees them while the language is English.
        if (gRecorder) gRecorder(english);
    }
    return lookUp(english);
}

// The same look-up without telling the recorder.
QString ServerLocalization::localizedValue(const QString& text) const { return lookUp(text); }

void ServerLocalization::setRecorder(Recorder recorder) {
    const std::lock_guard lock(gRecorderMutex);
    gRecorder = std::move(recorder);
}

// The catalogs are tried in the listed order and the first hit wins, so a text held by two of them
// takes the earlier translation. The match is on the exact English string: a change in wording at
// a call site loses its translation until the catalog key changes too.
QString ServerLocalization::lookUp(const QString& english) const {
    const auto language = resolvedLanguage();
    if (language == Language::english) return english;
    for (const auto* catalog :
         {&ServerLocalizationCatalog::runtimeCatalog(),
          &ServerLocalizationCatalog::runtimeCatalogSupplement(), &ServerLocalizationCatalog::statusCatalog(),
          &ServerLocalizationCatalog::updateCatalog(), &ServerLocalizationCatalog::updateErrorCatalog()}) {
        const auto& column = catalog->translations[static_cast<std::size_t>(language)];
        const auto found = column.find(english);
        if (found != column.end()) return *found;
    }
    return english;
}

QString keyText(ServerLocalization::Key key) { return ServerLocalization::shared().text(key); }

QString localized(const QString& english) { return ServerLocalization::shared().localized(english); }

QString localizedValue(const QString& text) { return ServerLocalization::shared().localizedValue(text); }

// Replaces each "%@" or "%d" with the next value, from left to right: "HTTP %@." with {"404"}
// gives "HTTP 404.". Inserted values are not scanned again, so a "%@" inside an error message
// stays as it is. Other percent signs are copied: "50% of %d" with {"8"} gives "50% of 8". Markers
// without a value remain visible, and surplus values are ignored.
QString fill(QString format, const QStringList& values) {
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd') &&
            next < values.size()) {
            out += values[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

} // namespace tolvar
