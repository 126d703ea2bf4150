// The Lexicon object of an instance: built-in span lookups for the
// expanders and the spell-out pass, and the WordPronouncer that reads
// Chinese text word by word (host dictionary first).
#ifndef ZHG_LEXICON_LEXICON_H
#define ZHG_LEXICON_LEXICON_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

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

// Bits of the bytes text[0 .. 15] of a text whose first rest bytes hold no
// NUL (none past them is read): in *blanks the spaces and line feeds, which
// a word is read across; in *others the other bytes below '!' (carriage
// returns, control bytes) and the places from rest on (its NUL and past it).
inline void ClassifyBlanks(const char* text, uint32_t rest, uint32_t* blanks, uint32_t* others) {
  const uint32_t known = rest < 16 ? rest : 16;
#if defined(__SSE2__) && defined(__GNUC__)
  // The known bytes and NULs after them, from loads within them that
  // overlap where fewer than 16 are known; x86 stores the first byte lowest.
  __m128i bytes;
  if (known >= 8) {
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + known - 8));
    bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(text)),
                               _mm_srl_epi64(last, _mm_cvtsi32_si128(static_cast<int>(8 * (16 - known)))));
  } else {
    uint64_t low = 0;
    if (known >= 4) {
      uint32_t first;
      uint32_t last;
      std::memcpy(&first, text, 4);
      std::memcpy(&last, text + known - 4, 4);
      low = first | (uint64_t{last} >> (8 * (8 - known))) << 32;
    } else {
      for (uint32_t i = 0; i < known; ++i) low |= uint64_t{static_cast<uint8_t>(text[i])} << 8 * i;
    }
    bytes = _mm_set_epi64x(0, static_cast<long long>(low));
  }
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const __m128i belowBang = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes);
  *blanks = static_cast<uint32_t>(_mm_movemask_epi8(blank));
  *others = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(blank, belowBang)));
#else
  uint32_t blank = 0;
  uint32_t other = 0xFFFFu & ~((1u << known) - 1);
  for (uint32_t i = 0; i < known; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == ' ' || c == '\n') {
      blank |= 1u << i;
    } else if (c <= ' ') {
      other |= 1u << i;
    }
  }
  *blanks = blank;
  *others = other;
#endif
}

// The place of the lowest set bit of bits (bits != 0).
inline uint32_t LowestSetBit(uint32_t bits) {
#if defined(__GNUC__)
  return static_cast<uint32_t>(__builtin_ctz(bits));
#else
  uint32_t place = 0;
  for (; (bits & 1) == 0; bits >>= 1) ++place;
  return place;
#endif
}

// The number of set bits, without the library call a builtin may make.
inline uint32_t CountSetBits(uint32_t bits) {
  bits -= (bits >> 1) & 0x55555555u;
  bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0Fu;
  return (bits * 0x01010101u) >> 24;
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
[[gnu::always_inline]] inline int16_t FindWordOverBlanks(const char* text, uint16_t rest,
                                                         const char** reading,
                                                         uint16_t* readingLength,
                                                         const char** matched) {
  // The key starts at the text or after one blank, and its walk starts
  // there while the bytes are classified: nothing it reads depends on them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const uint32_t lead = bytes[0] == ' ' || bytes[0] == '\n' ? 1 : 0;
  if (rest < lead + 2) return -1;
  const uint8_t* const key = bytes + lead;
  const KeyIndex& index = WordLexiconIndex;
  uint64_t last = index.record[CodeAt(index, key)];
  uint32_t blanks;
  uint32_t others;
  ClassifyBlanks(text, rest, &blanks, &others);
  // The bytes collected are those before the first other byte that are no
  // blanks: the first kLongestWordKey of them, or all where the text ends
  // first.
  uint32_t stop = LowestSetBit(others | 1u << 16);
  uint32_t kept = ~blanks & ((1u << stop) - 1);
  uint32_t count = CountSetBits(kept);
  if (count < kLongestWordKey && stop == 16) {
    // Sixteen bytes, blanks among them: the next sixteen too.
    uint32_t moreBlanks;
    uint32_t moreOthers;
    ClassifyBlanks(text + 16, rest - 16u, &moreBlanks, &moreOthers);
    blanks |= moreBlanks << 16;
    stop = 16 + LowestSetBit(moreOthers | 1u << 16);
    kept = ~blanks & static_cast<uint32_t>((uint64_t{1} << stop) - 1);
    count = CountSetBits(kept);
  }
  uint32_t length = kLongestWordKey;
  if (count < kLongestWordKey) {
    if (stop != rest || count % 2 != 0 || count == 0) return -1;
    length = count;
  }
  if (((kept >> lead) & 3) != 3) return -1;  // more blanks first, or one inside the character
  if ((static_cast<uint32_t>(key[0]) << 8 | key[1]) - 0xA3B0u < 10u) return -1;
  // The pairs of the kept bytes that lie together from the key on are
  // walked where they lie; the walk goes on past them with the pairs of the
  // bytes collected, where the node it reached has children.
  const uint32_t together = LowestSetBit(~(kept >> lead));
  const uint32_t pairs = (together < length ? together : length) / 2;
  uint32_t depth = 1;
  for (; depth < pairs; ++depth) {
    uint64_t node;
    if (!FindChild(index, RecordBase(last), key + 2 * depth, &node)) break;
    last = node;
  }
  if (depth == pairs && 2 * pairs < length && RecordBase(last) != kLeafBase) {
    kept &= ~((1u << (lead + 2 * pairs)) - 1);
    for (uint32_t left = length / 2 - pairs; left > 0; --left) {
      const uint32_t first = LowestSetBit(kept);
      kept &= kept - 1;
      const uint32_t second = LowestSetBit(kept);
      kept &= kept - 1;
      uint64_t node;
      if (!FindChildOfLabel(index, RecordBase(last),
                            bytes[first] | static_cast<uint32_t>(bytes[second]) << 8, &node)) {
        break;
      }
      last = node;
    }
  }
  const uint32_t keyLength = 2 * RecordPairs(last);
  if (keyLength == 0) return lead == 0 ? 0 : -1;
  if (keyLength > together) return -1;  // the key's bytes do not lie together
  const uint32_t at = RecordReading(last);
  *reading = reinterpret_cast<const char*>(index.readings + at + 1);
  *readingLength = index.readings[at];
  *matched = text + lead;
  return static_cast<int16_t>(lead + keyLength);
}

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
