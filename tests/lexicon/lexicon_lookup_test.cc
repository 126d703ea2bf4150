// The built-in lexicons through the lookups: the sample rows every data set
// carries, the packed form of a key, and the span rewrite at its edges.
#include "lexicon/lexicon_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexicon/packed_lexicon.h"
#include "lexicon_test_util.h"
#include "test_host.h"

namespace zhg {
namespace {

using lexicon_test::CheckRewrite;
using lexicon_test::Hex;
using lexicon_test::RunSpan;
using lexicon_test::RunWord;
using lexicon_test::SpanResult;
using testhost::Gb;

// One row of the sample test: the raw key bytes, the output expected for them and the lookup to
// run. The lexicon name goes only into the failure message.
struct SpanCase {
  const char* lexicon;
  SpanLookup lookup;
  std::string key;
  std::string output;
};

TEST(BuiltInLexicon, SampleRowsRewriteTheirSpans) {
  const std::vector<SpanCase> cases = {
      {"bopomofo", LookupBopomofoSpan, "\xA8\xC5\xA8\xDA", "ba"},
      {"bopomofo", LookupBopomofoSpan, "\xA8\xC6\xA8\xE7\xA8\xDD", "pie"},
      {"description", LookupDescriptionSpan, "b0a1a1", "a1ha4de5a1"},
      {"description", LookupDescriptionSpan, "b4afchuang1", "chuang1ba1de5chuang1"},
      {"char", LookupCharSpan, "\xA1\xA2", ","},
      {"char", LookupCharSpan, "\xA1\xC0", "#19"},
      {"char", LookupCharSpan, "\xA1\xE3", "du4"},
      {"char", LookupCharSpan, "\xB7\xF4", "fu1"},
  };
  for (const SpanCase& c : cases) {
    // Each key is tried at the head of the text and behind two bytes. Positions count from 1, so
    // the span starts at 1 for the empty prefix and at 3 after "ab"; a lookup that ignored the
    // start position would fail the second round.
    for (const std::string prefix : {"", "ab"}) {
      SpanResult r = RunSpan(c.lookup, c.key, prefix);
      EXPECT_EQ(CheckRewrite(r, prefix.size() + 1, c.key.size(), c.output), "")
          << c.lexicon << " key " << Hex(c.key) << " after " << prefix.size() << " bytes";
    }
  }
}

TEST(BuiltInLexicon, SampleWordsAndTheirBuffer) {
  struct WordCase {
    std::string word;
    std::string reading;
  } cases[] = {{Gb("啊哈"), "a1ha4"}, {Gb("本本主义"), "ben3ben3zhu3yi4"}};
  for (const WordCase& c : cases) {
    // The last argument is the index of the key's last byte, not its length: 啊哈 is 4 bytes in GB,
    // so it is 3 here. The reading a1ha4 must then account for 6 written bytes, its 5 characters
    // and the NUL.
    auto r = RunWord(LookupWord, c.word, static_cast<int>(c.word.size()) - 1);
    ASSERT_TRUE(r.found) << Hex(c.word);
    EXPECT_EQ(r.output, c.reading);
    EXPECT_EQ(r.written, c.reading.size() + 1) << "output and NUL only";
  }
}

TEST(BuiltInLexicon, WordKeysOfOtherLengthsOrBytesFail) {
  const std::string word = Gb("本本主义");
  // Here last decides how much of key is looked at: last + 1 bytes. The eight-byte word with last
  // 6 gives a seven-byte prefix, and four copies of it with last 14 give 15 bytes, one more than
  // the longest key. The byte cases run with last 3, so all four of their bytes count.
  struct {
    std::string key;
    int last;
    const char* why;
  } cases[] = {
      {word, 6, "a prefix of odd length"},
      {word, 0, "one byte (no one-byte entries)"},
      {word, -1, "an empty key"},
      {word + word + word + word, 14, "longer than the longest key"},
      {std::string("\xB1\xBE\xB1\xFF"), 3, "the byte 255"},
      {std::string("\xB1\xBE\x1F\xBE"), 3, "a byte below 33"},
      {std::string("\xA1\xA2\xB1\xBE"), 3, "a first byte that begins no key"},
      {std::string("\xB1\xBE\x41\xBE"), 3, "a byte outside the key alphabet"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RunWord(LookupWord, c.key, c.last).found) << c.why;
  }
}

// The packed key is the symbols of the bytes after the first, 6 or 7 bits
// each from the top bit on, the last byte padded with zeros.
TEST(PackKeyTest, PacksSymbolsFromTheTopBit) {
  // Worked row: symbols 1, 0, 22 at 6 bits are 000001 000000 010110; regrouped in eights and
  // padded with six zero bits that is 04 05 80. Four 6-bit symbols fill 3 bytes exactly, and nine
  // 7-bit symbols take 63 bits, so 8 bytes with a single padding bit.
  struct {
    std::vector<uint8_t> symbols;
    int bits;
    std::vector<uint8_t> packed;
  } cases[] = {
      {{1, 0, 22}, 6, {0x04, 0x05, 0x80}},  // ㄅㄚ: A8 C5 A8 DA
      {{63}, 6, {0xFC}},
      {{1, 2, 3, 4}, 6, {0x04, 0x20, 0xC4}},
      {{93}, 7, {0xBA}},
      {{1, 127, 0, 93, 5, 6, 7, 8, 9}, 7, {0x03, 0xFC, 0x05, 0xD0, 0xA1, 0x83, 0x88, 0x12}},
  };
  for (const auto& c : cases) {
    uint8_t packed[16];
    // The fill makes a stray write visible: the byte right after the expected key must still hold
    // 0xCC. The longest packed key here is 8 bytes, so that byte lies inside the buffer.
    std::memset(packed, 0xCC, sizeof packed);
    PackKey(c.symbols.data(), static_cast<int>(c.symbols.size()), c.bits, packed);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + c.packed.size()), c.packed)
        << c.symbols.size() << " symbols of " << c.bits << " bits";
    EXPECT_EQ(packed[c.packed.size()], 0xCC) << "wrote past the packed key";
  }
}

TEST(PackKeyTest, BuiltInBopomofoKeyAreaHoldsThePackedKey) {
  // Span length 4: key elements of 3 bytes from the row's keyOffset on.
  const uint8_t* row = BopomofoLexicon.lengthRows + 3 * kBopomofoFormat.rowSize;
  ASSERT_EQ(BopomofoLexicon.keyLength[3], 3);
  const int keyOffset = row[2] | (row[3] << 8);
  bool seen = false;
  // Bytes 4 and 5 of the row bound a half-open range of element numbers; the wanted element may
  // stand anywhere in it.
  for (int i = row[4]; i < row[5]; ++i) {
    const uint8_t* element = BopomofoLexicon.keyArea + keyOffset + 3 * i;
    seen = seen || (element[0] == 0x04 && element[1] == 0x05 && element[2] == 0x80);
  }
  EXPECT_TRUE(seen) << "no element 04 05 80 for ㄅㄚ";
}

TEST(BuiltInLexicon, RefusedSpansChangeNothing) {
  struct {
    SpanLookup lookup;
    std::string text;
    int16_t start, end;
    const char* why;
  } cases[] = {
      {LookupCharSpan, "\xB7\xF4", 1, 1, "one byte: no one-byte entries"},
      {LookupBopomofoSpan, "\xA8\xC5", 1, 1, "one byte: no one-byte entries"},
      {LookupDescriptionSpan, "b0a1a1", 1, 1, "one byte: no one-byte entries"},
      {LookupCharSpan, "\xB7\xF4\xB7", 1, 3, "longer than the longest key"},
      {LookupBopomofoSpan, "\xA8\xC5\xA8\xDA\xA8\xDA\xA8", 1, 7, "longer than the longest key"},
      {LookupDescriptionSpan, "b4afchuang11", 1, 12, "longer than the longest key"},
      {LookupCharSpan, "\xB7\xF4", 2, 1, "end before start"},
      {LookupCharSpan, "\xB7\xF4", 0, 1, "start before the text"},
      {LookupCharSpan, "\xB7\x20", 1, 2, "a byte below 33"},
      {LookupCharSpan, "\xFF\xF4", 1, 2, "the byte 255"},
      {LookupCharSpan, "\xB7\x41", 1, 2, "a trail byte outside the alphabet"},
      {LookupCharSpan, "\xA4\xA2", 1, 2, "a first byte that begins no key"},
      {LookupBopomofoSpan, "\xA8\xC5\xA8\xC4", 1, 4, "a letter outside the alphabet"},
      {LookupDescriptionSpan, "b0a1A1", 1, 6, "an uppercase letter in the key"},
  };
  // Both buffers are filled with known bytes and the work pointers are set one byte in, so that a
  // write just before position 1 shows up as well. A refused lookup must also leave start and end
  // as the caller passed them.
  for (const auto& c : cases) {
    uint8_t text[64];
    uint8_t parallel[64];
    std::memset(text, 'X', sizeof text);
    std::memset(parallel, '.', sizeof parallel);
    std::memcpy(text + 1, c.text.data(), c.text.size());  // one byte before it
    LexiconWork work;
    work.text = text + 1;
    work.parallelText = parallel + 1;
    int16_t start = c.start, end = c.end;
    EXPECT_FALSE(c.lookup(&work, &start, &end)) << c.why;
    EXPECT_EQ(start, c.start) << c.why;
    EXPECT_EQ(end, c.end) << c.why;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), c.text.size()), c.text) << c.why;
    EXPECT_EQ(text[0], 'X') << c.why;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(parallel), sizeof parallel),
              std::string(sizeof parallel, '.'))
        << c.why;
  }
}

TEST(BuiltInLexicon, LongerOutputMarksTheParallelText) {
  // 肤 at positions 1 and 2: fu1 from position 1, filler in the parallel
  // text at 0-based 2, end 3.
  SpanResult r = RunSpan(LookupCharSpan, "\xB7\xF4");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.text.substr(0, 4), "fu1X");
  EXPECT_EQ(r.parallel.substr(0, 4), "..~.");
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.end, 3);
}

TEST(BuiltInLexicon, ShorterOutputFillsTheSpan) {
  // ㄅㄚ: ba, then filler over the rest of the four span bytes, end stays 4.
  SpanResult r = RunSpan(LookupBopomofoSpan, "\xA8\xC5\xA8\xDA");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.text.substr(0, 5), "ba~~X");
  EXPECT_EQ(r.parallel.substr(0, 5), ".....");
  EXPECT_EQ(r.end, 4);
}

TEST(BuiltInLexicon, PositionsNearTheLimitAreRefusedWhenTheEndWouldNotFit) {
  // A rewrite whose end would pass the largest position fails untouched.
  static uint8_t text[32800];
  static uint8_t parallel[32800];
  std::memset(text, 'X', sizeof text);
  std::memcpy(text + 32765, "\xB7\xF4", 2);  // 0-based 32765..32766
  LexiconWork work;
  work.text = text;
  work.parallelText = parallel;
  // Position 32766 is index 32765. Three output bytes from there would end at position 32768, one
  // more than an int16_t can hold.
  int16_t start = 32766, end = 32767;
  EXPECT_FALSE(LookupCharSpan(&work, &start, &end)) << "fu1 would end at 32768";
  EXPECT_EQ(end, 32767);
  EXPECT_EQ(text[32765], 0xB7);
}

}  // namespace
}  // namespace zhg
