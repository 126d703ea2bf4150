// The input side of zhgpp: escapes, UTF-8 to GB2312 (and Windows-1252 in
// Western regions) with visible substitutes, in pieces of any size.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "text_input.h"

namespace zhgpp {
namespace {

// Expected bytes come from iconv, so they do not depend on the code under test. Neither target
// needs more bytes than its UTF-8 source, so twice the size plus 4 is room enough. A character the
// target lacks makes iconv return -1 and fails the expectation; substitutes must therefore be
// written into the expected text by hand.
std::string Convert(const char* to, const std::string& utf8) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dest = &out[0];
  size_t destLeft = out.size();
  size_t result = iconv(cd, &in, &inLeft, &dest, &destLeft);
  iconv_close(cd);
  EXPECT_NE(result, static_cast<size_t>(-1)) << utf8;
  out.resize(out.size() - destLeft);
  return out;
}
std::string Gb(const std::string& utf8) { return Convert("GB2312", utf8); }
std::string Western(const std::string& utf8) { return Convert("CP1252", utf8); }
// GB2312 bytes of the visible substitute, shared by characters outside GB2312, malformed UTF-8 and
// NUL bytes. Western regions use # instead.
const std::string kBox = "\xA1\xF5";  // □
std::string Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}
const std::string kEsc = "\x1b";

struct Converted {
  std::string text;
  SubstituteCounts counts;
};

// Converts input in pieces of the given sizes (the last size repeats).
Converted ConvertInPieces(Transcoder* transcoder, const std::string& input, size_t pieceSize) {
  // Some cases end inside a Western region, and the counts add up over calls, so a run without
  // this restart would inherit both from the run before it.
  transcoder->Restart();
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t n = std::min(pieceSize, input.size() - pos);
    transcoder->Convert(input.data() + pos, n, false, &out);
    pos += n;
  }
  // The closing call carries no bytes, only the end flag. It turns a sequence still waiting for
  // its rest into a substitute: "ab\xe4\xb8" gives "ab" and one box.
  transcoder->Convert(nullptr, 0, true, &out);
  return {std::string(out.begin(), out.end()), transcoder->counts()};
}

// The five numbers are the expected counts in the order of the checks below. Lines count from 1,
// and a firstLine of 0 means that nothing was replaced.
struct TranscodeCase {
  const char* name;
  std::string input;
  std::string expected;
  uint64_t notInGb2312, notInWestern, invalidUtf8, nulBytes, firstLine;
};

TEST(TranscoderTest, ConvertsWholeAndInPiecesOfEverySize) {
  // Malformed input is counted by substitute: \xff gives one, the cut \xe4\xb8 one for both bytes,
  // the surrogate \xed\xa0\x80 one per byte, 5 in all. ESC / toggles Western text and ESC /+
  // switches a verbatim stretch inside it back to GB2312 until the next ESC /+. Between [TE] and
  // [\te] the toggle has no effect.
  const TranscodeCase cases[] = {
      {"chinese and ascii", "中国人 abc，。\n", Gb("中国人 abc，。\n"), 0, 0, 0, 0, 0},
      {"code page 936 forms of punctuation", "马克·吐温——作家〜", Gb("马克") + "\xA1\xA4" + Gb("吐温") +
       "\xA1\xAA\xA1\xAA" + Gb("作家") + "\xA1\xAB", 0, 0, 0, 0, 0},
      {"emoji not in gb2312", "a😀b€", "a" + kBox + "b" + kBox, 2, 0, 0, 0, 1},
      {"first line counted", "x\ny\n\nz😀\n😀", "x\ny\n\nz" + kBox + "\n" + kBox, 2, 0, 0, 0, 4},
      {"invalid utf-8", "a\xff" "b\n\xe4\xb8" "c\xed\xa0\x80", "a" + kBox + "b\n" + kBox + "c" + kBox + kBox + kBox,
       0, 0, 5, 0, 1},
      {"truncated at the end", "ab\xe4\xb8", "ab" + kBox, 0, 0, 1, 0, 1},
      {"nul byte", std::string("a\0b", 3), "a" + kBox + "b", 0, 0, 0, 1, 1},
      {"byte order mark dropped", "\xef\xbb\xbf" "好", Gb("好"), 0, 0, 0, 0, 0},
      {"western region in windows-1252", kEsc + "/café ü" + kEsc + "/é", kEsc + "/" + Western("café ü") + kEsc + "/" + Gb("é"),
       0, 0, 0, 0, 0},
      {"western lacks chinese", kEsc + "/中" + kEsc + "/中", kEsc + "/#" + kEsc + "/" + Gb("中"), 0, 1, 0, 0, 1},
      {"verbatim inside western stays gb", kEsc + "/é" + kEsc + "/+é" + kEsc + "/+é",
       kEsc + "/" + Western("é") + kEsc + "/+" + Gb("é") + kEsc + "/+" + Western("é"), 0, 0, 0, 0, 0},
      {"tilde region is no toggle", kEsc + "/~" + kEsc + "/é" + kEsc + "/~é",
       kEsc + "/~" + kEsc + "/" + Gb("é") + kEsc + "/~" + Gb("é"), 0, 0, 0, 0, 0},
      {"te block hides toggles", kEsc + "[TE]" + kEsc + "/é" + kEsc + "[\\te]" + kEsc + "/é",
       kEsc + "[TE]" + kEsc + "/" + Gb("é") + kEsc + "[\\te]" + kEsc + "/" + Western("é"), 0, 0, 0, 0, 0},
      {"slices and long ascii runs", Repeat("中文", 150) + "😀" + std::string(40, 'a') + "国é" + Repeat("好", 100),
       Gb(Repeat("中文", 150)) + kBox + std::string(40, 'a') + Gb("国é" + Repeat("好", 100)), 1, 0, 0, 0, 1},
      {"other escapes pass", kEsc + "R5" + kEsc + "\\rate=3\\好" + kEsc, kEsc + "R5" + kEsc + "\\rate=3\\" + Gb("好") + kEsc,
       0, 0, 0, 0, 0},
  };
  Transcoder transcoder;
  std::string error;
  ASSERT_TRUE(transcoder.Init(&error)) << error;
  for (const TranscodeCase& c : cases) {
    // The first size exceeds the input and so passes it whole. Size 1 cuts each multi-byte
    // character and escape at each of its bytes, which shows that partial sequences, region state
    // and line count survive between calls.
    for (size_t piece : {c.input.size() + 1, size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      Converted got = ConvertInPieces(&transcoder, c.input, piece);
      EXPECT_EQ(got.text, c.expected) << c.name << ", pieces of " << piece;
      EXPECT_EQ(got.counts.notInGb2312, c.notInGb2312) << c.name << ", pieces of " << piece;
      EXPECT_EQ(got.counts.notInWestern, c.notInWestern) << c.name;
      EXPECT_EQ(got.counts.invalidUtf8, c.invalidUtf8) << c.name << ", pieces of " << piece;
      EXPECT_EQ(got.counts.nulBytes, c.nulBytes) << c.name;
      EXPECT_EQ(got.counts.firstLine, c.firstLine) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(TranscoderTest, DescribesSubstitutesInOneLine) {
  SubstituteCounts counts;
  EXPECT_EQ(DescribeSubstitutes(counts), "");
  counts.notInGb2312 = 3;
  counts.firstLine = 4;
  EXPECT_EQ(DescribeSubstitutes(counts), "3 characters not in GB2312 replaced by \xe2\x96\xa1, first on line 4");
  // Both kinds replaced by the box share one clause, while the # of Western regions gets its own
  // after the semicolon. A count of 1 takes the singular.
  counts.invalidUtf8 = 1;
  counts.notInWestern = 1;
  EXPECT_EQ(DescribeSubstitutes(counts),
            "3 characters not in GB2312, 1 byte sequence not UTF-8 replaced by \xe2\x96\xa1; 1 character "
            "of Western regions not in Windows-1252 replaced by #, first on line 4");
}

TEST(EscapeDecoderTest, DecodesBackslashEAndDoubleBackslashAcrossPieces) {
  // Pairs are read from the left: in \\e the two backslashes become one and the e stays a letter,
  // whereas \e alone becomes ESC. A backslash before another character, or at the end, stays as it
  // is.
  const struct {
    std::string input, expected;
  } cases[] = {
      {"a\\eR5b", "a\x1bR5b"},
      {"\\\\", "\\"},
      {"\\\\e", "\\e"},
      {"\\e\\rate=5\\", "\x1b\\rate=5\\"},
      {"\\x\\", "\\x\\"},
      {"end\\", "end\\"},
      {"\\e\\e\\\\\\e", "\x1b\x1b\\\x1b"},
  };
  for (const auto& c : cases) {
    // Piece sizes from one byte to the whole input put a boundary between a backslash and its
    // partner in some runs, so the decoder has to remember the backslash.
    for (size_t piece = 1; piece <= c.input.size(); ++piece) {
      EscapeDecoder decoder;
      std::vector<char> out;
      for (size_t pos = 0; pos < c.input.size(); pos += piece) {
        DecodeEscapes(&decoder, c.input.data() + pos, std::min(piece, c.input.size() - pos), false, &out);
      }
      // A backslash that ended the last piece is still undecided; the end flag makes the decoder
      // write it out, as "end\" needs.
      DecodeEscapes(&decoder, nullptr, 0, true, &out);
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.input << ", pieces of " << piece;
    }
  }
}

class InputTextTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& contents) {
    // mkstemp overwrites the X characters with the unique part of the name, so this must be a
    // writable array. The path is kept in files_ for TearDown to delete, also when the test has
    // failed.
    char name[] = "/tmp/zhgpp_input_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    files_.push_back(name);
    return name;
  }
  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
  }
  std::vector<std::string> files_;
};

// Everything the module would read, with a take-back after every delivery.
std::string ReadAll(InputText* input, uint32_t room, uint32_t takeBack) {
  // room must not exceed the 1024 bytes of buffer. Refill is called just when nothing is pending,
  // and the end is tested again after it, since a refill may find no more input.
  std::string got;
  std::string error;
  uint8_t buffer[1024];
  while (!input->Ended()) {
    if (input->Pending() == 0) {
      EXPECT_TRUE(input->Refill(&error)) << error;
      continue;
    }
    uint32_t n = input->Deliver(buffer, room);
    // Taking back a whole delivery would make the loop repeat it forever, so a delivery of
    // takeBack bytes or fewer is kept. With 1000 delivered and 3 to take back, 997 are appended
    // and the last 3 come again.
    uint32_t back = n > takeBack ? takeBack : 0;  // delivered again next time
    got.append(reinterpret_cast<char*>(buffer), n - back);
    input->TakeBack(buffer + n - back, back);
  }
  return got;
}

TEST_F(InputTextTest, DeliversTheFileConvertedInPiecesWithTakeBack) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "第" + std::to_string(i) + "行，\\e" + (i % 7 == 0 ? "😀" : "") + "\n";
  std::string path = WriteFile(text);
  std::string expected;
  {
    // The expected text is made by plain search and replace before conversion. Its box is written
    // in UTF-8 here and becomes the two GB2312 bytes in Gb.
    std::string decoded = text;
    for (size_t at; (at = decoded.find("\\e")) != std::string::npos;) decoded.replace(at, 2, "\x1b");
    for (size_t at; (at = decoded.find("😀")) != std::string::npos;) decoded.replace(at, 4, "□");
    expected = Gb(decoded);
  }
  InputText input(InputEncoding::kUtf8, true);
  std::string error;
  ASSERT_TRUE(input.Init(&error)) << error;
  ASSERT_TRUE(input.Open(path, &error)) << error;
  EXPECT_EQ(ReadAll(&input, 1000, 3), expected);
  EXPECT_EQ(input.counts().notInGb2312, 2858u);
  EXPECT_EQ(input.counts().firstLine, 1u);
  // File bytes are counted once, before decoding; the take-backs in ReadAll must not add to them.
  EXPECT_EQ(input.bytesRead(), text.size());
}

TEST_F(InputTextTest, PassesGb2312InputThroughButNulBytes) {
  std::string text = Gb("你好\n世界") + std::string("\0!", 2);
  std::string path = WriteFile(text);
  InputText input(InputEncoding::kGb2312, false);
  std::string error;
  ASSERT_TRUE(input.Init(&error)) << error;
  ASSERT_TRUE(input.Open(path, &error)) << error;
  EXPECT_EQ(ReadAll(&input, 1024, 0), Gb("你好\n世界□!"));
  EXPECT_EQ(input.counts().nulBytes, 1u);
  EXPECT_EQ(input.counts().firstLine, 2u);
}

// The line of the first NUL byte, counted over several pieces of text whose
// newlines come alone, in runs longer than a byte can count and not at all;
// the oracle counts the newlines before the first NUL one by one.
TEST_F(InputTextTest, FindsTheLineOfTheFirstNulByteAnywhere) {
  std::mt19937 random(23);
  for (int round = 0; round < 12; ++round) {
    std::string text;
    while (text.size() < 200000) {
      switch (random() % 4) {
        case 0: text.append(1 + random() % 9000, '\n'); break;
        case 1: text.append(1 + random() % 300, 'a'); break;
        default: text += random() % 3 == 0 ? "\n" : "\xb0\xa1"; break;
      }
    }
    // The NUL may land on a newline, which then no longer counts, or inside a two-byte character.
    // The oracle runs after the replacement and so agrees.
    size_t nul = random() % text.size();
    text[nul] = '\0';
    // A second NUL at or after the first must not move the reported line. Offset 0 hits the same
    // byte again and leaves one NUL.
    if (round % 2 == 0) text[nul + random() % (text.size() - nul)] = '\0';
    uint64_t expectedLine = 1;
    for (size_t i = 0; i < nul; ++i) expectedLine += text[i] == '\n';
    InputText input(InputEncoding::kGb2312, false);
    std::string error;
    ASSERT_TRUE(input.Init(&error) && input.Open(WriteFile(text), &error)) << error;
    std::string got = ReadAll(&input, 1024, 0);
    // One NUL byte becomes the two bytes of the box, so the output grows by one byte for each NUL
    // counted.
    EXPECT_EQ(got.size(), text.size() + input.counts().nulBytes) << "round " << round;
    EXPECT_EQ(input.counts().firstLine, expectedLine) << "round " << round << ", NUL at " << nul;
  }
}

TEST_F(InputTextTest, TakesBackBytesItNoLongerHolds) {
  std::string path = WriteFile("abcdef");
  InputText input(InputEncoding::kUtf8, false);
  std::string error;
  ASSERT_TRUE(input.Init(&error) && input.Open(path, &error)) << error;
  ASSERT_TRUE(input.Refill(&error));
  uint8_t buffer[16];
  ASSERT_EQ(input.Deliver(buffer, 16), 6u);
  // The bytes differ from the "def" just delivered, so moving a read position back would not do:
  // the input has to take them from the caller's pointer.
  input.TakeBack(reinterpret_cast<const uint8_t*>("XYZ"), 3);  // bytes of an earlier piece
  ASSERT_EQ(input.Deliver(buffer, 16), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "XYZ");
}

TEST_F(InputTextTest, ReportsFilesThatCannotBeRead) {
  InputText input(InputEncoding::kUtf8, false);
  std::string error;
  ASSERT_TRUE(input.Init(&error));
  EXPECT_FALSE(input.Open("/nonexistent/zhgpp.txt", &error));
  EXPECT_EQ(error, "/nonexistent/zhgpp.txt: No such file or directory");
  // Linux lets a directory be opened for reading and fails only the read, yet the error is
  // expected from Open already. The same object is used again after the failed Open above.
  EXPECT_FALSE(input.Open("/tmp", &error));
  EXPECT_EQ(error, "/tmp: Is a directory");
}

}  // namespace
}  // namespace zhgpp
