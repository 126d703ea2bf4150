// Word and character lookups, word reading and the Chinese-run expander over
// the Chinese text of the corpus.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "expand/expanders.h"
#include "lexicon/lexicon.h"
#include "lexicon/lexicon_lookup.h"

namespace {

using zhg::Lexicon;

// Cut on the first call and kept, so a benchmark that calls this inside its timed loop pays only
// for the reference. At most 128 bytes are 64 characters.
const std::vector<std::string>& Runs() {
  static const std::vector<std::string> runs = bench::ChineseRuns(bench::Corpus(), 128);
  return runs;
}

// Every key of `characters` characters that starts on a character of a run.
std::vector<std::string> Keys(int characters) {
  std::vector<std::string> keys;
  for (const std::string& run : Runs()) {
    // Without blanks a run holds two-byte characters only, so steps of 2 stay on their borders. A
    // run of 10 bytes gives four keys of two characters, at 0, 2, 4 and 6; a run shorter than the
    // key gives none.
    for (size_t i = 0; i + 2 * characters <= run.size(); i += 2) {
      keys.push_back(run.substr(i, 2 * characters));
    }
  }
  return keys;
}

void BM_LookupWord(benchmark::State& state) {
  // The keys are collected before the timed loop, so that only the lookups are measured.
  const std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)));
  uint8_t reading[64];
  zhg::WordLookupWork work;
  work.outputBuffer = reading;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& key : keys) {
      work.keyText = reinterpret_cast<const uint8_t*>(key.data());
      // The number passed is the index of the key's last byte, not its length: 3 for a key of two
      // characters. The results are summed, and hit_rate below divides that sum by the number of
      // lookups.
      found += zhg::LookupWord(&work, static_cast<int16_t>(key.size() - 1));
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
  // A rate, inverted, is the time per lookup in seconds: 2,000,000 lookups in 0.1 s give 5e-8,
  // which is 50 ns.
  state.counters["ns_per_lookup"] = benchmark::Counter(
      static_cast<double>(state.iterations() * keys.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["hit_rate"] =
      static_cast<double>(found) / static_cast<double>(state.iterations() * keys.size());
}
BENCHMARK(BM_LookupWord)->Arg(2)->Arg(4)->Arg(7);

size_t RunBytes() {
  size_t bytes = 0;
  for (const std::string& run : Runs()) bytes += run.size();
  return bytes;
}

// Arg 0: no host dictionary; 1: a host dictionary that knows no word.
InputDescriptor Descriptor(bool withLookup) {
  // The braces zero the members not set here. The lexicon benchmarks pass their text directly, so
  // no read callback is filled in.
  InputDescriptor descriptor{};
  descriptor.lookup = withLookup ? &bench::DeclineLookup : nullptr;
  return descriptor;
}

void BM_PronounceWord(benchmark::State& state) {
  InputDescriptor descriptor = Descriptor(state.range(0) != 0);
  Lexicon* lexicon = zhg::CreateLexicon(bench::Heap(), &descriptor, 0);
  zhg::WordReading word;
  for (auto _ : state) {
    for (const std::string& run : Runs()) {
      size_t at = 0;
      while (at < run.size()) {
        // No length is passed: the text is the rest of the run up to the NUL of c_str. The result
        // is the number of bytes to move on by, so 0 has to leave the loop, which would otherwise
        // stay at the same place.
        uint16_t m = zhg::PronounceWord(lexicon->wordPronouncer, run.c_str() + at, &word);
        if (m == 0) break;
        at += m;
      }
    }
    benchmark::DoNotOptimize(word);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RunBytes()));
  zhg::DestroyLexicon(&lexicon);
}
BENCHMARK(BM_PronounceWord)->Arg(0)->Arg(1);

// Words read as the Chinese-run expander reads them with the built-in
// lexicons, over runs that hold blanks: the usual word from the index, then
// the word over blanks, the others with PronounceCharacterAt and
// PronounceWordAtRest.
void BM_PronounceWordsAcrossBlanks(benchmark::State& state) {
  // A list of its own, since the runs of Runs() hold no blanks and are cut at 128 bytes.
  static const std::vector<std::string> runs =
      bench::ChineseRuns(bench::Corpus(), 256, /*keepBlanks=*/true);
  InputDescriptor descriptor = Descriptor(false);
  Lexicon* lexicon = zhg::CreateLexicon(bench::Heap(), &descriptor, 0);
  zhg::WordPronouncer* pronouncer = lexicon->wordPronouncer;
  zhg::WordReading word;
  size_t bytes = 0;
  for (const std::string& run : runs) bytes += run.size();
  for (auto _ : state) {
    for (const std::string& run : runs) {
      const char* text = run.c_str();
      const size_t length = run.size();
      size_t at = 0;
      size_t blank = 0;
      while (at < length) {
        // blank is the first blank at or after at, or the run's end. It is kept from word to word,
        // so no byte is scanned twice: with a space at 8, words at 0 and 4 get clean lengths 8 and
        // 4 from one scan. It is set anew only when a match over blanks has carried at past it.
        if (blank < at) blank = at;
        while (blank < length && text[blank] != ' ' && text[blank] != '\n') ++blank;
        const auto clean = static_cast<uint16_t>(blank - at);
        const char* reading;
        uint16_t readingLength;
        const char* matched = text + at;
        int16_t found = zhg::FindBuiltInWord(text + at, clean, &reading, &readingLength);
        // A negative result sends the search on to the words over blanks, whose result then takes
        // its place. Whichever search gave it, a positive value is the matched length, 0 leads to
        // the character reading and a value still negative to PronounceWordAtRest.
        if (found < 0) {
          found = zhg::FindWordOverBlanks(text + at, static_cast<uint16_t>(length - at), &reading,
                                          &readingLength, &matched);
        }
        benchmark::DoNotOptimize(matched);
        // A negative found becomes a meaningless large number here, which the found < 0 case below
        // replaces before m is used.
        uint16_t m = static_cast<uint16_t>(found);
        if (found == 0) m = zhg::PronounceCharacterAt(pronouncer, text + at, &word);
        if (found < 0) m = zhg::PronounceWordAtRest(pronouncer, text + at, clean, &word);
        if (m == 0) break;
        at += m;
      }
    }
    benchmark::DoNotOptimize(word);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  zhg::DestroyLexicon(&lexicon);
}
BENCHMARK(BM_PronounceWordsAcrossBlanks);

// Each run as one TkText token of a chunk; chunks end before the texts
// would pass 60000 bytes, as the pass's chunks do.
void BM_ExpandChineseRun(benchmark::State& state) {
  InputDescriptor descriptor = Descriptor(state.range(0) != 0);
  HostHeap heap = bench::Heap();
  Lexicon* lexicon = zhg::CreateLexicon(heap, &descriptor, 0);
  // The expander is handed a writable copy of each run, never the shared string. A run takes at
  // most 128 bytes and its NUL, so 300 are enough.
  std::vector<char> span(300);
  for (auto _ : state) {
    zhg::GrowText* expanded = zhg::NewText(heap);
    zhg::GrowText* annotation = zhg::NewText(heap);
    uint32_t outputOffset = 0;
    for (const std::string& run : Runs()) {
      // Tested before each run, so the offset passed on is at most 60000 and keeps its value in
      // the cast to uint16_t. New texts start empty, which is why the offset returns to 0 with
      // them.
      if (outputOffset > 60000) {
        zhg::FreeText(&expanded);
        zhg::FreeText(&annotation);
        expanded = zhg::NewText(heap);
        annotation = zhg::NewText(heap);
        outputOffset = 0;
      }
      zhg::TokenList output;
      zhg::TokenList pending;
      zhg::InitTokenList(&output);
      zhg::InitTokenList(&pending);
      // The token covers the whole run and starts at the offset the expander is given below; both
      // lists are set up anew for each run.
      zhg::AppendToken(&output, heap, zhg::TkText, 0, static_cast<uint32_t>(run.size()),
                       outputOffset, 0, zhg::TxChinese);
      // One byte more than the run's size brings its NUL along, which also cuts off what a longer
      // run left in span.
      std::memcpy(span.data(), run.c_str(), run.size() + 1);
      outputOffset += zhg::ExpandChineseRun(lexicon, expanded, annotation, &output,
                                            static_cast<uint16_t>(outputOffset), span.data(),
                                            &pending, 0, 0);
      zhg::FreeTokenList(&output, heap);
    }
    zhg::FreeText(&expanded);
    zhg::FreeText(&annotation);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RunBytes()));
  zhg::DestroyLexicon(&lexicon);
}
BENCHMARK(BM_ExpandChineseRun)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
