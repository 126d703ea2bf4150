// The host dictionary file: answers in the module's form, every malformed
// line reported with its number.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "host_dictionary.h"

namespace zhgpp {
namespace {

// The conversion goes through the system's iconv, so the expected keys don't depend on the code
// under test. Twice the input size is ample room: ASCII keeps its one byte, and a Chinese
// character of three UTF-8 bytes becomes two.
std::string Gb(const std::string& utf8) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* dest = &out[0];
  iconv(cd, &in, &inLeft, &dest, &outLeft);
  iconv_close(cd);
  // iconv counts outLeft down as it writes, so the difference is the length written: 中国 has 6
  // bytes in UTF-8, gets a buffer of 12 and leaves 8, which gives 4.
  out.resize(out.size() - outLeft);
  return out;
}

std::string Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST(HostDictionaryTest, AnswersKnownWordsInTheModulesForm) {
  HostDictionary dictionary;
  std::vector<std::string> problems;
  // The input mixes a comment, an empty line, a CRLF ending, an indented comment, trailing blanks
  // and a last line with no newline; none of these may count as a problem.
  ASSERT_TRUE(dictionary.Parse("# readings of our own\n"
                               "\n"
                               "中国\tzhong1guo2\r\n"
                               "   # indented comment\n"
                               "ABC\tei1 bi1 xi1  \n"
                               "长\tzhang3\n"
                               "马克·吐温\tma3ke4tu3wen1",
                               &problems))
      << problems.front();
  EXPECT_EQ(dictionary.size(), 4u);
  const std::string* answer = dictionary.Find(Gb("中国").c_str());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, "\x11/>zhong1guo2\x11<>");
  ASSERT_NE(dictionary.Find("ABC"), nullptr);
  // Blanks between the syllables stay, while the two at the end of the line are dropped.
  EXPECT_EQ(*dictionary.Find("ABC"), "\x11/>ei1 bi1 xi1\x11<>");
  ASSERT_NE(dictionary.Find(Gb("长").c_str()), nullptr);
  // The name's middle dot is U+00B7, GB2312 A1A4 (code page 936).
  ASSERT_NE(dictionary.Find((Gb("马克") + "\xA1\xA4" + Gb("吐温")).c_str()), nullptr);
  // A lookup matches whole words with their case: neither the start of a listed word nor a longer
  // word that begins with one is found.
  for (const std::string& unknown : {Gb("中"), Gb("中国人"), std::string("AB"), std::string("abc"), std::string()}) {
    EXPECT_EQ(dictionary.Find(unknown.c_str()), nullptr) << unknown;
  }
}

TEST(HostDictionaryTest, ManyWordsStayFindable) {
  HostDictionary dictionary;
  std::string file;
  for (int i = 0; i < 5000; ++i) file += "w" + std::to_string(i) + "\tr" + std::to_string(i) + "\n";
  std::vector<std::string> problems;
  ASSERT_TRUE(dictionary.Parse(file, &problems));
  for (int i = 0; i < 5000; i += 37) {
    const std::string* answer = dictionary.Find(("w" + std::to_string(i)).c_str());
    ASSERT_NE(answer, nullptr) << i;
    EXPECT_EQ(*answer, "\x11/>r" + std::to_string(i) + "\x11<>");
  }
  EXPECT_EQ(dictionary.Find("w5000"), nullptr);
}

TEST(HostDictionaryTest, ReportsEveryMalformedLineWithItsNumber) {
  // The length limits apply to GB2312 bytes, not characters: 33 times 中 is 66 bytes, over the
  // limit of 64.
  const struct {
    const char* name;
    std::string line;
    std::string problem;
  } cases[] = {
      {"no tab", "中国 zhong1guo2", "expected word<TAB>reading"},
      {"empty word", "\tzhong1", "the word is empty"},
      {"empty reading", "中国\t  ", "the reading is empty"},
      {"two tabs", "中国\tzhong1\tguo2", "more than one tab (expected word<TAB>reading)"},
      {"blank in word", "中 国\tzhong1guo2", "the word holds a blank; the module never looks up blanks"},
      {"word not gb2312", "😀\tsmile", "the word '😀' is not all GB2312"},
      {"reading not gb2312", "笑\t😀", "the reading '😀' is not all GB2312"},
      {"chinese word too long", Repeat("中", 33) + "\tz", "the word is longer than the 64 bytes the module looks up"},
      {"run too long", std::string(128, 'a') + "\tz", "the word is longer than the 127 bytes the module looks up"},
      {"word reading too long", "中\t" + std::string(251, 'z'),
       "the reading is longer than the 250 bytes the module takes for a word"},
      {"run reading too long", "abc\t" + std::string(58, 'z'),
       "the reading is longer than the 57 bytes the module takes for a run with Latin characters"},
  };
  for (const auto& c : cases) {
    HostDictionary dictionary;
    std::vector<std::string> problems;
    // The malformed line comes third, after a comment and a good entry, so the expected number 3
    // shows that comments count as lines.
    EXPECT_FALSE(dictionary.Parse("# header\n好\thao3\n" + c.line + "\n", &problems)) << c.name;
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0], "3: " + c.problem) << c.name;
  }
  // The longest accepted forms.
  HostDictionary dictionary;
  std::vector<std::string> problems;
  // 32 times 中 makes exactly 64 bytes, and the readings have exactly 250 and 57.
  EXPECT_TRUE(dictionary.Parse(Repeat("中", 32) + "\t" + std::string(250, 'z') + "\nabc\t" + std::string(57, 'z') + "\n",
                               &problems))
      << problems.front();
}

TEST(HostDictionaryTest, ReportsDuplicatesAndAllProblemsAtOnce) {
  HostDictionary dictionary;
  std::vector<std::string> problems;
  EXPECT_FALSE(dictionary.Parse("好\thao3\nbad\n好\thao4\n\tzz\n", &problems));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], "2: expected word<TAB>reading");
  EXPECT_EQ(problems[1], "3: '好' is listed already on line 1");
  EXPECT_EQ(problems[2], "4: the word is empty");
}

TEST(HostDictionaryTest, ReportsAnUnreadableFile) {
  HostDictionary dictionary;
  std::vector<std::string> problems;
  bool unreadable = false;
  // A file that can't be opened sets its own flag, and the problem is the system's error text
  // without a line number.
  EXPECT_FALSE(dictionary.Load("/nonexistent/dict.txt", &problems, &unreadable));
  EXPECT_TRUE(unreadable);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "No such file or directory");
}

}  // namespace
}  // namespace zhgpp
