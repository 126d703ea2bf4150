// Reading the module's segments: control tags, text decoding, pinyin lines
// with and without tone marks, record decoding and the three formats.
#include <gtest/gtest.h>
#include <iconv.h>

#include <nlohmann/json.hpp>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "output_formats.h"
#include "pinyin.h"
#include "segment_text.h"

namespace zhgpp {
namespace {

// The view borrows its bytes and records, so whatever has a length above 0 must outlive it. Empty
// counts become a null pointer, as if the buffer were absent; an empty annotation stays a pointer
// with length 0. The status is 0 until a test sets it.
SegmentView View(const std::string& text, const std::string& annotation,
                 const std::vector<OutputRecord>& records = {}, const std::string& counts = "") {
  return SegmentView{0,
                     reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                     reinterpret_cast<const uint8_t*>(annotation.data()), annotation.size(),
                     counts.empty() ? nullptr : reinterpret_cast<const uint8_t*>(counts.data()), counts.size(),
                     records.data(), records.size()};
}

TEST(ToneMarkTest, PutsTheMarkWherePinyinPutsIt) {
  // An a or e takes the mark, ou takes it on the o, and otherwise the last vowel does: gui4 gives
  // guì, xiu1 gives xiū. Both v and u: stand for ü. Syllables without a vowel carry the mark on m
  // or n. Tone 5 just loses its digit, while a digit 6, a missing digit or a capital leaves the
  // input as it was.
  const struct {
    const char* syllable;
    const char* expected;
  } cases[] = {
      {"zhong1", "zhōng"}, {"guo2", "guó"},  {"ren2", "rén"},   {"hao3", "hǎo"},  {"shi4", "shì"},
      {"de5", "de"},       {"lv4", "lǜ"},    {"nu:3", "nǚ"},    {"lüe4", "lüè"},  {"xiu1", "xiū"},
      {"gui4", "guì"},     {"hou3", "hǒu"},  {"ai4", "ài"},     {"mei2", "méi"},  {"er2", "ér"},
      {"lve4", "lüè"},     {"m2", "ḿ"},      {"ng3", "ňg"},     {"n4", "ǹ"},      {"m4", "m̀"},     {"hm5", "hm"},    {"A1", "A1"},
      {"zhong", "zhong"},  {"zhong6", "zhong6"}, {"o1", "ō"},   {"qiong2", "qióng"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendToneMarked(c.syllable, std::strlen(c.syllable), &out);
    EXPECT_EQ(out, c.expected) << c.syllable;
  }
}

// The memo gives what WriteToneMarked gives, for a syllable seen the first
// time, again, and after others of the same hash took its place: more
// syllables than the memo holds, each written twice, and all once more.
TEST(ToneMarkTest, RemembersSyllablesAsWriteToneMarkedWritesThem) {
  // Random strings of these letters are mostly no pinyin, which does not matter here: the memo has
  // to agree with WriteToneMarked on whatever it is given.
  const std::string letters = "aeioumngvuzh:";
  std::mt19937 random(11);
  std::vector<std::string> syllables = {"zhong1", "lv4", "nu:3", "m2", "ng3", "hm5", "qiong2", "zhuang4"};
  // Twice as many strings as the hash has values, so some must share a slot and push each other
  // out.
  while (syllables.size() < 2 * (size_t{1} << ToneMarkMemo::kHashBits)) {
    // At most 7 letters and one digit make 8 bytes, which is what fits into the 64-bit key below.
    std::string syllable(1 + random() % 7, 'a');
    for (char& c : syllable) c = letters[random() % letters.size()];
    // The digits run from 0 to 6, so values on both sides of the tones 1 to 5 pass through the
    // memo as well.
    syllables.push_back(syllable + static_cast<char>('0' + random() % 7));
  }
  ToneMarkMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& syllable : syllables) {
      uint64_t word = 0;
      // The first character goes into the lowest byte: "a1" becomes 0x3161. The cast to unsigned
      // char keeps a byte above 0x7F from spreading its sign over the higher bytes.
      for (size_t i = 0; i < syllable.size(); ++i) word |= uint64_t{static_cast<unsigned char>(syllable[i])} << (8 * i);
      char expected[32], got[32];
      size_t length = static_cast<size_t>(WriteToneMarked(syllable.data(), syllable.size(), expected) - expected);
      // In the first round the second call finds the entry the first one just stored. The second
      // round asks once more, after later syllables have taken over shared slots.
      for (int again = 0; again < (round == 0 ? 2 : 1); ++again) {
        char* end = WriteToneMarkedMemo(&memo, word, syllable.data(), syllable.size(), got);
        ASSERT_EQ(std::string(got, end), std::string(expected, length)) << syllable;
      }
    }
  }
}

TEST(ToneMarkTest, SplitsReadingsIntoSyllables) {
  // A tone digit ends a syllable and an apostrophe between syllables turns into the space.
  // Punctuation stays with the syllable before it. Text that is no reading, such as 2024 or ok,
  // comes back unchanged in both forms.
  const struct {
    const char* reading;
    const char* digits;
    const char* marks;
  } cases[] = {
      {"zhong1guo2ren2", "zhong1 guo2 ren2", "zhōng guó rén"},
      {"xi1'an1", "xi1 an1", "xī ān"},
      {"a1ha4de5a1,", "a1 ha4 de5 a1,", "ā hà de ā,"},
      {"ni3 hao3", "ni3 hao3", "nǐ hǎo"},
      {",", ",", ","},
      {"2024", "2024", "2024"},
      {"ok", "ok", "ok"},
  };
  for (const auto& c : cases) {
    std::string digits, marks;
    AppendReading(c.reading, std::strlen(c.reading), false, &digits);
    AppendReading(c.reading, std::strlen(c.reading), true, &marks);
    EXPECT_EQ(digits, c.digits) << c.reading;
    EXPECT_EQ(marks, c.marks) << c.reading;
  }
  // A long reading (a host answer) is appended to what the line holds.
  std::string reading, expected = "line: ";
  // 600 bytes of reading become 699 with the spaces between syllables. No space goes in front of
  // the first one, because the line already holds "line: ".
  for (int i = 0; i < 100; ++i) {
    reading += "zhong1";
    expected += i == 0 ? "zhong1" : " zhong1";
  }
  std::string line = "line: ";
  AppendReading(reading.data(), reading.size(), false, &line);
  EXPECT_EQ(line, expected);
}

TEST(PieceReaderTest, SplitsTagsFromText) {
  // Byte 0x11 has two roles: alone it closes a unit, but before a quote mark, @, P or /~ it
  // belongs to a tag. The blanks around such a tag are part of it, so "zhong1" and "guo2" come out
  // without them, whereas the two blanks after a closed unit are text.
  std::string text =
      "\x1eP\x10zhong1 \x11\" guo2\x11\x1f\x1eL\x10" "AB\x11  \x1f\x1e" "ad"
      "a@b.c\x1f" "ad \x11@N \x11/~raw\x11/~\x0fS\x1e/caf\x82\x15\x1f\x1ete"
      "x\x1fte \x11P3 \x13 \x0fS ";
  // The name of a class repeats at its end for ad and te, but P, L and / close with a bare 0x1F
  // and an empty name. Byte 0x15 is text inside the Western region, while 0x13 outside it is a
  // control piece.
  const char* expected[] = {
      "class+P", "unit(", "text:zhong1", "quote", "text:guo2", "unit)", "class-",
      "class+L", "unit(", "text:AB", "unit)", "text:  ", "class-",
      "class+ad", "text:a@b.c", "class-ad", "pos:N", "tilde", "text:raw", "tilde", "spell",
      "class+/", "western:caf\x82\x15", "class-", "class+te", "text:x", "class-te", "paramP:3", "control",
      "spell",
  };
  PieceReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Piece piece;
  std::vector<std::string> got;
  while (reader.Next(&piece)) {
    // A piece holds offsets into the segment, not a copy of its bytes.
    std::string bytes = text.substr(piece.begin, piece.length);
    switch (piece.kind) {
      case PieceKind::kText: got.push_back((piece.western ? "western:" : "text:") + bytes); break;
      case PieceKind::kUnitOpen: got.push_back("unit("); break;
      case PieceKind::kUnitClose: got.push_back("unit)"); break;
      case PieceKind::kClassOpen: got.push_back(std::string("class+") + piece.name); break;
      case PieceKind::kClassClose: got.push_back(std::string("class-") + piece.name); break;
      case PieceKind::kSpell: got.push_back("spell"); break;
      case PieceKind::kQuote: got.push_back("quote"); break;
      case PieceKind::kPartOfSpeech: got.push_back(std::string("pos:") + piece.name); break;
      case PieceKind::kParamP: got.push_back(std::string("paramP:") + piece.name); break;
      case PieceKind::kVerbatimTilde: got.push_back("tilde"); break;
      case PieceKind::kControl: got.push_back("control"); break;
    }
  }
  // This has to be fatal: with fewer pieces than expected, the loop below would index past the end
  // of got.
  ASSERT_EQ(got.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "piece " << i;
}

TEST(TextDecoderTest, DecodesCodePage437AsTheSystemDoes) {
  TextDecoder decoder;
  iconv_t cd = iconv_open("UTF-8", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // The lower half is left out, since those bytes are ASCII. Each byte is decoded by itself with
  // the Western flag set; 0x82, for one, gives é.
  for (int b = 0x80; b <= 0xFF; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    std::string got;
    decoder.Append(&byte, 1, true, Undecodable::kSymbolic, &got);
    char in[1] = {static_cast<char>(byte)};
    // Room for one character is enough: a code page 437 character takes at most three bytes in
    // UTF-8. The iconv descriptor serves all 128 bytes, as the code page has no shift state.
    char out[8];
    char* inPtr = in;
    char* outPtr = out;
    size_t inLeft = 1, outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    EXPECT_EQ(got, std::string(out, sizeof out - outLeft)) << "byte " << b;
  }
  iconv_close(cd);
}

TEST(TextDecoderTest, DecodesGb2312AndMarksWhatIsNoCharacter) {
  TextDecoder decoder;
  // The pair A8 EB has no character in GB2312, so each of its bytes is marked separately, and the
  // lone 80 makes the third mark. The real box A1 F5 must stay a box and not be taken for a mark.
  std::string gb = "\xd6\xd0\xb9\xfa" "ab\xa1\xf5\xa8\xeb\x80";  // 中国 ab □, then no characters
  std::string symbolic, replaced;
  decoder.Append(reinterpret_cast<const uint8_t*>(gb.data()), gb.size(), false, Undecodable::kSymbolic, &symbolic);
  decoder.Append(reinterpret_cast<const uint8_t*>(gb.data()), gb.size(), false, Undecodable::kReplacement,
                 &replaced);
  EXPECT_EQ(symbolic, "中国ab□⟨xA8⟩⟨xEB⟩⟨x80⟩");
  EXPECT_EQ(replaced, "中国ab□\uFFFD\uFFFD\uFFFD");
}

// Every byte in both forms, against the formatted print: "⟨xNN⟩" with two
// upper-case hex digits, or the byte itself below 0x80 and U+FFFD above.
TEST(TextDecoderTest, WritesEachUndecodableByteAsPrintfDoes) {
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "\xE2\x9F\xA8x%02X\xE2\x9F\xA9", b);
    // The leading "<" shows that the function appends to what the string holds and does not
    // overwrite it.
    std::string symbolic = "<", replaced = "<";
    TextDecoder::AppendUndecodable(byte, Undecodable::kSymbolic, &symbolic);
    TextDecoder::AppendUndecodable(byte, Undecodable::kReplacement, &replaced);
    EXPECT_EQ(symbolic, std::string("<") + symbol) << "byte " << b;
    // Byte 0 is appended as one NUL character, since the operand is a char and not a C string.
    EXPECT_EQ(replaced, b < 0x80 ? std::string("<") + static_cast<char>(b) : std::string("<\xEF\xBF\xBD"))
        << "byte " << b;
  }
}

TEST(PinyinLineTest, ReadsSegmentsAsAPersonWould) {
  // Words are separated by " | " and syllables by a blank. Trailing tildes of a unit are filler
  // and vanish, but the one in a~b is text. Only units of class P get tone marks, so mp3 in class
  // L keeps its digit. A class closed inside a unit leaves that unit unmarked too: ni3 stays ni3.
  // After a Western region has been ended by another class, 0x82 is no longer é but an undecodable
  // byte.
  const struct {
    const char* name;
    std::string text, annotation;
    const char* digits;
    const char* marks;
  } cases[] = {
      {"words and syllables", "\x1eP\x10zhong1guo2\x11\x10ren2\x11\x1f", "", "zhong1 guo2 | ren2", "zhōng guó | rén"},
      {"filler in a reading", "\x1eP\x10" "a1~~\x11\x1f", "\x1eP\x10" "b0a1\x11\x1f", "a1", "ā"},
      {"filler where the annotation differs", "\x10zz~~\x11", "\x10zzab\x11", "zz", "zz"},
      {"tilde that is text", "\x1eL\x10" "a~b\x11\x1f", "\x1eL\x10~~~\x11\x1f", "a~b", "a~b"},
      {"punctuation leans left", "\x1eP\x10hao3\x11\x10,\x11\x10ma5\x11\x10?\x11", "", "hao3, | ma5?", "hǎo, | ma?"},
      {"latin is not pinyin", "\x1eL\x10mp3\x11 \x1f\x1e" "D\x10" "2024\x11\x1f", "", "mp3 | 2024", "mp3 | 2024"},
      {"tags inside a word", "\x1eP\x10zhong1 \x11\" guo2\x11 \x11P3 \x10ren2\x11", "", "zhong1 guo2 | ren2",
       "zhōng guó | rén"},
      {"western text", "\x1e/caf\x82 ol\x82\x15\x1f", "", "café | olé§", "café | olé§"},
      {"address", "\x1e" "ad" "ann@example.com\x1f" "ad", "", "ann@example.com", "ann@example.com"},
      {"address the host answered", "\x1eP\x10gei3\x11" "ann at example dot com\x10.\x11\x1f", "",
       "gei3 | ann at example dot com.", "gěi | ann at example dot com."},
      {"control byte in a reading", "\x1eP\x10\x13\x11\x1f", "", "⟨x13⟩", "⟨x13⟩"},
      {"spelled text", "\x0fS\x1eL\x10" "AB\x11 \x0fS ", "", "AB", "AB"},
      {"class open byte as a control", "ab\x1e\xa1\xf5", "", "ab⟨x1E⟩□", "ab⟨x1E⟩□"},
      {"class tag inside a unit", "\x1eP\x10ni3 \x11\" \x1f\x10hao3\x11", "", "ni3 | hao3", "ni3 | hao3"},
      {"western region ended by a class", "\x1e/\x10" "ab\x11\x1eL" "caf\x82\x1f", "", "ab | caf⟨x82⟩",
       "ab | caf⟨x82⟩"},
      {"gb text outside units", "\x1e/+\xd6\xd0\xb9\xfa\x1f", "", "中国", "中国"},
      {"nothing to read", "\x1eP\x1f", "", "", ""},
      {"class closed before a byte of no class", "\x1eP\x10ni3\x11\x1f\x1eX\x10hao3\x11", "",
       "ni3 | \xE2\x9F\xA8x1E\xE2\x9F\xA9X | hao3", "n\xC7\x90 | \xE2\x9F\xA8x1E\xE2\x9F\xA9X | hao3"},
      {"class switched at the end", "\x1eL\x10" "ab\x11\x1f\x1eP", "", "ab", "ab"},
      {"region closed after a run", "\x1eP\x10ni3\x11\x1fur\x10hao3\x11", "", "ni3 | hao3", "n\xC7\x90 | hao3"},
  };
  TextDecoder decoder;
  PinyinLineBuilder builder;  // one for all cases: its scratch carries nothing over
  for (const auto& c : cases) {
    // A case without its own annotation gets one of tildes with the length of the text, so that
    // both can be walked side by side.
    std::string annotation = c.annotation.empty() ? std::string(c.text.size(), '~') : c.annotation;
    std::string digits, marks;
    builder.Build(View(c.text, annotation), false, &decoder, &digits);
    builder.Build(View(c.text, annotation), true, &decoder, &marks);
    EXPECT_EQ(digits, c.digits) << c.name;
    EXPECT_EQ(marks, c.marks) << c.name;
  }
}

// A unit still open where the segment ends is read to the end and no
// further: the text is exactly as long as the segment, so that a sanitizer
// sees any read past it.
TEST(PinyinLineTest, ReadsAUnitOpenAtTheEndOfTheSegment) {
  // The end of the segment acts like the missing close byte: the open unit ab1 of class P still
  // gets its mark and reads āb, and an open unit without content adds nothing to the line.
  const struct {
    std::string text;
    const char* digits;
    const char* marks;
  } cases[] = {
      {"\x1eP\x10" "ab1", "ab1", "\xC4\x81" "b"},
      {"\x1eP\x10zhong1guo", "zhong1 guo", "zh\xC5\x8Dng guo"},
      {"\x1eP\x10zhong1\x11\x10guo2", "zhong1 | guo2", "zh\xC5\x8Dng | gu\xC3\xB3"},
      {"\x1eL\x10" "abc", "abc", "abc"},
      {"\x1eL\x10", "", ""},
  };
  TextDecoder decoder;
  PinyinLineBuilder builder;
  for (const auto& c : cases) {
    // A std::string has a readable NUL behind its last character, which would hide an overrun of
    // one byte. The vector's storage ends with the text.
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    std::string annotation(c.text.size(), '~');
    SegmentView view = View(c.text, annotation);
    view.text = bytes.data();
    std::string digits, marks;
    builder.Build(view, false, &decoder, &digits);
    builder.Build(view, true, &decoder, &marks);
    EXPECT_EQ(digits, c.digits) << c.text;
    EXPECT_EQ(marks, c.marks) << c.text;
  }
}

TEST(PinyinLineTest, LeavesOutTheLettersOfArtAndSwitchSegments) {
  TextDecoder decoder;
  PinyinLineBuilder builder;
  // The low byte of the header tells what ended the segment: 0x40 is art and 0x02 a switch, as
  // DescribeRecord names them. Their bare letters are no speech and are dropped. The third case
  // shows that the switch header alone does not silence a segment: its tagged unit is still read.
  const struct {
    uint32_t headerValue;
    std::string text;
    const char* expected;
  } cases[] = {
      {0x40, "AF", ""},
      {0x02, "other", ""},
      {0x02, "\x1eP\x10qian2\x11\x1f", "qian2"},  // text that a switch ended
      {0x101, "AF", "AF"},                        // plain text of a unit
  };
  for (const auto& c : cases) {
    // The first field, 1, makes this a header record, and the last one is the header value. The
    // two letters of text match its output length of 2 in the art case.
    std::vector<OutputRecord> records = {{1, 0, 2, 0, 0, c.headerValue}};
    std::string line;
    builder.Build(View(c.text, c.text, records), false, &decoder, &line);
    EXPECT_EQ(line, c.expected) << c.text << " with header " << c.headerValue;
  }
}

// Runs of plain units and the class tags between them are copied in one
// pass; a quote tag before a unit's close sends the same unit the general
// way, piece by piece. A unit, looked up and not, first on the line or not,
// twice in a row and once more after a change of class (the last near the
// end of the segment, the others with more text behind them), with and
// without tone marks, must read the same both ways.
void ExpectPlainUnitReadAsTheGeneralWayDoes(const std::string& unit, PinyinLineBuilder* builder,
                                            TextDecoder* decoder) {
  // Units of class P are looked up as pinyin and those of class L are not. The unit appears first
  // under one class and then under the other, so one segment covers both.
  for (std::string open : {"\x1eP", "\x1eL"}) {
    std::string other = open == "\x1eP" ? "\x1eL" : "\x1eP";
    for (std::string before : {"", "\x10x\x11"}) {
      // For the unit a1 the fast form is 0x10 a1 0x11. The slow form puts a blank, 0x11, a quote
      // mark and a blank before the closing byte. That tag adds nothing to the line but keeps the
      // unit from counting as plain.
      std::string plain = "\x10" + unit + "\x11";
      std::string general = "\x10" + unit + " \x11\" \x11";
      std::string fast = open + before + plain + plain + "\x1f" + other + plain + "\x1f";
      std::string slow = open + before + general + general + "\x1f" + other + general + "\x1f";
      // Exactly as long as the text, so that a sanitizer sees any read past it.
      std::vector<uint8_t> bytes(fast.begin(), fast.end());
      // The view is built from the string for its lengths, then pointed at the exact copy. The
      // slow text below can stay in its string, as only the fast copy reads in wide steps.
      SegmentView view = View(fast, "");
      view.text = bytes.data();
      for (bool toneMarks : {false, true}) {
        std::string got, expected;
        builder->Build(view, toneMarks, decoder, &got);
        builder->Build(View(slow, ""), toneMarks, decoder, &expected);
        // A fatal assertion leaves only this helper. Callers therefore have to ask HasFatalFailure
        // to stop their own loops.
        ASSERT_EQ(got, expected) << open.substr(1) << " unit \"" << unit << "\""
                                 << (before.empty() ? "" : " after a word") << (toneMarks ? " with tone marks" : "");
      }
    }
  }
}

// Every unit of up to five bytes from bytes that reach every branch of the
// copy (syllable letters, ':', tone and other digits, filler, apostrophe,
// punctuation).
TEST(PinyinLineTest, CopiesPlainUnitsAsTheGeneralWayDoes) {
  const std::string alphabet = "an:150~',";
  std::vector<std::string> units = {""};
  // Units grow by one byte per pass: begin and end enclose those of the previous length, and each
  // is extended by all 9 characters. Five passes give 1 + 9 + 81 + 729 + 6561 + 59049 = 66430
  // units, the empty one included.
  for (size_t begin = 0, length = 0; length < 5; ++length) {
    size_t end = units.size();
    for (size_t i = begin; i < end; ++i) {
      // Indices are used because push_back may move the vector's storage. The longer string is
      // complete before that happens.
      for (char c : alphabet) units.push_back(units[i] + c);
    }
    begin = end;
  }
  TextDecoder decoder;
  PinyinLineBuilder builder;
  for (const std::string& unit : units) {
    ExpectPlainUnitReadAsTheGeneralWayDoes(unit, &builder, &decoder);
    if (HasFatalFailure()) return;
  }
}

// Longer units, up to and past the 16 bytes that the copy looks at in one
// step: readings of several syllables with filler, and random strings of
// pieces of them and of other text.
TEST(PinyinLineTest, CopiesLongAndRandomUnitsAsTheGeneralWayDoes) {
  // The last two are no syllables but long runs of letters: with a tone digit they make 9 and 15
  // bytes, which brings the digit past byte 8 and close to byte 16.
  const std::vector<std::string> syllables = {"a", "e", "er", "ng", "de", "shi", "lv", "nu:", "xiong",
                                              "zhuang", "chuang", "abcdefgh", "abcdefghijklmn"};
  // The characters {, | and } lie between z and ~ in ASCII, so they catch a range test for letters
  // or filler that reaches too far. Digits 0 and 6 do the same for the tones 1 to 5.
  const std::vector<std::string> pieces = {"zhong", "guo", "a", "ng", "u:", "1", "2", "4", "5", "6", "0",
                                           "~",     "~~",  "'", ",", "?", "A", "Z", "{", "|", "}", "-"};
  // The empty string appears three times in twelve, so a quarter of the readings end with nothing
  // after their filler.
  const std::vector<std::string> endings = {"", "", "", "~", "}", "{", "|", "'", ",", "A", ":", "0"};
  std::mt19937 random(7);
  auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  TextDecoder decoder;
  PinyinLineBuilder builder;
  for (int i = 0; i < 3000; ++i) {
    std::string unit;
    // Even rounds build a well-formed reading of one to five syllables, up to three tildes and an
    // ending. Odd rounds join one to ten pieces in any order, which mostly gives no valid reading.
    if (i % 2 == 0) {
      for (unsigned n = 1 + random() % 5; n > 0; --n) unit += pick(syllables) + std::to_string(1 + random() % 5);
      unit += std::string(random() % 4, '~') + pick(endings);
    } else {
      for (unsigned n = 1 + random() % 10; n > 0; --n) unit += pick(pieces);
    }
    ExpectPlainUnitReadAsTheGeneralWayDoes(unit, &builder, &decoder);
    if (HasFatalFailure()) return;
  }
}

// Whole segments of many units, looked up and not, with class changes at
// random places (a unit near every place relative to the segment's end, on
// both sides of the windows the copies read), read as the general way reads
// the same units piece by piece.
TEST(PinyinLineTest, ReadsRandomRunsAsTheGeneralWayDoes) {
  // The entry xi1'an1 carries an apostrophe, de has no tone digit, and abcdefghij1 has its digit
  // beyond the first 8 bytes. Each leaves the simple pattern of a short syllable with one digit at
  // its end.
  const std::vector<std::string> syllables = {"zhong1", "guo2", "a1", "er2", "zhuang4", "lv4", "nu:3", "m2",
                                              "ng5",    "xi1'an1", "de", "abcdefghij1"};
  const std::vector<std::string> marks = {",", ".", "?", ":", "'", "1", "A", "~", "-"};
  const std::vector<std::string> texts = {"abc", "-d", "--", "[", "]", "x1y", "a~b", "0", "", "HTTP/1.1"};
  // An opening may follow a closed class or replace one still open; a lone 0x1F closes without
  // opening, and the empty string goes on in the same class.
  const std::vector<std::string> opens = {"\x1eP", "\x1eL", "\x1e" "D", "\x1f\x1eP", "\x1f\x1eL", "\x1f", ""};
  std::mt19937 random(11);
  auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  TextDecoder decoder;
  PinyinLineBuilder builder;
  for (int i = 0; i < 2000; ++i) {
    std::string fast, slow;
    // True while class P is open, which is when the builder treats units as pinyin. A segment
    // begins with no class.
    bool looked = false;
    // One segment in eight is long, over a hundred units on average.
    unsigned most = random() % 8 == 0 ? 40 : 6;
    for (unsigned groups = 1 + random() % most; groups > 0; --groups) {
      std::string open = pick(opens);
      fast += open;
      slow += open;
      // Strings longer than one byte open a class, and their last character names it. The empty
      // string changes nothing here, so looked keeps its value from the group before.
      if (open.size() > 1) looked = open.back() == 'P';
      if (open == "\x1f") looked = false;
      for (unsigned units = random() % 8; units > 0; --units) {
        std::string unit;
        // Within class P three units in four are readings with up to three tildes of filler and
        // the rest are short marks. Elsewhere the unit comes from texts, where a tilde or digit
        // has no special meaning.
        if (looked && random() % 4 != 0) {
          for (unsigned n = 1 + random() % 3; n > 0; --n) unit += pick(syllables);
          unit += std::string(random() % 4, '~');
        } else {
          unit = pick(looked ? marks : texts);
        }
        // Both strings receive the same units in the same order and differ only by the quote tag,
        // so their lines must be equal.
        fast += "\x10" + unit + "\x11";
        slow += "\x10" + unit + " \x11\" \x11";
      }
    }
    // About half the segments end with a class close, the others directly behind a unit, a tag or
    // nothing at all. That shifts the last unit relative to the end of the buffer.
    if (random() % 2 == 0) {
      fast += "\x1f";
      slow += "\x1f";
    }
    // Exactly as long as the text, so that a sanitizer sees any read past it.
    std::vector<uint8_t> bytes(fast.begin(), fast.end());
    SegmentView view = View(fast, "");
    view.text = bytes.data();
    for (bool toneMarks : {false, true}) {
      std::string got, expected;
      builder.Build(view, toneMarks, &decoder, &got);
      builder.Build(View(slow, ""), toneMarks, &decoder, &expected);
      std::string shown;
      // Control bytes are spelled out as \xNN in the failure message; otherwise the tags that
      // matter most would be invisible in a terminal.
      for (unsigned char c : fast) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += c < 0x20 ? std::string(hex) : std::string(1, static_cast<char>(c));
      }
      ASSERT_EQ(got, expected) << shown << (toneMarks ? " with tone marks" : "");
    }
  }
}

TEST(RecordTest, DecodesEveryKind) {
  // Several values carry their number as an ASCII character: in 0x3310 the 0x33 is '3', and in
  // 0x6320 the 0x63 is 'c', which counts on from a = 10 to 12. In 0x03020101 the third byte, 02,
  // is the speaker and the top byte, 3, its number. For kind 16 the low half selects the parameter
  // and the high half holds its value. An unknown kind is called host and has no fields.
  const struct {
    OutputRecord record;
    const char* expected;
  } cases[] = {
      {{1, 0, 4, 0, 9, 0x00000101}, "header end=unit"},
      {{1, 0, 4, 0, 9, 0x03020101}, "header end=unit speaker=female speakerNumber=3"},
      {{1, 0, 4, 0, 9, 0x05010101}, "header end=unit speaker=male speakerNumber=5"},
      {{1, 0, 4, 0, 0, 0x00000002}, "header end=switch"},
      {{1, 0, 4, 0, 0, 0x00003310}, "header end=beep beep=3"},
      {{1, 0, 4, 0, 0, 0x00006320}, "header end=tone tone=12"},
      {{1, 0, 4, 0, 0, 0x00003720}, "header end=tone tone=7"},
      {{1, 0, 4, 0, 0, 0x00000040}, "header end=art"},
      {{1, 0, 4, 0, 0, 0x00000080}, "header end=reset"},
      {{2, 0, 4, 0, 6, 0x30}, "expansion n=0"},
      {{8, 0, 4, 0, 0, 4294967295u}, "mark mark=4294967295"},
      {{16, 0, 4, 0, 0, 0x00350004}, "param rate=5"},
      {{16, 0, 4, 0, 0, 0x00370002}, "param pitch=7"},
      {{16, 0, 4, 0, 0, 0x00050001}, "param volume=5"},
      {{16, 0, 4, 0, 0, 0x00320008}, "param paramS=2"},
      {{16, 0, 4, 0, 0, 0x00050010}, "param voice=COMPUTER"},
      {{16, 0, 4, 0, 0, 0x00030010}, "param voice=WHISPER"},
      {{32, 0, 4, 0, 0, 10000000}, "pause pause=10000000"},
      {{128, 0, 4, 0, 0, 0x34}, "wait wait=4"},
      {{77, 0, 4, 0, 0, 99}, "host"},
  };
  for (const auto& c : cases) {
    RecordDescription d = DescribeRecord(c.record);
    std::string got = d.kindName;
    // A field is either a word or a number. A non-null text decides for the word, and number is
    // looked at only without it.
    for (int f = 0; f < d.fieldCount; ++f) {
      got += std::string(" ") + d.fields[f].key + "=" +
             (d.fields[f].text != nullptr ? d.fields[f].text : std::to_string(d.fields[f].number));
    }
    EXPECT_EQ(got, c.expected) << "kind " << c.record.kind << " value " << c.record.value;
  }
}

// What the host sees of the buffers: the first item of each type counts,
// a null item or one of another type is passed over, an item without data
// reads as absent but still hides a later one of its type, and a used count
// past the capacity is cut to it.
TEST(BufferViewTest, TakesTheFirstBufferOfEachType) {
  // The two arrays differ in address, so comparing pointers tells which of two items of the same
  // type was taken.
  uint8_t bytes[2][8] = {{'a', 'b', 'c'}, {'x', 'y'}};
  OutputRecord records[2] = {};
  BufferItem text = {bytes[0], 3, 0, ZHG_BUFFER_TEXT, 8, 0};
  BufferItem laterText = {bytes[1], 2, 0, ZHG_BUFFER_TEXT, 8, 0};
  // Its used count of 5 must not show up as a length, because there is no data behind it.
  BufferItem emptyText = {nullptr, 5, 0, ZHG_BUFFER_TEXT, 8, 0};
  // The count of 9 exceeds the capacity of 4, so an annotation length of 4 is expected in the
  // cases below.
  BufferItem annotation = {bytes[1], 9, 0, ZHG_BUFFER_ANNOTATION, 4, 0};
  BufferItem counts = {bytes[1], 2, 0, ZHG_BUFFER_COUNTS, 8, 0};
  BufferItem record = {records, 2, 0, ZHG_BUFFER_RECORDS, 2, 0};
  BufferItem other = {bytes[1], 1, 0, 7, 8, 0};
  // A null text here stands for no usable text buffer. The view then still has a non-null pointer,
  // so only its length is compared.
  struct Expected {
    const uint8_t* text;
    size_t textLength;
    const uint8_t* annotation;
    size_t annotationLength;
    const uint8_t* counts;
    const OutputRecord* records;
    size_t recordCount;
  };
  // The second case reverses the usual order without changing the result. In the fourth the item
  // without data comes first and hides the filled text item after it, hence the length 0.
  const struct {
    std::vector<BufferItem*> items;
    Expected view;
  } cases[] = {
      {{&text, &annotation, &counts, &record}, {bytes[0], 3, bytes[1], 4, bytes[1], records, 2}},
      {{&record, &counts, &annotation, &text}, {bytes[0], 3, bytes[1], 4, bytes[1], records, 2}},
      {{&laterText, &annotation, &text, &record}, {bytes[1], 2, bytes[1], 4, nullptr, records, 2}},
      {{&emptyText, &text, &counts, &record}, {nullptr, 0, nullptr, 0, bytes[1], records, 2}},
      {{nullptr, &other, &text}, {bytes[0], 3, nullptr, 0, nullptr, nullptr, 0}},
      {{&other}, {nullptr, 0, nullptr, 0, nullptr, nullptr, 0}},
      {{}, {nullptr, 0, nullptr, 0, nullptr, nullptr, 0}},
  };
  for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
    const auto& c = cases[n];
    BufferSet set = {};
    std::vector<BufferItem*> items = c.items;
    set.count = static_cast<uint8_t>(items.size());
    set.items = items.empty() ? nullptr : items.data();
    // The general walk and the quick path are held to the same expectations, whichever of them a
    // layout suits. The 5 is merely a status to be handed through.
    for (SegmentView view : {ViewOfAnyOrder(set, 5), ViewOf(set, 5)}) {
      EXPECT_EQ(view.status, 5u) << "case " << n;
      // Without a text buffer the text is empty but not null.
      ASSERT_NE(view.text, nullptr) << "case " << n;
      if (c.view.text != nullptr) {
        EXPECT_EQ(view.text, c.view.text) << "case " << n;
      }
      EXPECT_EQ(view.textLength, c.view.textLength) << "case " << n;
      EXPECT_EQ(view.annotation, c.view.annotation) << "case " << n;
      EXPECT_EQ(view.annotationLength, c.view.annotationLength) << "case " << n;
      EXPECT_EQ(view.counts, c.view.counts) << "case " << n;
      EXPECT_EQ(view.countsLength, c.view.counts != nullptr ? 2u : 0u) << "case " << n;
      EXPECT_EQ(view.records, c.view.records) << "case " << n;
      EXPECT_EQ(view.recordCount, c.view.recordCount) << "case " << n;
    }
  }
}

// ViewOf reads the module's usual layout straight away: over random sets,
// most of them that layout or one change away from it, it gives what the
// general walk gives.
TEST(BufferViewTest, ReadsAnyLayoutAsTheGeneralWalkDoes) {
  std::mt19937 random(17);
  // One storage row per item, so that a pointer in the view identifies the item it came from.
  uint8_t storage[6][4] = {};
  const uint32_t usual[4] = {ZHG_BUFFER_TEXT, ZHG_BUFFER_ANNOTATION, ZHG_BUFFER_COUNTS, ZHG_BUFFER_RECORDS};
  const uint32_t types[5] = {ZHG_BUFFER_TEXT, ZHG_BUFFER_ANNOTATION, ZHG_BUFFER_COUNTS, ZHG_BUFFER_RECORDS, 3};
  int usualSeen = 0;
  for (int round = 0; round < 20000; ++round) {
    BufferItem items[6];
    BufferItem* pointers[6];
    // Two rounds in three have exactly four items, as the usual layout needs; the others have
    // between 0 and 6.
    size_t count = random() % 3 == 0 ? random() % 7 : 4;
    for (size_t i = 0; i < 6; ++i) {
      // Used count and capacity are drawn independently from 0 to 5, so the count often exceeds
      // the capacity and the cut is tested in many rounds. The first four items start out with the
      // usual types.
      items[i] = BufferItem{storage[i], static_cast<uint16_t>(random() % 6), 0,
                            i < 4 ? usual[i] : types[random() % 5], static_cast<uint16_t>(random() % 6), 0};
      pointers[i] = &items[i];
    }
    // At most one thing is changed per round. A change to an item behind the count has no effect,
    // so both functions must ignore what lies beyond it.
    switch (random() % 4) {
      case 0: items[random() % 6].type = types[random() % 5]; break;
      case 1: items[random() % 6].data = nullptr; break;
      case 2: pointers[random() % 6] = nullptr; break;
      default: break;
    }
    BufferSet set = {};
    set.count = static_cast<uint8_t>(count);
    // Now and then the item array is null although the count may be above 0; both functions have
    // to cope with that.
    set.items = random() % 50 == 0 ? nullptr : pointers;
    // Worked out here only to count how often the quick layout occurs. The comparison below
    // applies to each round alike.
    bool isUsual = set.items != nullptr && count == 4;
    for (size_t i = 0; i < 4 && isUsual; ++i) {
      isUsual = pointers[i] != nullptr && items[i].type == usual[i] && items[i].data != nullptr;
    }
    usualSeen += isUsual;
    SegmentView expected = ViewOfAnyOrder(set, static_cast<uint32_t>(round));
    SegmentView got = ViewOf(set, static_cast<uint32_t>(round));
    ASSERT_EQ(got.status, expected.status);
    ASSERT_EQ(got.text, expected.text) << "round " << round;
    ASSERT_EQ(got.textLength, expected.textLength) << "round " << round;
    ASSERT_EQ(got.annotation, expected.annotation) << "round " << round;
    ASSERT_EQ(got.annotationLength, expected.annotationLength) << "round " << round;
    ASSERT_EQ(got.counts, expected.counts) << "round " << round;
    ASSERT_EQ(got.countsLength, expected.countsLength) << "round " << round;
    ASSERT_EQ(got.records, expected.records) << "round " << round;
    ASSERT_EQ(got.recordCount, expected.recordCount) << "round " << round;
  }
  // Guards the test itself: were the usual layout rare, equal results would say little about the
  // quick path. Count 4 comes up in about 5 of 7 rounds and roughly half of those keep the layout,
  // which leaves a good margin above 5000.
  EXPECT_GT(usualSeen, 5000);
}

const std::string kText = "\x1eP\x10ni3\x11\x10hao3\x11\x1f";
// The literals are split after \x10 because a hex escape takes in all hex digits that follow, and
// c and b are such digits. In kText the next letters are n and h, so no split is needed there.
const std::string kAnnotation = "\x1eP\x10" "c4e3\x11\x10" "bac3\x11\x1f";
// The second record begins at output byte 8, the h of hao3: two bytes open the class, five hold
// the first unit and one opens the second. The first record covers all 14 bytes of kText.
const std::vector<OutputRecord> kRecords = {{1, 0, 4, 0, 14, 0x00000101}, {16, 2, 5, 8, 0, 0x00350004}};
// One count per byte of kText. The explicit length 14 is needed since the literal contains NULs;
// only entries 0 and 8 are above zero, and only these are printed.
const std::string kCounts = std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0", 14);

TEST(SegmentWriterTest, WritesTheSymbolicView) {
  SegmentWriter writer(OutputFormat::kSegments, false);
  writer.BeginFile("a.txt", true);
  writer.Segment(View(kText, kAnnotation, kRecords, kCounts));
  writer.EndOfInput(ZHG_S_INPUT_END);
  // Pending gives all that was written since the start, from the file line to the status line that
  // EndOfInput adds.
  EXPECT_EQ(std::string(writer.Pending()),
            "file a.txt\n"
            "segment 1  status 0x00000000  bytes 14  records 2\n"
            "  text        ⟨+P⟩‹ni3›‹hao3›⟨-⟩\n"
            "  annotation  ⟨+P⟩‹c4e3›‹bac3›⟨-⟩\n"
            "  counts      0:1 8:1\n"
            "  pinyin      ni3 | hao3\n"
            "  record 1    header     src 0+4  out 0+14  kind 1  value 0x00000101  end=unit\n"
            "  record 2    param      src 2+5  out 8+0  kind 16  value 0x00350004  rate=5\n"
            "end of input  status 0x00300070\n");
}

// Pinyin lines are gathered where they are built, the separator of a
// line's first word written over the end of the line before it: the batch
// must hold each line as Build gives it, with a newline after each that is
// not empty, across batches emptied at random.
TEST(SegmentWriterTest, GathersPinyinLinesAsBuildGivesThem) {
  // The mix holds units that attach to the word before them, such as the comma, a unit of nothing
  // but filler, and text outside units. Many segments therefore give a short line or none, which
  // is where a separator written over the previous line's end could go wrong.
  const std::vector<std::string> pieces = {"\x1eP", "\x1eL", "\x1f", "\x10zhong1guo2~\x11", "\x10ren2\x11",
                                           "\x10,\x11", "\x10?\x11", "\x10" "abc\x11", "\x10~\x11", "ab ",
                                           ", ", "\xd6\xd0", "\x10zhong1 \x11\" \x11", "\x13"};
  std::mt19937 random(5);
  for (bool toneMarks : {false, true}) {
    SegmentWriter writer(OutputFormat::kPinyin, toneMarks);
    writer.BeginFile("-", false);
    PinyinLineBuilder builder;
    TextDecoder decoder;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      for (unsigned n = random() % 6; n > 0; --n) text += pieces[random() % pieces.size()];
      // Exactly as long as the text, so that a sanitizer sees any read past it.
      std::vector<uint8_t> bytes(text.begin(), text.end());
      std::string filler(text.size(), '~');
      std::vector<uint8_t> annotation(filler.begin(), filler.end());
      // About one segment in four carries the art header, so its plain letters are left out and
      // its line may be empty between two full ones.
      std::vector<OutputRecord> records = {{1, 0, 2, 0, 0, random() % 4 == 0 ? 0x40u : 0x101u}};
      SegmentView view = View(text, filler, records);
      if (!bytes.empty()) {  // an empty text is still somewhere, as the host's view has it
        view.text = bytes.data();
        view.annotation = annotation.data();
      }
      writer.Segment(view);
      std::string line;
      builder.Build(view, toneMarks, &decoder, &line);
      // An empty line leaves no trace in the batch, not even a newline.
      if (!line.empty()) expected += line + "\n";
      // Clearing at random moments lets a line be the first of a batch as well as follow others.
      // In the first position there is no earlier line end to write over.
      if (random() % 50 == 0) {
        ASSERT_EQ(std::string(writer.Pending()), expected) << "before segment " << i + 1;
        writer.Clear();
        expected.clear();
      }
    }
    writer.EndOfInput(ZHG_S_INPUT_END);
    // In this format the end of the input adds no line of its own, so what is pending must equal
    // the gathered lines.
    EXPECT_EQ(std::string(writer.Pending()), expected);
  }
}

TEST(SegmentWriterTest, WritesOneJsonObjectPerSegment) {
  SegmentWriter writer(OutputFormat::kJson, true);
  writer.BeginFile("-", false);
  writer.Segment(View(kText, kAnnotation, kRecords, kCounts));
  std::string western = "\x1e/caf\x82\x1f";
  // Without records and counts the second object shows how absent parts are written: records must
  // be an empty array and not null.
  writer.Segment(View(western, western));
  writer.EndOfInput(ZHG_S_INPUT_END);
  std::string out(writer.Pending());
  size_t newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // Parsing the two lines separately proves that each is a complete JSON value. The newline left
  // at the end of the second is white space to the parser.
  nlohmann::json first = nlohmann::json::parse(out.substr(0, newline));
  nlohmann::json second = nlohmann::json::parse(out.substr(newline + 1));
  EXPECT_EQ(first["file"], "-");
  EXPECT_EQ(first["segment"], 1);
  EXPECT_EQ(first["status"], 0);
  // The tag bytes are control characters, which JSON does not allow bare in a string. Equality
  // after parsing shows that they were escaped and come back unchanged.
  EXPECT_EQ(first["text"], kText);
  EXPECT_EQ(first["annotation"], kAnnotation);
  EXPECT_EQ(first["pinyin"], "nǐ | hǎo");
  // Counts are pairs of byte position and value, with zero entries left out.
  EXPECT_EQ(first["counts"], nlohmann::json::parse("[[0,1],[8,1]]"));
  EXPECT_EQ(first["records"][0]["kind"], "header");
  EXPECT_EQ(first["records"][0]["end"], "unit");
  EXPECT_EQ(first["records"][1]["kind"], "param");
  EXPECT_EQ(first["records"][1]["kindId"], 16);
  EXPECT_EQ(first["records"][1]["outPos"], 8);
  // The decoded fields stand beside the raw ones in the record object, not in an object of their
  // own.
  EXPECT_EQ(first["records"][1]["rate"], 5);
  EXPECT_EQ(second["segment"], 2);
  EXPECT_EQ(second["text"], "\x1e/café\x1f");
  EXPECT_EQ(second["records"], nlohmann::json::array());
  EXPECT_EQ(out.substr(out.size() - 1), "\n");
}

// The JSON line of a segment as the JSON library writes the object: the
// slow, obvious form of what SegmentWriter writes by hand.
std::string LibraryJson(const std::string& file, uint64_t number, const SegmentView& s, bool toneMarks) {
  using Json = nlohmann::ordered_json;
  TextDecoder decoder;
  // Tags go through the decoder like text, but with the Western flag off, so only text pieces of a
  // Western region are read as code page 437. Bytes that decode to nothing become U+FFFD.
  auto decode = [&decoder](const uint8_t* bytes, size_t length) {
    std::string decoded;
    PieceReader reader(bytes, length);
    Piece piece;
    while (reader.Next(&piece)) {
      decoder.Append(bytes + piece.begin, piece.length, piece.western && piece.kind == PieceKind::kText,
                     Undecodable::kReplacement, &decoded);
    }
    return decoded;
  };
  // The ordered variant keeps the members in the order of insertion. The lines are compared as
  // text, so the assignments below must follow the writer's order.
  Json object;
  object["file"] = file;
  object["segment"] = number;
  object["status"] = s.status;
  object["text"] = decode(s.text, s.textLength);
  // The pointer decides, not the length: a missing annotation is written as an empty string.
  object["annotation"] = s.annotation != nullptr ? decode(s.annotation, s.annotationLength) : "";
  std::string line;
  PinyinLineBuilder builder;
  builder.Build(s, toneMarks, &decoder, &line);
  object["pinyin"] = line;
  // Starting from an explicit array makes a segment without counts print []; a default Json value
  // would print null.
  Json counts = Json::array();
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] != 0) counts.push_back(Json::array({i, s.counts[i]}));
  }
  object["counts"] = std::move(counts);
  Json records = Json::array();
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    Json item;
    item["kind"] = d.kindName;
    item["kindId"] = record.kind;
    item["srcPos"] = record.srcPos;
    item["srcLen"] = record.srcLen;
    item["outPos"] = record.outPos;
    item["outLen"] = record.outLen;
    item["value"] = record.value;
    for (int f = 0; f < d.fieldCount; ++f) {
      if (d.fields[f].text != nullptr) {
        item[d.fields[f].key] = d.fields[f].text;
      } else {
        item[d.fields[f].key] = d.fields[f].number;
      }
    }
    records.push_back(std::move(item));
  }
  object["records"] = std::move(records);
  // The -1 keeps the object on one line and false leaves non-ASCII characters as UTF-8. With
  // replace, malformed UTF-8 in a file name becomes U+FFFD, where the default would throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Random segments (tags, units, GB2312 and Western text, control and other
// bytes; counts; records of every kind with random values) from files with
// random names (quotes, backslashes, controls, UTF-8 cut short and bytes
// that are none), given to check with whether a new file begins, until it
// returns false.
using SegmentCheck = std::function<bool(const std::string& file, bool newFile, const SegmentView& view)>;
void ForRandomSegments(const SegmentCheck& check) {
  // The lone \xa1 may begin a two-byte character with whatever piece follows it, and \x82 reads
  // differently inside and outside a Western region. Quotes, backslashes and line breaks need
  // escaping in JSON.
  const std::vector<std::string> pieces = {"\x1eP", "\x1eL", "\x1f", "\x1e/", "\x10ni3~\x11", "\x10,\x11", "ab ",
                                           "\xd6\xd0", "\xa1", "\x82", "\x01", "\x7f", "\"", "\\", "\t\n\r"};
  // Besides valid characters of two to four bytes there are a sequence cut short, a surrogate, a
  // value above U+10FFFF and an overlong form. The last three look well-formed to a decoder that
  // checks only lead and continuation bytes.
  const std::vector<std::string> nameBytes = {"a", "/", "\"", "\\", "\x01", "\x1f", "\x7f", "\b\f",
                                              "\xc3\xa9", "\xe4\xb8", "\xe4\xb8\xad", "\xff", "\xed\xa0\x80",
                                              "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "\xc0\xaf"};
  const uint32_t kinds[] = {1, 2, 4, 8, 16, 32, 64, 128, 7};
  // Halves of values that reach each field of DescribeRecord, and a random one.
  const uint32_t lows[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x3310, 0x6120, 0x3720, 0x40, 0x80, 0x3035, 0};
  const uint32_t highs[] = {0, 1, 2, 5, 0x35, 0x0301, 0x0702, 0};
  // The generator is created anew with a fixed seed, so each call produces the same segments: with
  // and without tone marks, and for both output formats.
  std::mt19937 random(13);
  auto value = [&]() {
    uint32_t low = lows[random() % 12], high = highs[random() % 8];
    // The 0 at the end of lows stands for a random 16-bit half. A high half of 0 is replaced in
    // only half the cases, so plain zeros remain. The shift in the return binds tighter than the
    // |, which puts high into the upper 16 bits.
    if (low == 0) low = static_cast<uint32_t>(random() & 0xFFFF);
    if (high == 0 && random() % 2 == 0) high = static_cast<uint32_t>(random() & 0xFFFF);
    return low | high << 16;
  };
  std::string file;
  for (int i = 0; i < 6000; ++i) {
    // A new name, possibly empty, is drawn for every 50 segments, 120 names in all. The check
    // hears of it through newFile, as numbering starts again with each file.
    if (i % 50 == 0) {
      file.clear();
      for (unsigned n = random() % 6; n > 0; --n) file += nameBytes[random() % nameBytes.size()];
    }
    std::string text, annotation, counts;
    for (unsigned n = random() % 6; n > 0; --n) text += pieces[random() % pieces.size()];
    for (unsigned n = random() % 3; n > 0; --n) annotation += pieces[random() % pieces.size()];
    for (unsigned n = random() % 5; n > 0; --n) {
      // About two entries in three are 0, so the skipping of zeros and the separators between the
      // rest are exercised.
      counts += static_cast<char>(random() % 3 == 0 ? random() % 256 : 0);
    }
    std::vector<OutputRecord> records;
    for (unsigned n = random() % 4; n > 0; --n) {
      records.push_back({kinds[random() % 9], static_cast<uint32_t>(random()),
                         static_cast<uint32_t>(random() % 100), static_cast<uint32_t>(random() % 1000),
                         static_cast<uint32_t>(random() % 100), value()});
    }
    // The view points into this iteration's strings and records, so the check must not keep it
    // beyond its call.
    SegmentView view = View(text, annotation, records, counts);
    view.status = random() % 4 == 0 ? static_cast<uint32_t>(random()) : 0;
    // annotationLength keeps its old value here, so code that trusts the length without looking at
    // the pointer would read from null.
    if (random() % 4 == 0) view.annotation = nullptr;
    if (!check(file, i % 50 == 0, view)) return;
  }
}

// Each line of random segments as the library writes the same object.
TEST(SegmentWriterTest, WritesJsonAsTheLibraryDoes) {
  for (bool toneMarks : {false, true}) {
    SegmentWriter writer(OutputFormat::kJson, toneMarks);
    uint64_t number = 0;
    ForRandomSegments([&](const std::string& file, bool newFile, const SegmentView& view) {
      if (newFile) {
        writer.BeginFile(file, true);
        number = 0;
      }
      writer.Segment(view);
      // The number is raised before use, since segments count from 1. An EXPECT is enough here:
      // the lambda returns a value, which a fatal assertion would not allow.
      EXPECT_EQ(std::string(writer.Pending()), LibraryJson(file, ++number, view, toneMarks))
          << "segment " << number;
      // Each comparison wants just the latest line. Returning false at the first failure ends the
      // run, so one mistake is not reported thousands of times.
      writer.Clear();
      return !HasFailure();
    });
  }
}

// The symbolic view of a segment written with printf: the slow, obvious
// form of what SegmentWriter writes by hand.
std::string PrintfSegment(uint64_t number, const SegmentView& s, bool toneMarks) {
  TextDecoder decoder;
  auto symbolic = [&decoder](const uint8_t* text, size_t length) {
    std::string out;
    PieceReader reader(text, length);
    Piece piece;
    while (reader.Next(&piece)) {
      // Only text is decoded; a tag is written as its symbol, for instance ⟨+P⟩ for an opened
      // class.
      if (piece.kind == PieceKind::kText) {
        decoder.Append(text + piece.begin, piece.length, piece.western, Undecodable::kSymbolic, &out);
      } else {
        out += TagSymbol(text, piece);
      }
    }
    return out;
  };
  char line[256];
  auto field = [&line](const char* label, const std::string& value) {
    // An empty value leaves the bare label without the padding, so such lines have no trailing
    // blanks.
    if (value.empty()) return label + std::string("\n");
    // Labels are padded to 14 columns: "  text" gets eight blanks and "  annotation" two. Only the
    // label goes through the fixed buffer; the value is appended as a string and may be longer
    // than 256 bytes.
    std::snprintf(line, sizeof line, "%-14s", label);
    return line + value + "\n";
  };
  std::snprintf(line, sizeof line, "segment %" PRIu64 "  status 0x%08" PRIX32 "  bytes %zu  records %zu\n", number,
                s.status, s.textLength, s.recordCount);
  std::string out = line;
  out += field("  text", symbolic(s.text, s.textLength));
  out += field("  annotation", s.annotation != nullptr ? symbolic(s.annotation, s.annotationLength) : "");
  std::string counts;
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] == 0) continue;
    // The blank goes in front of each entry but the first, as in "0:1 8:1".
    std::snprintf(line, sizeof line, "%s%zu:%u", counts.empty() ? "" : " ", i, s.counts[i]);
    counts += line;
  }
  out += field("  counts", counts);
  std::string pinyin;
  PinyinLineBuilder builder;
  builder.Build(s, toneMarks, &decoder, &pinyin);
  out += field("  pinyin", pinyin);
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    // The widths 3 and 9 are minimums, so a longer record number or kind name pushes the rest to
    // the right and is not cut.
    std::snprintf(line, sizeof line,
                  "  record %-3zu  %-9s  src %" PRIu32 "+%" PRIu32 "  out %" PRIu32 "+%" PRIu32 "  kind %" PRIu32
                  "  value 0x%08" PRIX32,
                  r + 1, d.kindName, record.srcPos, record.srcLen, record.outPos, record.outLen, record.kind,
                  record.value);
    out += line;
    for (int f = 0; f < d.fieldCount; ++f) {
      // Two blanks set the fields off from the value and one separates them. A record without
      // fields ends right after its value.
      out += f == 0 ? "  " : " ";
      out += d.fields[f].key;
      out += '=';
      out += d.fields[f].text != nullptr ? d.fields[f].text : std::to_string(d.fields[f].number);
    }
    out += '\n';
  }
  return out;
}

// Random segments in the symbolic view as printf writes them.
TEST(SegmentWriterTest, WritesTheSymbolicViewAsPrintfDoes) {
  SegmentWriter writer(OutputFormat::kSegments, false);
  uint64_t number = 0;
  ForRandomSegments([&](const std::string& file, bool newFile, const SegmentView& view) {
    std::string expected;
    if (newFile) {
      writer.BeginFile(file, true);
      // In this format a new file puts a heading line before its first segment, which the same
      // call leaves out of the JSON lines. Clear then empties the batch, so the heading is
      // expected only once per file.
      expected = "file " + file + "\n";
      number = 0;
    }
    writer.Segment(view);
    expected += PrintfSegment(++number, view, false);
    EXPECT_EQ(std::string(writer.Pending()), expected) << "segment " << number;
    writer.Clear();
    return !HasFailure();
  });
}

}  // namespace
}  // namespace zhgpp
