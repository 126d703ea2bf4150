// The packed form of the built-in lexicons, shared by the lookups and the
// lexicon builder (tools/lexicon_builder), which generates the tables at
// build time. A lexicon is eight constant tables plus the fixed format of
// its kind; the lookups below work over any such record, so tests can also
// run them on lexicons packed at run time.
#ifndef ZHG_LEXICON_PACKED_LEXICON_H
#define ZHG_LEXICON_PACKED_LEXICON_H

#include <cstdint>

#include "lexicon/key_index.h"
#include "lexicon/lexicon_lookup.h"

namespace zhg {

// symbolMap and classMap hold entries for the bytes 33 to 254 only: spans
// with other bytes are refused before either map is read.
constexpr int kFirstMappedByte = 33;
constexpr int kMappedBytes = 222;
constexpr uint8_t kUnmapped = 255;  // byte outside the alphabet / no class

constexpr uint8_t kStringEnd = 5;  // ends every stored string
constexpr int kFirstCode = 33;     // the pair table starts at this code
constexpr uint8_t kFiller = '~';

enum TerminalRule : uint8_t {
  TerminalFirstByteZero = 0,  // a terminal code's pair entry is (0, 0)
  TerminalBothBlank = 1,      // a terminal code's pair entry is (0x20, 0x20)
};

// The fixed shape of one kind of lexicon. The builder packs by it and the
// lookups read by it, so the two cannot disagree on a width or a position.
struct LexiconFormat {
  uint8_t maxSpan;     // longest key in bytes
  uint8_t symbolBits;  // bits per packed key symbol
  uint8_t offsetBits;  // 11, 15, 17 or 18; selects the offset formula
  uint8_t terminalRule;
  uint8_t classes;
  uint8_t keyLengthSize;   // bytes stored for keyLength (>= maxSpan)
  uint8_t rowSize;         // bytes of one LengthRow
  uint8_t entryBaseBytes;  // entryBase at row offset 0: 1 or 2 bytes
  uint8_t keyOffsetAt;
  uint8_t keyOffsetBytes;  // 2 or 4
  uint8_t boundsAt;
  uint8_t boundsBytes;    // 1: unsigned 8-bit, 2: signed 16-bit
  uint8_t searchBits;     // width of lo, hi and mid in the key search: 8 or 16
  uint8_t addressBits;    // key element addresses wrap at 2^16 or 2^32
  uint8_t longestOutput;  // no expanded output is longer
};

// Field order as in LexiconFormat.
inline constexpr LexiconFormat kBopomofoFormat = {
    6, 6, 11, TerminalFirstByteZero, 1, 6, 6, 1, 2, 2, 4, 1, 8, 16, 6};
inline constexpr LexiconFormat kCharDescriptionFormat = {
    11, 6, 17, TerminalFirstByteZero, 5, 11, 16, 2, 2, 2, 4, 2, 16, 16, 129};
inline constexpr LexiconFormat kCharFormat = {
    2, 7, 15, TerminalFirstByteZero, 75, 2, 156, 1, 2, 2, 4, 2, 16, 16, 12};
inline constexpr LexiconFormat kWordFormat = {
    14, 7, 18, TerminalBothBlank, 72, 20, 156, 2, 4, 4, 8, 2, 16, 32, 30};

static_assert(kCharDescriptionFormat.longestOutput < sizeof(LexiconWork::expansion),
              "span outputs fit the work record");
static_assert(kWordFormat.longestOutput == kLongestWordReading, "FindLongestWord reads by it");
static_assert(kWordFormat.maxSpan <= sizeof(WordLookupWork::symbols) &&
                  kCharDescriptionFormat.maxSpan <= sizeof(LexiconWork::symbols),
              "key symbols fit the work records");

// One lexicon's tables; all multi-byte values little-endian.
struct PackedLexicon {
  const LexiconFormat* format;
  const uint8_t* symbolMap;   // kMappedBytes entries, for the bytes 33..254
  const uint8_t* classMap;    // kMappedBytes entries
  const uint8_t* keyLength;   // format->keyLengthSize entries
  const uint8_t* lengthRows;  // format->maxSpan rows of format->rowSize bytes
  const uint8_t* keyArea;
  uint32_t keyAreaSize;
  const uint8_t* offsetTable;  // 16-bit words, or bytes for 18-bit fields
  uint32_t offsetTableSize;    // in bytes
  const uint8_t* stringArea;
  uint32_t stringAreaSize;
  const uint8_t* pairTable;  // (first, second) for the codes 33 .. 33 + pairCodes - 1
  uint32_t pairCodes;
  uint32_t entries;
};

// The built-in lexicons (generated source in the build tree).
extern const PackedLexicon BopomofoLexicon;
extern const PackedLexicon CharDescriptionLexicon;
extern const PackedLexicon CharLexicon;
extern const PackedLexicon WordLexicon;

// Writes count symbols of bits bits each into keyBytes, most significant bit
// first, and pads the last byte with zero bits.
void PackKey(const uint8_t* symbols, int count, int bits, uint8_t* keyBytes);

// LookupSpan over lexicon (see lexicon_lookup.h for the contract).
bool LookupSpan(const PackedLexicon& lexicon, LexiconWork* work, int16_t* start, int16_t* end);
// LookupWord over lexicon; 0 <= last < maxSpan, the output buffer holds
// longestOutput + 1 bytes.
bool LookupWordIn(const PackedLexicon& lexicon, WordLookupWork* work, int16_t last);

// The same lookups with the lexicon's key index (null: none): the same
// results, keys of even length found by one walk of the index.
bool LookupSpanIndexed(const PackedLexicon& lexicon, const KeyIndex* index, LexiconWork* work,
                       int16_t* start, int16_t* end);
bool LookupWordIndexed(const PackedLexicon& lexicon, const KeyIndex& index, WordLookupWork* work,
                       int16_t last);
int16_t LookupLongestWordIn(const PackedLexicon& lexicon, const KeyIndex& index,
                            WordLookupWork* work, int16_t first);

}  // namespace zhg

#endif  // ZHG_LEXICON_PACKED_LEXICON_H
