/*
 * Packs lists of key and output strings into compact lexicon tables, and builds from such tables
 * an index that is searched character by character. A LexiconSpec says which bytes a key or an
 * output may hold. PackLexicon checks the entries, sorts them, and writes length rows, bit-packed
 * keys and pair-compressed outputs. ViewOf lends the result to readers as plain pointers, and
 * BuildKeyIndex takes that view together with the outputs in the same sorted order. The position
 * of an entry in that order is its number throughout. Errors are collected as text, and a false
 * result means the tables must not be used.
 */
#include "lexicon_packer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace lexbuild {
namespace {

using zhg::kUnmapped;
using zhg::LexiconFormat;

// Starts with no byte allowed anywhere; the Make functions below then open the bytes their lexicon
// uses.
LexiconSpec EmptySpec(const char* name, const LexiconFormat* format, int shortestKey) {
  LexiconSpec spec;
  spec.name = name;
  spec.format = format;
  spec.symbolMap.fill(kUnmapped);
  spec.classMap.fill(kUnmapped);
  spec.terminal.fill(false);
  spec.shortestKey = shortestKey;
  return spec;
}

// Gives the bytes first to last, both included, consecutive values: 'a' to 'z' from 11 become 11
// to 36.
void MapRange(std::array<uint8_t, 256>* map, int first, int last, int firstValue) {
  for (int b = first; b <= last; ++b) (*map)[b] = static_cast<uint8_t>(firstValue + b - first);
}

void SetTerminals(LexiconSpec* spec, int first, int last) {
  for (int b = first; b <= last; ++b) spec->terminal[b] = true;
}

// Pinyin with tone digits: apostrophe, 1 to 5, a to z.
void SetPinyinTerminals(LexiconSpec* spec) {
  spec->terminal['\''] = true;
  SetTerminals(spec, '1', '5');
  SetTerminals(spec, 'a', 'z');
}

// Keys are two-byte characters led by 0xA8. That byte needs a symbol as well as a class, because
// it comes up again inside longer keys: A8 C5 A8 C6 has class 0 and the symbols 1, 0, 2.
LexiconSpec MakeBopomofoSpec() {
  LexiconSpec spec = EmptySpec("BopomofoLexicon", &zhg::kBopomofoFormat, 1);
  spec.symbolMap[0xA8] = 0;
  MapRange(&spec.symbolMap, 0xC5, 0xE9, 1);
  spec.classMap[0xA8] = 0;
  SetTerminals(&spec, 'a', 'z');
  return spec;
}

// Symbols are 0 for the apostrophe, 1 to 10 for the digits and 11 to 36 for the letters. A key can
// begin only with b to f, classes 0 to 4.
LexiconSpec MakeCharDescriptionSpec() {
  LexiconSpec spec = EmptySpec("CharDescriptionLexicon", &zhg::kCharDescriptionFormat, 1);
  spec.symbolMap['\''] = 0;
  MapRange(&spec.symbolMap, '0', '9', 1);
  MapRange(&spec.symbolMap, 'a', 'z', 11);
  MapRange(&spec.classMap, 'b', 'f', 0);
  SetPinyinTerminals(&spec);
  return spec;
}

// Bytes A1 to FE are symbols 0 to 93. The classes skip the lead bytes between A3 and B0: A1 to A3
// are 0 to 2 and B0 to F7 follow on as 3 to 74.
LexiconSpec MakeCharSpec() {
  LexiconSpec spec = EmptySpec("CharLexicon", &zhg::kCharFormat, 1);
  MapRange(&spec.symbolMap, 0xA1, 0xFE, 0);
  MapRange(&spec.classMap, 0xA1, 0xA3, 0);
  MapRange(&spec.classMap, 0xB0, 0xF7, 3);
  // The backquote and the vertical bar are kept out of the output; the tilde
  // is the filler byte of the span rewrite.
  SetTerminals(&spec, 33, 126);
  spec.terminal['`'] = false;
  spec.terminal['|'] = false;
  spec.terminal['~'] = false;
  spec.terminal[0x9C] = true;
  spec.terminal[0xAC] = true;  // the no-reading marker
  spec.terminal[0xAD] = true;
  return spec;
}

// A key begins with a lead byte from B0 to F7, classes 0 to 71, and holds at least two bytes.
LexiconSpec MakeWordSpec() {
  LexiconSpec spec = EmptySpec("WordLexicon", &zhg::kWordFormat, 2);
  MapRange(&spec.symbolMap, 0xA1, 0xFE, 0);
  MapRange(&spec.classMap, 0xB0, 0xF7, 0);
  SetPinyinTerminals(&spec);
  return spec;
}

std::string Hex(int byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Appends bit fields most significant bit first.
class BitWriter {
 public:
  // A new zero byte is started whenever the last one is full, so unused bits at the end stay 0.
  // Putting 5 in 3 bits into an empty writer gives 0xA0.
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t bits() const { return used_; }

 private:
  std::vector<uint8_t> bytes_;
  // Number of bits written so far; modulo 8 it is the place of the next bit in the last byte.
  uint64_t used_ = 0;
};

// Packs the key without its first byte, which the class stands for. With 6-bit symbols, 1 and 2
// become the bytes 04 20. A one-byte key packs to an empty string.
std::string PackedKey(const LexiconSpec& spec, const std::string& key) {
  BitWriter writer;
  for (size_t i = 1; i < key.size(); ++i) {
    // CheckEntry must have accepted the key; an unmapped byte would put kUnmapped into the bits
    // here.
    writer.Put(spec.symbolMap[static_cast<uint8_t>(key[i])], spec.format->symbolBits);
  }
  return std::string(writer.bytes().begin(), writer.bytes().end());
}

// Adds a message for what is wrong with an entry and returns whether it added none. The list may
// already hold messages of other entries, hence the comparison with its size at the start.
bool CheckEntry(const LexiconSpec& spec, const SourceEntry& entry,
                std::vector<std::string>* errors) {
  const LexiconFormat& format = *spec.format;
  const std::string where = entry.origin + ": ";
  const size_t before = errors->size();
  // Also turns away empty keys, as the shortest length is at least 1; PackLexicon reads key[0]
  // without asking.
  if (entry.key.size() < static_cast<size_t>(spec.shortestKey) ||
      entry.key.size() > format.maxSpan) {
    errors->push_back(where + "key of " + std::to_string(entry.key.size()) + " bytes; " +
                      spec.name + " keys hold " + std::to_string(spec.shortestKey) + " to " +
                      std::to_string(format.maxSpan) + " bytes");
    return false;
  }
  for (size_t i = 0; i < entry.key.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(entry.key[i]);
    // The stored maps have no place for these bytes, so a lookup could not find the key whatever
    // the spec says.
    if (b < zhg::kFirstMappedByte || b == 255) {
      errors->push_back(where + "key byte " + Hex(b) + " can never be looked up");
    } else if (i == 0 && spec.classMap[b] == kUnmapped) {
      errors->push_back(where + "no " + spec.name + " key may begin with " + Hex(b));
    } else if (i > 0 && spec.symbolMap[b] == kUnmapped) {
      errors->push_back(where + "key byte " + Hex(b) + " is outside the key alphabet of " +
                        spec.name);
    }
  }
  for (unsigned char b : entry.output) {
    if (b == zhg::kFiller) {
      errors->push_back(where + "output contains \"~\", the filler byte of the span rewrite");
      break;
    }
    if (!spec.terminal[b]) {
      errors->push_back(where + "output byte " + Hex(b) + " is outside the output alphabet of " +
                        spec.name);
      break;
    }
  }
  // The limit applies to the output as given, before pair compression.
  if (entry.output.size() > format.longestOutput) {
    errors->push_back(where + "output of " + std::to_string(entry.output.size()) +
                      " bytes; the longest " + spec.name + " output is " +
                      std::to_string(format.longestOutput) + " bytes");
  }
  return errors->size() == before;
}

// Counts, per pair of adjacent codes, how many times a left-to-right
// replacement would substitute it (so "aaa" holds "aa" once).
void CountPairs(const std::vector<std::vector<uint8_t>>& strings, std::vector<uint32_t>* counts) {
  std::fill(counts->begin(), counts->end(), 0);
  for (const auto& s : strings) {
    // True if the pair just before was counted and had two equal bytes. The overlapping pair after
    // it is then skipped, so "aaaa" counts "aa" twice and not three times, as ReplacePair would
    // find it.
    bool previousWasRun = false;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == s[i + 1] && previousWasRun) {
        previousWasRun = false;
        continue;
      }
      // The index holds the first byte in its high half; CompressStrings takes it apart again.
      ++(*counts)[s[i] * 256 + s[i + 1]];
      previousWasRun = s[i] == s[i + 1];
    }
  }
}

// Rewrites the strings in place, left to right. The write position never passes the read position,
// so no second buffer is needed: "xaby" with the pair a, b becomes x, code, y.
void ReplacePair(std::vector<std::vector<uint8_t>>* strings, uint8_t first, uint8_t second,
                 uint8_t code) {
  for (auto& s : *strings) {
    size_t out = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i + 1 < s.size() && s[i] == first && s[i + 1] == second) {
        s[out++] = code;
        ++i;
      } else {
        s[out++] = s[i];
      }
    }
    s.resize(out);
  }
}

// Byte-pair substitution over all outputs: the most frequent adjacent pair
// (ties: the lowest pair) takes the next free code until no pair pays off. A
// code inside the stored pair table costs nothing; one beyond it costs the
// two bytes of its entry. Returns the pairs, indexed by code - 33.
std::vector<std::pair<uint8_t, uint8_t>> CompressStrings(const LexiconSpec& spec,
                                                         std::vector<std::vector<uint8_t>>* strings,
                                                         int* highestCode, PackedTables* tables) {
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  int highest = 0;
  // The highest byte in the outputs sets how far the pair table must reach even without
  // compression.
  for (const auto& s : *strings) {
    for (uint8_t b : s) highest = std::max<int>(highest, b);
  }
  std::vector<uint32_t> counts(65536);
  for (int code = zhg::kFirstCode; code <= 254; ++code) {
    // A terminal byte stands for itself in the outputs, so it can't also stand for a pair.
    if (spec.terminal[code]) continue;
    CountPairs(*strings, &counts);
    // max_element returns the first of equal maxima, and that is the lowest pair. The same input
    // therefore always packs to the same tables.
    size_t best = std::max_element(counts.begin(), counts.end()) - counts.begin();
    // Each replacement saves one byte. Beyond the table the entry costs two bytes, so three
    // replacements are the fewest that gain anything.
    uint32_t needed = code <= highest ? 2 : 3;
    // Trying further codes would be useless: the strings stay the same, and a higher code never
    // needs fewer replacements.
    if (counts[best] < needed) break;
    uint8_t first = static_cast<uint8_t>(best / 256);
    uint8_t second = static_cast<uint8_t>(best % 256);
    // Replaced before the next count, so that a later pair may contain this code and pairs can
    // nest.
    ReplacePair(strings, first, second, static_cast<uint8_t>(code));
    // Terminal codes that were skipped leave {0, 0} behind, which PackLexicon recognizes by the
    // zero first byte.
    pairs.resize(code - zhg::kFirstCode + 1, {0, 0});
    pairs[code - zhg::kFirstCode] = {first, second};
    if (tables->pairCodesUsed++ == 0) tables->lowestPairCode = code;
    tables->highestPairCode = code;
    highest = std::max(highest, code);
  }
  *highestCode = highest;
  return pairs;
}

// Writes the low bytes only: 0x1234 in two bytes is 34 12. Higher bits are lost without notice, so
// PackLexicon checks the ranges itself.
void PutLittleEndian(uint8_t* p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// This spec and the three after it are built on the first call and live until the program ends, so
// references to them may be kept.
const LexiconSpec& BopomofoSpec() {
  static const LexiconSpec spec = MakeBopomofoSpec();
  return spec;
}
const LexiconSpec& CharDescriptionSpec() {
  static const LexiconSpec spec = MakeCharDescriptionSpec();
  return spec;
}
const LexiconSpec& CharSpec() {
  static const LexiconSpec spec = MakeCharSpec();
  return spec;
}
const LexiconSpec& WordSpec() {
  static const LexiconSpec spec = MakeWordSpec();
  return spec;
}

// Returns false with messages if an entry is invalid or a table outgrows its fields. Invalid
// entries leave *tables as it was; a size limit is found later, when the tables are already partly
// filled.
bool PackLexicon(const LexiconSpec& spec, const std::vector<SourceEntry>& entries,
                 PackedTables* tables, std::vector<std::string>* errors) {
  const LexiconFormat& format = *spec.format;
  bool valid = true;
  // CheckEntry stands on the left of && so that it runs for the entries after a bad one too, and
  // one run reports them all.
  for (const SourceEntry& entry : entries) valid = CheckEntry(spec, entry, errors) && valid;
  if (!valid) return false;
  *tables = PackedTables();

  // Group by key length, then class, each group sorted by packed key; the
  // stable sort keeps the given order among equal keys.
  struct Item {
    size_t length;
    int cls;
    std::string packed;
    // Points into the caller's entries, which must stay unchanged while the items are in use.
    const SourceEntry* source;
  };
  std::vector<Item> items;
  items.reserve(entries.size());
  for (const SourceEntry& entry : entries) {
    items.push_back({entry.key.size(), spec.classMap[static_cast<uint8_t>(entry.key[0])],
                     PackedKey(spec, entry.key), &entry});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.length != b.length) return a.length < b.length;
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.packed < b.packed;  // std::string compares as unsigned chars
  });
  // Equal keys are neighbours after the sort. The later ones stay in the tables and are only
  // reported; of three equal keys, the third is named as hidden by the second.
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i].length == items[i - 1].length && items[i].cls == items[i - 1].cls &&
        items[i].packed == items[i - 1].packed) {
      tables->shadowed.push_back(items[i].source->origin + " (hidden by " +
                                 items[i - 1].source->origin + ")");
    }
  }
  tables->entries = static_cast<uint32_t>(items.size());
  // Outputs in sorted order, so the index is the entry number. BuildKeyIndex must be given this
  // list and not one in source order.
  for (const Item& item : items) tables->outputs.push_back(item.source->output);

  tables->symbolMap.assign(spec.symbolMap.begin() + zhg::kFirstMappedByte,
                           spec.symbolMap.begin() + zhg::kFirstMappedByte + zhg::kMappedBytes);
  tables->classMap.assign(spec.classMap.begin() + zhg::kFirstMappedByte,
                          spec.classMap.begin() + zhg::kFirstMappedByte + zhg::kMappedBytes);
  tables->keyLength.assign(format.keyLengthSize, 0);
  for (int length = 1; length <= format.maxSpan; ++length) {
    // Whole bytes per packed key: a span of 3 with 6-bit symbols has 12 bits and takes (12 + 7) /
    // 8 = 2 bytes. A span of 1 takes none.
    tables->keyLength[length - 1] =
        static_cast<uint8_t>((format.symbolBits * (length - 1) + 7) / 8);
  }

  // Length rows and key arrays.
  tables->lengthRows.assign(static_cast<size_t>(format.maxSpan) * format.rowSize, 0);
  tables->entriesByLength.assign(format.maxSpan, 0);
  const uint32_t entryBaseLimit = (1u << (8 * format.entryBaseBytes)) - 1;
  const uint64_t keyOffsetLimit = (uint64_t{1} << (8 * format.keyOffsetBytes)) - 1;
  // Two-byte bounds are read back as signed numbers by RowBound, so they stop at 32767 rather than
  // 65535.
  const int boundLimit = format.boundsBytes == 1 ? 255 : 32767;
  const uint64_t keyAreaLimit = format.addressBits == 16 ? 65535 : UINT32_MAX;
  // Walks once through the sorted items over all lengths; each length takes up where the one
  // before stopped.
  size_t next = 0;
  for (int length = 1; length <= format.maxSpan; ++length) {
    size_t first = next;
    while (next < items.size() && items[next].length == static_cast<size_t>(length)) ++next;
    size_t count = next - first;
    tables->entriesByLength[length - 1] = static_cast<uint32_t>(count);
    if (count == 0) continue;  // a row of zeros
    uint8_t* row = tables->lengthRows.data() + (length - 1) * format.rowSize;
    const std::string firstName = items[first].source->origin;
    // Limit errors don't stop the loop, so that one run shows them all.
    if (first > entryBaseLimit) {
      errors->push_back(firstName + ": entry number " + std::to_string(first) +
                        " of the first key of span length " + std::to_string(length) +
                        " exceeds the " + std::to_string(8 * format.entryBaseBytes) +
                        "-bit entryBase of " + spec.name);
      valid = false;
    }
    // The item at first + boundLimit is the first one too many: with a limit of 255 it is the
    // 256th key of this length.
    if (count > static_cast<size_t>(boundLimit)) {
      errors->push_back(items[first + boundLimit].source->origin + ": more than " +
                        std::to_string(boundLimit) + " keys of span length " +
                        std::to_string(length) + " in " + spec.name + " (" + std::to_string(count) +
                        ")");
      valid = false;
    }
    size_t keyOffset = tables->keyArea.size();
    if (keyOffset > keyOffsetLimit) {
      errors->push_back(firstName + ": key offset " + std::to_string(keyOffset) + " exceeds the " +
                        std::to_string(8 * format.keyOffsetBytes) + "-bit keyOffset of " +
                        spec.name);
      valid = false;
    }
    PutLittleEndian(row, static_cast<uint32_t>(first), format.entryBaseBytes);
    PutLittleEndian(row + format.keyOffsetAt, static_cast<uint32_t>(keyOffset),
                    format.keyOffsetBytes);
    // Writes one bound more than there are classes. Class c covers the keys from bound c up to
    // bound c + 1: keys of classes 0, 0, 2 out of three give 0, 2, 2, 3, and class 1 is empty.
    for (int cls = 0; cls <= format.classes; ++cls) {
      size_t bound = first;
      while (bound < next && items[bound].cls < cls) ++bound;
      PutLittleEndian(row + format.boundsAt + cls * format.boundsBytes,
                      static_cast<uint32_t>(bound - first), format.boundsBytes);
    }
    for (size_t i = first; i < next; ++i) {
      // Compares the size before and after the insertion, so only the key that crosses the limit
      // is reported and not the ones after it.
      bool fitted = tables->keyArea.size() <= keyAreaLimit;
      tables->keyArea.insert(tables->keyArea.end(), items[i].packed.begin(), items[i].packed.end());
      if (fitted && tables->keyArea.size() > keyAreaLimit) {
        errors->push_back(items[i].source->origin + ": the key area of " + spec.name +
                          " grows past " + std::to_string(keyAreaLimit) + " bytes here");
        valid = false;
      }
    }
  }

  // Output strings, compressed, each with its own terminator.
  std::vector<std::vector<uint8_t>> strings;
  strings.reserve(items.size());
  for (const Item& item : items) {
    strings.emplace_back(item.source->output.begin(), item.source->output.end());
    tables->longestOutput = std::max(tables->longestOutput, item.source->output.size());
  }
  int highestCode = 0;
  std::vector<std::pair<uint8_t, uint8_t>> pairs =
      CompressStrings(spec, &strings, &highestCode, tables);
  const uint64_t offsetLimit = uint64_t{1} << format.offsetBits;
  BitWriter offsets;
  for (size_t i = 0; i < items.size(); ++i) {
    size_t offset = tables->stringArea.size();
    // Checked before Put, which would cut the offset to its low bits. Later offsets only grow, so
    // the loop ends at the first that fails.
    if (offset >= offsetLimit) {
      errors->push_back(items[i].source->origin + ": string offset " + std::to_string(offset) +
                        " exceeds the " + std::to_string(format.offsetBits) + "-bit offsets of " +
                        spec.name + " (string area too large)");
      valid = false;
      break;
    }
    // Field i belongs to entry i. Each entry stores its own string, even when two outputs are
    // equal.
    offsets.Put(static_cast<uint32_t>(offset), format.offsetBits);
    tables->stringArea.insert(tables->stringArea.end(), strings[i].begin(), strings[i].end());
    tables->stringArea.push_back(zhg::kStringEnd);
  }
  tables->offsetTable = offsets.bytes();
  if (format.offsetBits != 18) {
    // Stored as 16-bit little-endian words of the big-endian bit stream.
    if (tables->offsetTable.size() % 2) tables->offsetTable.push_back(0);
    for (size_t i = 0; i < tables->offsetTable.size(); i += 2) {
      // The stream bytes 12 34 form the word 0x1234, which is stored as 34 12. The padding above
      // gives the last byte a partner.
      std::swap(tables->offsetTable[i], tables->offsetTable[i + 1]);
    }
  }

  // Pair table for the codes 33 up to the highest code in use.
  const uint8_t terminalMark = format.terminalRule == zhg::TerminalBothBlank ? 0x20 : 0;
  if (highestCode >= zhg::kFirstCode) {
    // Starts with the terminal mark in both bytes of each code; the codes that stand for pairs are
    // overwritten below.
    tables->pairTable.assign(2 * (highestCode - zhg::kFirstCode + 1), terminalMark);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].first == 0) continue;  // a code skipped as terminal
      tables->pairTable[2 * i] = pairs[i].first;
      tables->pairTable[2 * i + 1] = pairs[i].second;
    }
  }
  return valid;
}

// Copies no table. The view points into tables and is good only as long as they exist and aren't
// changed.
zhg::PackedLexicon ViewOf(const LexiconSpec& spec, const PackedTables& tables) {
  zhg::PackedLexicon view;
  view.format = spec.format;
  view.symbolMap = tables.symbolMap.data();
  view.classMap = tables.classMap.data();
  view.keyLength = tables.keyLength.data();
  view.lengthRows = tables.lengthRows.data();
  view.keyArea = tables.keyArea.data();
  view.keyAreaSize = static_cast<uint32_t>(tables.keyArea.size());
  view.offsetTable = tables.offsetTable.data();
  view.offsetTableSize = static_cast<uint32_t>(tables.offsetTable.size());
  view.stringArea = tables.stringArea.data();
  view.stringAreaSize = static_cast<uint32_t>(tables.stringArea.size());
  view.pairTable = tables.pairTable.data();
  view.pairCodes = static_cast<uint32_t>(tables.pairTable.size() / 2);
  view.entries = tables.entries;
  return view;
}

namespace {

// Reads back what PutLittleEndian writes.
uint32_t ReadLittleEndian(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The class bound j of a length row, as the lookups read it.
int RowBound(const LexiconFormat& format, const uint8_t* row, int j) {
  // One-byte bounds are unsigned. Two-byte bounds of 0x8000 and above come out negative, which
  // BuildKeyIndex tests for.
  if (format.boundsBytes == 1) return row[format.boundsAt + j];
  const uint8_t* p = row + format.boundsAt + 2 * j;
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Symbol i of a packed key.
uint32_t KeySymbol(const uint8_t* key, int i, int bits) {
  // Reads the bits one at a time, since a symbol may straddle two bytes: in 04 20 with 6-bit
  // symbols, symbol 1 is bits 6 to 11, the value 2.
  uint32_t value = 0;
  for (int b = i * bits; b < (i + 1) * bits; ++b) {
    value = (value << 1) | ((key[b / 8] >> (7 - b % 8)) & 1);
  }
  return value;
}

}  // namespace

// Reads the packed keys back into a trie that takes one two-byte character per step, lays its
// nodes out as hash tables of records, and then fills in the records. Ends with CheckKeyIndex, so
// a true result has been verified.
bool BuildKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const std::vector<std::string>& outputs, KeyIndexTables* index,
                   std::vector<std::string>* errors) {
  const LexiconFormat& format = *view.format;
  *index = KeyIndexTables();
  // One slot for each combination of class and second symbol, whether or not a key uses it. A
  // key's first character thus leads to its slot by arithmetic, without a search.
  index->slots = static_cast<uint32_t>(format.classes) << format.symbolBits;
  if (2 * format.symbolBits > 16) {
    errors->push_back(name + ": key symbols of " + std::to_string(format.symbolBits) +
                      " bits do not fit the 16-bit labels of the key index");
    return false;
  }
  // The trie first, with nodes in the order they are made; the slots come first.
  constexpr uint32_t kNoEntry = UINT32_MAX;
  struct Node {
    // The entry whose key ends at this node, or kNoEntry if the node is only a step towards longer
    // keys.
    uint32_t entry = kNoEntry;
    // Node numbers by label. The map is ordered, so the layout doesn't depend on the order in
    // which children were added.
    std::map<uint16_t, uint32_t> children;
  };
  std::vector<Node> trie(index->slots);
  // d is the span length minus 1. Odd values of d give the even lengths 2, 4, 6 and so on, keys of
  // whole two-byte characters; keys of odd length don't enter the index.
  for (int d = 1; d < format.maxSpan; d += 2) {
    const uint8_t* row = view.lengthRows + d * format.rowSize;
    const int size = view.keyLength[d];
    const uint32_t keyOffset = ReadLittleEndian(row + format.keyOffsetAt, format.keyOffsetBytes);
    for (int cls = 0; cls < format.classes; ++cls) {
      const int lo = RowBound(format, row, cls);
      const int hi = RowBound(format, row, cls + 1) - 1;
      // A range the bisection refuses holds no key for the index either.
      if (lo < 0 || lo > hi || keyOffset + static_cast<uint64_t>(hi + 1) * size > view.keyAreaSize)
        continue;
      for (int position = lo; position <= hi; ++position) {
        const uint8_t* key = view.keyArea + keyOffset + static_cast<uint32_t>(size) * position;
        // Class and first symbol of the key choose the slot; this is the number that slotParts
        // yields from the raw bytes.
        uint32_t node = (static_cast<uint32_t>(cls) << format.symbolBits) |
                        KeySymbol(key, 0, format.symbolBits);
        // One step for each further character. A key of 4 bytes has d = 3 and makes one step, with
        // symbols 1 and 2.
        for (int pair = 1; 2 * pair <= d; ++pair) {
          const uint16_t label =
              static_cast<uint16_t>((KeySymbol(key, 2 * pair - 1, format.symbolBits)
                                     << format.symbolBits) |
                                    KeySymbol(key, 2 * pair, format.symbolBits));
          auto found = trie[node].children.find(label);
          if (found == trie[node].children.end()) {
            const uint32_t child = static_cast<uint32_t>(trie.size());
            trie[node].children.emplace(label, child);
            // May move all nodes in memory, which is why nodes are handled by number and no
            // reference to one is kept across this call.
            trie.emplace_back();
            node = child;
          } else {
            node = found->second;
          }
        }
        // Of equal keys the bisection finds the first; an entry number past
        // the entries is refused by the lookups.
        const uint32_t entry = ReadLittleEndian(row, format.entryBaseBytes) + position;
        // Keys arrive in sorted order, so keeping the first entry makes the index agree with the
        // bisection on equal keys.
        if (trie[node].entry == kNoEntry && entry < view.entries) trie[node].entry = entry;
      }
    }
  }
  // Children are found by their raw bytes, which needs one byte per symbol.
  const uint32_t mask = (1u << format.symbolBits) - 1;
  // The symbol map turned round. The trie is labelled with symbols, but the finished index is
  // searched with the bytes of the text.
  std::vector<int> byteOf(mask + 1, -1);
  for (int byte = zhg::kFirstMappedByte; byte < 255; ++byte) {
    const uint8_t symbol = view.symbolMap[byte - zhg::kFirstMappedByte];
    if (symbol == kUnmapped) continue;
    if (byteOf[symbol & mask] >= 0) {
      errors->push_back(name + ": the bytes " + Hex(byteOf[symbol & mask]) + " and " + Hex(byte) +
                        " share a key symbol, which the key index cannot tell apart");
      return false;
    }
    byteOf[symbol & mask] = byte;
  }
  // The slot of a character from its two bytes, as the symbol maps give it.
  if (index->slots > zhg::kNoSlotPart) {
    // A slot number must stay below kNoSlotPart, or it could be taken for the mark of a byte
    // without a part.
    errors->push_back(name + ": " + std::to_string(index->slots) +
                      " one-character slots are more than the key index takes");
    return false;
  }
  // Two halves of 256, for the first and the second byte of a character. The two parts add up to
  // the slot: with 7-bit symbols, class 3 and symbol 5 give 384 + 5 = 389. Bytes left at
  // kNoSlotPart begin or continue no key.
  index->slotParts.assign(512, zhg::kNoSlotPart);
  for (int byte = zhg::kFirstMappedByte; byte < 255; ++byte) {
    const uint8_t cls = view.classMap[byte - zhg::kFirstMappedByte];
    const uint8_t symbol = view.symbolMap[byte - zhg::kFirstMappedByte];
    if (cls < format.classes) {
      index->slotParts[byte] = static_cast<uint16_t>(cls << format.symbolBits);
    }
    if (symbol != kUnmapped) index->slotParts[256 + byte] = static_cast<uint16_t>(symbol & mask);
  }
  // Breadth first: the slots, then the hash of each node's children behind
  // all records placed before it.
  constexpr int kWords = zhg::kRecordWords;
  std::vector<uint32_t> order;  // trie nodes in the order they are placed
  // Record number of each trie node, known only once its parent's hash has been laid out.
  std::vector<uint32_t> placedAt(trie.size(), 0);
  std::vector<uint32_t> labelOf(trie.size(), 0);
  // First record of the hash with the node's children; stays 0 for a node without any.
  std::vector<uint32_t> hashAt(trie.size(), 0);
  order.reserve(trie.size());
  for (uint32_t slot = 0; slot < index->slots; ++slot) {
    order.push_back(slot);
    placedAt[slot] = slot;
  }
  // Empty records until filled: the slots' first words are rewritten below.
  index->records.assign(static_cast<size_t>(kWords) * index->slots, 0);
  // order grows while it is walked, as the children placed below are appended to it; hence an
  // index and a size read anew each time.
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& children = trie[order[i]].children;
    if (children.empty()) continue;
    if (children.size() > zhg::kMaxChildren) {
      errors->push_back(name + ": a key has " + std::to_string(children.size()) +
                        " continuations; the key index takes " +
                        std::to_string(zhg::kMaxChildren));
      return false;
    }
    const uint32_t size = zhg::HashSize(static_cast<uint32_t>(children.size()));
    // The hash is appended at the end, so children lie behind their parent. CheckKeyIndex insists
    // on this order.
    const size_t first = index->records.size() / kWords;
    if (first + size > zhg::kMaxRecords) {
      errors->push_back(name + ": the key index needs more than " +
                        std::to_string(zhg::kMaxRecords) + " records");
      return false;
    }
    hashAt[order[i]] = static_cast<uint32_t>(first);
    for (uint32_t k = 0; k < size; ++k) {
      index->records.insert(index->records.end(), {zhg::kNoChild, 0});
    }
    for (const auto& child : children) {
      // Every symbol of a key has its byte.
      const uint32_t label =
          static_cast<uint32_t>(byteOf[(child.first >> format.symbolBits) & mask]) << 8 |
          static_cast<uint32_t>(byteOf[child.first & mask]);
      // Linear probing: begin at the label's own place, step on while it is taken, and wrap from
      // the last record to 0. With 4 records and places 3 and 0 taken, the child lands in 1.
      // CheckKeyIndex repeats the same steps.
      uint32_t at = zhg::ChildSlot(label, size);
      while (index->records[kWords * (first + at)] != zhg::kNoChild) {
        at = at + 1 == size ? 0 : at + 1;
      }
      index->records[kWords * (first + at)] = label;  // taken; rewritten below
      placedAt[child.second] = static_cast<uint32_t>(first + at);
      labelOf[child.second] = label;
      order.push_back(child.second);
    }
  }
  // Equal outputs are stored once and shared by their nodes.
  std::map<std::string, uint32_t> stored;  // output -> where it lies in readings
  // A second pass, because a record needs the place of its children's hash, which is settled only
  // when the whole trie has been laid out.
  for (const uint32_t node : order) {
    uint32_t reading = zhg::kNoReading;
    const uint32_t entry = trie[node].entry;
    if (entry != kNoEntry) {
      // The length is stored in one byte, so 255 is the most an output may have. An outputs list
      // shorter than the entries is caught here too.
      if (entry >= outputs.size() || outputs[entry].size() > 255) {
        errors->push_back(name + ": entry " + std::to_string(entry) +
                          " has no output for the key index");
        return false;
      }
      const std::string& output = outputs[entry];
      auto found = stored.find(output);
      // The size matters only for an output that isn't stored yet; a shared one adds nothing.
      if (found == stored.end() &&
          index->readings.size() + 1 + output.size() > zhg::kMaxReadingsSize) {
        errors->push_back(name + ": the readings of the key index outgrow " +
                          std::to_string(zhg::kMaxReadingsSize) + " bytes");
        return false;
      }
      if (found == stored.end()) {
        found = stored.emplace(output, static_cast<uint32_t>(index->readings.size())).first;
        // A reading is its length byte followed by its bytes, and the offset kept in stored points
        // at the length.
        index->readings.push_back(static_cast<uint8_t>(output.size()));
        index->readings.insert(index->readings.end(), output.begin(), output.end());
      }
      reading = found->second;
    }
    zhg::MakeRecord(labelOf[node], static_cast<uint32_t>(trie[node].children.size()),
                    hashAt[node], reading, index->records.data() + kWords * placedAt[node]);
  }
  // Zero bytes behind the last reading. They aren't counted as readings, and ViewOf and
  // CheckKeyIndex subtract them.
  index->readings.insert(index->readings.end(), zhg::kReadingSlack, 0);
  return CheckKeyIndex(name, view, *index, errors);
}

// Tests the structure without the trie: offsets in range, children behind their parents, labels
// that can be found, and no record lost or shared.
bool CheckKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const KeyIndexTables& index, std::vector<std::string>* errors) {
  const LexiconFormat& format = *view.format;
  constexpr int kWords = zhg::kRecordWords;
  const size_t before = errors->size();
  auto fail = [&](const std::string& message) {
    // Writes at most 20 messages. The result is still right after that, because it depends only on
    // whether the list has grown.
    if (errors->size() - before < 20) errors->push_back(name + " key index: " + message);
  };
  const size_t count = index.records.size() / kWords;
  // These conditions come first because the loops below index by them. The readings must be at
  // least as long as the slack before it is subtracted, or the unsigned difference would wrap.
  if (index.records.size() % kWords != 0 || count < index.slots || count > zhg::kMaxRecords ||
      index.readings.size() < zhg::kReadingSlack ||
      index.readings.size() - zhg::kReadingSlack > zhg::kMaxReadingsSize) {
    fail(std::to_string(index.records.size()) + " record words for " +
         std::to_string(index.slots) + " slots");
    return false;
  }
  // A label is two bytes of the key alphabet, so none reads as kNoChild.
  auto keyByte = [&](uint32_t byte) {
    return byte >= zhg::kFirstMappedByte && byte < 255 &&
           view.symbolMap[byte - zhg::kFirstMappedByte] != kUnmapped;
  };
  if (index.slotParts.size() != 512 || index.slots > zhg::kNoSlotPart) {
    fail("no slot parts for every byte, or more slots than they take");
    return false;
  }
  for (int byte = 0; byte < 256; ++byte) {
    for (int half = 0; half < 2; ++half) {
      const uint16_t part = index.slotParts[256 * half + byte];
      if (part != zhg::kNoSlotPart &&
          (!keyByte(static_cast<uint32_t>(byte)) || part >= index.slots)) {
        fail("slot part of byte " + Hex(byte) + " outside the slots or the key alphabet");
      }
    }
  }
  const size_t readingsSize = index.readings.size() - zhg::kReadingSlack;  // the slack follows
  std::vector<uint32_t> claimed(count, 0);  // hashes holding each record
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t* record = index.records.data() + kWords * r;
    const std::string where = "record " + std::to_string(r) + ": ";
    // Slots are checked even when empty, since their first word is always a real record and never
    // kNoChild alone.
    if (r >= index.slots && record[0] == zhg::kNoChild) continue;  // empty
    const uint32_t children = zhg::RecordChildren(record);
    const uint32_t at = zhg::RecordReading(record);
    // Written as a subtraction to avoid overflow: with 10 bytes of readings and a reading at 6, 3
    // bytes remain behind the length byte, so its length may be 3 at most. The first test keeps at
    // below the size.
    if (at != zhg::kNoReading &&
        (at >= readingsSize || readingsSize - at - 1 < index.readings[at] ||
         index.readings[at] > format.longestOutput)) {
      fail(where + "reading at " + std::to_string(at) + " outside the readings or too long");
    }
    if (children == 0) continue;
    const uint32_t first = zhg::RecordHash(record);
    const uint32_t size = zhg::HashSize(children);
    // A hash must start behind its own record, which rules out cycles, and behind the slots. The
    // last test subtracts, as first + size could overflow.
    if (first <= r || first < index.slots || first > count || count - first < size) {
      fail(where + std::to_string(children) + " children from record " + std::to_string(first) +
           " out of place");
      continue;
    }
    std::vector<uint32_t> labels;
    for (uint32_t k = 0; k < size; ++k) {
      ++claimed[first + k];
      const uint32_t* held = index.records.data() + kWords * (first + k);
      if (held[0] == zhg::kNoChild) continue;
      const uint32_t label = zhg::RecordLabel(held);
      if (!keyByte(label >> 8) || !keyByte(label & 0xFF)) {
        fail(where + "child label " + std::to_string(label) + " outside the key alphabet");
      }
      labels.push_back(label);
      // Repeats the search a lookup would make. If it meets an empty record before reaching k, the
      // child is there but can't be found.
      uint32_t probe = zhg::ChildSlot(label, size);
      while (probe != k && index.records[kWords * (first + probe)] != zhg::kNoChild) {
        probe = probe + 1 == size ? 0 : probe + 1;
      }
      if (probe != k) {
        fail(where + "child label " + std::to_string(label) + " not found in the hash");
      }
    }
    // Sorting puts equal labels side by side for adjacent_find; with two of the same label, only
    // one could be reached.
    std::sort(labels.begin(), labels.end());
    if (labels.size() != children ||
        std::adjacent_find(labels.begin(), labels.end()) != labels.end()) {
      fail(where + "the hash does not hold its " + std::to_string(children) +
           " children by labels of their own");
    }
  }
  for (size_t r = index.slots; r < count; ++r) {
    // A record outside the slots must lie in exactly one hash: 0 means nothing leads to it, 2 or
    // more that hashes overlap.
    if (claimed[r] != 1) {
      fail("record " + std::to_string(r) + " lies in " + std::to_string(claimed[r]) + " hashes");
    }
  }
  return errors->size() == before;
}

// Borrows the vectors like the other ViewOf, so index must outlive the view. The size leaves the
// slack out.
zhg::KeyIndex ViewOf(const KeyIndexTables& index) {
  zhg::KeyIndex view;
  view.slotParts = index.slotParts.data();
  view.slots = index.slots;
  view.records = static_cast<uint32_t>(index.records.size() / zhg::kRecordWords);
  view.record = index.records.data();
  view.readings = index.readings.data();
  view.readingsSize = static_cast<uint32_t>(index.readings.size() - zhg::kReadingSlack);
  return view;
}

// Describes the tables in one line, followed by a line for each hidden entry if there are any.
std::string SizeReport(const LexiconSpec& spec, const PackedTables& tables) {
  const LexiconFormat& format = *spec.format;
  std::string report = spec.name + ": " + std::to_string(tables.entries) +
                       (tables.entries == 1 ? " entry" : " entries") + " (by span length";
  const char* separator = " ";
  for (size_t i = 0; i < tables.entriesByLength.size(); ++i) {
    // Lengths without keys are passed over; position i counts the keys of span length i + 1.
    if (tables.entriesByLength[i] == 0) continue;
    report += separator + std::to_string(i + 1) + ": " + std::to_string(tables.entriesByLength[i]);
    separator = ", ";
  }
  report += "); key area " + std::to_string(tables.keyArea.size()) + " bytes; offset table ";
  if (format.offsetBits == 18) {
    report += std::to_string(tables.offsetTable.size()) + " bytes";
  } else {
    // These offsets were stored as 16-bit words, so half the byte count is exact.
    report += std::to_string(tables.offsetTable.size() / 2) + " words";
  }
  report += " of " + std::to_string(format.offsetBits) + "-bit fields; string area " +
            std::to_string(tables.stringArea.size()) + " bytes; pair codes used " +
            std::to_string(tables.pairCodesUsed);
  if (tables.pairCodesUsed > 0) {
    report += " (" + std::to_string(tables.lowestPairCode) + " to " +
              std::to_string(tables.highestPairCode) + ")";
  }
  if (!tables.pairTable.empty()) {
    // The table has two bytes per code from kFirstCode on: 20 bytes are 10 codes, the last being
    // kFirstCode + 9.
    report += ", table for codes 33 to " +
              std::to_string(zhg::kFirstCode + tables.pairTable.size() / 2 - 1);
  }
  report += "; longest output " + std::to_string(tables.longestOutput) + " bytes";
  if (!tables.shadowed.empty()) {
    report += "; hidden by an earlier equal key:";
    for (const std::string& name : tables.shadowed) report += "\n  " + name;
  }
  return report;
}

}  // namespace lexbuild
