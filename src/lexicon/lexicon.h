// The Lexicon object of an instance: built-in span lookups for the
// expanders and the spell-out pass, and the WordPronouncer that reads
// Chinese text word by word (host dictionary first).
#ifndef ZHG_LEXICON_LEXICON_H
#define ZHG_LEXICON_LEXICON_H

#include <cstdint>

#include "lexicon/lexicon_lookup.h"
#include "pipeline/text_tokens.h"
#include "zhg_nrmpp.h"

namespace zhg {

struct WordPronouncer {
  HostHeap heap;
  const InputDescriptor* descriptor;  // its lookup is the host dictionary
  uintptr_t callbackContext;
  SpanLookup lookupChar;
  WordLookup lookupWord;
};

struct Lexicon {
  HostHeap heap;
  const InputDescriptor* descriptor;
  uintptr_t callbackContext;
  WordPronouncer* wordPronouncer;  // owned
  SpanLookup lookupChar;
  SpanLookup lookupBopomofo;
  SpanLookup lookupDescription;
  TokenPool* tokenPool;  // where the expanders take and leave tokens; null for the heap
  ExpansionTokens* apart;  // where TkExpansion tokens go; null for the output list
};

enum ReadingKind : uint32_t {
  ReadingNone = 0,
  ReadingWord = 1,
  ReadingDigits = 2,
  ReadingSymbol = 3,
};

struct WordReading {
  uint32_t kind;
  char matched[65];   // text bytes covered, blanks removed (see matchedAt)
  char reading[257];
  uint16_t matchedLength;  // strlen(matched)
  uint16_t readingLength;  // strlen(reading)
  // matchedAt[0 .. matchedLength - 1] are the bytes covered: matched, or,
  // where PronounceWordAt read the word in place, the text itself (matched
  // is then left as it was).
  const char* matchedAt;
};

constexpr uint16_t kHostAnswerSize = 1024;

Lexicon* CreateLexicon(HostHeap heap, const InputDescriptor* descriptor, uintptr_t callbackContext);
void DestroyLexicon(Lexicon** lexicon);
WordPronouncer* CreateWordPronouncer(HostHeap heap, const InputDescriptor* descriptor,
                                     uintptr_t callbackContext);
void DestroyWordPronouncer(WordPronouncer** pronouncer);

// Reads the next word of Chinese text; returns the text bytes consumed.
uint16_t PronounceWord(WordPronouncer* pronouncer, const char* text, WordReading* result);
// The same, for a caller that knows that text[0 .. clean - 1] holds no NUL,
// space, line feed or carriage return: when the word lies within those
// bytes (or they end the text), it is read in place instead of collected.
uint16_t PronounceWordAt(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                         WordReading* result);
// Asks the host dictionary for word[0..length-1]; accepts answers shorter
// than capacity with the 0x11 '/' '>' prefix.
bool HostLookup(WordPronouncer* pronouncer, char* word, uint16_t length, char* answerOut,
                uint16_t capacity);

// Rewrites looked-up syllables inside spelled-reading stretches into
// character descriptions; may move the block holding both texts. 1 when it
// completed, 0 when an enlargement failed (texts and tokens stay consistent).
int SpellOutCharacters(Lexicon* lexicon, char** expandedText, char** annotationText,
                       uint16_t start, TokenList* tokens);

}  // namespace zhg

#endif  // ZHG_LEXICON_LEXICON_H
