#pragma once

#include "Model/SearchContracts.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {

// What identifies one state of the search index: the library revision, the newest row of the
// index and the number of index writes this process made. A scan commit that touches the index
// always raises the revision.
struct SearchIndexKey {
    std::int64_t revision = 0;
    std::optional<std::int64_t> newestRow;
    std::uint64_t localWrites = 0;
    friend bool operator==(const SearchIndexKey&, const SearchIndexKey&) = default;
};

// Every document of the search index with the normalised and compact forms of its match candidates,
// laid out in two long buffers so that one query is a few substring scans rather than folding every
// document again. Gives exactly the results of classifying each document one by one.
// Immutable after `build`: any thread.
class SearchIndexCache {
public:
    // Reads the key on `connection`. Throws StoreError::sqlite.
    static SearchIndexKey readKey(sqlite3* connection, std::uint64_t localWrites);
    // Reads every row of the index. Throws StoreError::sqlite, StoreError::corruptRow for a bad row.
    static SearchIndexCache build(sqlite3* connection, SearchIndexKey key);

    const SearchIndexKey& key() const noexcept { return key_; }
    std::size_t documentCount() const noexcept { return documents_.size(); }

    // The contains scan of a normalised query: hits by kind, best field, normalised title,
    // identifier text and reading order; the first `limit` (at least one), ranked from 0.
    std::vector<SearchResult> search(const std::string& normalizedQuery, std::int64_t limit) const;

private:
    struct Candidate {
        std::uint32_t document = 0;
        std::uint8_t field = 0; // 0 title, 1 artist, 2 album, 3 terms
        std::uint32_t normalizedStart = 0;
        std::uint32_t normalizedLength = 0;
        std::uint32_t compactStart = 0;
        std::uint32_t compactLength = 0;
    };

    template <class Visit>
    void scan(const std::string& buffer, const std::vector<std::uint32_t>& starts, const std::string& needle,
              bool compactForm, Visit&& visit) const;
    // The buffer position just past the last candidate of a document.
    std::size_t documentEnd(std::uint32_t document, bool compactForm) const;

    // The steps of `search`. A hit is a document with its match kind and best field.
    struct Hit;
    // Kind per candidate: 0 exact, 1 prefix, 3 partial (the kind ranks), kNoMatch otherwise; and the
    // candidates that matched, in the order found.
    struct CandidateMatches {
        std::vector<std::uint8_t> kinds;
        std::vector<std::uint32_t> touched;
    };
    CandidateMatches classifyCandidates(const std::string& query, const std::string& compactQuery) const;
    // A hit per document with a matching candidate, marked in `directHit`.
    std::vector<Hit> directHits(const CandidateMatches& matches, std::vector<std::uint8_t>& directHit) const;
    // The documents not hit directly that hold every token in some field.
    std::vector<std::uint32_t> documentsWithEveryToken(const std::vector<std::string>& queryTokens,
                                                       const std::vector<std::uint8_t>& directHit) const;
    // Of `survivors`, those that hold the token; each counted in `tokensFound`.
    std::vector<std::uint32_t> survivorsWithToken(const std::vector<std::uint32_t>& survivors,
                                                  const std::string& token, const std::string& compactToken,
                                                  bool normalizedToo,
                                                  std::vector<std::uint16_t>& tokensFound) const;
    // Sorts the hits into rank order and keeps the first `limit` (at least one).
    void rankHits(std::vector<Hit>& hits, std::int64_t limit) const;
    std::vector<SearchResult> resultsOf(const std::vector<Hit>& hits,
                                        const std::vector<std::uint8_t>& kinds) const;

    SearchIndexKey key_;
    std::vector<SearchDocument> documents_;
    std::vector<std::string> normalizedTitles_;
    std::vector<std::string> identifierTexts_;
    std::vector<std::uint32_t> firstCandidate_; // per document, plus one past the end
    std::vector<Candidate> candidates_;
    std::string normalizedBuffer_; // the forms one after another, each followed by NUL
    std::string compactBuffer_;
    std::vector<std::uint32_t> normalizedStarts_; // per candidate, ascending
    std::vector<std::uint32_t> compactStarts_;
};

} // namespace tolvar
