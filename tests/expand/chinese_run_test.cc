/*
 * Tests ExpandChineseRun, which splits a span into words, digits and symbols and writes each piece
 * between its own marks with its own TkExpansion token. Words are read by the host or the tables,
 * and their character codes go into the annotation as hex digits. A change between digits and
 * words also starts a new TkText token in the output. Queued tokens are moved to the syllable they
 * stood before.
 */
#include "expander_fixture.h"

namespace zhg {
namespace {

class ChineseRunTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    auto& words = fake::tables().words;
    words[Gb("中国")] = "zhong1guo2";
    words[Gb("啊哈")] = "a1ha4";
    auto& chars = fake::tables().chars;
    chars[Gb("人")] = "ren2";
    chars[Gb("°")] = "du4";
    chars[Gb("℃")] = "she4shi4du4";
    chars[Gb("、")] = ",";
  }
};

TEST_F(ChineseRunTest, WordGetsReadingAndCodes) {
  Expanding(TxChinese, 300, 4, 4);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国"), 50), 12);
  EXPECT_EQ(Expanded(), Marked("zhong1guo2"));
  // The four bytes of the word make eight hex digits, filled up with '~' to the ten bytes of the
  // reading, so text and annotation stay equally long.
  EXPECT_EQ(Annotation(), Marked("d6d0b9fa~~"));
  EXPECT_EQ(Tokens(output), (std::vector<Tok>{{TkText, 300, 4, 0, 4, TxLookedUp},
                                              {TkExpansion, 300, 4, 50, 12, 0}}));
}

TEST_F(ChineseRunTest, DigitsThenWordStartANewRunToken) {
  Expanding(TxChinese, 300, 8, 8);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("１２中国"), 50), 16);
  EXPECT_EQ(Expanded(), Marked("12") + Marked("zhong1guo2"));
  EXPECT_EQ(Annotation(), Marked("~~") + Marked("d6d0b9fa~~"));
  // The first run token is cut to the 4 bytes of the digits, and the second takes over at source
  // 304 and output 54, directly behind the 4 bytes written.
  EXPECT_EQ(Tokens(output), (std::vector<Tok>{{TkText, 300, 4, 0, 4, TxDigits},
                                              {TkExpansion, 300, 4, 50, 4, 0},
                                              {TkText, 304, 4, 54, 12, TxLookedUp},
                                              {TkExpansion, 304, 4, 54, 12, 0}}));
}

TEST_F(ChineseRunTest, DigitsAfterAWordGetTheirOwnRunToken) {
  Expanding(TxChinese, 300, 8, 8);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国３")), 15);
  // In this order the first run token keeps its source length of 8; the digits get a token of
  // their own at 304.
  EXPECT_EQ(Tokens(output), (std::vector<Tok>{{TkText, 300, 8, 0, 8, TxLookedUp},
                                              {TkExpansion, 300, 4, 0, 12, 0},
                                              {TkText, 304, 2, 12, 3, TxDigits},
                                              {TkExpansion, 304, 2, 12, 3, 0}}));
}

TEST_F(ChineseRunTest, SymbolsAndTheDegreeCode) {
  struct Case {
    std::string span;
    uint16_t spanOffset;
    std::string text, notes;
    uintptr_t value;
    uint32_t outLen;
  } cases[] = {
      {Gb("℃"), 0, "she4shi4du4", "b6c8~~~~~~~", TxLookedUp, 77},
      {Gb("°"), 5, "du4~", "b6c8", TxSymbols, 6},
      {Gb("、"), 5, ",", ",", TxSymbols, 3},
      {Gb("、"), 0, ",", ",", TxLookedUp, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.span));
    TearDown();
    SetUp();
    Expanding(TxChinese, 300, 2, 77);
    EXPECT_EQ(Run(ExpandChineseRun, c.span, 0, 0, c.spanOffset), c.text.size() + 2);
    EXPECT_EQ(Expanded(), Marked(c.text));
    EXPECT_EQ(Annotation(), Marked(c.notes));
    EXPECT_EQ(output.head->value, c.value);
    EXPECT_EQ(output.head->outLen, c.outLen);
  }
}

TEST_F(ChineseRunTest, SymbolAfterWordKeepsTheRun) {
  Expanding(TxChinese, 300, 6);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国、"), 0, 0, 9), 15);
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_EQ(Tokens(output).size(), 3u) << "no new run token for the symbol";
}

TEST_F(ChineseRunTest, ControlBetweenSyllablesGoesToTheSecond) {
  Expanding(TxChinese, 300, 4);
  Pend(TkRate, 1000 + 2 + 2, 3);  // between 中 and 国; the span starts at chunk offset 2
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国"), 50, 1000, 2), 12);
  // The second syllable begins behind the open mark and the six bytes of "zhong1".
  EXPECT_EQ(Placed().back(), (Tok{TkRate, 0, 0, 50 + 1 + 6, 0, 3}));
}

// Syllable starts are found by the tone digits in the reading. This one has none, so the token
// falls back to the first byte behind the open mark, 50 + 1.
TEST_F(ChineseRunTest, ReadingWithoutEnoughDigitsPutsTokensAtTheStart) {
  UseHostDictionary();
  host.dictionary.Add(Gb("中国"), "zhongguo");
  Expanding(TxChinese, 300, 4);
  Pend(TkRate, 2, 3);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国"), 50), 10);
  EXPECT_EQ(Placed().back().outPos, 51u);
}

TEST_F(ChineseRunTest, MergedTokensAcrossARemovedControl) {
  // 中 | ESC sequence (7 source bytes, no text) | 国: two TxChinese tokens.
  Expanding(TxChinese, 300, 2);
  Pend(TkRate, 2, 4, 302);
  Pend(TkText, 2, TxChinese, 309);
  Pend(TkMark, 4, 1, 311);  // before 人
  // The word is recognised across the token boundary: its source runs from 300 to 310, so srcLen
  // is 309 + 2 - 300 = 11 although only four bytes are text. The TkText in between is taken out of
  // the list, as one expansion now covers both parts.
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国人")), 18);
  EXPECT_EQ(Expanded(), Marked("zhong1guo2") + Marked("ren2"));
  std::vector<Tok> placed = Placed();
  ASSERT_EQ(placed.size(), 4u);
  EXPECT_EQ(placed[0], (Tok{TkExpansion, 300, 11, 0, 12, 0})) << "srcLen covers the gap";
  EXPECT_EQ(placed[1], (Tok{TkRate, 302, 0, 7, 0, 4}));
  EXPECT_EQ(placed[2], (Tok{TkExpansion, 311, 2, 12, 6, 0}));
  EXPECT_EQ(placed[3], (Tok{TkMark, 311, 0, 13, 0, 1}));
  EXPECT_EQ(pending.head, nullptr) << "the merged token was released";
}

TEST_F(ChineseRunTest, UnreadableCharacterIsDropped) {
  UseHostDictionary();
  Expanding(TxChinese, 300, 6);
  Pend(TkMark, 2, 1);
  PendTag(2, "\x1b\\PRN=z\\");
  Pend(TkMark, 4, 2);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("人屹人"), 30), 12);
  EXPECT_EQ(Expanded(), Marked("ren2") + Marked("ren2"));
  std::vector<Tok> placed = Placed();
  ASSERT_EQ(placed.size(), 4u);
  // The first character fills 30 to 35. The dropped one opens no marks, so its token goes to 36
  // itself, while the token of the third character goes to 37, behind the new open mark.
  EXPECT_EQ(placed[1], (Tok{TkMark, 0, 0, 36, 0, 1})) << "at the end, no marker offset";
  EXPECT_EQ(placed[3], (Tok{TkMark, 0, 0, 37, 0, 2}));
}

// Line ends are left out of the lookup, so a word broken over two lines still matches its table
// entry. Blanks produce no output, yet a token on the last byte must be placed even when the whole
// span yields nothing.
TEST_F(ChineseRunTest, BlanksInsideAndAtTheEnd) {
  struct Case {
    const char* name;
    std::string span;
    std::string text;
  } cases[] = {
      {"line feed inside a word", Gb("中") + "\n" + Gb("国"), Marked("zhong1guo2")},
      {"CR LF inside a word", Gb("中") + "\r\n" + Gb("国"), Marked("zhong1guo2")},
      {"trailing space", Gb("人") + " ", Marked("ren2")},
      {"trailing line feed", Gb("人") + "\n", Marked("ren2")},
      {"line ends only", "\r\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Expanding(TxChinese);
    Pend(TkMark, static_cast<uint32_t>(c.span.size() - 1), 9);
    EXPECT_EQ(Run(ExpandChineseRun, c.span), c.text.size());
    EXPECT_EQ(Expanded(), c.text);
    EXPECT_EQ(pending.head, nullptr) << "every token of the span placed";
  }
}

TEST_F(ChineseRunTest, HostReadingsAtTheLimit) {
  UseHostDictionary();
  std::string longest(250, 'a');
  longest.back() = '1';
  host.dictionary.Add(Gb("中国"), longest);                               // 256-byte answer
  // With the 6-byte frame this answer is 257 bytes long, one more than accepted, so the table
  // reading "ren2" is used.
  host.dictionary.AddRaw(Gb("人"), "\x11/>" + std::string(251, 'b') + "\x11<>");  // 257
  Expanding(TxChinese);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中国人")), 252 + 6);
  EXPECT_EQ(Expanded(), Marked(longest) + Marked("ren2")) << "a 250-byte reading is kept whole";
  EXPECT_EQ(Annotation().substr(0, 10), "\x10" "d6d0b9fa~");
}

TEST_F(ChineseRunTest, EmptyHostReadingLeavesTheCodes) {
  UseHostDictionary();
  host.dictionary.Add(Gb("中"), "");
  Expanding(TxChinese);
  Pend(TkMark, 1);
  EXPECT_EQ(Run(ExpandChineseRun, Gb("中"), 4), 6);
  // An empty reading still makes a piece: '~' fills the text to the length of the four hex digits,
  // and two marks bring it to 6 bytes.
  EXPECT_EQ(Expanded(), Marked("~~~~"));
  EXPECT_EQ(Annotation(), Marked("d6d0"));
  EXPECT_EQ(Placed().back(), (Tok{TkMark, 0, 0, 5, 0, 0}));
}

}  // namespace
}  // namespace zhg
