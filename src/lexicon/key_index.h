// The key indexes of the lexicons and the longest-word search over the
// built-in word lexicon's, which the Chinese run expander calls for nearly
// every word: inline, as the next search along a run waits for this one's
// length, which a call would send through memory.
#ifndef ZHG_LEXICON_KEY_INDEX_H
#define ZHG_LEXICON_KEY_INDEX_H

#include <cstdint>

namespace zhg {

// An index of one lexicon's keys of even length, walked one GB character
// (two key bytes) at a time in place of a bisection per key length: a
// double array of 64-bit records, one per node (see MakeRecord), each with
// its label, the base of its children, and the longest key along its path
// that has an output (its own key or a shorter one): that key's length in
// characters (0: none) and where its expanded output lies in `readings` (a
// length byte, then the bytes; kNoReading for none).
//
// A character is walked by its code (CodeAt): the characters of the keys
// have the codes 1 .. codes - 1, the most frequent in running text lowest,
// so that a node's frequent children lie close together; every other
// character has code 0, which no node carries. The one-character keys are
// the first records: record c for code c (record 0 and the codes of
// characters that begin no key hold a node without reading and children).
// The child of a later node for code c is the record at base + c when that
// record carries the label c. Every node with children has a base of its
// own; a node without children has kLeafBase, which no node has. So a
// record that carries the code sought at that place is the child sought,
// and no other node's; a record that holds no node is kEmptyRecord, whose
// label is no code. Every base lies at least `codes` records before the
// end, so that no place a walk reads lies past the records.
//
// So a walk step is one record read, with no probing and no bounds test,
// and the last record the walk reaches holds the answer. The readings are
// the outputs the bisection and the expansion would give (of equal keys,
// the first one's). The lexicon builder derives the index from the packed
// tables and the entries' outputs and checks it (CheckKeyIndex); the walks
// rely on that check.
constexpr uint32_t kNoReading = 0xFFFFF;  // readings are 20 bits, and fewer bytes
constexpr uint32_t kMaxReadingsSize = kNoReading;
constexpr int kMaxIndexedPairs = 7;         // key lengths in characters are 3 bits
constexpr uint32_t kMaxRecords = 1u << 24;  // so that a base fits its 25 bits
constexpr uint32_t kLabels = 1u << 16;      // a character's two bytes
constexpr uint32_t kEmptyLabel = 0xFFFF;    // no code: codes are fewer
constexpr uint32_t kLeafBase = 1;           // of every node without children; 0 is the root's

// A record: the label in bits 0-15, the reading in bits 16-35, its key's
// length in characters in bits 36-38 and the base in bits 39-63. (label <
// 65536, reading <= kNoReading, pairs <= kMaxIndexedPairs, base < 2^25.)
inline uint64_t MakeRecord(uint32_t label, uint32_t reading, uint32_t pairs, uint32_t base) {
  return label | uint64_t{reading} << 16 | uint64_t{pairs} << 36 | uint64_t{base} << 39;
}
inline uint32_t RecordLabel(uint64_t record) { return static_cast<uint32_t>(record & 0xFFFF); }
inline uint32_t RecordReading(uint64_t record) {
  return static_cast<uint32_t>(record >> 16) & 0xFFFFF;
}
inline uint32_t RecordPairs(uint64_t record) { return static_cast<uint32_t>(record >> 36) & 7; }
inline uint32_t RecordBase(uint64_t record) { return static_cast<uint32_t>(record >> 39); }

constexpr uint64_t kEmptyRecord =
    kEmptyLabel | uint64_t{kNoReading} << 16 | uint64_t{kLeafBase} << 39;
inline bool IsEmptyRecord(uint64_t record) { return record == kEmptyRecord; }

struct KeyIndex {
  const uint16_t* code;     // kLabels entries: the code of each label (LabelAt)
  uint32_t codes;           // codes in use, 0 included
  uint32_t records;
  const uint64_t* record;   // records entries
  const uint8_t* readings;  // readingsSize bytes, then kReadingSlack more
  uint32_t readingsSize;
};

// The label of the character at pair[0..1].
inline uint32_t LabelAt(const uint8_t* pair) { return pair[0] | static_cast<uint32_t>(pair[1]) << 8; }

// The code of the character at pair[0..1].
inline uint32_t CodeAt(const KeyIndex& index, const uint8_t* pair) {
  return index.code[LabelAt(pair)];
}

// The record of the child for the character pair[0..1] of the node with
// base (not the root), or false when it has none: one read, as the label
// tells a child from any other node's record.
inline bool FindChild(const KeyIndex& index, uint32_t base, const uint8_t* pair, uint64_t* child) {
  const uint32_t code = CodeAt(index, pair);
  *child = index.record[base + code];
  return static_cast<uint16_t>(*child) == static_cast<uint16_t>(code);
}

// FindChild for the character whose label (LabelAt) is given, for a walk
// whose key's bytes do not lie together.
inline bool FindChildOfLabel(const KeyIndex& index, uint32_t base, uint32_t label,
                             uint64_t* child) {
  const uint32_t code = index.code[label];
  *child = index.record[base + code];
  return static_cast<uint16_t>(*child) == static_cast<uint16_t>(code);
}

// One walk along key[0 .. 2 * pairs - 1] (pairs >= 1) as far as the index
// leads. The last record it reaches holds the longest key along the way
// that has a reading: returns that key's length in characters, with where
// its reading lies in *at, or 0. A node without children ends the walk, as
// no record under kLeafBase carries the code sought.
inline int WalkIndex(const KeyIndex& index, const uint8_t* key, int pairs, uint32_t* at) {
  uint64_t last = index.record[CodeAt(index, key)];
  uint32_t base = RecordBase(last);
  for (--pairs, key += 2; pairs > 0; --pairs, key += 2) {
    uint64_t node;
    if (!FindChild(index, base, key, &node)) break;
    last = node;
    base = RecordBase(node);
  }
  *at = RecordReading(last);
  return static_cast<int>(RecordPairs(last));
}

extern const KeyIndex CharLexiconIndex;
extern const KeyIndex WordLexiconIndex;

constexpr int kLongestWordReading = 30;  // no reading of the word lexicon is longer

// Bytes that may be read from the start of a reading FindLongestWord
// gives, so that it can be copied as one block; more than any reading.
constexpr int kReadingSlack = 32;

// LookupLongestWord for an even first (2 <= first <= 14) without the copy:
// the key's length, with *reading at its reading in the built-in tables
// (*readingLength bytes, no NUL; kReadingSlack bytes from *reading on may
// be read), or 0.
[[gnu::always_inline]] inline int16_t FindLongestWord(const uint8_t* keyText, int16_t first,
                                                      const uint8_t** reading,
                                                      int16_t* readingLength) {
  static_assert(kLongestWordReading < kReadingSlack, "a block copy takes any reading");
  const KeyIndex& index = WordLexiconIndex;
  uint32_t at;
  // The longest keys are the usual search, whose walk the constant length
  // unrolls without a length test per step.
  const int pairs = first == 2 * kMaxIndexedPairs ? WalkIndex(index, keyText, kMaxIndexedPairs, &at)
                                                  : WalkIndex(index, keyText, first >> 1, &at);
  // A record with a key has a reading inside the readings, no longer than
  // kLongestWordReading (CheckKeyIndex).
  if (pairs == 0) return 0;
  *reading = index.readings + at + 1;
  *readingLength = index.readings[at];
  return static_cast<int16_t>(2 * pairs);
}

}  // namespace zhg

#endif  // ZHG_LEXICON_KEY_INDEX_H
