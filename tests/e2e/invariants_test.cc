// No text is lost, cut or duplicated: over long inputs of every text class
// and in every reading mode, each segment is exactly the next stretch of
// the pending expanded text with tags inserted, every stretch fits the
// buffers, and the run ends. Verbatim classes are also checked against the
// input itself.
#include <gtest/gtest.h>

#include "session.h"

namespace {

using testhost::Gb;

std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Printable ASCII without sentence ends, for the verbatim regions.
std::string PlainAscii(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>('a' + (i * 7) % 26);
    out += (i % 9 == 8) ? ' ' : c;
  }
  return out;
}

struct TextClass {
  const char* name;
  std::string input;
  std::string verbatim;  // must appear unchanged in the expanded text
};

std::vector<TextClass> Classes() {
  std::string plain = PlainAscii(3000);
  std::string gbVerbatim = Repeat(Gb("汉字"), 800);
  return {
      {"chinese_unpunctuated", Gb(Repeat("我们今天在学校学习中文和数学", 120) + "。"), ""},
      {"chinese_clauses", Gb(Repeat("我们今天在学校学习，中文和数学；", 100) + "。"), ""},
      {"digits_and_numerals", Gb(Repeat("一二三四五六七八九十１２３４５６７８９０", 100) + "。"), ""},
      {"alphanumeric", Repeat("word123 abc-def 3,14 x2y ", 150) + ".", ""},
      {"addresses", Repeat("a.b@example.com ftp://h.example/p/q ", 100), ""},
      {"bopomofo", Gb(Repeat("ㄅㄚˇㄇㄚ ", 300)), ""},
      {"western_region", "\x1b/" + Repeat("Caf\xe9 au lait, s'il vous pla\xeet ", 120) + "\x1b/", ""},
      {"verbatim_plus", "\x1b/+" + plain + "\x1b/+", plain},
      {"verbatim_tilde", "\x1b/~" + plain + "\x1b/~", plain},
      {"verbatim_block", "\x1b[te]" + gbVerbatim + "\x1b[\\te]", gbVerbatim},
      {"spelled", "\x1b\\SPELL=ON\\" + Gb(Repeat("学习中文", 150)) + "\x1b\\SPELL=OFF\\" + Gb("。"),
       ""},
      {"lines", Gb(Repeat("第一行文字\n第二行，有逗号\n", 150)), ""},
      {"dense_controls", Repeat(Gb("你好") + "\x1bR5" + Gb("世界") + "\x1b\\PAU=20\\" + "\x1bN7", 200),
       ""},
  };
}

TEST(NoTextLostTest, EveryClassInEveryReadingMode) {
  for (const TextClass& c : Classes()) {
    for (int16_t mode = 1; mode <= 4; ++mode) {
      e2e::Options options;
      options.readingMode = mode;
      e2e::Session s(options);
      s.host.reader.Data(c.input);
      std::vector<e2e::Delivery> run = s.Run(20000);
      std::string where = std::string(c.name) + " in reading mode " + std::to_string(mode);
      EXPECT_TRUE(s.problems.empty()) << where << ": " << s.problems.front();
      EXPECT_EQ(run.back().status, ZHG_S_INPUT_END) << where;
      size_t segments = 0;
      for (const e2e::Delivery& d : run) {
        EXPECT_TRUE(d.status == ZHG_OK || d.status == ZHG_S_INPUT_END) << where;
        if (d.status == ZHG_OK) ++segments;
      }
      EXPECT_GT(segments, 0u) << where;
      if (!c.verbatim.empty()) {
        EXPECT_NE(e2e::ConsumedText(run).find(c.verbatim), std::string::npos) << where;
      }
      EXPECT_EQ(s.CloseInstance(), ZHG_OK);
      s.FreeBuffers();
      EXPECT_EQ(s.heap.LiveBlocks(), 0u) << where;
    }
  }
}

}  // namespace
