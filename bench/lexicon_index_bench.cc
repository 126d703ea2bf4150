// The searches with and without the lexicons' key indexes: the longest word
// at each position of the corpus's Chinese runs, and character lookups.
// (Apart from lexicon_bench.cc, whose expander header and the packed format
// both name a filler byte.)
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "lexicon/lexicon_lookup.h"
#include "lexicon/packed_lexicon.h"

namespace {

const std::vector<std::string>& IndexRuns() {
  static const std::vector<std::string> runs = bench::ChineseRuns(bench::Corpus(), 128);
  return runs;
}

// The longest word among the first 14, 12, ... bytes of each position of the
// runs: arg 0 tries each length with the bisection, arg 1 walks the key index,
// arg 2 walks it with FindLongestWord and copies the reading as one block,
// as the word reading does.
void BM_LongestWord(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const std::string& run : IndexRuns()) {
    for (size_t i = 0; i + 2 <= run.size(); i += 2) keys.push_back(run.substr(i, 14));
  }
  uint8_t reading[64];
  zhg::WordLookupWork work;
  work.outputBuffer = reading;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& key : keys) {
      work.keyText = reinterpret_cast<const uint8_t*>(key.data());
      const int first = static_cast<int>(key.size());
      if (state.range(0) == 1) {
        found += zhg::LookupLongestWord(&work, static_cast<int16_t>(first));
        continue;
      }
      if (state.range(0) == 2) {
        const uint8_t* at;
        int16_t length;
        const int16_t matched = zhg::FindLongestWord(work.keyText, static_cast<int16_t>(first & ~1),
                                                     &at, &length);
        if (matched > 0) {
          std::memcpy(reading, at, zhg::kReadingSlack);
          reading[length] = 0;
        }
        found += matched;
        continue;
      }
      for (int length = first; length >= 1; length -= 2) {
        if (zhg::LookupWordIn(zhg::WordLexicon, &work, static_cast<int16_t>(length - 1))) {
          found += length;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["ns_per_search"] = benchmark::Counter(
      static_cast<double>(state.iterations() * keys.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongestWord)->Arg(0)->Arg(1)->Arg(2);

// FindLongestWord as the word reading calls it along a run: each search
// starts where the previous match ends (one character on when none), so
// that, unlike BM_LongestWord, one search waits for the last.
void BM_LongestWordChain(benchmark::State& state) {
  uint8_t reading[64];
  int64_t searches = 0;
  for (auto _ : state) {
    for (const std::string& run : IndexRuns()) {
      const auto* text = reinterpret_cast<const uint8_t*>(run.data());
      size_t at = 0;
      while (at + 2 <= run.size()) {
        const size_t rest = run.size() - at;
        const uint8_t* found;
        int16_t length;
        const int16_t matched = zhg::FindLongestWord(
            text + at, static_cast<int16_t>((rest < 14 ? rest : 14) & ~size_t{1}), &found, &length);
        if (matched > 0) {
          std::memcpy(reading, found, zhg::kReadingSlack);
          reading[length] = 0;
        }
        at += matched > 0 ? static_cast<size_t>(matched) : 2;
        ++searches;
      }
    }
    benchmark::DoNotOptimize(reading);
  }
  state.counters["ns_per_search"] = benchmark::Counter(
      static_cast<double>(searches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongestWordChain);

// Arg 0: the bisection (LookupSpan over CharLexicon), 1: LookupCharSpan
// with its character index. The keys lie in one array, so that reading
// them costs little beside the lookups.
void BM_LookupCharSpan(benchmark::State& state) {
  std::vector<uint8_t> keys;
  for (const std::string& run : IndexRuns()) {
    keys.insert(keys.end(), run.begin(), run.end() - run.size() % 2);
  }
  uint8_t text[160];
  uint8_t parallel[160];
  zhg::LexiconWork work;
  work.text = text;
  work.parallelText = parallel;
  int64_t found = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < keys.size(); i += 2) {
      text[0] = keys[i];
      text[1] = keys[i + 1];
      int16_t start = 1;
      int16_t end = 2;
      found += state.range(0) == 1 ? zhg::LookupCharSpan(&work, &start, &end)
                                   : zhg::LookupSpan(zhg::CharLexicon, &work, &start, &end);
    }
    benchmark::DoNotOptimize(found);
  }
  const int64_t lookups = static_cast<int64_t>(keys.size() / 2);
  state.SetItemsProcessed(state.iterations() * lookups);
  state.counters["ns_per_lookup"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lookups),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LookupCharSpan)->Arg(0)->Arg(1);

}  // namespace
