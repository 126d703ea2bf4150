/*
 * Checks how an alphanumeric run becomes one unit: an open mark, the text, a close mark, then any
 * trailing spaces. Double-byte characters are read from the fake character table that the fixture
 * fills, and a host dictionary, once a test switches it on, may answer for the whole run. The
 * tests compare the byte count, both texts, the class left in the expanded token and the places
 * pending tokens move to. Spans go in through Run as NUL-terminated copies, except where a SpanJob
 * states the length.
 */
#include "expander_fixture.h"

namespace zhg {
namespace {

class AlphanumericTest : public ExpanderTest {
 protected:
  void SetUp() override {
    // Has to come first, since it empties the tables that are filled below. Tests that restart the
    // fixture in a loop get these readings again through the same override.
    ExpanderTest::SetUp();
    auto& chars = fake::tables().chars;
    chars[Gb("、")] = ",";
    chars[Gb("±")] = "#19";
    chars[Gb("°")] = "du4";
    chars[Gb("℃")] = "she4shi4du4";
    chars[Gb("Ａ")] = "a";
    chars[Gb("※")] = "\xAC?";  // no reading
  }
};

TEST_F(AlphanumericTest, ExpandsAndClassesByContent) {
  // Letters and digits are annotated with '~', while symbols and readings appear in the annotation
  // as they do in the text. The reading "#19" comes out as the single byte 19, \x13, and still
  // lets the run class as digits. Three dots class as symbols at span offset 4 but as alphanumeric
  // at 0.
  struct Case {
    std::string span;
    uint16_t spanOffset;
    std::string text;   // between the markers
    std::string notes;  // between the markers
    uintptr_t value;
  } cases[] = {
      {"ABC", 0, "ABC", "~~~", TxAlphanumeric},
      {"12", 0, "12", "~~", TxDigits},
      {"...", 4, "...", "...", TxSymbols},
      {"...", 0, "...", "...", TxAlphanumeric},
      {"a" + Gb("、") + "b", 0, "a,b", "~,~", TxAlphanumeric},
      {Gb("±") + "1", 0, "\x13" "1", "\x13~", TxDigits},
      {"5" + Gb("°"), 0, "5du4", "~du4", TxAlphanumeric},
      {Gb("℃"), 3, "she4shi4du4", "she4shi4du4", TxAlphanumeric},
      {"x" + Gb("※") + "y" + Gb("中"), 0, "xy", "~~", TxAlphanumeric},
      {"ab\xB0", 0, "ab", "~~", TxAlphanumeric},  // a lone lead byte at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.span));
    TearDown();
    SetUp();
    Expanding(TxAlphanumeric, 60, 8);
    uint16_t n = Run(ExpandAlphanumericRun, c.span, 10, 0, c.spanOffset);
    // The two extra bytes are the marks: 5° gives the 4 bytes 5du4 and a count of 6.
    EXPECT_EQ(n, c.text.size() + 2);
    EXPECT_EQ(Visible(Expanded()), Visible(Marked(c.text)));
    EXPECT_EQ(Visible(Annotation()), Visible(Marked(c.notes)));
    EXPECT_EQ(output.head->value, c.value);
    EXPECT_EQ(output.head->outLen, n);
    EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 60, 8, 10, n, 0}}));
  }
}

// Units are built in place behind the texts' held bytes when both have room,
// else aside and appended; a NUL that a reading brings in ends both texts
// either way, as an append of the unit would.
TEST_F(AlphanumericTest, UnitsInPlaceAndAsideAgree) {
  struct Case {
    const char* name;
    std::string span;
    bool host;
  } cases[] = {
      {"plain", "AB  ", false},
      {"a reading", "a" + Gb("、") + "b ", false},
      {"a NUL in a reading", "a" + Gb("¤") + "b", false},
      {"a host answer", "WHO", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Result {
      uint16_t n;
      uint16_t held, noted;
      std::string text, notes;
      std::vector<Tok> placed;
    } results[2];
    // Pass 0 starts with new texts, pass 1 with texts that have storage to spare. Only the way a
    // unit is put together may differ, so the passes are compared with each other.
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
      TearDown();
      SetUp();
      // Set after SetUp, which empties the table. The length of 3 keeps the NUL and the y behind
      // it; without it the reading would be just x.
      fake::tables().chars[Gb("¤")] = std::string("x\0y", 3);
      if (c.host) UseHostDictionary();
      host.dictionary.Add("WHO", "world health organisation");
      if (inPlace == 1) {
        // Storage with room, nothing held.
        ASSERT_EQ(AppendText(expanded, std::string(300, 's').c_str()), 1);
        ASSERT_EQ(AppendText(annotation, std::string(300, 's').c_str()), 1);
        ClearText(expanded);
        ClearText(annotation);
      }
      Expanding(TxAlphanumeric, 60, 8);
      Pend(TkMark, 3, 1);
      Result& r = results[inPlace];
      r.n = Run(ExpandAlphanumericRun, c.span, 10);
      r.held = TextRemaining(expanded);
      r.noted = TextRemaining(annotation);
      r.text = Expanded();
      r.notes = Annotation();
      r.placed = Placed();
    }
    EXPECT_EQ(results[0].n, results[1].n);
    EXPECT_EQ(results[0].held, results[1].held);
    EXPECT_EQ(results[0].noted, results[1].noted);
    EXPECT_EQ(Visible(results[0].text), Visible(results[1].text));
    EXPECT_EQ(Visible(results[0].notes), Visible(results[1].notes));
    EXPECT_EQ(results[0].placed, results[1].placed);
    // The left side counts the bytes held, the right side those before the first NUL, so anything
    // kept behind the NUL would make them differ.
    EXPECT_EQ(results[1].held, results[1].text.size()) << "the texts end at their NULs";
  }
}

// A span handed over with its length may hold a NUL: the host is shown what
// comes before it, however long the span.
TEST_F(AlphanumericTest, HostSeesTheSpanUpToANul) {
  // A span of 130 bytes without a NUL would be too long to offer to the host; here only the 5
  // bytes before the NUL count.
  for (uint16_t length : {uint16_t{6}, uint16_t{130}}) {
    SCOPED_TRACE(length);
    TearDown();
    SetUp();
    UseHostDictionary();
    host.dictionary.Add("abcde", "ay bee");
    Expanding(TxAlphanumeric);
    // One byte longer than the span, so that the byte behind it exists and can be checked
    // afterwards. Copying 6 bytes takes the literal's NUL along.
    std::vector<char> span(length + 1, 'q');
    std::memcpy(span.data(), "abcde", 6);
    const SpanJob job = {&lexicon, expanded, annotation, &output, &pending,
                         span.data(), length, 0, 0, 0};
    EXPECT_EQ(ExpandAlphanumericSpan(job), 8);
    EXPECT_EQ(Expanded(), Marked("ay bee"));
    EXPECT_EQ(host.dictionary.queries, std::vector<std::string>{"abcde"});
    EXPECT_EQ(span[length], 'q') << "the byte behind the span is put back";
  }
}

TEST_F(AlphanumericTest, TrailingSpacesStayBehindTheCloseMark) {
  Expanding(TxAlphanumeric);
  Pend(TkMark, 7 + 3, 1);  // at the second space
  Pend(TkRate, 7 + 1, 2);  // at B
  EXPECT_EQ(Run(ExpandAlphanumericRun, "AB  ", 20, 0, 7), 6);
  // The literal is split after \x10 because A and B are hex digits and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(Expanded(), "\x10" "AB\x11  ");
  EXPECT_EQ(Annotation(), "\x10~~\x11  ");
  // Tokens keep the order they were pended in, not that of their positions. B stands at 20 + 1 for
  // the open mark + 1 for A, which is 22.
  std::vector<Tok> placed = Placed();
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[1].outPos, 25u) << "second space: offset + 3 + 1 marker + 1 behind the close";
  EXPECT_EQ(placed[2].outPos, 22u);
}

TEST_F(AlphanumericTest, TokensFollowTheirCharacters) {
  UseHostDictionary();
  Expanding(TxAlphanumeric);
  std::string span = "a" + Gb("℃") + Gb("※") + "b";  // a, 2 bytes, 2 dropped bytes, b
  Pend(TkMark, 1, 1);   // first byte of ℃
  Pend(TkMark, 2, 2);   // its second byte
  Pend(TkMark, 3, 3);   // the dropped ※: where the next byte goes
  PendTag(5, "\x1b\\PRN=t\\");
  Pend(TkMark, 5, 5);   // at b
  Pend(TkMark, 6, 6);   // span end: not taken
  // The output is the open mark at 0, a at 1, the 11-byte reading at 2 to 12, b at 13 and the
  // close mark at 14. Both bytes of ℃ therefore map to 2, and the dropped ※ and b both map to 13.
  EXPECT_EQ(Run(ExpandAlphanumericRun, span), 15);
  EXPECT_EQ(Expanded(), Marked("ashe4shi4du4b"));
  std::vector<uint32_t> positions;
  for (const Tok& t : Placed()) positions.push_back(t.outPos);
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 2, 2, 13, 13}));
  EXPECT_EQ(pending.head->value, 6u);
  EXPECT_EQ(host.dictionary.queries.back(), "\x1b\\PRN=t\\");
}

TEST_F(AlphanumericTest, HostAnswerReadsTheWholeRun) {
  UseHostDictionary();
  host.dictionary.Add("WHO", "world health organisation");
  Expanding(TxAlphanumeric, 60, 3);
  // A host answer has no byte that matches byte 2 of the run, so the token goes to 1, just behind
  // the open mark.
  Pend(TkMark, 2);
  EXPECT_EQ(Run(ExpandAlphanumericRun, "WHO"), 27);
  EXPECT_EQ(Expanded(), Marked("world health organisation"));
  EXPECT_EQ(Annotation(), Marked(std::string(25, '~')));
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_EQ(output.head->outLen, 77u) << "left unchanged";
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 60, 3, 0, 27, 0}, {TkMark, 0, 0, 1, 0, 0}}));
}

TEST_F(AlphanumericTest, EmptyHostAnswer) {
  UseHostDictionary();
  host.dictionary.Add("ok", "");
  Expanding(TxAlphanumeric);
  Pend(TkMark, 1);
  // An empty answer gets no marks either, hence 0 and not 2, and the pending token stays on its
  // list.
  EXPECT_EQ(Run(ExpandAlphanumericRun, "ok"), 0);
  EXPECT_EQ(Expanded(), "");
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_NE(pending.head, nullptr);
}

TEST_F(AlphanumericTest, LimitsOfSpanAndExpansion) {
  // The limit of 63 is on the expanded bytes without the marks: 60 + 3 for du4 fits and returns
  // 65, 61 + 3 doesn't. Whether the host is asked depends on the span, up to 127 bytes, so a run
  // too long to copy can still be read by an answer: qqq gives 3 + 2.
  struct Case {
    const char* name;
    std::string span;
    bool host;
    uint16_t expected;
  } cases[] = {
      {"63 bytes out", std::string(63, 'x'), false, 65},
      {"64 bytes out", std::string(64, 'x'), false, 0},
      {"reading pushes past 63", std::string(61, 'x') + Gb("°"), false, 0},
      {"reading ends at 63", std::string(60, 'x') + Gb("°"), false, 65},
      {"127-byte span asks the host", std::string(127, 'q'), true, 5},
      {"128-byte span", std::string(128, 'q'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.host) UseHostDictionary();
    host.dictionary.Add(c.span, "qqq");
    Expanding(TxAlphanumeric);
    Pend(TkMark, 40);
    EXPECT_EQ(Run(ExpandAlphanumericRun, c.span, 9), c.expected);
    // A refused run still takes its pending token, moving it from byte 40 to the output offset 9,
    // and leaves the class and outLen of the expanded token alone.
    if (c.expected == 0) {
      EXPECT_EQ(Expanded(), "");
      EXPECT_EQ(output.head->value, TxAlphanumeric);
      EXPECT_EQ(output.head->outLen, 77u);
      EXPECT_EQ(Placed(), (std::vector<Tok>{{TkMark, 0, 0, 9, 0, 0}}));
    }
    EXPECT_EQ(host.dictionary.queries.size(), c.host && c.span.size() < 128 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zhg
