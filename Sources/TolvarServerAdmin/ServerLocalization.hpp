#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvar {

// The interface language: the user's choice, the language in effect, and the look-up of texts by
// their English wording.
// Main thread; the tables are built once, safely from any thread.
class ServerLocalization final : public QObject {
    Q_OBJECT
public:
    enum class Language {
        automatic,
        simplifiedChinese,
        traditionalChinese,
        english,
        japanese,
        spanish,
        portuguese,
        german,
        french,
        korean,
        russian,
        italian,
        polish
    };
    static constexpr std::array kAllLanguages{Language::automatic,
                                              Language::simplifiedChinese,
                                              Language::traditionalChinese,
                                              Language::english,
                                              Language::japanese,
                                              Language::spanish,
                                              Language::portuguese,
                                              Language::german,
                                              Language::french,
                                              Language::korean,
                                              Language::russian,
                                              Language::italian,
                                              Language::polish};

    enum class Key {
        overview,
        musicLibrary,
        connections,
        pairedDevices,
        settings,
        refresh,
        addMusicFolder,
        startServer,
        stopServer,
        setupServer,
        chooseMusicFolder,
        language,
        followSystem,
        server,
        administration,
        softwareUpdate,
        checkForUpdates,
        rescanLibrary,
        available,
        unavailable,
        remove,
        save,
        cancel,
        version
    };
    static constexpr int kKeyCount = 24;

    static QString id(Language language);
    static std::optional<Language> languageFromID(const QString& identifier);
    static std::optional<QString> displayName(Language language);
    static std::optional<QString> appleLanguageCode(Language language);
    static QString rawText(Key key);

    // The language a preference resolves to with the given preferred languages (first entry counts)
    // and locale identifier; never `automatic`.
    static Language resolve(Language preference, const QStringList& preferredLanguages,
                            const QString& localeIdentifier);

    // The English keys of the four catalogs, in their order.
    static const std::vector<QString>& runtimeCatalogKeys();
    static const std::vector<QString>& runtimeCatalogSupplementKeys();
    static const std::vector<QString>& statusCatalogKeys();
    static const std::vector<QString>& updateCatalogKeys();
    static const std::vector<QString>& updateErrorCatalogKeys();

    static ServerLocalization& shared();

    Language preference() const noexcept { return preference_; }
    void setPreference(Language language);
    Language resolvedLanguage() const;
    QString text(Key key) const;
    // A fixed English text of the application (a catalog key) in the language in effect.
    QString localized(const QString& english) const;
    // The same look-up for a text known only at run time (a stored status word, a message from
    // elsewhere), which no catalog needs to hold.
    QString localizedValue(const QString& text) const;

    // For tests: receives every text passed to localized(), on the thread that passed it.
    using Recorder = std::function<void(const QString&)>;
    static void setRecorder(Recorder recorder);

signals:
    void preferenceChanged();

private:
    friend struct ServerLocalizationTestAccess;
    ServerLocalization();
    static void applyLanguageToSystemComponents(Language language);
    QString lookUp(const QString& english) const;

    Language preference_ = Language::automatic;
};

// Shorthands for the shared instance.
QString keyText(ServerLocalization::Key key);
QString localized(const QString& english);
QString localizedValue(const QString& text);
// Fills "%@" and "%d" placeholders in order with the given texts.
QString fill(QString format, const QStringList& values);

} // namespace tolvar
