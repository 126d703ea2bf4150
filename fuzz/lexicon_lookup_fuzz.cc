// The lexicon lookups over fuzzed spans and keys, on the built-in tables
// (every answer checked against the data files) and on damaged copies of
// them (no read outside a table, no write outside the room the caller
// guarantees). Input: a selector byte, the span start and length, in
// damage mode up to four patches, then the text.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lexicon/lexicon_lookup.h"
#include "lexicon/packed_lexicon.h"
#include "lexicon_oracle.h"

namespace {

using zhg::PackedLexicon;

// A lexicon whose tables are copies in blocks of their exact size, so that
// the address sanitizer sees any read past one of them.
struct DamagedLexicon {
  // The blocks stand in the order of fields and sizes below. The lexicon points into them, so a
  // plain copy of this struct would still point at the blocks of its source.
  std::vector<std::vector<uint8_t>> tables;
  PackedLexicon lexicon;

  explicit DamagedLexicon(const PackedLexicon& from) : lexicon(from) {
    const zhg::LexiconFormat& f = *from.format;
    const uint8_t** fields[] = {&lexicon.symbolMap,   &lexicon.classMap,   &lexicon.keyLength,
                                &lexicon.lengthRows,  &lexicon.keyArea,    &lexicon.offsetTable,
                                &lexicon.stringArea,  &lexicon.pairTable};
    const size_t sizes[] = {zhg::kMappedBytes,     zhg::kMappedBytes,     f.keyLengthSize,
                            size_t{f.maxSpan} * f.rowSize, from.keyAreaSize, from.offsetTableSize,
                            from.stringAreaSize,   2 * size_t{from.pairCodes}};
    // Each pointer, first copied from the source, is redirected to its own block. When the outer
    // vector grows it moves the inner ones, which keep their heap blocks, so addresses stored in
    // earlier rounds stay valid.
    for (size_t i = 0; i < 8; ++i) {
      tables.emplace_back(*fields[i], *fields[i] + sizes[i]);
      if (tables.back().empty()) tables.back().push_back(0);  // a valid address for data()
      *fields[i] = tables.back().data();
    }
  }
  // Both indexes wrap, so every fuzzed value hits some byte: offset 10 in a 4-byte table changes
  // byte 2. The byte that pads an empty table keeps the second modulo from dividing by zero.
  void Patch(uint8_t table, uint16_t at, uint8_t mask) {
    std::vector<uint8_t>& t = tables[table % tables.size()];
    t[at % t.size()] ^= mask;
  }
};

const PackedLexicon& BuiltIn(int which) {
  switch (which) {
    case 0: return zhg::BopomofoLexicon;
    case 1: return zhg::CharDescriptionLexicon;
    case 2: return zhg::CharLexicon;
    default: return zhg::WordLexicon;
  }
}

// The numbering must match BuiltIn, or a lexicon would be judged by the data of another.
const std::map<std::string, std::string>& Expected(int which) {
  const fuzz::LexiconOracle& o = fuzz::Oracle();
  switch (which) {
    case 0: return o.bopomofo;
    case 1: return o.descriptions;
    case 2: return o.chars;
    default: return o.words;
  }
}

// s is the zero-based start and d the span length minus one, so d = -1 is an empty span. With a
// null oracle only the position, bounds and filler rules are checked.
void CheckSpan(const PackedLexicon& lexicon, const std::map<std::string, std::string>* oracle,
               int s, int d, const std::string& given) {
  const int longest = lexicon.format->longestOutput;
  // Room for whichever ends later, the span or the longest output: s = 2, d = 3 and longest = 10
  // give max(6, 12) = 12 bytes.
  const size_t size = static_cast<size_t>(std::max(s + d + 1, s + longest));
  std::vector<uint8_t> text(size, 'X');
  std::vector<uint8_t> parallel(size, '.');
  std::memcpy(text.data(), given.data(), std::min(given.size(), size));
  const std::vector<uint8_t> textBefore = text;
  const std::vector<uint8_t> parallelBefore = parallel;

  zhg::LexiconWork work;
  work.text = text.data();
  work.parallelText = parallel.data();
  // Positions go in one-based and inclusive: s = 2 and d = 1 become 3 and 4.
  int16_t start = static_cast<int16_t>(s + 1);
  int16_t end = static_cast<int16_t>(s + d + 1);
  const bool found = zhg::LookupSpan(lexicon, &work, &start, &end);
  const int e = s + d;
  // Cut from the copy, because a successful lookup rewrites the text in place.
  const std::string key(textBefore.begin() + s, textBefore.begin() + std::max(s, e + 1));
  if (!found) {
    FUZZ_CHECK(start == s + 1 && end == e + 1, "positions moved on failure");
    FUZZ_CHECK(text == textBefore && parallel == parallelBefore, "texts changed on failure");
    if (oracle != nullptr && d >= 0) FUZZ_CHECK(oracle->count(key) == 0, "listed key not found");
    return;
  }
  FUZZ_CHECK(d >= 0 && d < lexicon.format->maxSpan, "span length outside the lexicon's keys");
  // lastWritten is an inclusive index, so an empty output leaves it at s - 1 and n is 0.
  const int n = work.lastWritten - s + 1;
  FUZZ_CHECK(n >= 0 && n <= longest, "output length " + std::to_string(n));
  FUZZ_CHECK(work.oldEnd == e, "oldEnd");
  // The last index the lookup may touch. With s = 2 and e = 4, an output of 1 byte gives r = 4 and
  // filler in text[3..4]; an output of 5 bytes gives r = 6 and filler in parallel[5..6].
  const int r = std::max(std::max(s, s + n - 1), e);
  FUZZ_CHECK(start == s + 1 && end == r + 1, "positions after success");
  for (int i = 0; i < static_cast<int>(size); ++i) {
    if (i < s || i > r) {
      FUZZ_CHECK(text[i] == textBefore[i], "text written outside the span at " + std::to_string(i));
    } else if (i >= s + n) {
      FUZZ_CHECK(text[i] == '~', "no filler after a short output");
    }
    if (i > e && i <= r) {
      FUZZ_CHECK(parallel[i] == '~', "no filler in the parallel text");
    } else {
      FUZZ_CHECK(parallel[i] == parallelBefore[i], "parallel text written at " + std::to_string(i));
    }
  }
  if (oracle != nullptr) {
    auto it = oracle->find(key);
    FUZZ_CHECK(it != oracle->end(), "found a key the data does not list");
    FUZZ_CHECK(std::string(text.begin() + s, text.begin() + s + n) == it->second,
               "output differs from the data");
  }
}

// last is the index of the final key byte. For -1 the buffer still has one byte, so data() is
// usable, while keyText is empty.
void CheckWord(const PackedLexicon& lexicon, const std::map<std::string, std::string>* oracle,
               int last, const std::string& given) {
  std::vector<uint8_t> key(static_cast<size_t>(std::max(last + 1, 1)), 'X');
  std::memcpy(key.data(), given.data(), std::min(given.size(), key.size()));
  // One byte more than the longest output, for the NUL. The nonzero fill shows both a write on
  // failure and a missing terminator.
  std::vector<uint8_t> output(lexicon.format->longestOutput + 1u, '.');
  zhg::WordLookupWork work;
  work.keyText = key.data();
  work.outputBuffer = output.data();
  const bool found = zhg::LookupWordIn(lexicon, &work, static_cast<int16_t>(last));
  const std::string keyText(key.begin(), key.begin() + std::max(last + 1, 0));
  if (!found) {
    // A damaged string may fail half-way through its expansion into the
    // output buffer; callers take the buffer only after success.
    if (oracle == nullptr) return;
    FUZZ_CHECK(output == std::vector<uint8_t>(output.size(), '.'), "output written on failure");
    if (last >= 0) FUZZ_CHECK(oracle->count(keyText) == 0, "listed word not found");
    return;
  }
  const auto nul = std::find(output.begin(), output.end(), 0);
  FUZZ_CHECK(nul != output.end(), "output without its NUL");
  if (oracle != nullptr) {
    auto it = oracle->find(keyText);
    FUZZ_CHECK(it != oracle->end(), "found a word the data does not list");
    FUZZ_CHECK(std::string(output.begin(), nul) == it->second, "reading differs from the data");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t selector = in.Byte();
  // Bits 0 and 1 choose the lexicon and bit 2 the damage: selector 6 is the damaged CharLexicon.
  const int which = selector & 3;
  const bool damaged = (selector & 4) != 0;
  const PackedLexicon& builtIn = BuiltIn(which);
  const int s = in.Byte() % 8;
  // Lengths from -1 (empty span) to two past the longest key.
  const int d = in.Byte() % (builtIn.format->maxSpan + 3) - 2 + 1;

  const PackedLexicon* lexicon = &builtIn;
  const std::map<std::string, std::string>* oracle = &Expected(which);
  std::unique_ptr<DamagedLexicon> copy;
  if (damaged) {
    copy = std::make_unique<DamagedLexicon>(builtIn);
    for (int patches = in.Byte() % 5; patches > 0; --patches) {
      // Read into locals first, since the evaluation order of call arguments is unspecified and a
      // kept input must replay the same patches.
      uint8_t table = in.Byte();
      uint16_t at = in.Word();
      // The set low bit makes the mask nonzero, so each patch flips something.
      copy->Patch(table, at, in.Byte() | 1);
    }
    lexicon = &copy->lexicon;
    // Damaged tables may give other answers, so the data files no longer apply.
    oracle = nullptr;
  }
  const std::string text = in.Rest();
  if (which == 3) {
    CheckWord(*lexicon, oracle, d, text);
  } else {
    CheckSpan(*lexicon, oracle, s, d, text);
  }
  return 0;
}
