/*
 * Tests ExpandBopomofo, which gathers letters up to a tone mark, looks the group up and appends
 * its reading with a tone digit. All syllables of a span share one pair of marks and one
 * TkExpansion token, and groups without a reading vanish without ending the run.
 */
#include "expander_fixture.h"

namespace zhg {
namespace {

class BopomofoTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    auto& table = fake::tables().bopomofo;
    table[Gb("ㄓㄨㄥ")] = "zhong";
    table[Gb("ㄅㄚ")] = "ba";
    table[Gb("ㄚ")] = "a";
  }
};

TEST_F(BopomofoTest, SyllablesBecomeOneUnit) {
  // The marks －, ／, ˇ and ＼ give tones 1 to 4; ° or a missing mark at the end gives 5. A fourth
  // letter in a group discards all four, and collecting starts again with the next letter.
  struct Case {
    const char* name;
    std::string span;
    std::string text;
  } cases[] = {
      {"one syllable", Gb("ㄓㄨㄥ－"), "zhong1"},
      {"two syllables", Gb("ㄅㄚ／ㄓㄨㄥˇ"), "ba2zhong3"},
      {"no tone mark at the end", Gb("ㄅㄚ＼ㄚ"), "ba4a5"},
      {"light tone", Gb("ㄚ°"), "a5"},
      {"marks behind the letters", "\xA8\xC5\xA8\xDA\xA8\xEB\xA8\xC5\xA8\xDA\xA8\xEA", "ba1ba5"},
      {"four letters dropped", Gb("ㄓㄨㄥㄚㄅㄚ／"), "ba2"},
      {"unknown letters dropped", Gb("ㄓㄨ－ㄚ－"), "a1"},
      {"tone mark without letters", Gb("－ㄚ－"), "a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Expanding(TxBopomofo, 70, 8);
    uint16_t n = Run(ExpandBopomofo, c.span, 40);
    EXPECT_EQ(n, c.text.size() + 2);
    EXPECT_EQ(Expanded(), Marked(c.text));
    EXPECT_EQ(Annotation(), Marked(std::string(c.text.size(), '~')));
    EXPECT_EQ(output.head->value, TxLookedUp);
    EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 70, 8, 40, n, 0}}));
  }
}

TEST_F(BopomofoTest, TokensGoToTheirSyllable) {
  Expanding(TxBopomofo);
  // ㄅㄚ／ at 0..5, ㄓㄨㄥ at 6..11, ˇ at 12..13
  Pend(TkMark, 2, 1);   // inside the first letters
  Pend(TkMark, 4, 2);   // at the first tone mark: goes with the second syllable
  Pend(TkMark, 8, 3);   // inside the second letters
  Pend(TkMark, 12, 4);  // at the last tone mark: left for the pass
  // The open mark is at 40, "ba2" at 41 to 43, "zhong3" at 44 to 49 and the close mark at 50,
  // which makes 11 bytes.
  EXPECT_EQ(Run(ExpandBopomofo, Gb("ㄅㄚ／ㄓㄨㄥˇ"), 40), 11);
  std::vector<uint32_t> positions;
  for (const Tok& t : Placed()) positions.push_back(t.outPos);
  EXPECT_EQ(positions, (std::vector<uint32_t>{40, 41, 44, 44}));
  ASSERT_NE(pending.head, nullptr);
  EXPECT_EQ(pending.head->value, 4u);
}

TEST_F(BopomofoTest, NothingReadable) {
  Expanding(TxBopomofo);
  Pend(TkMark, 2, 1);
  EXPECT_EQ(Run(ExpandBopomofo, Gb("ㄓㄨ－"), 40), 0);
  // With no syllable left the marks are not written either, so the token lands at 40 and not at
  // 41.
  EXPECT_EQ(Expanded(), "");
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkMark, 0, 0, 40, 0, 1}}));
  EXPECT_EQ(Run(ExpandBopomofo, ""), 0);
}

TEST_F(BopomofoTest, LoneByteAtTheEndIsSafe) {
  Expanding(TxBopomofo);
  EXPECT_EQ(Run(ExpandBopomofo, Gb("ㄚ") + "\xA8"), 0) << "the odd byte spoils the syllable";
  // Here the tone mark has already completed "a1" before the odd byte comes, so 2 + 2 bytes
  // remain.
  EXPECT_EQ(Run(ExpandBopomofo, Gb("ㄚ－") + "\xA8"), 4);
}

}  // namespace
}  // namespace zhg
