// The lexicon object, the expanders and the spell-out pass over the
// built-in lexicons.
#include <cstring>

#include "expander_fixture.h"

namespace zhg {
namespace {

class RealLexiconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lexicon = CreateLexicon(heap.handle(), &descriptor, host.Context());
    ASSERT_NE(lexicon, nullptr);
    expanded = NewText(heap.handle());
    annotation = NewText(heap.handle());
  }
  void TearDown() override {
    DestroyLexicon(&lexicon);
    FreeText(&expanded);
    FreeText(&annotation);
    FreeTokenList(&output, heap.handle());
    FreeTokenList(&pending, heap.handle());
    HostFree(heap.handle(), block);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(heap.errors().empty());
  }

  // Expands span with expander, the token of subtype value following a unit
  // head and, when spelled, a TkSpell 1.
  uint16_t Expand(Expander expander, uintptr_t value, const std::string& span, bool spelled) {
    AppendToken(&output, heap.handle(), TkUnitStart, 0, 0, 0, 0, 0);
    if (spelled) AppendToken(&output, heap.handle(), TkSpell, 0, 0, 0, 0, 1);
    AppendToken(&output, heap.handle(), TkText, 0, static_cast<uint32_t>(span.size()), 0, 0, value);
    std::vector<char> copy(span.begin(), span.end());
    copy.push_back('\0');
    return expander(lexicon, expanded, annotation, &output, 0, copy.data(), &pending, 0, 0);
  }
  // Lays both texts into one block as the expansion pass does and spells.
  int Spell() {
    size_t n = std::strlen(expanded->chars);
    block = static_cast<char*>(HostAlloc(heap.handle(), 2 * n + 2));
    std::memcpy(block, expanded->chars, n + 1);
    std::memcpy(block + n + 1, annotation->chars, n + 1);
    output.head->outLen = static_cast<uint32_t>(n);
    notes = block + n + 1;
    return SpellOutCharacters(lexicon, &block, &notes, 0, &output);
  }

  std::string Expanded() const { return expanded->chars ? expanded->chars : ""; }
  std::string Annotation() const { return annotation->chars ? annotation->chars : ""; }

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor = host.Descriptor(0, true, false);
  Lexicon* lexicon = nullptr;
  GrowText* expanded = nullptr;
  GrowText* annotation = nullptr;
  TokenList output{};
  TokenList pending{};
  char* block = nullptr;
  char* notes = nullptr;
};

TEST_F(RealLexiconTest, PronounceWord) {
  struct Case {
    std::string text;
    uint32_t kind;
    std::string reading;
    uint16_t consumed;
  } cases[] = {
      {Gb("中国人"), ReadingWord, "zhong1guo2", 4},
      {Gb("啊哈"), ReadingWord, "a1ha4", 4},
      {Gb("肤"), ReadingWord, "fu1", 2},
      {Gb("±"), ReadingSymbol, "\x13", 2},
      {Gb("、"), ReadingSymbol, ",", 2},
      {Gb("３７"), ReadingDigits, "37", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testhost::Utf8(c.text));
    WordReading word{};
    EXPECT_EQ(PronounceWord(lexicon->wordPronouncer, c.text.c_str(), &word), c.consumed);
    EXPECT_EQ(word.kind, c.kind);
    EXPECT_EQ(Visible(word.reading), Visible(c.reading));
  }
}

TEST_F(RealLexiconTest, ChineseRun) {
  EXPECT_EQ(Expand(ExpandChineseRun, TxChinese, Gb("中国℃"), false), 12 + 13);
  EXPECT_EQ(Expanded(), Marked("zhong1guo2") + Marked("she4shi4du4"));
  EXPECT_EQ(Annotation(), Marked("d6d0b9fa~~") + Marked("b6c8~~~~~~~"));
}

TEST_F(RealLexiconTest, BopomofoAndAlphanumericRuns) {
  EXPECT_EQ(Expand(ExpandBopomofo, TxBopomofo, Gb("ㄓㄨㄥ－ㄅㄚ"), false), 11);
  EXPECT_EQ(Expanded(), Marked("zhong1ba5"));
  FreeTokenList(&output, heap.handle());
  FreeText(&expanded);
  FreeText(&annotation);
  expanded = NewText(heap.handle());
  annotation = NewText(heap.handle());
  EXPECT_EQ(Expand(ExpandAlphanumericRun, TxAlphanumeric, "a" + Gb("、") + "b", false), 5);
  EXPECT_EQ(Expanded(), Marked("a,b"));
}

TEST_F(RealLexiconTest, SpelledReading) {
  Expand(ExpandChineseRun, TxChinese, Gb("啊哈疮°"), true);
  ASSERT_EQ(Spell(), 1);
  EXPECT_EQ(std::string(block), Marked("a1ha4de5a1,a1ha4de5ha4,~~~") +
                                    Marked("chuang1ba1de5chuang1,") + Marked("wen1du4de5du4,~"));
  EXPECT_EQ(std::strlen(notes), std::strlen(block));
}

}  // namespace
}  // namespace zhg
