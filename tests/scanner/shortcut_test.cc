// The hand-written loops that match most running text in front of the
// automaton: with them and without them (the automaton alone, the
// reference) the scanner hands over the same units and asks the host for
// input at the same points with the same room, for the corpus, for
// every two-byte character in the contexts that the loops tell apart, and
// for random mixes of the pieces they decide on, whole or cut anywhere,
// with tokens from the heap or from a pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "scan_harness.h"

namespace {

using scantest::Harness;
using scantest::Render;
using testhost::Gb;

struct Cut {
  const char* name;
  size_t maxPiece;  // 0: the input in one piece
  bool pauses;
  bool pooled;      // tokens from a pool that the units' tokens go back to
};

const Cut kCuts[] = {{"whole", 0, false, false},
                     {"pieces of 1 to 9", 9, false, false},
                     {"pieces with pauses", 40, true, false},
                     {"whole, tokens from a pool", 0, false, true}};

std::string ScanWith(const std::string& input, bool shortcuts, bool lineMode, const Cut& cut,
                     uint32_t seed) {
  Harness h;
  zhg::SetScannerShortcuts(h.scanner, shortcuts);
  if (lineMode) zhg::SwitchReadingMode(h.scanner, 4);
  if (cut.pooled) h.UsePool();
  std::mt19937 random(seed);
  if (cut.maxPiece == 0) {
    h.host.reader.Data(input);
  } else {
    for (size_t at = 0; at < input.size();) {
      size_t n = 1 + random() % cut.maxPiece;
      h.host.reader.Data(input.substr(at, n));
      if (cut.pauses) h.host.reader.Pause();
      at += n;
    }
  }
  return Render(h.Run(1000000)) + "|echo " + h.echoed + "|host " + h.hostTrace;
}

// Compares both ways over input in both reading modes, and given in pieces
// too with cuts.
void ExpectSameUnits(const std::string& input, const std::string& what, bool cuts = true) {
  for (bool lineMode : {false, true}) {
    for (const Cut& cut : kCuts) {
      if (!cuts && cut.maxPiece != 0) continue;
      std::string expected = ScanWith(input, false, lineMode, cut, 99);
      std::string got = ScanWith(input, true, lineMode, cut, 99);
      if (got == expected) continue;
      size_t at = 0;
      while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
      size_t from = at > 60 ? at - 60 : 0;
      ADD_FAILURE() << what << ", " << (lineMode ? "line mode" : "text mode") << ", "
                    << cut.name << ": first difference at " << at << "\n  automaton: "
                    << scantest::Show(expected.substr(from, 160))
                    << "\n  shortcuts: " << scantest::Show(got.substr(from, 160));
      return;
    }
  }
}

TEST(Shortcuts, CorpusScansAsWithTheAutomatonAlone) {
  std::FILE* f = std::fopen(ZHG_BENCH_CORPUS, "rb");
  ASSERT_NE(f, nullptr) << ZHG_BENCH_CORPUS;
  std::string corpus(300000, '\0');
  corpus.resize(std::fread(&corpus[0], 1, corpus.size(), f));
  std::fclose(f);
  ASSERT_GT(corpus.size(), 100000u);
  ExpectSameUnits(corpus, "corpus");
}

// Every byte after each kind of lead byte (and after ASCII and control
// bytes), followed by the bytes that decide a few matches, in
// a Chinese run, after a space or a line break inside one, after leading
// numerals, inside and at the end of a word, and after spaces.
TEST(Shortcuts, EveryTwoByteCharacterInEveryContext) {
  const std::vector<std::string> contexts = {
      Gb("中"), Gb("中文") + " ", Gb("中") + "\n", Gb("中") + "\r\n", Gb("一二"),
      Gb("三"),  "ab",             "a.",            "x!?",             "  ",
      "\n",      Gb("　"),   "\t\r",          " \t",             "(a",
      Gb("，")};
  // What follows: a space, a Chinese character, a word, a numeral dot
  // (rule 101 after numerals), a sentence end, a tab, a Bopomofo. The
  // contexts from "  " on, after which the pair starts a match, meet all of
  // them as the trail byte goes.
  const std::vector<std::string> followers = {" ",         Gb("字"), "a\n", Gb("．三"), Gb("・"),
                                              Gb("。") + "x", "\t.",    Gb("ㄅ")};
  const int leads[] = {0x00, 0x0A, 0x0D, 0x20, 0x2E, 0x3A, 0x40, 0x61, 0x80, 0xA0, 0xA1, 0xA2,
                       0xA3, 0xA4, 0xA8, 0xA9, 0xAF, 0xB0, 0xB6, 0xBE, 0xC1, 0xC6, 0xC8, 0xCA,
                       0xCB, 0xCE, 0xD2, 0xD6, 0xF7, 0xF8, 0xFE, 0xFF};
  for (int lead : leads) {
    std::string input;
    for (int trail = 0; trail < 256; ++trail) {
      for (size_t i = 0; i < contexts.size(); ++i) {
        input += contexts[i];
        input += static_cast<char>(lead);
        input += static_cast<char>(trail);
        input += followers[(trail + i) % followers.size()];
      }
    }
    char what[32];
    std::snprintf(what, sizeof what, "lead byte 0x%02X", lead);
    ExpectSameUnits(input, what, false);
  }
}

// Units that pass the text limit without a sentence end: the match that
// would overfill one is left to the automaton's action, which starts the
// next unit with it.
TEST(Shortcuts, OverlongUnitsScanAsWithTheAutomatonAlone) {
  const std::vector<std::string> fillers = {Gb("中文") + " word ", Gb("汉字字"), "ab cd ",
                                            Gb("一二三") + "x " + Gb("字") + "\n"};
  for (const std::string& filler : fillers) {
    std::string input;
    while (input.size() < 30000) input += filler;
    ExpectSameUnits(input + ".", "filler '" + scantest::Show(filler) + "'");
  }
}

// A run that would overfill the unit ends it, with nothing read beyond the
// run when its end is plain: cut at every point near there, with a pause
// (which the host reports) between the two pieces, the input is asked for
// at the same points as by the automaton alone.
TEST(Shortcuts, InputCutNearAFullUnitIsAskedForAsByTheAutomatonAlone) {
  // Fillers of 8 bytes that all go to the text: the unit is full at the
  // limit, and the match after it is left to the automaton.
  const std::vector<std::string> fillers = {Gb("中文字") + "ab", Gb("汉字") + " " + Gb("字") + "x",
                                            "word" + Gb("中文"), Gb("一二三") + "xy"};
  const size_t kLimit = 12288;  // text bytes of one unit
  for (const std::string& filler : fillers) {
    std::string input;
    while (input.size() < kLimit + 64) input += filler;
    for (bool lineMode : {false, true}) {
      for (size_t cut = kLimit - 8; cut < kLimit + 16; ++cut) {
        std::string got[2];
        for (bool shortcuts : {false, true}) {
          Harness h;
          zhg::SetScannerShortcuts(h.scanner, shortcuts);
          if (lineMode) zhg::SwitchReadingMode(h.scanner, 4);
          h.host.reader.Data(input.substr(0, cut)).Pause().Data(input.substr(cut));
          got[shortcuts] = Render(h.Run(100000)) + "|host " + h.hostTrace;
        }
        EXPECT_EQ(got[1], got[0]) << "filler '" << scantest::Show(filler) << "' cut at " << cut
                                  << (lineMode ? " in line mode" : "");
      }
    }
  }
}

// The 16-byte block checks read past the end of the data. After a pause the
// buffer holds the tail of a match with the bytes of the earlier, longer
// piece behind it: runs of every length cut there still end at the data.
TEST(Shortcuts, RunsEndAtTheDataWithEarlierBytesBehindIt) {
  const std::vector<std::string> runs = {
      Gb("中文字中文字中文字中文字中文字中文字中文字中文字"),
      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
      Gb("汉字，汉字汉字、汉字汉字汉字汉字汉字汉字汉字汉字"),
      "a,b;c" + Gb("Ａ") + "defghijklmnopqrstuvwxyz0123456789"};
  for (const std::string& run : runs) {
    for (size_t cut = 1; cut < run.size(); ++cut) {
      std::string got[2];
      for (bool shortcuts : {false, true}) {
        Harness h;
        zhg::SetScannerShortcuts(h.scanner, shortcuts);
        h.host.reader.Data(Gb("字") + " " + run + " " + run.substr(0, cut))
            .Pause()
            .Data(run.substr(cut, 1) + " x");
        got[shortcuts] = Render(h.Run(1000)) + "|host " + h.hostTrace;
      }
      EXPECT_EQ(got[1], got[0]) << "run '" << scantest::Show(run) << "' cut at " << cut;
    }
  }
}

// Random mixes of the pieces the loops look at, and of controls, short and
// long.
TEST(Shortcuts, RandomMixesScanAsWithTheAutomatonAlone) {
  const std::vector<std::string> pieces = {
      Gb("中"), Gb("文字"), Gb("一"), Gb("八"), Gb("十"), Gb("３"), Gb("・"), Gb("．"), Gb("，"),
      Gb("。"), Gb("！"), Gb("Ａ"), Gb("ｚ"), Gb("ㄅ"), Gb("ˇ"), Gb("　"), Gb("あ"), "\xA1",
      "\xA3", "\xB0", "\xB0\x41", "\xF8\xA1", "\x81", " ", "  ", "\t", "\r", "\n", "\r\n", "\n\n",
      "a", "word", "x1", ".", "!", "?", "...", "@", ":", "//", "http://", "ftp", "a@b", "(", ")",
      "\"", ",", "-", "\x1B", std::string("\0", 1), "\x7F", "\x1A", "~",
      // Colons, which start a URL only after OpenWrap* Scheme, and sentence
      // ends that a word or an address may take in.
      "http:", "ftp:/", "file://", "(telnet://x", "-gopher:", "a:b", "x::", "!a@b", "!.", "?!",
      // Blanks: spaces and line ends that join or break.
      " \n ", "\n \n", "\r\n\r\n", "\t\r", Gb("　") + "\n",
      // Symbols that open or close a Chinese run.
      Gb("（汉字）"), Gb("《") + "a", Gb("、") + "\n", Gb("“") + " ", Gb("）。"), Gb("ˇㄅ"),
      // Runs longer than the 16-byte blocks.
      Gb("中文字中文字中文字中文字"), Gb("汉字，汉字汉字汉字汉字汉字"), "abcdefghijklmnopqrstuvwxyz",
      "word-with.dots_and=signs!", "a,b;c" + Gb("Ａ") + "defghijklmnopq",
      // Controls, whose tokens go to the unit or, after a sentence end, to
      // the next.
      "\x1Br5", "\x1B\\pau=10\\", "\x1B\\spell=on\\", "\x1B/"};
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    int count = 1 + static_cast<int>(random() % (round % 10 == 0 ? 600 : 60));
    for (int i = 0; i < count; ++i) input += pieces[random() % pieces.size()];
    ExpectSameUnits(input, "round " + std::to_string(round) + " '" + scantest::Show(input) + "'");
  }
}

}  // namespace
