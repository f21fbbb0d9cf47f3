#pragma once

#include "ServerLocalization.hpp"

#include <QHash>
#include <QString>

#include <vector>

namespace tolvar {

// The built-in tables: English keys, and per translated language a map from English text (or a
// key's raw text) to its translation. Built once, never changed.
struct ServerLocalizationCatalog {
    using Translations = QHash<QString, QString>;
    struct Catalog {
        std::vector<QString> keys;
        // Indexed by ServerLocalization::Language.
        std::vector<Translations> translations;
    };

    static const Catalog& translations(); // the Key table, keyed by raw text
    static const Catalog& runtimeCatalog();
    static const Catalog& runtimeCatalogSupplement();
    static const Catalog& statusCatalog();
    static const Catalog& updateCatalog();
    // The software-update layer's own texts: its errors and their details.
    static const Catalog& updateErrorCatalog();
};

} // namespace tolvar
