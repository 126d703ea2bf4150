// Lookups over the four built-in compressed lexicons. Pure functions of the
// constant tables and the caller's work record: no allocation, no state.
#ifndef ZHG_LEXICON_LEXICON_LOOKUP_H
#define ZHG_LEXICON_LEXICON_LOOKUP_H

#include <cstdint>

#include "lexicon/key_index.h"

namespace zhg {

// Work record of a span lookup, owned by the caller (usually on its stack).
struct LexiconWork {
  uint8_t keyBytes[40];   // scratch: packed key
  uint8_t symbols[40];    // scratch: key symbols after the first byte
  uint8_t expansion[130]; // scratch: expanded output (longest built-in: 129)
  int16_t lastWritten;    // scratch
  int16_t oldEnd;         // scratch
  uint8_t* text;          // set by caller: text holding the span, rewritten in place
  uint8_t* parallelText;  // set by caller: receives "~" where output runs past the span
};

// Finds the entry for text[*start-1 .. *end-1] (1-based positions) and
// rewrites the span in place; on success *end is the 1-based position of the
// last byte of the rewritten span. On failure nothing changes. The caller
// guarantees room for the lexicon's longest output beyond the span start.
typedef bool (*SpanLookup)(LexiconWork* work, int16_t* start, int16_t* end);

bool LookupBopomofoSpan(LexiconWork* work, int16_t* start, int16_t* end);
bool LookupDescriptionSpan(LexiconWork* work, int16_t* start, int16_t* end);
bool LookupCharSpan(LexiconWork* work, int16_t* start, int16_t* end);

// Work record of a word lookup.
struct WordLookupWork {
  uint8_t keyBytes[40];
  uint8_t symbols[40];
  const uint8_t* keyText;  // key is keyText[0 .. last]
  uint8_t* outputBuffer;   // receives the reading and a NUL (31 bytes suffice)
  int16_t outputLength;    // set by a lookup that succeeds: bytes of the reading
};

typedef bool (*WordLookup)(WordLookupWork* work, int16_t last);

// WordLexicon: key keyText[0..last], 0 <= last <= 13.
bool LookupWord(WordLookupWork* work, int16_t last);

// The longest WordLexicon key among keyText[0 .. first - 1],
// keyText[0 .. first - 3], ... (1 <= first <= 14): what LookupWord finds
// trying those lengths in turn, in one walk of the lexicon's key index.
// Returns the key's length with its reading in outputBuffer, or 0.
int16_t LookupLongestWord(WordLookupWork* work, int16_t first);

}  // namespace zhg

#endif  // ZHG_LEXICON_LEXICON_LOOKUP_H
