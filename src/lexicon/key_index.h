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
// length byte, then the bytes; kNoReading for none). The child of a node
// for the character (b0, b1) is the record at ChildAt(base, b0 | b1 << 8)
// when that record carries this label; the one-character keys are the
// children of the root, which is no record and has rootBase. Every node with
// children has a base of its own, so a record that carries the label sought
// at that place is the child sought, and no other node's. A node without
// children has base 0, which puts every place past the records. A record
// that holds no node is empty (no reading, no children) and carries a label
// that no base of a node leads to.
//
// So a walk step is one record read, with no probing, and the last record
// the walk reaches holds the answer. The readings are the outputs the
// bisection and the expansion would give (of equal keys, the first one's).
// The lexicon builder derives the index from the packed tables and the
// entries' outputs and checks it.
constexpr uint32_t kNoReading = 0xFFFFF;  // readings are 20 bits, and fewer bytes
constexpr uint32_t kMaxReadingsSize = kNoReading;
constexpr int kMaxIndexedPairs = 7;         // key lengths in characters are 3 bits
constexpr uint32_t kBaseBias = 0x10000;     // keeps every base of a place >= 0 above 0
constexpr uint32_t kMaxRecords = 1u << 24;  // so that a base fits its 25 bits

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

// An empty record with label.
inline uint64_t EmptyRecord(uint32_t label) { return MakeRecord(label, kNoReading, 0, 0); }
inline bool IsEmptyRecord(uint64_t record) { return (record >> 16) == kNoReading; }

// Where the child of the node with base for label lies: past 2^32 - 2^16
// (so past any records) for base 0.
inline uint32_t ChildAt(uint32_t base, uint32_t label) { return base + label - kBaseBias; }

struct KeyIndex {
  uint32_t rootBase;        // the base of the one-character keys
  uint32_t records;
  const uint64_t* record;   // records entries
  const uint8_t* readings;  // readingsSize bytes, then kReadingSlack more
  uint32_t readingsSize;
};

// The label of the character at pair[0..1].
inline uint32_t LabelAt(const uint8_t* pair) { return pair[0] | static_cast<uint32_t>(pair[1]) << 8; }

// The record of the child for the character pair[0..1] of the node with
// base, or false when it has none: one read, as the label tells a child
// from any other node's record.
inline bool FindChild(const KeyIndex& index, uint32_t base, const uint8_t* pair, uint64_t* child) {
  const uint32_t label = LabelAt(pair);
  const uint32_t at = ChildAt(base, label);
  if (at >= index.records) return false;
  *child = index.record[at];
  return RecordLabel(*child) == label;
}

// One walk along key[0 .. 2 * pairs - 1] as far as the index leads. The
// last record it reaches holds the longest key along the way that has a
// reading: returns that key's length in characters, with where its reading
// lies in *at, or 0. A node without children ends the walk, as its base 0
// puts the next place past the records.
inline int WalkIndex(const KeyIndex& index, const uint8_t* key, int pairs, uint32_t* at) {
  uint64_t last = EmptyRecord(0);
  uint32_t base = index.rootBase;
  for (; pairs > 0; --pairs, key += 2) {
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
inline int16_t FindLongestWord(const uint8_t* keyText, int16_t first, const uint8_t** reading,
                               int16_t* readingLength) {
  static_assert(kLongestWordReading < kReadingSlack, "a block copy takes any reading");
  const KeyIndex& index = WordLexiconIndex;
  uint32_t at;
  const int pairs = WalkIndex(index, keyText, first >> 1, &at);
  // kNoReading lies past the readings. One that lies inside is followed by
  // the slack, so its length is all that needs checking.
  if (at >= index.readingsSize) return 0;
  const int n = index.readings[at];
  if (n > kLongestWordReading) return 0;
  *reading = index.readings + at + 1;
  *readingLength = static_cast<int16_t>(n);
  return static_cast<int16_t>(2 * pairs);
}

}  // namespace zhg

#endif  // ZHG_LEXICON_KEY_INDEX_H
