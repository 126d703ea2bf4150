// The Lexicon object of an instance: built-in span lookups for the
// expanders and the spell-out pass, and the WordPronouncer that reads
// Chinese text word by word (host dictionary first).
#ifndef ZHG_LEXICON_LEXICON_H
#define ZHG_LEXICON_LEXICON_H

#include <cstdint>
#include <cstring>

#include "lexicon/lexicon_lookup.h"
#include "pipeline/text_tokens.h"
#include "zhg_nrmpp.h"

namespace zhg {

// A character read with the built-in character lexicon, kept for the next
// time it is read.
struct KeptCharacter {
  uint16_t code;     // lead << 8 | trail byte; 0 for none
  uint8_t kind;      // ReadingKind
  uint8_t length;    // strlen(reading)
  char reading[16];  // NUL-terminated
};

constexpr int kKeptCharacters = 64;

struct WordPronouncer {
  HostHeap heap;
  const InputDescriptor* descriptor;  // its lookup is the host dictionary
  uintptr_t callbackContext;
  SpanLookup lookupChar;
  WordLookup lookupWord;
  KeptCharacter kept[kKeptCharacters];  // while lookupChar is LookupCharSpan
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
  char reading[257];  // NUL-terminated (see readingAt)
  uint16_t matchedLength;  // strlen(matched)
  uint16_t readingLength;  // bytes of the reading at readingAt
  // matchedAt[0 .. matchedLength - 1] are the bytes covered: matched, or,
  // where PronounceWordAt read the word in place, the text's own bytes,
  // within those consumed (matched is then left as it was).
  const char* matchedAt;
  // readingAt[0 .. readingLength - 1] is the reading: reading, or, where
  // PronounceWordAt found the word in the built-in word index, the index's
  // own bytes, with no NUL after them (reading is then left as it was);
  // kReadingSlack bytes from readingAt on may be read either way.
  const char* readingAt;
};

constexpr uint16_t kLongestWordKey = 14;  // longest WordLexicon key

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
// Whether PronounceWordAt reads with the built-in lexicons alone: no host
// dictionary, the built-in word lookup.
inline bool ReadsWithBuiltInLexicons(const WordPronouncer* pronouncer) {
  return pronouncer->descriptor->lookup == nullptr && pronouncer->lookupWord == LookupWord;
}

// PronounceWordAt for a word of 2 or more clean bytes that starts with no
// fullwidth digit, for a pronouncer that ReadsWithBuiltInLexicons, where the
// built-in word lexicon knows no key its first even clean bytes (up to
// kLongestWordKey) begin with: its first character, with the character
// lexicon.
uint16_t PronounceCharacterAt(WordPronouncer* pronouncer, const char* text, WordReading* result);
// PronounceWordAt for the words PronounceBuiltInWordAt does not read itself.
uint16_t PronounceWordAtRest(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                             WordReading* result);

// The usual word of a pronouncer that ReadsWithBuiltInLexicons: one that
// starts with no fullwidth digit and whose clean bytes (2 or more) reach the
// longest key or the end of the text. Returns the length of the longest key
// its first even clean bytes begin with, *reading at its reading in the
// index (*readingLength bytes, as WordReading::readingAt); 0 when there is
// none (PronounceCharacterAt reads the word), -1 for a word that is not
// usual (PronounceWordAtRest reads it); *reading and *readingLength are set
// only for a key found.
inline int16_t FindBuiltInWord(const char* text, uint16_t clean, const char** reading,
                               uint16_t* readingLength) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (clean < 2 || (bytes[0] == 0xA3 && bytes[1] >= 0xB0 && bytes[1] <= 0xB9)) return -1;
  // An odd n stands for a word that is not usual: an odd end, or a blank
  // within the longest key.
  const uint16_t n = clean >= kLongestWordKey ? kLongestWordKey : text[clean] == '\0' ? clean : 1;
  if (n % 2 != 0) return -1;
  const uint8_t* found;
  int16_t length;
  const int16_t m = FindLongestWord(bytes, static_cast<int16_t>(n), &found, &length);
  if (m > 0) {
    *reading = reinterpret_cast<const char*>(found);
    *readingLength = static_cast<uint16_t>(length);
  }
  return m;
}

// For a character text[0 .. 1] (text[0] no NUL) that PronounceCharacterAt
// is to read (FindBuiltInWord or FindWordOverBlanks returned 0): the kind
// PronounceCharacterAt reads it as, ReadingWord or ReadingSymbol, where its
// reading is the character index's own bytes, with *reading there
// (*readingLength bytes, 1 to 8, no NUL after them; kReadingSlack bytes may
// be read) as FindBuiltInWord sets it. ReadingNone for all else, which
// PronounceCharacterAt reads: a character without a reading, a reading it
// decodes or trims, the character lookup of a pronouncer that is not the
// built-in one.
inline ReadingKind FindBuiltInCharacter(const WordPronouncer* pronouncer, const char* text,
                                        const char** reading, uint16_t* readingLength) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (pronouncer->lookupChar != LookupCharSpan) return ReadingNone;
  const KeyIndex& index = CharLexiconIndex;
  const uint64_t record = index.record[CodeAt(index, bytes)];
  if (RecordPairs(record) != 1) return ReadingNone;
  const uint8_t* output = index.readings + RecordReading(record);
  const unsigned n = output[0];
  if (n - 1u >= 8u) return ReadingNone;
  // The reading's bytes, those past it made 0xFF: a zero byte among them is
  // a NUL inside the reading, where the character's reading would end.
  static constexpr uint8_t kPastReading[16] = {0,    0,    0,    0,    0,    0,    0,    0,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  constexpr uint64_t kOnes = 0x0101010101010101u;
  uint64_t word;
  uint64_t past;
  std::memcpy(&word, output + 1, 8);
  std::memcpy(&past, kPastReading + 8 - n, 8);
  word |= past;
  if (((word - kOnes) & ~word & (kOnes << 7)) != 0) return ReadingNone;
  // The mark of no reading (0xAC), a byte's reading ("#n"), filler ('~')
  // trimmed at the end.
  if (output[1] == 0xAC || output[1] == '#' || output[n] == '~') return ReadingNone;
  *reading = reinterpret_cast<const char*>(output + 1);
  *readingLength = static_cast<uint16_t>(n);
  return static_cast<uint8_t>(bytes[0] - 0xA1) < 3 ? ReadingSymbol : ReadingWord;
}

// FindBuiltInWord for a word it finds not usual, in a text of rest bytes
// before its NUL that holds no other NUL: the word is read as
// PronounceWordAt reads it, its bytes collected across spaces and line
// feeds, in one walk of the index over the bytes where they lie. Returns
// the bytes it consumes, with *reading and *readingLength as FindBuiltInWord
// sets them and *matched at its key, the last bytes consumed (a blank
// before it at most); 0 where PronounceCharacterAt reads the word, -1 where
// PronounceWordAtRest does (a key over a blank, or after two; a word that
// starts with a fullwidth digit, or with a blank inside its first
// character; a carriage return or control byte among the bytes collected;
// an odd end; a word whose bytes reach past 32).
int16_t FindWordOverBlanks(const char* text, uint16_t rest, const char** reading,
                           uint16_t* readingLength, const char** matched);

// PronounceWordAt for a pronouncer that ReadsWithBuiltInLexicons: the usual
// word (FindBuiltInWord) is looked up here, its reading left in the index.
inline uint16_t PronounceBuiltInWordAt(WordPronouncer* pronouncer, const char* text,
                                       uint16_t clean, WordReading* result) {
  const char* reading;
  uint16_t readingLength;
  const int16_t m = FindBuiltInWord(text, clean, &reading, &readingLength);
  if (m < 0) return PronounceWordAtRest(pronouncer, text, clean, result);
  if (m == 0) return PronounceCharacterAt(pronouncer, text, result);
  result->kind = ReadingWord;
  result->readingAt = reading;
  result->readingLength = readingLength;
  result->matchedAt = text;  // the matched pairs are the text's own bytes
  result->matchedLength = static_cast<uint16_t>(m);
  return static_cast<uint16_t>(m);
}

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
