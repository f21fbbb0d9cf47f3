/*
 * Compares the store's search with a slow reference scan that folds each document afresh for each
 * query. Both must agree on the hits, their match kind, matched fields, order and rank. The
 * fixture keeps a list of documents in step with the index, so the same data feeds both sides;
 * hand-written cases check the store and the scan against fixed expectations, and a generated
 * library then widens the comparison. Further tests cover artist lists, unreadable rows, and
 * changes made by another connection or inside an open transaction.
 */
#include "Model/SearchNormalizer.hpp"
#include "Store/SQLiteLibraryStore.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace tolvar {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// SearchResult. Score, terms and the artist texts are not printed, so two results that differ only
// there look alike in a failure message.
void PrintTo(const SearchResult& r, std::ostream* out) {
    *out << r.rank << ":" << r.matchKind.rawValue() << "[";
    for (const auto& f : r.matchedFields)
        *out << f << ",";
    *out << "] " << r.document.entityType.rawValue() << " '" << r.document.title << "' "
         << r.document.entityID.uuidString() << " artists=" << r.document.artists.size()
         << " album=" << r.document.album.value_or("-");
}
} // namespace tolvar

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;

namespace {

// The contains scan written plainly: every document folded on every query, one candidate at a time.
std::vector<SearchResult> plainContainsScan(const std::vector<SearchDocument>& documents,
                                            std::string_view query, std::int64_t limit) {
    namespace N = SearchNormalizer;
    if (!N::ftsQuery(query)) return {};
    const std::string q = N::normalized(query);
    const auto queryTokens = N::tokens(q);
    // Without this return, the all_of over query tokens further down would be true for an empty
    // list, and each document without a field match would count as a token hit.
    if (queryTokens.empty()) return {};
    const std::string qc = N::compact(q);
    struct Hit {
        SearchResult result;
        int field;
        std::size_t order;
    };
    std::vector<Hit> hits;
    for (std::size_t index = 0; index < documents.size(); ++index) {
        const SearchDocument& d = documents[index];
        // The number beside each value is its field's priority, lowest first, and also the index
        // into the names below. Each artist and term is a candidate of its own, so a query can
        // match one entry exactly.
        std::vector<std::pair<std::string, int>> candidates{{d.title, 0}};
        for (const auto& artist : d.artists)
            candidates.emplace_back(artist, 1);
        if (d.album) candidates.emplace_back(*d.album, 2);
        for (const auto& term : d.normalizedTerms)
            candidates.emplace_back(term, 3);
        static const char* names[] = {"title", "artist", "album", "terms"};
        // 99 lies above the real kinds (0 to 3) and fields (0 to 4), so the first match replaces
        // it, and a 99 left after the loop means that no single value held the whole query.
        int bestKind = 99, bestField = 99;
        std::set<std::string> fields;
        for (const auto& [value, field] : candidates) {
            const std::string v = N::normalized(value), vc = N::compact(value);
            int kind = -1;
            // The tests run from strongest to weakest, and either the normalized or the compact
            // form may satisfy them. An empty compact query is a prefix of any string, so without
            // the guard it would match everything. Kind 2 is skipped here because it is kept for
            // matches by separate tokens.
            if (v == q || (!qc.empty() && vc == qc))
                kind = 0;
            else if (v.starts_with(q) || (!qc.empty() && vc.starts_with(qc)))
                kind = 1;
            else if (v.find(q) != std::string::npos || (!qc.empty() && vc.find(qc) != std::string::npos))
                kind = 3;
            if (kind < 0) continue;
            // Collects each field that matched in any way, not just the best one, and the set
            // returns them in alphabetical order. For "love", the track 'Lovely' by 'love' has a
            // prefix title and an exact artist, giving {"artist", "title"}.
            fields.insert(names[field]);
            // A stronger kind wins whatever its field; the field only settles equal kinds. For
            // 'Lovely' by 'love', the title gives (1, 0) and the artist (0, 1), so the artist's
            // pair is kept.
            if (kind < bestKind || (kind == bestKind && field < bestField))
                bestKind = kind, bestField = field;
        }
        if (bestKind == 99) {
            // The tokens may sit in different values. "songs lake" is in no single value of 'Night
            // Songs' by 'Blue Lake', but "songs" is in the title and "lake" in the artist, so the
            // document still counts.
            const bool all = std::all_of(queryTokens.begin(), queryTokens.end(), [&](const std::string& t) {
                return std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                    return N::normalized(c.first).find(t) != std::string::npos ||
                           N::compact(c.first).find(N::compact(t)) != std::string::npos;
                });
            });
            if (!all) continue;
            // Token hits rank above partial ones (2 before 3), although they are tried only when
            // no field holds the whole query. They all share field 4, so among themselves the
            // title decides.
            bestKind = 2, bestField = 4, fields = {"mixed"};
        }
        SearchResult result{
            d, static_cast<SearchMatchKind::Kind>(bestKind), {fields.begin(), fields.end()}, 0, 0};
        hits.push_back(Hit{std::move(result), bestField, index});
    }
    // Orders by kind, then field, then folded title, then identifier text. For "love" this gives
    // Love (0, 0), Lovely (0, 1), Rain (0, 1), Love Songs (1, 0) and Glove (3, 0); Lovely and Rain
    // are parted by title.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        const auto ka =
            std::make_tuple(a.result.matchKind.kind, a.field, N::normalized(a.result.document.title),
                            a.result.document.entityID.uuidString());
        const auto kb =
            std::make_tuple(b.result.matchKind.kind, b.field, N::normalized(b.result.document.title),
                            b.result.document.entityID.uuidString());
        return ka < kb;
    });
    // A limit of zero or less still lets one hit through. The min keeps resize from growing the
    // list with blank hits when the limit exceeds the number found.
    hits.resize(
        std::min<std::size_t>(hits.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))));
    std::vector<SearchResult> results;
    for (auto& hit : hits) {
        // Ranks are given after sorting and cutting, and count from 0 because the size is read
        // before the push.
        hit.result.rank = static_cast<std::int64_t>(results.size());
        results.push_back(std::move(hit.result));
    }
    return results;
}

class SearchQueryTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    SQLiteLibraryStore store{file};
    RawDatabase db{file};

    // Rewrites the whole index from the list on each call, so the list and the rows stay the same
    // and the reference scan can be run on the list. Without a given identifier the document gets
    // a random one.
    SearchDocument add(SearchEntityType type, std::string title, std::vector<std::string> artists = {},
                       std::optional<std::string> album = std::nullopt,
                       std::optional<UUID> id = std::nullopt) {
        SearchDocument document{
            id.value_or(UUID::random()), type, std::move(title), std::move(artists), std::move(album), {}};
        documents.push_back(document);
        store.transaction([&] { store.replaceSearchDocumentRows(documents); });
        return document;
    }
    std::vector<std::string> titles(std::string_view query, std::int64_t limit = 100) {
        std::vector<std::string> out;
        for (const auto& result : store.search(query, limit))
            out.push_back(result.document.title);
        return out;
    }

    std::vector<SearchDocument> documents;
};

TEST_F(SearchQueryTest, KindsFieldsAndOrderOfHits) {
    using K = SearchMatchKind;
    add(SearchEntityType::track, "Glove");
    add(SearchEntityType::track, "Love Songs");
    add(SearchEntityType::track, "Rain", {"Love"});
    add(SearchEntityType::track, "Love");
    // Equal in kind, field and folded title: the identifier decides.
    add(SearchEntityType::album, "ｃａｆｅ ｎｏｉｒ", {}, std::nullopt,
        UUID::parse("F0000000-0000-0000-0000-000000000000"));
    // Added after its full-width twin but expected before it, since its identifier starts with 0
    // and the other with F; insertion order would give the wrong result.
    add(SearchEntityType::album, "Café Noir", {}, std::nullopt,
        UUID::parse("00000000-0000-0000-0000-00000000000F"));
    add(SearchEntityType::album, "戀愛");
    add(SearchEntityType::album, "AB/12");
    add(SearchEntityType::track, "Lovely", {"love"});
    add(SearchEntityType::album, "Night Songs", {"Blue Lake"}, std::string("Night Songs"));
    add(SearchEntityType::artist, "Blue Lake", {"Blue Lake"});

    struct Case {
        std::string query;
        std::vector<std::string> titles;
        std::vector<K::Kind> kinds;
    };
    // Expected titles stand in rank order. For "blue lake" both hits are exact, but the artist row
    // matches in its title (field 0) and the album row in its artist (field 1), so the artist row
    // leads.
    const std::vector<Case> cases = {
        {"love",
         {"Love", "Lovely", "Rain", "Love Songs", "Glove"},
         {K::exact, K::exact, K::exact, K::prefix, K::partial}},
        {"cafe noir", {"Café Noir", "ｃａｆｅ ｎｏｉｒ"}, {K::exact, K::exact}},
        {"恋爱", {"戀愛"}, {K::exact}},
        {"ab12", {"AB/12"}, {K::exact}},
        {"ab 12", {"AB/12"}, {K::exact}},
        {"songs lake", {"Night Songs"}, {K::token}},
        {"blue lake", {"Blue Lake", "Night Songs"}, {K::exact, K::exact}},
        {"  ", {}, {}},
        {"?!", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto results = store.search(c.query, 100);
        std::vector<std::string> gotTitles;
        std::vector<K::Kind> gotKinds;
        for (const auto& r : results) {
            gotTitles.push_back(r.document.title);
            gotKinds.push_back(r.matchKind.kind);
            EXPECT_EQ(r.score, 0);
            // The list of kinds has already grown by this result, hence the minus one: the first
            // hit must have rank 0.
            EXPECT_EQ(r.rank, static_cast<std::int64_t>(gotKinds.size()) - 1);
        }
        EXPECT_EQ(gotTitles, c.titles);
        EXPECT_EQ(gotKinds, c.kinds);
        // Running the reference on the hand-checked cases too shows that it can be relied on in
        // the generated test, where no expected lists exist.
        EXPECT_EQ(results, plainContainsScan(documents, c.query, 100));
    }

    const auto love = store.search("love", 100);
    EXPECT_EQ(love[1].matchedFields,
              (std::vector<std::string>{"artist", "title"})); // prefix title, exact artist
    EXPECT_EQ(store.search("songs lake", 1)[0].matchedFields, std::vector<std::string>{"mixed"});
    // The album row keeps its artist whole: one entry, matched as a field.
    const auto lake = store.search("blue lake", 10);
    EXPECT_EQ(lake[1].document.artists, std::vector<std::string>{"Blue Lake"});
    EXPECT_EQ(lake[1].matchedFields, std::vector<std::string>{"artist"});

    EXPECT_EQ(titles("love", 0), std::vector<std::string>{"Love"});
    EXPECT_EQ(titles("love", -3).size(), 1u);
}

TEST_F(SearchQueryTest, EqualHitsComeInIdentifierOrder) {
    const auto high = UUID::parse("F0000000-0000-0000-0000-000000000000").value();
    const auto low = UUID::parse("10000000-0000-0000-0000-000000000000").value();
    // Both titles fold to the same text and match exactly in the title field. The entity type is
    // no sort key, so the identifier decides, and the later addition comes first.
    add(SearchEntityType::track, "Echo", {}, std::nullopt, high);
    add(SearchEntityType::album, "ECHO", {}, std::nullopt, low);
    const auto results = store.search("echo", 10);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].document.entityID, low);
}

TEST_F(SearchQueryTest, SeveralArtistEntriesComeBackAsWritten) {
    add(SearchEntityType::track, "Duet", {"Blue Lake", "Red Hill"});
    // Hex makes the unprintable separator visible: byte 1F stands between the two names.
    EXPECT_EQ(db.query("SELECT hex(artists) FROM search_fts;"), "426C7565204C616B651F5265642048696C6C");
    const auto results = store.search("red hill", 10);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].document.artists, (std::vector<std::string>{"Blue Lake", "Red Hill"}));
    // Exact, not partial: the entries are split before matching, so the second artist is compared
    // on its own.
    EXPECT_EQ(results[0].matchKind, SearchMatchKind::exact);
}

TEST_F(SearchQueryTest, ACorruptRowFailsEverySearchWithTokens) {
    add(SearchEntityType::track, "Fine");
    db.exec("INSERT INTO search_fts (entity_id, entity_type, title, artists, album, terms) VALUES ('"
            "not-a-uuid', 'track', 'Bad', '', NULL, '');");
    // Neither query matches the title of the bad row, yet both must fail, so the error cannot
    // depend on the row being a hit.
    for (const char* query : {"fine", "zzz"}) {
        try {
            store.search(query, 10);
            // Reached only if the search returned normally; without it a search that does not
            // throw would pass unnoticed.
            FAIL() << query;
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
        }
    }
    EXPECT_TRUE(store.search(" .,", 10).empty()); // no tokens: the index is not read
    // Repairs the index by giving both rows one shared, valid identifier. The next search must
    // succeed, so the earlier failure may not stick.
    db.exec("UPDATE search_fts SET entity_id = '" + UUID::random().lowercaseString() +
            "', entity_type = 'track';");
    EXPECT_EQ(store.search("fine", 10).size(), 1u); // identifiers read in either letter case
}

TEST_F(SearchQueryTest, SearchesSeeCommitsOtherProcessesAndOpenTransactions) {
    add(SearchEntityType::track, "Before");
    EXPECT_EQ(titles("before"), std::vector<std::string>{"Before"});

    // Another process replaces the index and raises the revision.
    db.exec("DELETE FROM search_fts; INSERT INTO search_fts (entity_id, entity_type, title, artists, album, "
            "terms) "
            "VALUES ('" +
            UUID::random().uuidString() +
            "', 'artist', 'After', '', NULL, ''); "
            "UPDATE library_state SET revision = revision + 1;");
    EXPECT_TRUE(titles("before").empty());
    EXPECT_EQ(titles("after"), std::vector<std::string>{"After"});

    // Inside a transaction the search sees its rows; after the rollback they are gone again.
    EXPECT_THROW(store.transaction([&] {
        store.replaceSearchDocumentRows(
            {SearchDocument{UUID::random(), SearchEntityType::track, "Pending", {}, {}, {}}});
        // The search runs on the thread that holds the transaction, which is why it sees rows not
        // yet committed.
        EXPECT_EQ(titles("pending"), std::vector<std::string>{"Pending"});
        throw StoreError::sqlite("abandoned");
    }),
                 StoreError);
    EXPECT_TRUE(titles("pending").empty());
    // The abandoned replacement had removed this row as well, so finding it again shows that the
    // rollback restored the old rows, not merely dropped the new one.
    EXPECT_EQ(titles("after"), std::vector<std::string>{"After"});
}

// A generated library with accents, full-width and Chinese text, multi-word names and punctuation.
TEST_F(SearchQueryTest, FastPathGivesThePlainScansResultsOnAGeneratedLibrary) {
    const std::vector<std::string> words = {
        "love",  "Lové", "glove", "night", "Nuit",     "ｎｉｇｈｔ",    "rain", "AB/12",
        "ab-12", "戀愛", "恋爱",  "café",  "CAFE",     "blue",          "Lake", "x",
        "songs", "Ölan", "d'Arc", "12",    "ｌｏｖｅ", "  spaced  out "};
    // The fixed seed makes the generated texts repeat from run to run of the same build. The
    // identifiers do not come from this generator.
    std::mt19937 random(7);
    auto pick = [&] { return words[random() % words.size()]; };
    // Joins one to three picks, with a hyphen instead of a space about one time in four; some
    // picks hold spaces or punctuation themselves.
    auto phrase = [&] {
        std::string text = pick();
        for (int extra = static_cast<int>(random() % 3); extra > 0; --extra)
            text += (random() % 4 == 0 ? "-" : " ") + pick();
        return text;
    };
    for (int i = 0; i < 1500; ++i) {
        const auto type = SearchEntityType::allCases()[random() % 3];
        std::vector<std::string> artists;
        if (random() % 4 != 0) artists.push_back(phrase());
        std::optional<std::string> album;
        if (random() % 2 == 0) album = phrase();
        documents.push_back(SearchDocument{UUID::random(), type, phrase(), artists, album,
                                           random() % 10 == 0 ? std::vector<std::string>{pick()}
                                                              : std::vector<std::string>{}});
    }
    store.transaction([&] { store.replaceSearchDocumentRows(documents); });
    // The plain scan reads the rows as the index returns them.
    documents.clear();
    {
        // No ORDER BY is needed, because the reference sorts its hits down to the identifier.
        sqlite::Statement rows(
            db.handle(), "SELECT entity_id, entity_type, title, artists, album, terms FROM search_fts;");
        while (rows.step()) {
            SearchDocument d;
            d.entityID = rows.requiredUUID(0);
            d.entityType = *SearchEntityType::fromRawValue(rows.requiredText(1));
            d.title = rows.requiredText(2);
            // Each generated document has at most one artist, so the column can be taken whole
            // without splitting; empty text means no artist.
            if (auto artists = rows.text(3); artists && !artists->empty()) d.artists = {*artists};
            d.album = rows.text(4);
            // Terms are read back split at spaces.
            std::istringstream terms(rows.text(5).value_or(""));
            // Repeated spaces produce empty pieces, which are dropped. A term picked as "  spaced
            // out " therefore comes back as "spaced" and "out", which is why the list is rebuilt
            // from the rows instead of reusing the generated documents.
            for (std::string term; std::getline(terms, term, ' ');)
                if (!term.empty()) d.normalizedTerms.push_back(term);
            documents.push_back(d);
        }
    }
    const std::vector<std::string> queries = {
        "love", "LOVE",    "lo",    "ove",      "night love", "ab12",      "ab 12",           "AB/12",
        "12",   "恋",      "戀愛",  "cafe",     "café noir",  "blue lake", "lake blue",       "x",
        "e",    "songs-x", "d'arc", "ｃａｆｅ", "spaced out", "zzz",       "love glove rain", "ö",
        "o"};
    for (const std::string& query : queries) {
        // The three limits cover the top hit alone, a cut within longer result lists, and, with
        // 100000 against 1500 documents, no cut at all.
        for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{25}, std::int64_t{100000}}) {
            SCOPED_TRACE(query + " limit " + std::to_string(limit));
            const auto fast = store.search(query, limit);
            const auto plain = plainContainsScan(documents, query, limit);
            // Equal sizes have to be certain before the loop indexes both lists; comparing one by
            // one then names the first position that differs.
            ASSERT_EQ(fast.size(), plain.size());
            for (std::size_t i = 0; i < fast.size(); ++i)
                ASSERT_EQ(fast[i], plain[i]) << "at " << i;
        }
    }
}

} // namespace
