// Costs of the text work that every scanned tag and every search pays.

#include "Model/CanonicalMetadata.hpp"
#include "Model/EncodingNormalizer.hpp"
#include "Model/SearchNormalizer.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tolvar;

// Some entries hold "Featuring", a comma or "&", so credit splitting meets joined names as well as
// plain ones.
const std::vector<std::string> kLatinNames = {
    "The Example Band",    "Artist Featuring Other", "Slow Water",   "Red, Green & Blue",
    "Blue Lake Orchestra", "A Night at the Opera",   "Kind of Blue", "The Dark Side of the Moon",
};

// The accented letters are single precomposed code points, not a base letter followed by a
// combining mark.
const std::vector<std::string> kAccentedNames = {
    "M\u00FCller",        "Bj\u00F6rk",     "Mot\u00F6rhead",  "Sigur R\u00F3s",
    "Se\u00F1or Coconut", "Die \u00C4rzte", "\u00C9dith Piaf", "Caf\u00E9 Tacvba",
};

// The last entry has four code points below 0x100, each equal to one Latin-1 byte, so it is
// misread text and not real Chinese characters.
const std::vector<std::string> kCJKNames = {
    "\u5468\u6770\u502B",                         // Traditional
    "\u6F22\u5B57\u3001\u97F3\u6A02",             //
    "\u4E03\u91CC\u9999",                         // Simplified
    "\u30B5\u30AB\u30CA\u30AF\u30B7\u30E7\u30F3", // Japanese
    "\u00D6\u00D0\u00CE\u00C4",                   // GB 18030 read as Latin-1
};

// Maps the benchmark argument to a list. Each value other than 0 and 1 gives the CJK list, but
// setLabel has just three labels, so arguments must stay within 0 to 2 and both orders must match.
const std::vector<std::string>& names(int set) {
    switch (set) {
    case 0: return kLatinNames;
    case 1: return kAccentedNames;
    default: return kCJKNames;
    }
}

void setLabel(benchmark::State& state) {
    static const char* labels[] = {"latin", "accented", "cjk"};
    state.SetLabel(labels[state.range(0)]);
}

// Handles one name per iteration and goes round the list, so the reported time is an average over
// the set. With the five CJK names, 12 iterations take the first two names three times and the
// others twice. The list must not be empty, because set[i] is read before the wrap is checked.
template <class Operation> void runOverNames(benchmark::State& state, Operation operation) {
    const auto& set = names(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        // Keeps the result observable; otherwise the compiler could drop a call whose value is not
        // used.
        benchmark::DoNotOptimize(operation(set[i]));
        if (++i == set.size()) i = 0;
    }
    // One item is one name, so the item rate reads as names per second.
    state.SetItemsProcessed(state.iterations());
    setLabel(state);
}

void BM_IdentityKey(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return CanonicalMetadata::identityKey(name); });
}

// key + identity key + SHA-256: what every derived artist costs.
void BM_ArtistID(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return CanonicalMetadata::artistID(name); });
}

void BM_SplitCredit(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return CanonicalMetadata::splitCredit(name); });
}

void BM_SearchNormalized(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return SearchNormalizer::normalized(name); });
}

void BM_SearchCompact(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return SearchNormalizer::compact(name); });
}

void BM_SearchTokens(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return SearchNormalizer::tokens(name); });
}

void BM_TagRepair(benchmark::State& state) {
    runOverNames(state, [](const std::string& name) { return MetadataNormalizer::normalize(name); });
}

// DenseRange includes both ends, so each benchmark runs with 0, 1 and 2, one run per name list.
BENCHMARK(BM_IdentityKey)->DenseRange(0, 2);
BENCHMARK(BM_ArtistID)->DenseRange(0, 2);
BENCHMARK(BM_SplitCredit)->DenseRange(0, 2);
BENCHMARK(BM_SearchNormalized)->DenseRange(0, 2);
BENCHMARK(BM_SearchCompact)->DenseRange(0, 2);
BENCHMARK(BM_SearchTokens)->DenseRange(0, 2);
BENCHMARK(BM_TagRepair)->DenseRange(0, 2);

} // namespace
