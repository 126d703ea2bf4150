// Small stand-ins for the built-in lexicons: span and word lookups over
// tables the test fills, with the rewrite rules of the real lookups (output
// from the span's first byte, "~" where output and span differ in length).
#ifndef ZHG_TESTS_EXPAND_FAKE_LEXICON_H
#define ZHG_TESTS_EXPAND_FAKE_LEXICON_H

#include <map>
#include <string>
#include <vector>

#include "lexicon/lexicon.h"

namespace fake {

struct Tables {
  std::map<std::string, std::string> chars;         // CharLexicon, keys of 2 bytes
  std::map<std::string, std::string> bopomofo;      // BopomofoLexicon, up to 6 bytes
  std::map<std::string, std::string> descriptions;  // CharDescriptionLexicon, up to 11
  std::map<std::string, std::string> words;         // WordLexicon, 2 to 14 bytes
  std::vector<int> wordLasts;                       // last index of every word lookup
  std::vector<std::string> descriptionKeys;         // key of every description lookup
};

// The tables of the running test; Reset() empties them.
Tables& tables();
void Reset();

bool CharSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end);
bool BopomofoSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end);
bool DescriptionSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end);
bool Word(zhg::WordLookupWork* work, int16_t last);

// Lexicon and pronouncer wired to the fakes.
void Wire(zhg::Lexicon* lexicon, zhg::WordPronouncer* pronouncer, HostHeap heap,
          const InputDescriptor* descriptor, uintptr_t context);

}  // namespace fake

#endif  // ZHG_TESTS_EXPAND_FAKE_LEXICON_H
