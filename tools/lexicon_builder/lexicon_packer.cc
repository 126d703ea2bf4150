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

namespace {

// A key of even length as the index walks it: the labels of its characters.
struct IndexedKey {
  std::vector<uint16_t> labels;
  uint32_t entry;  // the entry the bisection finds for it
};

// The keys of even length of view, each length's in the bisection's order;
// false with a message when the alphabets cannot be told apart by bytes.
bool IndexedKeys(const std::string& name, const zhg::PackedLexicon& view,
                 std::vector<IndexedKey>* keys, std::vector<std::string>* errors) {
  const LexiconFormat& format = *view.format;
  if (format.maxSpan / 2 > zhg::kMaxIndexedPairs) {
    errors->push_back(name + ": keys of " + std::to_string(format.maxSpan) +
                      " bytes are longer than the key index takes");
    return false;
  }
  // Children are found by their raw bytes, which needs one byte per symbol
  // and one first byte per class.
  const uint32_t mask = (1u << format.symbolBits) - 1;
  std::vector<int> byteOf(mask + 1, -1);
  std::vector<int> classByte(format.classes, -1);
  for (int byte = zhg::kFirstMappedByte; byte < 255; ++byte) {
    const uint8_t symbol = view.symbolMap[byte - zhg::kFirstMappedByte];
    if (symbol != kUnmapped && byteOf[symbol & mask] >= 0) {
      errors->push_back(name + ": the bytes " + Hex(byteOf[symbol & mask]) + " and " + Hex(byte) +
                        " share a key symbol, which the key index cannot tell apart");
      return false;
    }
    if (symbol != kUnmapped) byteOf[symbol & mask] = byte;
    const uint8_t cls = view.classMap[byte - zhg::kFirstMappedByte];
    if (cls >= format.classes) continue;
    if (classByte[cls] >= 0) {
      errors->push_back(name + ": the bytes " + Hex(classByte[cls]) + " and " + Hex(byte) +
                        " share a key class, which the key index cannot tell apart");
      return false;
    }
    classByte[cls] = byte;
  }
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
        IndexedKey indexed;
        for (int pair = 0; 2 * pair <= d; ++pair) {
          const int low = pair == 0 ? classByte[cls]
                                    : byteOf[KeySymbol(key, 2 * pair - 1, format.symbolBits)];
          const int high = byteOf[KeySymbol(key, 2 * pair, format.symbolBits) & mask];
          if (low < 0 || high < 0) {
            errors->push_back(name + ": a key of " + std::to_string(d + 1) +
                              " bytes has a symbol without its byte");
            return false;
          }
          indexed.labels.push_back(static_cast<uint16_t>(low | high << 8));
        }
        indexed.entry = ReadLittleEndian(row, format.entryBaseBytes) + position;
        keys->push_back(std::move(indexed));
      }
    }
  }
  return true;
}

}  // namespace

bool MakeCharacterCodes(const std::vector<std::string>& names,
                        const std::vector<zhg::PackedLexicon>& views, const std::string& sample,
                        std::vector<uint16_t>* codes, std::vector<std::string>* errors) {
  std::vector<uint64_t> seen(zhg::kLabels, 0);  // 1 + the label's count in sample; 0: in no key
  for (size_t i = 0; i < views.size(); ++i) {
    std::vector<IndexedKey> keys;
    if (!IndexedKeys(names[i], views[i], &keys, errors)) return false;
    for (const IndexedKey& key : keys) {
      for (const uint16_t label : key.labels) seen[label] = 1;
    }
  }
  // The sample read as GB text: a byte with its high bit set leads a pair.
  for (size_t i = 0; i + 1 < sample.size(); ++i) {
    const uint8_t lead = static_cast<uint8_t>(sample[i]);
    if (lead < 0x80) continue;
    const uint32_t label = lead | static_cast<uint32_t>(static_cast<uint8_t>(sample[i + 1])) << 8;
    if (seen[label] > 0) ++seen[label];
    ++i;
  }
  std::vector<uint32_t> labels;
  for (uint32_t label = 0; label < zhg::kLabels; ++label) {
    if (seen[label] > 0) labels.push_back(label);
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [&](uint32_t a, uint32_t b) { return seen[a] > seen[b]; });
  if (labels.size() >= zhg::kEmptyLabel) {
    errors->push_back("the keys hold " + std::to_string(labels.size()) +
                      " characters, more than the key index codes");
    return false;
  }
  codes->assign(zhg::kLabels, 0);
  for (size_t i = 0; i < labels.size(); ++i) (*codes)[labels[i]] = static_cast<uint16_t>(i + 1);
  return true;
}

bool BuildKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const std::vector<std::string>& outputs, const std::vector<uint16_t>& codes,
                   const std::string& sample, KeyIndexTables* index,
                   std::vector<std::string>* errors) {
  *index = KeyIndexTables();
  std::vector<IndexedKey> keys;
  if (!IndexedKeys(name, view, &keys, errors)) return false;
  if (codes.size() != zhg::kLabels) {
    errors->push_back(name + ": the character codes are not one per label");
    return false;
  }
  index->codes = codes;
  index->codeCount = 1 + *std::max_element(codes.begin(), codes.end());
  // The trie first, with nodes in the order they are made; node 0 is the
  // root, and children are keyed by their codes.
  constexpr uint32_t kNoEntry = UINT32_MAX;
  struct Node {
    uint32_t entry = kNoEntry;
    std::map<uint16_t, uint32_t> children;
  };
  std::vector<Node> trie(1);
  for (const IndexedKey& key : keys) {
    uint32_t node = 0;
    for (const uint16_t label : key.labels) {
      const uint16_t code = codes[label];
      if (code == 0) {
        errors->push_back(name + ": the character " + Hex(label & 0xFF) + " " + Hex(label >> 8) +
                          " of a key has no code");
        return false;
      }
      auto found = trie[node].children.find(code);
      if (found == trie[node].children.end()) {
        const uint32_t child = static_cast<uint32_t>(trie.size());
        trie[node].children.emplace(code, child);
        trie.emplace_back();
        node = child;
      } else {
        node = found->second;
      }
    }
    // Of equal keys the bisection finds the first; an entry number past
    // the entries is refused by the lookups.
    if (trie[node].entry == kNoEntry && key.entry < view.entries) trie[node].entry = key.entry;
  }
  std::vector<uint32_t> order(1, 0);  // trie nodes breadth first
  std::vector<uint32_t> parentOf(trie.size(), 0);
  std::vector<uint32_t> depthOf(trie.size(), 0);  // in characters
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& child : trie[order[i]].children) {
      order.push_back(child.second);
      parentOf[child.second] = order[i];
      depthOf[child.second] = depthOf[order[i]] + 1;
    }
  }
  // How often the walks along the sample reach each node, one walk from
  // each character on, and how often one ends with the node's reading.
  std::vector<uint64_t> visits(trie.size(), 0);
  std::vector<uint64_t> ends(trie.size(), 0);
  for (size_t i = 0; i + 1 < sample.size(); i += static_cast<uint8_t>(sample[i]) < 0x80 ? 1 : 2) {
    uint32_t node = 0;
    uint32_t found = 0;  // the last node with an entry
    for (size_t j = i; j + 1 < sample.size(); j += 2) {
      const uint16_t code = codes[static_cast<uint8_t>(sample[j]) |
                                  static_cast<uint8_t>(sample[j + 1]) << 8];
      const auto child = trie[node].children.find(code);
      if (code == 0 || child == trie[node].children.end()) break;
      node = child->second;
      ++visits[node];
      if (trie[node].entry != kNoEntry) found = node;
    }
    ++ends[found];
  }
  // The root's children are the first records, one per code. The others'
  // children go at the first places that are free under a base no other
  // node has, tried from the lowest free place on: the nodes the sample
  // reaches often first, the most often first, so that their children
  // share cache lines, then those with most children, which packs the rest
  // tightest.
  constexpr uint64_t kOften = 64;  // visits; fewer gain no cache lines and cost records
  auto often = [&](uint32_t node) { return visits[node] >= kOften ? visits[node] : 0; };
  const uint32_t codeCount = index->codeCount;
  std::vector<uint32_t> placing;
  for (size_t i = 1; i < order.size(); ++i) {
    if (!trie[order[i]].children.empty()) placing.push_back(order[i]);
  }
  std::stable_sort(placing.begin(), placing.end(), [&](uint32_t a, uint32_t b) {
    if (often(a) != often(b)) return often(a) > often(b);
    return trie[a].children.size() > trie[b].children.size();
  });
  std::vector<uint32_t> placedAt(trie.size(), 0);
  std::vector<uint32_t> baseOf(trie.size(), zhg::kLeafBase);
  std::vector<bool> taken(codeCount, true);
  // For a taken place: a later one, at or before the next free one.
  std::vector<uint32_t> skip(codeCount);
  for (uint32_t at = 0; at < codeCount; ++at) skip[at] = at + 1;
  std::vector<bool> baseTaken(zhg::kLeafBase + 1, true);  // the root's and kLeafBase
  for (const auto& child : trie[0].children) placedAt[child.second] = child.first;
  auto isTaken = [&](uint32_t at) { return at < taken.size() && taken[at]; };
  auto firstFreeFrom = [&](uint32_t at) {
    uint32_t free = at;
    while (isTaken(free)) free = skip[free];
    while (at < free) {  // the places passed are all taken: each skips to free from now on
      const uint32_t next = skip[at];
      skip[at] = free;
      at = next;
    }
    return free;
  };
  uint32_t lowestFree = codeCount;
  uint32_t highestBase = zhg::kLeafBase;
  for (const uint32_t node : placing) {
    const auto& children = trie[node].children;
    const uint32_t lowest = children.begin()->first;
    uint32_t base = 0;
    for (uint32_t at = firstFreeFrom(lowestFree);; at = firstFreeFrom(at + 1)) {
      base = at - lowest;
      if (at < lowest || (base < baseTaken.size() && baseTaken[base])) continue;
      bool fits = true;
      for (const auto& child : children) fits = fits && !isTaken(base + child.first);
      if (fits) break;
    }
    if (base + codeCount >= zhg::kMaxRecords) {
      errors->push_back(name + ": the key index needs more than " +
                        std::to_string(zhg::kMaxRecords) + " records");
      return false;
    }
    const uint32_t last = base + children.rbegin()->first;
    if (taken.size() <= last) {
      taken.resize(last + 1, false);
      skip.resize(last + 1, 0);
    }
    if (baseTaken.size() <= base) baseTaken.resize(base + 1, false);
    baseTaken[base] = true;
    baseOf[node] = base;
    highestBase = std::max(highestBase, base);
    for (const auto& child : children) {
      const uint32_t at = base + child.first;
      taken[at] = true;
      skip[at] = at + 1;
      placedAt[child.second] = at;
    }
    lowestFree = firstFreeFrom(lowestFree);
  }
  // Past every base, a code's worth of records, so that no walk reads past them.
  index->records.assign(std::max<size_t>(taken.size(), highestBase + codeCount), zhg::kEmptyRecord);
  for (uint32_t code = 0; code < codeCount; ++code) {
    index->records[code] = zhg::MakeRecord(code, zhg::kNoReading, 0, zhg::kLeafBase);
  }
  // Each node takes the longest key with a reading along its path from its
  // parent, unless its own key has one.
  std::vector<uint32_t> readingOf(trie.size(), zhg::kNoReading);
  std::vector<uint32_t> pairsOf(trie.size(), 0);
  std::vector<uint16_t> codeOf(trie.size(), 0);
  for (const uint32_t node : order) {
    for (const auto& child : trie[node].children) codeOf[child.second] = child.first;
  }
  // The readings in the order of how often the sample's walks end with
  // them, so that the frequent ones share cache lines.
  std::vector<uint32_t> reading(order.begin() + 1, order.end());
  std::stable_sort(reading.begin(), reading.end(),
                   [&](uint32_t a, uint32_t b) { return ends[a] > ends[b]; });
  std::map<std::string, uint32_t> stored;  // output -> where it lies in readings
  for (const uint32_t node : reading) {
    const uint32_t entry = trie[node].entry;
    if (entry == kNoEntry) continue;
    if (entry >= outputs.size() || outputs[entry].size() > 255) {
      errors->push_back(name + ": entry " + std::to_string(entry) +
                        " has no output for the key index");
      return false;
    }
    const std::string& output = outputs[entry];
    if (stored.count(output) > 0) continue;
    if (index->readings.size() + 1 + output.size() > zhg::kMaxReadingsSize) {
      errors->push_back(name + ": the readings of the key index outgrow " +
                        std::to_string(zhg::kMaxReadingsSize) + " bytes");
      return false;
    }
    stored.emplace(output, static_cast<uint32_t>(index->readings.size()));
    index->readings.push_back(static_cast<uint8_t>(output.size()));
    index->readings.insert(index->readings.end(), output.begin(), output.end());
  }
  for (size_t i = 1; i < order.size(); ++i) {
    const uint32_t node = order[i];
    readingOf[node] = readingOf[parentOf[node]];
    pairsOf[node] = pairsOf[parentOf[node]];
    const uint32_t entry = trie[node].entry;
    if (entry != kNoEntry) {
      readingOf[node] = stored.at(outputs[entry]);
      pairsOf[node] = depthOf[node];
    }
    index->records[placedAt[node]] =
        zhg::MakeRecord(codeOf[node], readingOf[node], pairsOf[node], baseOf[node]);
  }
  index->readings.insert(index->readings.end(), zhg::kReadingSlack, 0);
  return CheckKeyIndex(name, view, *index, errors);
}

bool CheckKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const KeyIndexTables& index, std::vector<std::string>* errors) {
  const LexiconFormat& format = *view.format;
  const size_t before = errors->size();
  auto fail = [&](const std::string& message) {
    if (errors->size() - before < 20) errors->push_back(name + " key index: " + message);
  };
  const size_t count = index.records.size();
  const uint32_t codeCount = index.codeCount;
  if (count > zhg::kMaxRecords || index.readings.size() < zhg::kReadingSlack ||
      index.readings.size() - zhg::kReadingSlack > zhg::kMaxReadingsSize ||
      format.maxSpan / 2 > zhg::kMaxIndexedPairs || index.codes.size() != zhg::kLabels ||
      codeCount == 0 || codeCount > zhg::kEmptyLabel || count < zhg::kLeafBase + codeCount) {
    fail(std::to_string(count) + " records, " + std::to_string(index.readings.size()) +
         " bytes of readings, " + std::to_string(codeCount) + " codes for keys of " +
         std::to_string(format.maxSpan) + " bytes");
    return false;
  }
  // Each code but 0 stands for one character.
  std::vector<uint32_t> labelOf(codeCount, zhg::kLabels);
  for (uint32_t label = 0; label < zhg::kLabels; ++label) {
    const uint32_t code = index.codes[label];
    if (code >= codeCount) {
      fail("label " + std::to_string(label) + " has code " + std::to_string(code) +
           ", past the codes");
    } else if (code != 0 && labelOf[code] != zhg::kLabels) {
      fail("code " + std::to_string(code) + " of two characters");
    } else if (code != 0) {
      labelOf[code] = label;
    }
  }
  if (errors->size() != before) return false;
  for (uint32_t code = 1; code < codeCount; ++code) {
    if (labelOf[code] == zhg::kLabels) fail("code " + std::to_string(code) + " of no character");
  }
  auto symbolByte = [&](uint32_t byte) {
    return byte >= zhg::kFirstMappedByte && byte < 255 &&
           view.symbolMap[byte - zhg::kFirstMappedByte] != kUnmapped;
  };
  auto classByte = [&](uint32_t byte) {
    return byte >= zhg::kFirstMappedByte && byte < 255 &&
           view.classMap[byte - zhg::kFirstMappedByte] < format.classes;
  };
  // Every base but kLeafBase has one owner, a record, and every base lies a
  // code's worth of records before the end, so that walks read no further.
  constexpr uint32_t kRoot = UINT32_MAX;
  std::map<uint32_t, uint32_t> ownerOf;
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t base = zhg::RecordBase(index.records[r]);
    if (base == zhg::kLeafBase) continue;
    if (base == 0) {
      fail("record " + std::to_string(r) + " has the root's base");
    } else if (base > count - codeCount) {
      fail("record " + std::to_string(r) + ": base " + std::to_string(base) +
           " lies too close to the end");
    } else if (!ownerOf.emplace(base, r).second) {
      fail("record " + std::to_string(r) + ": base " + std::to_string(base) +
           " shared with another node");
    }
  }
  // The first records are the root's children, one per code. A later record
  // holds a node when the base that leads there with its label is a node's:
  // that node is its parent. Any other record is empty.
  std::vector<uint32_t> parentOf(count, kRoot);
  std::vector<bool> isNode(count, false);
  std::map<uint32_t, bool> hasChild;
  for (uint32_t r = 0; r < count; ++r) {
    const uint64_t record = index.records[r];
    const uint32_t label = zhg::RecordLabel(record);
    if (r < codeCount) {
      if (label != r) {
        fail("record " + std::to_string(r) + " of the first characters has label " +
             std::to_string(label));
      }
      if (r == 0 && record != zhg::MakeRecord(0, zhg::kNoReading, 0, zhg::kLeafBase)) {
        fail("record 0, of no character, leads somewhere");
      }
      isNode[r] = true;
      continue;
    }
    if (zhg::IsEmptyRecord(record)) continue;
    const auto owner = label > r ? ownerOf.end() : ownerOf.find(r - label);
    if (label == 0 || label >= codeCount) {
      fail("record " + std::to_string(r) + ": label " + std::to_string(label) +
           " outside the codes");
    } else if (owner == ownerOf.end()) {
      fail("record " + std::to_string(r) + " lies where no node has a child");
    } else {
      isNode[r] = true;
      parentOf[r] = owner->second;
      hasChild[owner->first] = true;
    }
  }
  for (const auto& owner : ownerOf) {
    if (hasChild.count(owner.first) == 0) {
      fail("base " + std::to_string(owner.first) + " of record " + std::to_string(owner.second) +
           " has no child");
    }
  }
  // Each node leads back to the root within the longest key, so the nodes
  // make up one tree. Its character is two bytes of the key alphabet: a
  // class's byte then a symbol's for a one-character key, two symbols'
  // bytes for a later character (a first record that leads nowhere may
  // stand for any). Its reading is its own, of a key of its depth that lies
  // inside the readings and is no longer than the longest output, or its
  // parent's (none at the root).
  const size_t readingsSize = index.readings.size() - zhg::kReadingSlack;  // the slack follows
  const uint64_t nowhere = zhg::MakeRecord(0, zhg::kNoReading, 0, zhg::kLeafBase);
  for (uint32_t r = 0; r < count; ++r) {
    if (!isNode[r]) continue;
    const uint64_t record = index.records[r];
    const std::string where = "record " + std::to_string(r) + ": ";
    uint32_t depth = 1;
    uint32_t up = parentOf[r];
    while (up != kRoot && depth <= static_cast<uint32_t>(format.maxSpan / 2)) {
      up = parentOf[up];
      ++depth;
    }
    if (up != kRoot) {
      fail(where + "not reached from the root within the longest key");
      continue;
    }
    const uint32_t code = zhg::RecordLabel(record);
    if (depth > 1 || (record & ~uint64_t{0xFFFF}) != nowhere) {
      const uint32_t label = code < codeCount ? labelOf[code] : zhg::kLabels;
      if (label == zhg::kLabels ||
          !(depth == 1 ? classByte(label & 0xFF) : symbolByte(label & 0xFF)) ||
          !symbolByte(label >> 8)) {
        fail(where + "code " + std::to_string(code) + " of a character outside the key alphabet");
      }
    }
    const uint32_t at = zhg::RecordReading(record);
    const uint32_t pairs = zhg::RecordPairs(record);
    const uint64_t parent = parentOf[r] == kRoot ? nowhere : index.records[parentOf[r]];
    if (pairs == depth) {
      if (at >= readingsSize || readingsSize - at - 1 < index.readings[at] ||
          index.readings[at] > format.longestOutput) {
        fail(where + "reading at " + std::to_string(at) + " outside the readings or too long");
      }
    } else if (pairs != zhg::RecordPairs(parent) || at != zhg::RecordReading(parent)) {
      fail(where + "a reading of a key of " + std::to_string(pairs) +
           " characters, neither its own nor its parent's");
    }
  }
  return errors->size() == before;
}

zhg::KeyIndex ViewOf(const KeyIndexTables& index) {
  zhg::KeyIndex view;
  view.code = index.codes.data();
  view.codes = index.codeCount;
  view.records = static_cast<uint32_t>(index.records.size());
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
