// Text rules of the scanner, condition by condition: input bytes against the
// units handed over (see scan_harness.h for the notation).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_harness.h"

namespace {

using scantest::ScanText;
using testhost::Gb;

// One input with the units it must give, written as the harness renders them. The number in front
// of the quoted text is 1 after a sentence end, 2 after a paragraph break or a line end in line
// mode, and 0 when the input ran out.
struct Case {
  const char* name;
  std::string input;
  // With positions, a token reads kind=value[source offset+length>text offset+length]. The text
  // offsets run on from one unit to the next.
  std::string expected;
};

// Scans each case with the same two switches, so cases that need positions and cases that don't
// sit in separate tables.
void RunCases(const std::vector<Case>& cases, bool positions, bool lineMode = false) {
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases of the table run after a mismatch.
    EXPECT_EQ(ScanText(c.input, positions, lineMode), c.expected)
        << c.name << ": input '" << scantest::Show(c.input) << "'";
  }
}

// Text mode, where a full stop ends a unit only if what follows shows that it isn't inside a word
// or a number.
TEST(TextRules, SentenceEndsAndWords) {
  // In "end. Next" the space counts as source of the first unit but isn't copied: 5 source bytes
  // give 4 text bytes, so the second unit starts at source 5 and text 4. A control such as Rate=5
  // covers 3 source bytes and no text.
  RunCases(
      {
          {"sentence end then a word", "end. Next",
           "1 'end.' Unit=0[0+5>0+4] Text=17[0+4>0+4] ; 0 'Next' Unit=3[5+4>4+4] Text=17[5+4>4+4]"},
          {"inner punctuation is no sentence end", "3.14 a.b.c 1,000",
           "0 '3.14a.b.c1,000' Unit=3[0+16>0+14] Text=17[0+4>0+4] Text=17[5+5>4+5] "
           "Text=17[11+5>9+5]"},
          {"a leading full stop ends the sentence", ".5",
           "1 '.' Unit=0[0+1>0+1] Text=17[0+1>0+1] ; 0 '5' Unit=3[1+1>1+1] Text=17[1+1>1+1]"},
          {"end of input after a sentence end", "Hi!! ok?",
           "1 'Hi!!' Unit=0[0+5>0+4] Text=17[0+4>0+4] ; 1 'ok?' Unit=0[5+3>4+3] Text=17[5+3>4+3] "
           "; 0 '' Unit=3[8+0>7+0]"},
          {"a word, a control and a word form one token", "ab\x1BR5" "cd",
           "0 'abcd' Unit=3[0+7>0+4] Text=17[0+7>0+4] Rate=5[2+3>2+0]"},
          {"controls after a sentence end open the next unit", "end. \x1BR5 Next",
           "1 'end.' Unit=0[0+5>0+4] Text=17[0+4>0+4] ; 0 'Next' Unit=3[5+8>4+4] "
           "Rate=5[5+3>4+0] Text=17[9+4>4+4]"},
          {"a paragraph break keeps them in the unit it closes", "end. \x1BR5\n\nNext",
           "1 'end.' Unit=0[0+10>0+4] Text=17[0+4>0+4] Rate=5[5+3>4+0] ; 0 'Next' "
           "Unit=3[10+4>4+4] Text=17[10+4>4+4]"},
          {"paragraph break inside a sentence", "abc\n \ndef",
           "2 'abc' Unit=0[0+6>0+3] Text=17[0+3>0+3] ; 0 'def' Unit=3[6+3>3+3] Text=17[6+3>3+3]"},
          {"paragraph break before any text", "\n\nabc", "0 'abc' Unit=3[0+5>0+3] Text=17[2+3>0+3]"},
      },
      true);
  // Only the split into units and the token kinds matter here, so the positions are left out.
  RunCases(
      {
          {"closing bracket after the full stop", "end.)", "0 'end.)' Unit=3 Text=17"},
          {"run of full stops", "...", "1 '...' Unit=0 Text=17 ; 0 '' Unit=3"},
          {"word with a run of ends", "a... b", "1 'a...' Unit=0 Text=17 ; 0 'b' Unit=3 Text=17"},
          {"fullwidth letters are a word", Gb("ＡＢＣ"), "0 'ＡＢＣ' Unit=3 Text=17"},
          {"a GB symbol inside a word", Gb("a（b"), "0 'a（b' Unit=3 Text=17"},
          {"ideographic space separates", Gb("a　b"), "0 'ab' Unit=3 Text=17 Text=17"},
          {"ideographic space after a sentence end", Gb("a.　b"),
           "1 'a.' Unit=0 Text=17 ; 0 'b' Unit=3 Text=17"},
          {"Chinese then Latin", Gb("中a"), "0 '中a' Unit=3 Text=16 Text=17"},
      },
      false);
}

TEST(TextRules, Addresses) {
  // With the 4 bytes of "@b.c" this makes 128 bytes, the longest address that is still kept; one
  // more "a" in front takes it over the limit.
  std::string local124(124, 'a');
  RunCases(
      {
          {"wrapped e-mail address ending a sentence", "(a@b.c). x",
           "1 '(a@b.c).' Unit=0[0+9>0+8] Text=17[0+1>0+1] Text=20[1+5>1+5] Text=17[6+2>6+2] ; "
           "0 'x' Unit=3[9+1>8+1] Text=17[9+1>8+1]"},
          {"web address ending a sentence", "ftp://a.b/c. y",
           "1 'ftp://a.b/c.' Unit=0[0+13>0+12] Text=21[0+11>0+11] Text=17[11+1>11+1] ; "
           "0 'y' Unit=3[13+1>12+1] Text=17[13+1>12+1]"},
          {"128 bytes are still an address", local124 + "@b.c",
           "0 '" + local124 + "@b.c' Unit=3[0+128>0+128] Text=20[0+128>0+128]"},
          {"129 bytes disappear", "a" + local124 + "@b.c x",
           "0 'x' Unit=3[0+131>0+1] Text=17[130+1>0+1]"},
          {"129 bytes with a sentence end disappear but end the sentence", "a" + local124 + "@b.c.",
           "1 '' Unit=0[0+130>0+0] ; 0 '' Unit=3[130+0>0+0]"},
      },
      true);
  // Near misses fall back to ordinary words, Text=17. A word of 129 bytes vanishes like an
  // overlong address, but it takes its full stop along: 128 letters and "." end no unit, whereas
  // the overlong address above does end one.
  RunCases(
      {
          {"an empty segment is no web address", "ftp://a//b", "0 'ftp://a//b' Unit=3 Text=17"},
          {"scheme in capitals", "FTP://a.b", "0 'FTP://a.b' Unit=3 Text=17"},
          {"scheme not in the list", "https://a.b", "0 'https://a.b' Unit=3 Text=17"},
          {"web address among words", "see http://x.y/z ok",
           "0 'seehttp://x.y/zok' Unit=3 Text=17 Text=21 Text=17"},
          {"wrapping and a comma around an e-mail address", "<a@b.c>,",
           "0 '<a@b.c>,' Unit=3 Text=17 Text=20 Text=17"},
          {"a word of 129 bytes disappears", std::string(129, 'w') + " v", "0 'v' Unit=3 Text=17"},
          {"so does one with a sentence end, which then ends no unit",
           std::string(128, 'w') + ". v", "0 'v' Unit=3 Text=17"},
      },
      false);
}

TEST(TextRules, ChineseNumeralsAndBopomofo) {
  // Each Chinese character is 2 bytes, so a pair joined by one space is a single token of 5 bytes
  // with the space kept in the text. With two spaces the run breaks into two tokens and both
  // spaces are lost: 6 source bytes, 4 text bytes.
  RunCases(
      {
          {"runs joined by one space", Gb("中 文"), "0 '中 文' Unit=3[0+5>0+5] Text=16[0+5>0+5]"},
          {"runs joined by a line feed", Gb("中\n文"), "0 '中\\x0A文' Unit=3[0+5>0+5] Text=16[0+5>0+5]"},
          {"runs joined by CR LF", Gb("中\r\n文"),
           "0 '中\\x0D\\x0A文' Unit=3[0+6>0+6] Text=16[0+6>0+6]"},
          {"two spaces separate", Gb("中  文"),
           "0 '中文' Unit=3[0+6>0+4] Text=16[0+2>0+2] Text=16[4+2>2+2]"},
          {"GB sentence end", Gb("中文。你好"),
           "1 '中文。' Unit=0[0+6>0+6] Text=16[0+4>0+4] Text=16[4+2>4+2] ; "
           "0 '你好' Unit=3[6+4>6+4] Text=16[6+4>6+4]"},
      },
      true);
  // The middle dot belongs to a numeral only between Chinese numerals or fullwidth digits.
  // Elsewhere, as after an ASCII digit, it ends the sentence. A tone mark needs a bopomofo letter
  // beside it to become Text=34; alone it is Text=16.
  RunCases(
      {
          {"a tab separates", Gb("中\t文"), "0 '中文' Unit=3 Text=16 Text=16"},
          {"a carriage return alone separates", Gb("中\r文"), "0 '中文' Unit=3 Text=16 Text=16"},
          {"numeral with a middle dot", Gb("九・一八"), "0 '九・一八' Unit=3 Text=16"},
          {"fullwidth digits with a middle dot", Gb("９・１１"), "0 '９・１１' Unit=3 Text=16"},
          {"a lone middle dot ends a sentence", Gb("・"), "1 '・' Unit=0 Text=16 ; 0 '' Unit=3"},
          {"ASCII digits around a middle dot", Gb("0・1"),
           "1 '0・' Unit=0 Text=17 Text=16 ; 0 '1' Unit=3 Text=17"},
          {"bopomofo", Gb("ㄅㄆ"), "0 'ㄅㄆ' Unit=3 Text=34"},
          {"bopomofo with a tone mark", Gb("ˇㄅˇ"), "0 'ˇㄅˇ' Unit=3 Text=34"},
          {"a tone mark alone is Chinese text", Gb("ˇ"), "0 'ˇ' Unit=3 Text=16"},
          {"bopomofo then Latin", Gb("ㄅa"), "0 'ㄅa' Unit=3 Text=34 Text=17"},
      },
      false);
}

TEST(TextRules, BadPairsAndStrayBytes) {
  // Bytes that fit no rule are dropped without ending the unit, but they do separate words. The
  // literals are split after \x40 and \x02 because the next letter would be read as another hex
  // digit, and the NUL case passes its length because the string would otherwise stop at the NUL.
  RunCases(
      {
          {"kana between words is skipped", Gb("aあb"), "0 'ab' Unit=3 Text=17 Text=17"},
          {"Greek is skipped", Gb("α中"), "0 '中' Unit=3 Text=16"},
          {"lead byte before a line feed", Gb("中") + "\xB0\nx", "0 '中x' Unit=3 Text=16 Text=17"},
          {"GBK extension pair", "\x81\x40" "a", "0 'a' Unit=3 Text=17"},
          {"control byte", "a\x02" "b", "0 'ab' Unit=3 Text=17 Text=17"},
          {"a NUL byte reads as 0x01", std::string("a\0b", 3), "0 'ab' Unit=3 Text=17 Text=17"},
          {"a lead byte takes the escape byte along", "\xB0\x1BR5x", "0 'R5x' Unit=3 Text=17"},
      },
      false);
}

// In line mode units end at line breaks, and sentence punctuation is plain text.
TEST(TextRules, LineReadingMode) {
  // The line feed belongs to the unit it closes, 2 source bytes for 1 text byte. "a ...abc" stays
  // one unit, with the full stops and the letters in one token of 6 bytes.
  RunCases(
      {
          {"a line end ends the unit", "a\nb",
           "2 'a' Unit=2[0+2>0+1] Text=17[0+1>0+1] ; 0 'b' Unit=3[2+1>1+1] Text=17[2+1>1+1]"},
          {"full stops then a word join what came before", "a ...abc",
           "0 'a...abc' Unit=3[0+8>0+7] Text=17[0+1>0+1] Text=17[2+6>1+6]"},
          {"wrapped e-mail address and a full stop", "(a@b.c).",
           "0 '(a@b.c).' Unit=3[0+8>0+8] Text=17[0+1>0+1] Text=20[1+5>1+5] Text=17[6+2>6+2]"},
      },
      true, true);
  // Several line breaks in a row close one unit, not an empty unit per break, and breaks ahead of
  // the first text close none.
  RunCases(
      {
          {"no sentence end", "end. Next", "0 'end.Next' Unit=3 Text=17 Text=17"},
          {"GB sentence end is text", Gb("中。文"), "0 '中。文' Unit=3 Text=16 Text=16 Text=16"},
          {"one space joins runs", Gb("中 文"), "0 '中 文' Unit=3 Text=16"},
          {"a line feed does not", Gb("中\n文"), "2 '中' Unit=2 Text=16 ; 0 '文' Unit=3 Text=16"},
          {"line breaks in a row are one end", "a\r\n\r\nb",
           "2 'a' Unit=2 Text=17 ; 0 'b' Unit=3 Text=17"},
          {"line ends before any text", "\n\na", "0 'a' Unit=3 Text=17"},
          {"paragraph break is a line end", "a\n\n", "2 'a' Unit=2 Text=17 ; 0 '' Unit=3"},
      },
      false, true);
}

TEST(TextRules, WesternRegions) {
  // A region that is still open when its unit ends has length 0+0 and is opened again at the start
  // of the next unit. Closing it fills in the lengths: the escape, the slash, "a b" and the
  // closing pair make 7 source bytes for 3 text bytes.
  RunCases(
      {
          {"sentence end and space end the unit", "\x1B/ab. cd",
           "1 'ab.' Unit=0[0+6>0+3] Text=32[0+0>0+0] ; 0 'cd' Unit=3[6+2>3+2] Text=32[6+0>3+0]"},
          {"no space after the full stop", "\x1B/a.b", "0 'a.b' Unit=3[0+5>0+3] Text=32[0+0>0+0]"},
          {"region closed and stretched", "\x1B/a b\x1B/c",
           "0 'a bc' Unit=3[0+8>0+4] Text=32[0+7>0+3] Text=17[7+1>3+1]"},
      },
      true);
  // Here a full stop needs a space right after it to end the unit. A line feed is dropped and
  // doesn't stand in for that space, so "a.\nb" becomes 'a.b'. A region holding only a control
  // yields a single space and no Text=32.
  RunCases(
      {
          {"Western control bytes are skipped", "\x1B/a\x81\xE9", "0 'a\\xE9' Unit=3 Text=32"},
          {"a line feed is skipped", "\x1B/a\nb", "0 'ab' Unit=3 Text=32"},
          {"line break after the full stop", "\x1B/a.\nb", "0 'a.b' Unit=3 Text=32"},
          {"line break after the space", "\x1B/a. \nb",
           "1 'a.' Unit=0 Text=32 ; 0 'b' Unit=3 Text=32"},
          {"GB text is bytes", "\x1B/" + Gb("中"), "0 '中' Unit=3 Text=32"},
          {"a control after the sentence end", "\x1B/a. \x1BR5 b",
           "1 'a.' Unit=0 Text=32 ; 0 'b' Unit=3 Text=32 Rate=5"},
          {"a region with nothing but a control", "\x1B/\x1BR5", "0 ' ' Unit=3 Rate=5"},
      },
      false);
  // Line mode inside a region: line ends close units and full stops don't. Of the two bytes of the
  // fullwidth exclamation mark only the first stays, while the GB full stop keeps both.
  RunCases(
      {
          {"line end in line mode", "\x1B/a\nb", "2 'a' Unit=2 Text=32 ; 0 'b' Unit=3 Text=32"},
          {"fullwidth exclamation is split", "\x1B/a" + Gb("！"), "0 'a\\xA3' Unit=3 Text=32"},
          {"GB full stop is copied", "\x1B/a" + Gb("。") + "b", "0 'a。b' Unit=3 Text=32"},
          {"a full stop ends nothing", "\x1B/a. b", "0 'a. b' Unit=3 Text=32"},
      },
      false, true);
}

// End of input in line mode leaves the condition of text mode 0, though
// the mode itself stays line mode.
TEST(TextRules, EndOfInputInLineModeSelectsCondition0) {
  // The harness is driven by hand because the test needs two runs on one scanner, which a single
  // ScanText call doesn't give.
  scantest::Harness h;
  zhg::SwitchReadingMode(h.scanner, 4);
  h.host.reader.Data("x");
  // Reads up to the end of the input; this is the event that changes the condition.
  h.Run();
  // Drops the units of the first run, so that the rendering shows those of the second alone.
  h.units.clear();
  h.host.reader.Data("a\nb");
  // One unit 'ab' shows text mode rules, which drop a single line feed. Line mode would give "2
  // 'a' Unit=2" first.
  EXPECT_EQ(scantest::Render(h.Run(), false), "0 'ab' Unit=3 Text=17 Text=17");
  // Line mode is still on: switching to mode 1 brings condition 0, and 4
  // changes nothing.
  h.units.clear();
  zhg::SwitchReadingMode(h.scanner, 4);
  h.host.reader.Data("a\nb");
  EXPECT_EQ(scantest::Render(h.Run(), false), "0 'ab' Unit=3 Text=17 Text=17");
}

}  // namespace
