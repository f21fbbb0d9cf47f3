/*
 * Answers text searches from memory, using a copy of the search_fts rows. build() reads the rows
 * and turns each title, artist, album and term into a candidate whose normalised and compact forms
 * are laid end to end in two large buffers, so one pass over a buffer tests every candidate.
 * search() first looks for the whole query within single candidates, then for documents that hold
 * all its tokens across fields, and finally ranks and trims the hits. The parallel arrays share
 * candidate and document indexes, so their order must not change after building. Searching leaves
 * the index unchanged.
 */
#include "Store/SearchIndexCache.hpp"

#include "Model/SearchNormalizer.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteStatement.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tolvar {

namespace {

// Larger than every real match kind, so std::min and the < comparisons treat it as worst without a
// special case.
constexpr std::uint8_t kNoMatch = 0xFF;
// Sorts after the real fields 0 to 3 and has no entry in kFieldNames, so it must not be used as an
// index there.
constexpr std::uint8_t kMixedField = 4;
// Field names in ascending text order, as matched fields are listed.
constexpr std::array<std::string_view, 4> kFieldNames = {"title", "artist", "album", "terms"};
constexpr std::array<std::uint8_t, 4> kFieldsInNameOrder = {2, 1, 3, 0}; // album, artist, terms, title

// The compact form of text that is already in normalised form: its letters, marks and numbers.
// (compact() is this filter applied to normalized(), so it need not fold the text a second time.)
std::string compactOfNormalized(const std::string& form) {
    std::string out;
    out.reserve(form.size());
    // Plain ASCII is filtered byte by byte, which saves the conversion to UTF-32 and back. Both
    // paths drop spaces and punctuation: "ac/dc 2" becomes "acdc2".
    if (text::isASCII(form)) {
        for (const char c : form)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
        return out;
    }
    for (const char32_t c : text::toUTF32(form))
        if (text::isAlphanumeric(c)) text::appendUTF8(out, c);
    return out;
}

// Empty pieces are dropped, so doubled, leading or trailing separators do no harm: "rock  pop "
// split at spaces gives "rock" and "pop". An absent value gives an empty list.
std::vector<std::string> splitAt(const std::optional<std::string>& textValue, char separator) {
    std::vector<std::string> pieces;
    if (!textValue) return pieces;
    std::size_t from = 0;
    const std::string& s = *textValue;
    // The bound includes s.size(), and the last piece sets from to size + 1, which ends the loop
    // even for an empty string.
    while (from <= s.size()) {
        auto at = s.find(separator, from);
        if (at == std::string::npos) at = s.size();
        if (at > from) pieces.push_back(s.substr(from, at - from));
        from = at + 1;
    }
    return pieces;
}

// Column numbers follow the SELECT in build() and must change with it. A missing or unreadable
// identifier, type or title throws, which abandons the whole build instead of leaving out a row.
SearchDocument readDocument(const sqlite::Statement& row) {
    SearchDocument document;
    document.entityID = row.requiredUUID(0);
    const auto type = SearchEntityType::fromRawValue(row.requiredText(1));
    if (!type) throw StoreError::corruptRow();
    document.entityType = *type;
    document.title = row.requiredText(2);
    // Entries are separated by U+001F, so a name of several words stays one entry.
    document.artists = splitAt(row.text(3), '\x1F');
    document.album = row.text(4);
    document.normalizedTerms = splitAt(row.text(5), ' ');
    return document;
}

// Offsets are stored in 32 bits to keep the arrays small. Growing past that range throws, since a
// wrapped offset would point into another candidate.
std::uint32_t offset32(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) throw StoreError::sqlite("Search index too large");
    return static_cast<std::uint32_t>(value);
}

} // namespace

SearchIndexKey SearchIndexCache::readKey(sqlite3* connection, std::uint64_t localWrites) {
    // One statement reads both values, so they describe the same state of the database. The outer
    // SELECT gives a row even when both inner ones find nothing.
    sqlite::Statement query(connection, "SELECT (SELECT revision FROM library_state WHERE id = 1), "
                                        "(SELECT rowid FROM search_fts ORDER BY rowid DESC LIMIT 1);");
    SearchIndexKey key;
    key.localWrites = localWrites;
    if (query.step()) {
        key.revision = query.int64(0);
        // With an empty search_fts the subquery is NULL and newestRow keeps its default, which
        // keeps that case apart from a rowid read as 0.
        if (!query.isNull(1)) key.newestRow = query.int64(1);
    }
    return key;
}

SearchIndexCache SearchIndexCache::build(sqlite3* connection, SearchIndexKey key) {
    SearchIndexCache cache;
    cache.key_ = std::move(key);
    sqlite::Statement query(connection,
                            "SELECT entity_id, entity_type, title, artists, album, terms FROM search_fts;");
    while (query.step())
        cache.documents_.push_back(readDocument(query));

    const std::size_t count = cache.documents_.size();
    cache.normalizedTitles_.reserve(count);
    cache.identifierTexts_.reserve(count);
    // One more than the documents: the extra end mark lets the candidates of document d be read as
    // firstCandidate_[d] up to firstCandidate_[d + 1], the last document included.
    cache.firstCandidate_.reserve(count + 1);
    auto addCandidate = [&](std::uint32_t document, std::uint8_t field, const std::string& value) {
        std::string form = SearchNormalizer::normalized(value);
        const std::string compactForm = compactOfNormalized(form);
        Candidate candidate;
        candidate.document = document;
        candidate.field = field;
        // Starts are taken before the text is appended. Forms "abc" and "de" start at 0 and 4 in
        // "abc\0de\0"; even an empty form takes one byte, so starts strictly increase, as the
        // binary search in scan() needs.
        candidate.normalizedStart = offset32(cache.normalizedBuffer_.size());
        candidate.normalizedLength = offset32(form.size());
        candidate.compactStart = offset32(cache.compactBuffer_.size());
        candidate.compactLength = offset32(compactForm.size());
        // The closing NUL keeps neighbours apart, so a needle without a NUL cannot match across
        // two candidates.
        cache.normalizedBuffer_.append(form).push_back('\0');
        cache.compactBuffer_.append(compactForm).push_back('\0');
        cache.normalizedStarts_.push_back(candidate.normalizedStart);
        cache.compactStarts_.push_back(candidate.compactStart);
        cache.candidates_.push_back(candidate);
        return form;
    };
    for (std::uint32_t index = 0; index < count; ++index) {
        const SearchDocument& document = cache.documents_[index];
        cache.firstCandidate_.push_back(offset32(cache.candidates_.size()));
        // The title is added even when its form is empty, so every document has at least one
        // candidate; documentEnd() depends on that. Its form is kept as well, for ordering hits by
        // title.
        cache.normalizedTitles_.push_back(addCandidate(index, 0, document.title));
        for (const std::string& artist : document.artists)
            addCandidate(index, 1, artist);
        if (document.album) addCandidate(index, 2, *document.album);
        for (const std::string& term : document.normalizedTerms)
            addCandidate(index, 3, term);
        cache.identifierTexts_.push_back(document.entityID.uuidString());
    }
    cache.firstCandidate_.push_back(offset32(cache.candidates_.size()));
    return cache;
}

// Calls visit(candidate, offsetInCandidate, candidateLength) for the first occurrence of `needle`
// inside each candidate's form that holds one; visit returns the buffer position to go on from (at
// least the end of that candidate). An occurrence that runs past the end of its candidate belongs to
// no candidate, and any later occurrence in that candidate would too, so the scan moves on.
template <class Visit>
void SearchIndexCache::scan(const std::string& buffer, const std::vector<std::uint32_t>& starts,
                            const std::string& needle, bool compactForm, Visit&& visit) const {
    // An empty needle would match everywhere, so it finds nothing here; callers that give empty
    // text a meaning handle it themselves.
    if (needle.empty() || starts.empty()) return;
    const char* base = buffer.data();
    std::size_t from = 0;
    std::size_t cursor = 0; // positions only grow, so the candidate search gallops from here
    while (from < buffer.size()) {
        const void* found = memmem(base + from, buffer.size() - from, needle.data(), needle.size());
        if (found == nullptr) return;
        const auto position = static_cast<std::uint32_t>(static_cast<const char*>(found) - base);
        // Finds the candidate holding position by doubling steps, then a binary search in the last
        // gap. With starts 0, 4, 7, 12 and position 8, cursor goes from 0 to 1 and high to 3; the
        // search between them ends at candidate 2. Near hits thus cost little, and starts[cursor]
        // never exceeds position.
        std::size_t step = 1;
        std::size_t high = cursor + 1;
        while (high < starts.size() && starts[high] <= position) {
            cursor = high;
            high = cursor + (step *= 2);
        }
        cursor =
            static_cast<std::size_t>(
                std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(cursor),
                                 starts.begin() + static_cast<std::ptrdiff_t>(std::min(high, starts.size())),
                                 position) -
                starts.begin()) -
            1;
        const Candidate& candidate = candidates_[cursor];
        const std::size_t start = compactForm ? candidate.compactStart : candidate.normalizedStart;
        const std::size_t length = compactForm ? candidate.compactLength : candidate.normalizedLength;
        // The match must end within the form, before its NUL. The visitor may ask to skip further,
        // for example past the whole document, but std::max never lets the scan go back into this
        // candidate.
        if (position + needle.size() <= start + length)
            from = std::max(visit(cursor, position - start, length), start + length + 1);
        else
            from = start + length + 1;
    }
}

// The last candidate's end is also the document's end, because build() appends a document's
// candidates in one run. The added 1 steps over the closing NUL.
std::size_t SearchIndexCache::documentEnd(std::uint32_t document, bool compactForm) const {
    const Candidate& last = candidates_[firstCandidate_[document + 1] - 1];
    return compactForm ? last.compactStart + last.compactLength + 1
                       : last.normalizedStart + last.normalizedLength + 1;
}

// A smaller kind ranks higher: 0 is a whole value, 1 its beginning, 2 all tokens spread over
// fields, 3 somewhere inside. resultsOf() casts the number to SearchMatchKind::Kind, so the two
// must agree.
struct SearchIndexCache::Hit {
    std::uint8_t kind;
    std::uint8_t field;
    std::uint32_t document;
};

std::vector<SearchResult> SearchIndexCache::search(const std::string& query, std::int64_t limit) const {
    const std::vector<std::string> queryTokens = SearchNormalizer::tokens(query);
    if (queryTokens.empty()) return {};
    const std::string compactQuery = SearchNormalizer::compact(query);

    const auto matches = classifyCandidates(query, compactQuery);
    // One flag per document, set by directHits() and read by the token test, so a document enters
    // the hits once at most.
    std::vector<std::uint8_t> directHit(documents_.size(), 0);
    auto hits = directHits(matches, directHit);
    // Documents that no single field explains are hits when every token is found in some field.
    // With one token that is the whole query, this test repeats the partial rules: skip it.
    const bool tokenTestAddsNothing = queryTokens.size() == 1 && queryTokens.front() == query &&
                                      !compactQuery.empty() &&
                                      SearchNormalizer::compact(queryTokens.front()) == compactQuery;
    if (!tokenTestAddsNothing)
        for (const std::uint32_t d : documentsWithEveryToken(queryTokens, directHit))
            hits.push_back(Hit{2, kMixedField, d});
    rankHits(hits, limit);
    return resultsOf(hits, matches.kinds);
}

SearchIndexCache::CandidateMatches
SearchIndexCache::classifyCandidates(const std::string& query, const std::string& compactQuery) const {
    // kinds has an entry for every candidate, while touched lists just those that matched, so
    // later steps need not walk the whole index.
    CandidateMatches matches{std::vector<std::uint8_t>(candidates_.size(), kNoMatch), {}};
    auto& kinds = matches.kinds;
    auto& touched = matches.touched;
    auto classify = [&](bool compactForm, std::size_t needleLength) {
        return [&, compactForm, needleLength](std::size_t candidate, std::size_t at, std::size_t length) {
            // scan() reports the first occurrence, so a match at the start is never hidden by a
            // later one. For the query "abba", the value "abba" gives 0, "abba gold" gives 1 and
            // "best of abba" gives 3.
            const std::uint8_t kind = at != 0 ? 3 : (length == needleLength ? 0 : 1);
            // Tested before the kind is stored, so a candidate found by both scans is listed once;
            // the better of its two kinds then stays.
            if (kinds[candidate] == kNoMatch) touched.push_back(static_cast<std::uint32_t>(candidate));
            kinds[candidate] = std::min(kinds[candidate], kind);
            const Candidate& c = candidates_[candidate];
            return compactForm ? c.compactStart + length + 1 : c.normalizedStart + length + 1;
        };
    };
    // When the query is its own compact form, every candidate's compact form matches at least as
    // well as its normalised form (the filter keeps every character of the query), so the compact
    // scan alone decides.
    if (compactQuery != query)
        scan(normalizedBuffer_, normalizedStarts_, query, false, classify(false, query.size()));
    // A query without letters or digits has an empty compact form; this scan then returns at once
    // and the normalised scan alone has decided.
    scan(compactBuffer_, compactStarts_, compactQuery, true, classify(true, compactQuery.size()));
    return matches;
}

std::vector<SearchIndexCache::Hit> SearchIndexCache::directHits(const CandidateMatches& matches,
                                                                std::vector<std::uint8_t>& directHit) const {
    const auto& kinds = matches.kinds;
    std::vector<Hit> hits;
    for (const std::uint32_t c : matches.touched) {
        const std::uint32_t document = candidates_[c].document;
        // Several candidates of one document may be in touched; the first one settles the whole
        // document and the others are skipped.
        if (directHit[document]) continue;
        directHit[document] = 1;
        // Both values start at 0xFF, so the first match replaces them. After that the lower kind
        // wins, then the lower field: a title matched inside (3) loses to an artist matched whole
        // (0).
        Hit best{kNoMatch, kNoMatch, document};
        for (std::uint32_t i = firstCandidate_[document]; i < firstCandidate_[document + 1]; ++i) {
            if (kinds[i] == kNoMatch) continue;
            if (kinds[i] < best.kind || (kinds[i] == best.kind && candidates_[i].field < best.field))
                best = Hit{kinds[i], candidates_[i].field, document};
        }
        hits.push_back(best);
    }
    return hits;
}

std::vector<std::uint32_t>
SearchIndexCache::documentsWithEveryToken(const std::vector<std::string>& queryTokens,
                                          const std::vector<std::uint8_t>& directHit) const {
    // Every token must be found, so their order does not matter: the longest (usually the
    // rarest) first, and once few documents are left, the others are tested on those alone.
    std::vector<std::string> ordered = queryTokens;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Counts the tokens found so far. A document is still in the running exactly when its count
    // equals the number of tokens handled, so one that missed a token can never catch up.
    std::vector<std::uint16_t> tokensFound(documents_.size(), 0);
    std::vector<std::uint32_t> survivors;
    bool fewLeft = false;
    std::uint16_t tokenNumber = 0;
    for (const std::string& token : ordered) {
        const std::uint16_t previous = tokenNumber++;
        const std::string compactToken = SearchNormalizer::compact(token);
        // A token that is its own compact form is found in a normalised form only where it is
        // also found in the compact one.
        const bool normalizedToo = compactToken != token;
        if (compactToken.empty()) { // every value contains the empty text
            // The counts must move on here too, or documents still in the running would fail the
            // comparison with tokenNumber below.
            for (std::size_t d = 0; d < documents_.size(); ++d)
                if (tokensFound[d] == previous) ++tokensFound[d];
        } else if (fewLeft) {
            survivors = survivorsWithToken(survivors, token, compactToken, normalizedToo, tokensFound);
            continue;
        } else {
            // A document counts once per token, and only while it has found every earlier
            // token; the scan then skips the rest of that document.
            auto found = [&](bool compactForm) {
                return [&, compactForm](std::size_t c, std::size_t, std::size_t) -> std::size_t {
                    const std::uint32_t d = candidates_[c].document;
                    // The comparison with previous also stops double counting: once counted, a
                    // document stands at previous + 1, so a match in the second scan changes
                    // nothing.
                    if (tokensFound[d] == previous && !directHit[d]) ++tokensFound[d];
                    return documentEnd(d, compactForm);
                };
            };
            if (normalizedToo) scan(normalizedBuffer_, normalizedStarts_, token, false, found(false));
            scan(compactBuffer_, compactStarts_, compactToken, true, found(true));
        }
        // Rebuilt from the counts, in ascending document order and without direct hits, which
        // already have a better explanation than mixed fields.
        survivors.clear();
        for (std::uint32_t d = 0; d < documents_.size(); ++d)
            if (!directHit[d] && tokensFound[d] == tokenNumber) survivors.push_back(d);
        // With 800 documents, 100 or fewer survivors switch the remaining tokens to testing
        // documents one by one, which then costs less than scanning whole buffers.
        fewLeft = survivors.size() <= documents_.size() / 8;
    }
    return survivors;
}

// Tests just the given documents and keeps those where some candidate holds the token. The views
// end before the NUL, so a match stays inside one candidate.
std::vector<std::uint32_t>
SearchIndexCache::survivorsWithToken(const std::vector<std::uint32_t>& survivors, const std::string& token,
                                     const std::string& compactToken, bool normalizedToo,
                                     std::vector<std::uint16_t>& tokensFound) const {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t d : survivors) {
        for (std::uint32_t c = firstCandidate_[d]; c < firstCandidate_[d + 1]; ++c) {
            const Candidate& candidate = candidates_[c];
            const std::string_view form(normalizedBuffer_.data() + candidate.normalizedStart,
                                        candidate.normalizedLength);
            const std::string_view compactForm(compactBuffer_.data() + candidate.compactStart,
                                               candidate.compactLength);
            if ((normalizedToo && form.find(token) != std::string_view::npos) ||
                compactForm.find(compactToken) != std::string_view::npos) {
                // The count is kept in step although this path does not read it: a later token
                // with an empty compact form rebuilds the survivors from these counts.
                ++tokensFound[d];
                kept.push_back(d);
                break;
            }
        }
    }
    return kept;
}

void SearchIndexCache::rankHits(std::vector<Hit>& hits, std::int64_t limit) const {
    // Document numbers differ between hits, so no two compare equal and the order is the same on
    // every run, although neither sort below is stable.
    auto before = [&](const Hit& a, const Hit& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.field != b.field) return a.field < b.field;
        if (const int order = normalizedTitles_[a.document].compare(normalizedTitles_[b.document]);
            order != 0)
            return order < 0;
        if (const int order = identifierTexts_[a.document].compare(identifierTexts_[b.document]); order != 0)
            return order < 0;
        return a.document < b.document; // reading order
    };
    // The limit is brought between 1 and the number of hits: with 5 hits, 0 or a negative limit
    // keeps 1, and 50 keeps 5. Without hits the lower bound is still 1, as std::clamp needs bounds
    // in order, and the empty list is simply sorted.
    const std::size_t keep = static_cast<std::size_t>(
        std::clamp<std::int64_t>(limit, 1, static_cast<std::int64_t>(std::max<std::size_t>(hits.size(), 1))));
    if (keep < hits.size()) {
        // Sorts just the part that is returned. The order of the rest is unspecified, so it is cut
        // off.
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), before);
        hits.resize(keep);
    } else {
        std::sort(hits.begin(), hits.end(), before);
    }
}

std::vector<SearchResult> SearchIndexCache::resultsOf(const std::vector<Hit>& hits,
                                                      const std::vector<std::uint8_t>& kinds) const {
    std::vector<SearchResult> results;
    results.reserve(hits.size());
    for (const Hit& hit : hits) {
        SearchResult result;
        result.document = documents_[hit.document];
        result.matchKind = static_cast<SearchMatchKind::Kind>(hit.kind);
        // Such a document has no matched candidate in kinds, so looking for its fields would give
        // an empty list.
        if (hit.field == kMixedField) {
            result.matchedFields = {"mixed"};
        } else {
            // Lists every field that matched, not just the one that ranked the hit. Flags merge
            // repeated matches, so two matching artists give "artist" once.
            std::array<bool, 4> matched{};
            for (std::uint32_t i = firstCandidate_[hit.document]; i < firstCandidate_[hit.document + 1]; ++i)
                if (kinds[i] != kNoMatch) matched[candidates_[i].field] = true;
            for (const std::uint8_t field : kFieldsInNameOrder)
                if (matched[field]) result.matchedFields.emplace_back(kFieldNames[field]);
        }
        result.score = 0;
        // The size before the append, so ranks count from 0 in ranking order.
        result.rank = static_cast<std::int64_t>(results.size());
        results.push_back(std::move(result));
    }
    return results;
}

} // namespace tolvar
