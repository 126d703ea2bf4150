// Lookups over the packed lexicons: find the entry of a key by its packed
// form within one class range of one length, read its string offset from the
// bit-packed offset table and expand the stored codes in place.
#include "lexicon/lexicon_lookup.h"

#include <cstring>

#include "lexicon/packed_lexicon.h"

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
    if (std::memcmp(keyBytes, element, size) > 0) {
      low = static_cast<Index>(mid + 1);
    } else {
      high = mid;
    }
  }
  const uint8_t* element = keyArea + static_cast<Address>(keyOffset + size * low);
  return std::memcmp(keyBytes, element, size) == 0 ? low : -1;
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

// Expands the string at offset into `into`, in place and without recursion:
// each stored code is appended and then, position by position, every pair
// code is replaced by its first code with its second inserted after it.
// Returns the length, or -1 when the output would exceed capacity or the
// string runs off the string area.
int ExpandString(const PackedLexicon& lexicon, uint32_t offset, uint8_t* into, int capacity) {
  int j = 0;
  int p = 0;
  for (uint32_t at = offset;; ++at) {
    if (at >= lexicon.stringAreaSize) return -1;
    uint8_t code = lexicon.stringArea[at];
    if (code == kStringEnd) return j;
    if (j >= capacity) return -1;
    into[j++] = code;
    while (p < j) {
      if (IsTerminal(lexicon, into[p])) {
        ++p;
        continue;
      }
      if (j >= capacity) return -1;
      const uint8_t* pair = lexicon.pairTable + 2 * (into[p] - kFirstCode);
      std::memmove(into + p + 2, into + p + 1, j - p - 1);
      into[p] = pair[0];
      into[p + 1] = pair[1];
      ++j;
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

bool HasOnlyKeyBytes(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    if (bytes[i] < kFirstMappedByte || bytes[i] == 255) return false;
  }
  return true;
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
  const LexiconFormat& format = *lexicon.format;
  const int s = *start - 1;
  const int e = *end - 1;
  const int d = e - s;
  // A span starting before the text is refused like an empty one.
  if (s < 0 || d < 0 || d >= format.maxSpan) return false;
  uint8_t* text = work->text;
  if (!HasOnlyKeyBytes(text + s, d + 1)) return false;

  uint32_t entry;
  uint32_t offset;
  if (!FindEntry(lexicon, text + s, d, work->symbols, work->keyBytes, &entry) ||
      !ReadOffset(lexicon, entry, &offset)) {
    return false;
  }
  const int n = ExpandString(lexicon, offset, work->expansion, format.longestOutput);
  if (n < 0) return false;

  const int lastWritten = s + n - 1;
  int r = s;
  if (lastWritten > r) r = lastWritten;
  if (e > r) r = e;
  if (r + 1 > INT16_MAX) return false;  // the new end would not fit a position

  std::memcpy(text + s, work->expansion, n);
  for (int i = lastWritten + 1; i <= r; ++i) text[i] = kFiller;
  for (int i = e + 1; i <= r; ++i) work->parallelText[i] = kFiller;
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
  return true;
}

bool LookupBopomofoSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpan(BopomofoLexicon, work, start, end);
}

bool LookupDescriptionSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpan(CharDescriptionLexicon, work, start, end);
}

bool LookupCharSpan(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupSpan(CharLexicon, work, start, end);
}

bool LookupWord(WordLookupWork* work, int16_t last) {
  return LookupWordIn(WordLexicon, work, last);
}

}  // namespace zhg
