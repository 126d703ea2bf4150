// Lookups over the packed lexicons: find the entry of a key by its packed
// form within one class range of one length, read its string offset from the
// bit-packed offset table and expand the stored codes in place.
#include "lexicon/lexicon_lookup.h"

#include <cstring>

#include "lexicon/packed_lexicon.h"
#include "pipeline/text_tokens.h"

namespace zhg {
namespace {

uint32_t ReadLittleEndian(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

int Bound(const LexiconFormat& format, const uint8_t* row, int j) {
  if (format.boundsBytes == 1) return row[format.boundsAt + j];
  const uint8_t* p = row + format.boundsAt + 2 * j;
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// memcmp's order. Keys are a few bytes and most comparisons end at the
// first byte, where a library call would cost more than the comparison.
inline int CompareKey(const uint8_t* key, const uint8_t* element, int size) {
  for (int i = 0; i < size; ++i) {
    if (key[i] != element[i]) return key[i] < element[i] ? -1 : 1;
  }
  return 0;
}

// Lower-bound bisection over elements lo..hi of one key array, then an
// equality test; of equal elements the first wins. Index and Address give the
// widths in which the search counts and element addresses are formed.
template <typename Index, typename Address>
int FindKey(const uint8_t* keyArea, uint32_t keyOffset, const uint8_t* keyBytes, int lo, int hi,
            int size) {
  Index low = static_cast<Index>(lo);
  Index high = static_cast<Index>(hi);
  while (low < high) {
    Index mid = static_cast<Index>(low + (high - low) / 2);
    const uint8_t* element = keyArea + static_cast<Address>(keyOffset + size * mid);
    if (CompareKey(keyBytes, element, size) > 0) {
      low = static_cast<Index>(mid + 1);
    } else {
      high = mid;
    }
  }
  const uint8_t* element = keyArea + static_cast<Address>(keyOffset + size * low);
  return CompareKey(keyBytes, element, size) == 0 ? low : -1;
}

uint32_t Word16(const uint8_t* table, uint32_t k) { return table[2 * k] | (table[2 * k + 1] << 8); }

// Offset field n of the table. Each width has its own formula; a field is
// read only from the words or bytes it lies in. False when the field lies
// outside the table.
bool ReadOffset(const PackedLexicon& lexicon, uint32_t n, uint32_t* offset) {
  const uint8_t* t = lexicon.offsetTable;
  const uint32_t size = lexicon.offsetTableSize;
  switch (lexicon.format->offsetBits) {
    case 11: {
      uint32_t k = 11 * n / 16, s = 11 * n % 16;
      if (s <= 5) {
        if (2 * k + 2 > size) return false;
        *offset = (Word16(t, k) >> (5 - s)) & 0x7FF;
      } else {
        if (2 * k + 4 > size) return false;
        *offset = ((Word16(t, k) & (0xFFFFu >> s)) << (s - 5)) + (Word16(t, k + 1) >> (21 - s));
      }
      return true;
    }
    case 15: {
      uint32_t k = 15 * n / 16, s = 15 * n % 16;
      if (s <= 1) {
        if (2 * k + 2 > size) return false;
        *offset = (Word16(t, k) >> (1 - s)) & 0x7FFF;
      } else {
        if (2 * k + 4 > size) return false;
        *offset = ((Word16(t, k) & (0xFFFFu >> s)) << (s - 1)) + (Word16(t, k + 1) >> (17 - s));
      }
      return true;
    }
    case 17: {
      uint32_t k = 17 * n / 16, s = n % 16;
      if (2 * k + 4 > size) return false;
      *offset = ((Word16(t, k) & (0xFFFFu >> s)) << (s + 1)) + (Word16(t, k + 1) >> (15 - s));
      return true;
    }
    case 18: {
      uint32_t k = 18 * n / 8, s = 2 * n % 8;
      if (k + 3 > size) return false;
      *offset = ((t[k] & (0xFFu >> s)) << (s + 10)) + (t[k + 1] << (s + 2)) + (t[k + 2] >> (6 - s));
      return true;
    }
    default:
      return false;
  }
}

bool IsTerminal(const PackedLexicon& lexicon, uint8_t code) {
  if (code < kFirstCode || static_cast<uint32_t>(code - kFirstCode) >= lexicon.pairCodes)
    return true;
  const uint8_t* pair = lexicon.pairTable + 2 * (code - kFirstCode);
  if (lexicon.format->terminalRule == TerminalBothBlank) return pair[0] == 0x20 && pair[1] == 0x20;
  return pair[0] == 0;
}

// Expands the string at offset into `into`: each stored code in turn, a
// pair code as its first code followed by its second, until only terminal
// codes are left. Depth first, with the second codes still to expand on a
// stack; output plus pending codes are exactly the bytes an in-place
// expansion would hold at the same step, so it fails where that one would.
// Returns the length, or -1 when the output would exceed capacity or the
// string runs off the string area.
int ExpandString(const PackedLexicon& lexicon, uint32_t offset, uint8_t* into, int capacity) {
  uint8_t pending[256];  // second codes not yet expanded, innermost last
  if (capacity > 255) return -1;  // longestOutput is a byte
  int j = 0;
  for (uint32_t at = offset;; ++at) {
    if (at >= lexicon.stringAreaSize) return -1;
    uint8_t code = lexicon.stringArea[at];
    if (code == kStringEnd) return j;
    if (j >= capacity) return -1;
    int top = 0;
    for (;;) {
      if (IsTerminal(lexicon, code)) {
        into[j++] = code;
        if (top == 0) break;
        code = pending[--top];
        continue;
      }
      if (j + top + 1 >= capacity) return -1;
      const uint8_t* pair = lexicon.pairTable + 2 * (code - kFirstCode);
      pending[top++] = pair[1];
      code = pair[0];
    }
  }
}

// Finds the entry of key[0..d] (bytes already checked to lie in 33..254).
bool FindEntry(const PackedLexicon& lexicon, const uint8_t* key, int d, uint8_t* symbols,
               uint8_t* keyBytes, uint32_t* entry) {
  const LexiconFormat& format = *lexicon.format;
  uint8_t cls = lexicon.classMap[key[0] - kFirstMappedByte];
  if (cls >= format.classes) return false;
  const uint8_t* row = lexicon.lengthRows + d * format.rowSize;
  int lo = Bound(format, row, cls);
  int hi = Bound(format, row, cls + 1) - 1;
  if (lo < 0 || lo > hi) return false;
  int index = lo;
  if (d > 0) {
    for (int i = 0; i < d; ++i) {
      symbols[i] = lexicon.symbolMap[key[i + 1] - kFirstMappedByte];
      if (symbols[i] == kUnmapped) return false;  // such a key matches no element
    }
    PackKey(symbols, d, format.symbolBits, keyBytes);
    int size = lexicon.keyLength[d];
    // An element is exactly the packed key; another length means a damaged
    // table, and comparing it would read past the work record's key bytes.
    if (size != (d * format.symbolBits + 7) / 8) return false;
    uint32_t keyOffset = ReadLittleEndian(row + format.keyOffsetAt, format.keyOffsetBytes);
    if (keyOffset + static_cast<uint64_t>(hi + 1) * size > lexicon.keyAreaSize) return false;
    if (format.searchBits == 8) {
      index = FindKey<uint8_t, uint16_t>(lexicon.keyArea, keyOffset, keyBytes, lo, hi, size);
    } else if (format.addressBits == 16) {
      index = FindKey<uint16_t, uint16_t>(lexicon.keyArea, keyOffset, keyBytes, lo, hi, size);
    } else {
      index = FindKey<uint16_t, uint32_t>(lexicon.keyArea, keyOffset, keyBytes, lo, hi, size);
    }
    if (index < 0) return false;
  }
  *entry = ReadLittleEndian(row, format.entryBaseBytes) + index;
  return *entry < lexicon.entries;
}

// Walks index along key[0 .. 2 * pairs - 1] (pairs >= 1): true with the
// record the whole key leads to, false when no key of the index begins with
// it. The key has a reading of its own when the record's key is as long.
bool FindNode(const KeyIndex& index, const uint8_t* key, int pairs, uint64_t* node) {
  *node = index.record[CodeAt(index, key)];
  uint32_t base = RecordBase(*node);
  for (int walked = 1; walked < pairs; ++walked) {
    if (!FindChild(index, base, key + 2 * walked, node)) return false;
    base = RecordBase(*node);
  }
  return true;
}

// The length of the reading at `at`, or -1 when there is none or it would
// exceed capacity or the readings.
inline int ReadingLength(const KeyIndex& index, uint32_t at, int capacity) {
  if (at >= index.readingsSize) return -1;
  const int n = index.readings[at];
  if (n > capacity || index.readingsSize - at - 1 < static_cast<uint32_t>(n)) return -1;
  return n;
}

// Writes count >= 0 filler bytes; the few of a reading without the library
// call a loop would become.
inline void PutFiller(uint8_t* to, int count) {
  constexpr uint64_t kFillers = 0x0101010101010101u * kFiller;
  if (count > 16) {
    std::memset(to, kFiller, count);
  } else if (count >= 8) {
    std::memcpy(to, &kFillers, 8);
    std::memcpy(to + count - 8, &kFillers, 8);
  } else if (count >= 4) {
    std::memcpy(to, &kFillers, 4);
    std::memcpy(to + count - 4, &kFillers, 4);
  } else {
    if (count > 0) to[0] = kFiller;
    if (count > 1) to[1] = kFiller;
    if (count > 2) to[2] = kFiller;
  }
}

bool HasOnlyKeyBytes(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    if (bytes[i] < kFirstMappedByte || bytes[i] == 255) return false;
  }
  return true;
}

// LookupLongestWordIn, with format = *lexicon.format taken apart from it,
// so that the lookup over the built-in lexicon can be compiled for its
// constant format.
[[gnu::always_inline]] inline int16_t WalkLongestWord(const PackedLexicon& lexicon,
                                                      const LexiconFormat& format,
                                                      const KeyIndex& index, WordLookupWork* work,
                                                      int16_t first) {
  if (first > format.maxSpan) return 0;
  if (first % 2 != 0 || first / 2 > kMaxIndexedPairs) {
    // Keys of odd length are not indexed: the lengths are tried in turn.
    for (int length = first; length >= 1; length -= 2) {
      if (LookupWordIn(lexicon, work, static_cast<int16_t>(length - 1))) {
        return static_cast<int16_t>(length);
      }
    }
    return 0;
  }
  if (first <= 0) return 0;
  uint32_t best;
  const int pairs = WalkIndex(index, work->keyText, first / 2, &best);
  const int n = ReadingLength(index, best, format.longestOutput);
  if (pairs == 0 || n < 0) return 0;
  MoveBytes(work->outputBuffer, index.readings + best + 1, static_cast<uint32_t>(n));
  work->outputBuffer[n] = 0;
  work->outputLength = static_cast<int16_t>(n);
  return static_cast<int16_t>(2 * pairs);
}

}  // namespace

void PackKey(const uint8_t* symbols, int count, int bits, uint8_t* keyBytes) {
  uint32_t pending = 0;  // bits not yet written, right-aligned
  int pendingBits = 0;
  int out = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < count; ++i) {
    pending = (pending << bits) | (symbols[i] & mask);
    pendingBits += bits;
    while (pendingBits >= 8) {
      pendingBits -= 8;
      keyBytes[out++] = static_cast<uint8_t>(pending >> pendingBits);
      pending &= (1u << pendingBits) - 1;
    }
  }
  if (pendingBits > 0) keyBytes[out] = static_cast<uint8_t>(pending << (8 - pendingBits));
}

bool LookupSpan(const PackedLexicon& lexicon, LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpanIndexed(lexicon, nullptr, work, start, end);
}

bool LookupSpanIndexed(const PackedLexicon& lexicon, const KeyIndex* index, LexiconWork* work,
                       int16_t* start, int16_t* end) {
  const LexiconFormat& format = *lexicon.format;
  const int s = *start - 1;
  const int e = *end - 1;
  const int d = e - s;
  // A span starting before the text is refused like an empty one.
  if (s < 0 || d < 0 || d >= format.maxSpan) return false;
  uint8_t* text = work->text;
  if (!HasOnlyKeyBytes(text + s, d + 1)) return false;

  int n;
  const uint8_t* output = work->expansion;  // an index's readings are copied from where they lie
  const int pairs = (d + 1) / 2;
  if (index != nullptr && d % 2 == 1 && pairs <= kMaxIndexedPairs) {
    uint64_t node;
    if (!FindNode(*index, text + s, pairs, &node) ||
        RecordPairs(node) != static_cast<uint32_t>(pairs)) {
      return false;
    }
    const uint32_t at = RecordReading(node);
    n = ReadingLength(*index, at, format.longestOutput);
    output = index->readings + at + 1;
  } else {
    uint32_t entry;
    uint32_t offset;
    if (!FindEntry(lexicon, text + s, d, work->symbols, work->keyBytes, &entry) ||
        !ReadOffset(lexicon, entry, &offset)) {
      return false;
    }
    n = ExpandString(lexicon, offset, work->expansion, format.longestOutput);
  }
  if (n < 0) return false;

  const int lastWritten = s + n - 1;
  int r = s;
  if (lastWritten > r) r = lastWritten;
  if (e > r) r = e;
  if (r + 1 > INT16_MAX) return false;  // the new end would not fit a position

  MoveBytes(text + s, output, static_cast<uint32_t>(n));
  for (int i = lastWritten + 1; i <= r; ++i) text[i] = kFiller;
  uint8_t* parallel = work->parallelText;
  for (int i = e + 1; i <= r; ++i) parallel[i] = kFiller;
  work->lastWritten = static_cast<int16_t>(lastWritten);
  work->oldEnd = static_cast<int16_t>(e);
  *end = static_cast<int16_t>(r + 1);
  return true;
}

bool LookupWordIn(const PackedLexicon& lexicon, WordLookupWork* work, int16_t last) {
  if (last < 0 || last >= lexicon.format->maxSpan) return false;
  if (!HasOnlyKeyBytes(work->keyText, last + 1)) return false;
  uint32_t entry;
  uint32_t offset;
  if (!FindEntry(lexicon, work->keyText, last, work->symbols, work->keyBytes, &entry) ||
      !ReadOffset(lexicon, entry, &offset)) {
    return false;
  }
  const int n = ExpandString(lexicon, offset, work->outputBuffer, lexicon.format->longestOutput);
  if (n < 0) return false;
  work->outputBuffer[n] = 0;
  work->outputLength = static_cast<int16_t>(n);
  return true;
}

bool LookupWordIndexed(const PackedLexicon& lexicon, const KeyIndex& index, WordLookupWork* work,
                       int16_t last) {
  const int pairs = (last + 1) / 2;
  if (last < 0 || last % 2 == 0 || pairs > kMaxIndexedPairs || last >= lexicon.format->maxSpan) {
    return LookupWordIn(lexicon, work, last);
  }
  uint64_t node;
  if (!FindNode(index, work->keyText, pairs, &node) ||
      RecordPairs(node) != static_cast<uint32_t>(pairs)) {
    return false;
  }
  const uint32_t at = RecordReading(node);
  const int n = ReadingLength(index, at, lexicon.format->longestOutput);
  if (n < 0) return false;
  MoveBytes(work->outputBuffer, index.readings + at + 1, static_cast<uint32_t>(n));
  work->outputBuffer[n] = 0;
  work->outputLength = static_cast<int16_t>(n);
  return true;
}

int16_t LookupLongestWordIn(const PackedLexicon& lexicon, const KeyIndex& index,
                            WordLookupWork* work, int16_t first) {
  return WalkLongestWord(lexicon, *lexicon.format, index, work, first);
}

bool LookupBopomofoSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpan(BopomofoLexicon, work, start, end);
}

bool LookupDescriptionSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpan(CharDescriptionLexicon, work, start, end);
}

bool LookupCharSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  const int s = *start - 1;
  const int e = *end - 1;
  if (s < 0 || e != s + 1) {
    return LookupSpanIndexed(CharLexicon, &CharLexiconIndex, work, start, end);
  }
  // One character, the usual span: its record is the one of its code. A
  // character with a byte outside the key alphabet has code 0, which has no
  // reading, as the bisection refuses such a key; the index's readings are
  // no longer than the lexicon's longest output (CheckKeyIndex).
  const KeyIndex& index = CharLexiconIndex;
  uint8_t* text = work->text;
  const uint32_t code = CodeAt(index, text + s);
  const uint64_t record = index.record[code];
  if (RecordPairs(record) != 1) return false;
  const uint8_t* output = index.readings + RecordReading(record);
  const int n = output[0];
  const int lastWritten = s + n - 1;
  const int r = lastWritten > e ? lastWritten : e;
  if (r + 1 > INT16_MAX) return false;  // the new end would not fit a position
  MoveBytes(text + s, output + 1, static_cast<uint32_t>(n));
  if (n < 2) {  // an output shorter than the span: filler after it
    text[e] = kFiller;
    if (n == 0) text[s] = kFiller;
  }
  PutFiller(work->parallelText + e + 1, r - e);
  work->lastWritten = static_cast<int16_t>(lastWritten);
  work->oldEnd = static_cast<int16_t>(e);
  *end = static_cast<int16_t>(r + 1);
  return true;
}

bool LookupWord(WordLookupWork* work, int16_t last) {
  return LookupWordIndexed(WordLexicon, WordLexiconIndex, work, last);
}

int16_t LookupLongestWord(WordLookupWork* work, int16_t first) {
  // The walk compiled for the word lexicon's format, which the generated
  // lexicon names.
  if (WordLexicon.format != &kWordFormat) {
    return LookupLongestWordIn(WordLexicon, WordLexiconIndex, work, first);
  }
  return WalkLongestWord(WordLexicon, kWordFormat, WordLexiconIndex, work, first);
}

}  // namespace zhg
