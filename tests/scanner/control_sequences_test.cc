// Embedded control sequences: escape letters, backslash tags, regions,
// blocks, unit flushes and preprocessor switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_harness.h"

namespace {

using scantest::Harness;
using scantest::Render;
using scantest::ScanText;

struct Case {
  std::string input;
  std::string expected;
};

// Every case follows a one-letter word, so that the control tokens come
// after "Unit=3 Text=17".
void RunAfterWord(const std::vector<Case>& cases, const std::string& prefix) {
  for (const Case& c : cases) {
    std::string got = ScanText("x" + prefix + c.input, false);
    std::string expected = "0 'x' Unit=3 Text=17" + (c.expected.empty() ? "" : " " + c.expected);
    EXPECT_EQ(got, expected) << "input '" << scantest::Show(prefix + c.input) << "'";
  }
}

TEST(ControlSequences, EscapeLettersAndClamping) {
  RunAfterWord(
      {
          {"R0", "Rate=1"},
          {"R12", "Rate=9"},
          {"r5", "Rate=5"},
          {"R99999999999", "Rate=9"},
          {"I0", "Pitch=1"},
          {"V99", "Vol=9"},
          {"S3", "S=3"},
          {"SF3", "Spk=131075"},
          {"sm0", "Spk=65537"},
          {"W0", "Wait=0"},
          {"W12", "Wait=9"},
          {"P0", "P=1"},
          {"B12", "Beep=9"},
          {"T7", "Tone=7"},
          {"T12", "Tone=9"},
          {"Ta", "Tone=10"},
          {"tF", "Tone=15"},
          {"AF", "Art=70"},
          {"ap", "Art=112"},
          {"N4294967295", "Mark=4294967295"},
          {"N0000000001", "Mark=1"},
          {"N4294967296", ""},
          {"N00000000001", ""},
          {"H0", "Pause=1"},
          {"H99999999", "Pause=10000000"},
          {"H99999999999999999999", "Pause=10000000"},
          {"@V", "Pos=86"},
          {"\"", "Quote=0"},
          {"M0", "Mode=3"},
          {"M2", "Mode=1"},
          {"F", "Reset=0"},
      },
      "\x1B");
  // An unknown letter drops the escape byte and stays text; so does a bad
  // part-of-speech letter.
  EXPECT_EQ(ScanText("x\x1Bqy", false), "0 'xqy' Unit=3 Text=17");
  EXPECT_EQ(ScanText("x\x1B@x", false), "0 'x@x' Unit=3 Text=17");
  EXPECT_EQ(ScanText("\x1BR5", true), "0 ' ' Unit=3[0+3>0+1] Rate=5[0+3>0+0]");
}

TEST(ControlSequences, BackslashTags) {
  RunAfterWord(
      {
          {"RATE=5\\", "Rate=5"},
          {"  rate = 5\\", "Rate=5"},
          {"\n\r\t rate=5\\", "Rate=5"},
          {"POS=N\\", "Pos=78"},
          {"PIT=0\\", "Pitch=1"},
          {"VOL=10\\", "Vol=9"},
          {"S=0\\", "S=1"},
          {"SPK=F3\\", "Spk=131075"},
          {"spk = m12\\", "Spk=65545"},
          {"WAIT=12\\", "Wait=9"},
          {"BEEP=0\\", "Beep=0"},
          {"TONE=7\\", "Tone=7"},
          {"TONE=c\\", "Tone=12"},
          {"TONE=E\\", "Tone=14"},
          {"ART=p\\", "Art=112"},
          {"MRK=4294967295\\", "Mark=4294967295"},
          {"MRK=4294967296\\", ""},
          {"PAU=0\\", "Pause=1"},
          {"PAU=123456789012\\", "Pause=10000000"},
          {"CHR=whisper\\", "Chr=8"},
          {"CHR=Normal\\", "Chr=0"},
          {"CHR=calm\\", "Chr=1"},
          {"CHR=noprosody\\", "Chr=6"},
          {"RST\\", "Reset=0"},
          {"\"quoted text\\", "Quote=0"},
          {"\\", ""},
          {"FOO=1\\", ""},
          {"R\\", ""},
          {"SPELL=ON\\", "Spell=1"},
          {"SPELL=OFF\\", ""},
          {"PRON=ADDR\\", "Pron=1"},
          {"pron=std\\", ""},
      },
      "\x1B\\");
}

TEST(ControlSequences, TagLengthsAndChanges) {
  struct Full {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Full> cases = {
      {"tag token runs to the closing backslash", "x\x1B\\  rate = 5\\",
       "0 'x' Unit=3[0+14>0+1] Text=17[0+1>0+1] Rate=5[1+13>1+0]"},
      {"rest of a tag is skipped", "x\x1B\\RATE=5x\\",
       "0 'x' Unit=3[0+11>0+1] Text=17[0+1>0+1] Rate=5[1+10>1+0]"},
      {"SPELL=ON twice gives one token of unchanged length",
       "x\x1B\\SPELL=ON\\\x1B\\SPELL=ON\\",
       "0 'x' Unit=3[0+23>0+1] Text=17[0+1>0+1] Spell=1[1+11>1+0]"},
      // A tag that yields no token stretches nothing else.
      {"mark beyond 32 bits", "ab\x1B\\MRK=99999999999\\",
       "0 'ab' Unit=3[0+20>0+2] Text=17[0+2>0+2]"},
      {"escape letters end at their digits", "\x1BH25x",
       "0 'x' Unit=3[0+5>0+1] Pause=25[0+4>0+0] Text=17[4+1>0+1]"},
  };
  for (const Full& c : cases) EXPECT_EQ(ScanText(c.input), c.expected) << c.name;
  // ESC F clears spelling and address pronunciation, in that order, before
  // its own token.
  EXPECT_EQ(ScanText("x\x1B\\SPELL=ON\\\x1B\\PRON=ADDR\\\x1B" "F", false),
            "0 'x' Unit=3 Text=17 Spell=1 Pron=1 Spell=0 Pron=0 Reset=0");
}

TEST(ControlSequences, SpellAndPronunciationCarryOver) {
  // Both modes are repeated at the start of every unit; a switch-off right
  // after a sentence end is dropped, as the new unit does not repeat it.
  EXPECT_EQ(ScanText("a\x1B\\SPELL=ON\\\x1B\\PRON=ADDR\\. b. \x1B\\SPELL=OFF\\c", false),
            "1 'a.' Unit=0 Text=17 Spell=1 Pron=1 ; 1 'b.' Unit=0 Spell=1 Pron=1 Text=17 ; "
            "0 'c' Unit=3 Pron=1 Text=17");
  EXPECT_EQ(ScanText("a\x1B\\PRON=ADDR\\. b. c", false),
            "1 'a.' Unit=0 Text=17 Pron=1 ; 1 'b.' Unit=0 Pron=1 Text=17 ; "
            "0 'c' Unit=3 Pron=1 Text=17");
  // Controls met after the sentence end follow the repeated mode.
  EXPECT_EQ(ScanText("a\x1B\\SPELL=ON\\. \x1BR5 b", false),
            "1 'a.' Unit=0 Text=17 Spell=1 ; 0 'b' Unit=3 Spell=1 Rate=5 Text=17");
  EXPECT_EQ(ScanText("a\x1B\\PRON=ADDR\\. \x1B\\PRON=STD\\b", false),
            "1 'a.' Unit=0 Text=17 Pron=1 ; 0 'b' Unit=3 Text=17");
  // Only the first switch-off goes; a later switch-on then stands for the
  // mode, which is not repeated.
  EXPECT_EQ(ScanText("a\x1B\\PRON=ADDR\\. \x1B\\PRON=STD\\\x1B\\PRON=ADDR\\b", false),
            "1 'a.' Unit=0 Text=17 Pron=1 ; 0 'b' Unit=3 Pron=1 Text=17");
  EXPECT_EQ(ScanText("a\x1B\\SPELL=ON\\. \x1B\\SPELL=OFF\\\x1B\\SPELL=ON\\c", false),
            "1 'a.' Unit=0 Text=17 Spell=1 ; 0 'c' Unit=3 Spell=1 Text=17");
}

TEST(ControlSequences, UnitFlushAndContinue) {
  EXPECT_EQ(ScanText("abc\x1B" "edef"),
            "1 'abc' Unit=1[0+5>0+3] Text=17[0+3>0+3] ; 0 'def' Unit=3[5+3>3+3] Text=17[5+3>3+3]");
  EXPECT_EQ(ScanText("\x1B" "eabc", false), "0 'abc' Unit=3 Text=17");
  EXPECT_EQ(ScanText("abc\x1B" "edef", false, true),
            "2 'abc' Unit=1 Text=17 ; 0 'def' Unit=3 Text=17");
  EXPECT_EQ(ScanText("end. \x1B" "e Next", false),
            "1 'end.' Unit=1 Text=17 ; 0 'Next' Unit=3 Text=17");
  // ESC c after a sentence end continues the sentence.
  EXPECT_EQ(ScanText("end.\x1B" "c more", false), "0 'end.more' Unit=3 Text=17 Text=17");
  EXPECT_EQ(ScanText("end. \x1BR5\x1B" "c more", false),
            "0 'end.more' Unit=3 Text=17 Rate=5 Text=17");
}

TEST(ControlSequences, ReadingModeSequences) {
  EXPECT_EQ(ScanText("a\x1BM3\nb", false), "2 'a' Unit=2 Text=17 Mode=4 ; 0 'b' Unit=3 Text=17");
  EXPECT_EQ(ScanText("a\x1BM3\x1BM2\nb", false), "0 'ab' Unit=3 Text=17 Mode=4 Mode=1 Text=17");
  // After a sentence end the sequence starts the next unit.
  EXPECT_EQ(ScanText("end. \x1BM9 Next", false),
            "1 'end.' Unit=0 Text=17 ; 0 'Next' Unit=3 Mode=4 Text=17");
  // ESC F leaves line mode.
  EXPECT_EQ(ScanText("a\x1BM3\x1B" "F\nb", false), "0 'ab' Unit=3 Text=17 Mode=4 Reset=0 Text=17");
}

TEST(ControlSequences, VerbatimRegionsAndBlocks) {
  struct Full {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Full> cases = {
      {"plus region copied and stretched", "\x1B/+ab c\x1B/+d",
       "0 'ab cd' Unit=3[0+11>0+5] Text=33[0+10>0+4] Text=17[10+1>4+1]"},
      {"tilde region keeps escape bytes that close nothing", "\x1B/~a\x1B" "b\x1B/~",
       "0 'a\\x1Bb' Unit=3[0+9>0+3] Text=48[0+9>0+3]"},
      {"block", "\x1B[te]x y\x1B[\\te]z",
       "0 'x yz' Unit=3[0+15>0+4] Block=1[0+5>0+0] Block=0[8+6>3+0] Text=17[14+1>3+1]"},
      {"end of input inside a plus region", "\x1B/+ab", "0 'ab' Unit=3[0+5>0+2] Text=33[0+5>0+2]"},
      {"a NUL in a region reads as 0x01", std::string("\x1B/+a\0b", 6),
       "0 'a\\x01b' Unit=3[0+6>0+3] Text=33[0+6>0+3]"},
  };
  for (const Full& c : cases) EXPECT_EQ(ScanText(c.input), c.expected) << c.name;
  // Opened after a sentence end, a region starts the next unit.
  EXPECT_EQ(ScanText("end. \x1B/+ab\x1B/+", false),
            "1 'end.' Unit=0 Text=17 ; 0 'ab' Unit=3 Text=33");
  EXPECT_EQ(ScanText("end. \x1B/ab", false), "1 'end.' Unit=0 Text=17 ; 0 'ab' Unit=3 Text=32");
}

// The input ends inside a block: the block's text is handed over like any
// text at the end of input, and the next input is text again.
TEST(ControlSequences, EndOfInputInsideABlock) {
  Harness h;
  h.host.reader.Data("\x1B[te]ab");
  EXPECT_EQ(Render(h.Run(), false), "0 'ab' Unit=3 Block=1");
  h.units.clear();
  h.host.reader.Data("c. d");
  EXPECT_EQ(Render(h.Run(), false), "1 'c.' Unit=0 Text=17 ; 0 'd' Unit=3 Text=17");
}

TEST(ControlSequences, PronunciationTags) {
  EXPECT_EQ(ScanText("a\x1B\\PRN=ni3\\b"),
            "0 'ab' Unit=3[0+12>0+2] Text=17[0+12>0+2] Prn='\\x1B\\x5CPRN=ni3\\x5C'[1+10>1+0]");
  EXPECT_EQ(ScanText("end. \x1B\\prn=x\\ Next", false),
            "1 'end.' Unit=0 Text=17 ; 0 'Next' Unit=3 Prn='\\x1B\\x5Cprn=x\\x5C' Text=17");
  // A NUL inside the tag reads as 0x01 in the copy.
  EXPECT_EQ(ScanText(std::string("\x1B\\PRN=a\0b\\", 10), false),
            "0 ' ' Unit=3 Prn='\\x1B\\x5CPRN=a\\x01b\\x5C'");
}

// The echoed bytes count as consumed input: the positions after them stay
// those of the input.
TEST(ControlSequences, LineFeedAfterATagOpenerIsEchoed) {
  Harness h;
  h.host.reader.Data("x\x1B\\\n\nY\\z");
  EXPECT_EQ(Render(h.Run()), "0 'xz' Unit=3[0+8>0+2] Text=17[0+8>0+2]");
  EXPECT_EQ(h.echoed, "\n\n");
}

TEST(ControlSequences, EchoedBytesDoNotReachStandardOutput) {
  testing::internal::CaptureStdout();
  {
    testhost::TestHeap heap;
    testhost::TestHost host;
    InputDescriptor d = host.Descriptor(0);
    zhg::Scanner* s = zhg::CreateScanner(heap.handle(), &d, host.Context());
    zhg::ResetScanner(s);
    host.reader.Data("\x1B\\\nQ\\");
    zhg::GrowText* text = zhg::NewText(heap.handle());
    zhg::TokenList tokens;
    zhg::InitTokenList(&tokens);
    zhg::ScanOutput out{text, &tokens};
    EXPECT_EQ(zhg::Scan(s, &out), 0);
    zhg::FreeTokenList(&tokens, heap.handle());
    zhg::FreeText(&text);
    zhg::DestroyScanner(&s);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ControlSequences, PreprocessorSwitchHandsTheRestBack) {
  Harness h;
  h.host.reader.Data("ab\x1B%other rest\0x", {});
  EXPECT_EQ(Render(h.Run(), false), "0 'ab' Unit=3 Text=17 Switch='other'");
  ASSERT_EQ(h.host.unreadCalls.size(), 1u);
  EXPECT_EQ(h.host.unreadCalls[0].bytes, " rest");

  Harness tag;
  tag.host.reader.Data(std::string("\x1B\\ pp = Next_1\\more\0x", 21));
  EXPECT_EQ(Render(tag.Run()), "0 ' ' Unit=3[0+14>0+1] Switch='Next_1'[0+14>0+0]");
  ASSERT_EQ(tag.host.unreadCalls.size(), 1u);
  // The closing backslash goes back too, and the bytes go back as read.
  EXPECT_EQ(tag.host.unreadCalls[0].bytes, std::string("\\more\0x", 7));

  // At the end of the buffered bytes nothing is left to give back.
  Harness last;
  last.host.reader.Data("\x1B%p");
  EXPECT_EQ(Render(last.Run(), false), "0 ' ' Unit=3 Switch='p'");
  ASSERT_EQ(last.host.unreadCalls.size(), 1u);
  EXPECT_EQ(last.host.unreadCalls[0].count, 0u);

  // A host without an unread callback loses the rest, and nothing breaks.
  Harness none(0, false);
  none.host.reader.Data("\x1B%p more");
  EXPECT_EQ(Render(none.Run(), false), "0 ' ' Unit=3 Switch='p'");
}

}  // namespace
