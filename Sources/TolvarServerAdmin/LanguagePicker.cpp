/*
 * Fills a combo box with the declared languages, each item carrying its language's id as data. A
 * choice is turned back into a language through that id, so neither the row order nor the
 * translated label matters to what is stored.
 */
#include "LanguagePicker.hpp"

#include "ServerLocalization.hpp"
#include "ServerTheme.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tolvar {

QWidget* makeLanguageGroup() {
    using Key = ServerLocalization::Key;
    auto& localization = ServerLocalization::shared();
    auto* group = new TolvarGroupBox(keyText(Key::language));
    group->setObjectName("languageSettings");
    auto* line = new QHBoxLayout();
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(makeLabel(keyText(Key::language), ServerTheme::body(), ServerTheme::textPrimary()));
    auto* picker = new QComboBox();
    picker->setObjectName("languagePicker");
    picker->setAccessibleName(keyText(Key::language));
    for (const auto language : ServerLocalization::kAllLanguages) {
        // A language without a display name of its own gets the "follow system" text.
        const auto label = ServerLocalization::displayName(language).value_or(keyText(Key::followSystem));
        picker->addItem(label, ServerLocalization::id(language));
        // The item just added is the last one: after the third, count() is 3 and its index 2.
        if (language == localization.preference()) picker->setCurrentIndex(picker->count() - 1);
    }
    // activated, not currentIndexChanged: only the user's choice is stored.
    QObject::connect(picker, &QComboBox::activated, picker, [picker](int index) {
        const auto language = ServerLocalization::languageFromID(picker->itemData(index).toString());
        // Choosing the entry already in effect also fires activated; the comparison keeps that
        // from setting the preference again.
        if (language && *language != ServerLocalization::shared().preference())
            ServerLocalization::shared().setPreference(*language);
    });
    line->addWidget(picker);
    line->addStretch();
    group->content()->addLayout(line);
    return group;
}

} // namespace tolvar
