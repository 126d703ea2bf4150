// The lexicon object, the expanders and the spell-out pass over the
// built-in lexicons.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "expander_fixture.h"
#include "pipeline/segment_selection.h"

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

// What an expander made of a span: its count, both texts past what they
// held before, and the output tokens.
struct RunResult {
  uint16_t bytes;
  std::string text, notes;
  std::vector<Tok> tokens;
  std::vector<Tok> left;  // still pending
  uint16_t held, noted;    // bytes the texts hold past their prefixes
};

// Expands span with expander (an Expander, or anything called as one) as the
// TkText token of subtype value behind a unit head, with a pending token at
// each of the given span offsets (a merged TxChinese token where the offset
// is odd, a pause otherwise), into texts that already hold textPrefix and
// notesPrefix. Unless leftAllowed, every pending token must have been placed.
// With recordsApart, the TkExpansion tokens are kept apart as the pipeline
// keeps them and put back into the output list after the expansion.
template <typename Expand>
RunResult ExpandRun(Lexicon* lexicon, HostHeap heap, Expand expander, uintptr_t value,
                    const std::string& span, const std::vector<uint16_t>& inside,
                    const char* textPrefix, const char* notesPrefix, bool leftAllowed = false,
                    bool recordsApart = false) {
  constexpr uint16_t kSpanOffset = 3;
  GrowText* expanded = NewText(heap);
  GrowText* annotation = NewText(heap);
  TokenList output{};
  TokenList pending{};
  AppendText(expanded, textPrefix);
  AppendText(annotation, notesPrefix);
  AppendToken(&output, heap, TkUnitStart, 0, 0, 0, 0, 0);
  AppendToken(&output, heap, TkText, 700, static_cast<uint32_t>(span.size()), 0, 0, value);
  for (uint16_t offset : inside) {
    if (offset % 2 != 0) {
      AppendToken(&pending, heap, TkText, 900 + offset, 0, kSpanOffset + offset, 0, TxChinese);
    } else {
      AppendToken(&pending, heap, TkPause, 0, 0, kSpanOffset + offset, 0, 1);
    }
  }
  std::vector<char> copy(span.begin(), span.end());
  copy.push_back('\0');
  ExpansionTokens apart;
  InitExpansionTokens(&apart, nullptr, heap);
  if (recordsApart) lexicon->apart = &apart;
  RunResult result;
  result.bytes = expander(lexicon, expanded, annotation, &output, 40, copy.data(), &pending, 0,
                          kSpanOffset);
  lexicon->apart = nullptr;
  MergeExpansionTokens(&output, &apart);
  ReleaseExpansionTokens(&apart);
  result.text = std::string(expanded->chars + std::strlen(textPrefix));
  result.notes = std::string(annotation->chars + std::strlen(notesPrefix));
  result.held = static_cast<uint16_t>(TextRemaining(expanded) - std::strlen(textPrefix));
  result.noted = static_cast<uint16_t>(TextRemaining(annotation) - std::strlen(notesPrefix));
  if (!leftAllowed) {
    EXPECT_EQ(pending.head, nullptr);
  }
  for (const TokenRecord* t = output.head; t != nullptr; t = t->next) {
    result.tokens.push_back({t->kind, t->srcPos, t->srcLen, t->outPos, t->outLen, t->value});
  }
  for (const TokenRecord* t = pending.head; t != nullptr; t = t->next) {
    result.left.push_back({t->kind, t->srcPos, t->srcLen, t->outPos, t->outLen, t->value});
  }
  FreeTokenList(&output, heap);
  FreeTokenList(&pending, heap);
  FreeText(&expanded);
  FreeText(&annotation);
  return result;
}

// Units go straight into both texts where they hold as many bytes and have
// room, else they are put together aside: texts of unequal lengths take
// every unit aside, each word read with PronounceWordAt. Where the records
// are kept apart, a span is written in one loop of its own. Expands span
// with inside's pending tokens all three ways, the texts empty at first, so
// that units stop fitting as the storage fills, and expects the same units
// and tokens of each.
void ExpectSameUnitsEachWay(Lexicon* lexicon, HostHeap heap, const std::string& span,
                            const std::vector<uint16_t>& inside, const std::string& where) {
  const RunResult direct = ExpandRun(lexicon, heap, ExpandChineseRun, TxChinese, span, inside, "", "");
  const RunResult aside =
      ExpandRun(lexicon, heap, ExpandChineseRun, TxChinese, span, inside, "~", "~~");
  const RunResult apart =
      ExpandRun(lexicon, heap, ExpandChineseRun, TxChinese, span, inside, "", "", false, true);
  ASSERT_EQ(direct.bytes, aside.bytes) << where;
  ASSERT_EQ(direct.text.size(), direct.bytes) << where;
  ASSERT_EQ(Visible(direct.text), Visible(aside.text)) << where;
  ASSERT_EQ(Visible(direct.notes), Visible(aside.notes)) << where;
  ASSERT_EQ(direct.tokens, aside.tokens) << where;
  ASSERT_EQ(apart.bytes, aside.bytes) << where;
  ASSERT_EQ(apart.held, direct.held) << where;
  ASSERT_EQ(Visible(apart.text), Visible(aside.text)) << where;
  ASSERT_EQ(Visible(apart.notes), Visible(aside.notes)) << where;
  ASSERT_EQ(apart.tokens, aside.tokens) << where;
}

// All ways give the same units for pieces of the corpus and of random
// bytes, long and short, with and without a host dictionary (whose readings
// may be long, short or empty), with pending tokens inside the units.
TEST(ChineseRunUnitsTest, InPlaceAndAsideGiveTheSameUnits) {
  std::ifstream in(ZHG_BENCH_CORPUS, std::ios::binary);
  const std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(corpus.size(), 100000u);
  std::mt19937 random(5);
  std::string noise;
  std::uniform_int_distribution<int> byte(1, 255);
  while (noise.size() < 50000) noise += static_cast<char>(byte(random));
  for (bool withLookup : {false, true}) {
    testhost::TestHeap heap;
    testhost::TestHost host;
    host.dictionary.Add(Gb("计算机"), "ji4suan4ji1");
    host.dictionary.Add(Gb("文件"), std::string(100, 'w') + "4");
    host.dictionary.Add(Gb("中华人民共和国"), "z1");
    host.dictionary.Add(Gb("的"), "");
    InputDescriptor descriptor = host.Descriptor(0, true, withLookup);
    Lexicon* lexicon = CreateLexicon(heap.handle(), &descriptor, host.Context());
    ASSERT_NE(lexicon, nullptr);
    for (const std::string* source : {&corpus, static_cast<const std::string*>(&noise)}) {
      const size_t end = source == &corpus ? 300000 : source->size();
      std::uniform_int_distribution<size_t> pieceLength(1, 400);
      // One piece in four as short as the spans between punctuation often
      // are, most of which are written in one go.
      std::uniform_int_distribution<size_t> shortLength(1, 8);
      for (size_t at = 0; at < end;) {
        const size_t length = random() % 4 == 0 ? shortLength(random) : pieceLength(random);
        const std::string span = source->substr(at, length);
        std::vector<uint16_t> inside;
        std::uniform_int_distribution<uint16_t> offset(0, static_cast<uint16_t>(span.size() - 1));
        for (int i = random() % 4; i > 0; --i) inside.push_back(offset(random));
        std::sort(inside.begin(), inside.end());
        const std::string where = std::string(withLookup ? "host, " : "") +
                                  (source == &corpus ? "corpus" : "random") + " at " +
                                  std::to_string(at);
        ExpectSameUnitsEachWay(lexicon, heap.handle(), span, inside, where);
        if (::testing::Test::HasFatalFailure()) return;
        at += span.size();
      }
    }
    DestroyLexicon(&lexicon);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }
}

// A lexicon of the built-in tables alone, destroyed with nothing of the
// heap left behind.
struct BuiltInLexicon {
  BuiltInLexicon() : lexicon(CreateLexicon(heap.handle(), &descriptor, host.Context())) {}
  ~BuiltInLexicon() {
    DestroyLexicon(&lexicon);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }
  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor = host.Descriptor(0, true, false);
  Lexicon* lexicon;
};

// The words of the word index of each length, one to seven characters, are
// written with stores of a fixed size: for those of the longest readings of
// each length and a spread of the others, alone, behind another word, ahead
// of one, in rows long enough to fill the texts, and with a pending token on
// their last character, all ways must give the same units.
TEST(ChineseRunUnitsTest, WordsOfEveryLengthGiveTheSameUnits) {
  std::ifstream in(std::string(ZHG_LEXICON_DATA_DIR) + "/words.tsv", std::ios::binary);
  std::vector<std::pair<size_t, std::string>> byLength[kLongestWordKey / 2 + 1];  // reading, word
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t end = line.find('\t', tab + 1);
    const std::string word = Gb(line.substr(0, tab));
    ASSERT_EQ(word.size() % 2, 0u) << line;
    ASSERT_LE(word.size(), kLongestWordKey) << line;
    byLength[word.size() / 2].emplace_back(end - tab - 1, word);
  }
  BuiltInLexicon built;
  ASSERT_NE(built.lexicon, nullptr);
  Lexicon* const lexicon = built.lexicon;
  testhost::TestHeap& heap = built.heap;
  const std::string other = Gb("的");
  for (size_t characters = 1; characters < sizeof byLength / sizeof byLength[0]; ++characters) {
    auto& words = byLength[characters];
    ASSERT_FALSE(words.empty()) << characters << " characters";
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string row;
    for (size_t i = 0; i < words.size(); i += i < 8 ? 1 : 97) {
      const std::string& word = words[i].second;
      const std::string where = std::to_string(characters) + " characters, word " +
                                std::to_string(i) + " " + Visible(word);
      for (const std::string& span : {word, other + word, word + other}) {
        ExpectSameUnitsEachWay(lexicon, heap.handle(), span, {}, where);
        ExpectSameUnitsEachWay(lexicon, heap.handle(), span,
                               {static_cast<uint16_t>(span.size() - 2)}, where + ", token inside");
        if (::testing::Test::HasFatalFailure()) return;
      }
      row += word;
    }
    while (row.size() < 1000) row += row;
    ExpectSameUnitsEachWay(lexicon, heap.handle(), row.substr(0, 1000), {},
                           std::to_string(characters) + " characters in a row");
  }
}

// The expanded text of a span of characters and blanks by the plain word
// reader, which finds the blanks itself: a unit per word of its reading,
// filled up to the length of the word's codes.
std::string UnitsByPronounceWord(Lexicon* lexicon, const std::string& span) {
  std::string text;
  WordReading word;
  for (size_t at = 0; at < span.size();) {
    const uint16_t m = PronounceWord(lexicon->wordPronouncer, span.c_str() + at, &word);
    if (m == 0) break;
    at += m;
    if (word.kind != ReadingWord) continue;
    const std::string reading(word.readingAt, word.readingLength);
    const size_t codes = 2u * word.matchedLength;
    text += Marked(reading + std::string(codes > reading.size() ? codes - reading.size() : 0,
                                         kFiller));
  }
  return text;
}

// Short spans are searched for blanks in a few words of bytes, longer ones
// in blocks: spans of one to five characters with blanks (space, line feed,
// carriage return) at random places, each the length of a span between
// punctuation, and one in four of up to twenty characters, must read as the
// plain word reader reads them, in place and aside.
TEST(ChineseRunUnitsTest, ShortSpansWithBlanksReadAsThePlainReader) {
  BuiltInLexicon built;
  ASSERT_NE(built.lexicon, nullptr);
  Lexicon* const lexicon = built.lexicon;
  testhost::TestHeap& heap = built.heap;
  const std::string characters = Gb("中华人民共和国计算机文件的一是在不了有大这");
  const char blanks[] = {' ', '\n', '\r'};
  std::mt19937 random(11);
  int withBlank = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string span;
    const int longest = i % 4 == 0 ? 20 : 5;
    for (int c = static_cast<int>(random() % longest); c >= 0; --c) {
      span += characters.substr(2 * (random() % (characters.size() / 2)), 2);
      if (random() % 3 == 0) span += blanks[random() % 3];
    }
    if (random() % 4 == 0) span.insert(0, 1, blanks[random() % 3]);
    withBlank += span.find_first_of(" \n\r") != std::string::npos;
    const std::string where = Visible(span);
    const RunResult direct = ExpandRun(lexicon, heap.handle(), ExpandChineseRun, TxChinese, span,
                                       {}, "", "");
    ASSERT_EQ(Visible(direct.text), Visible(UnitsByPronounceWord(lexicon, span))) << where;
    ExpectSameUnitsEachWay(lexicon, heap.handle(), span, {}, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(withBlank, 1000);
}

// Puts count tokens on the pool, with the fields a used token leaves.
void StockPool(TokenPool* pool, HostHeap heap, int count) {
  for (int i = 0; i < count; ++i) {
    TokenRecord* token = NewToken(heap);
    ASSERT_NE(token, nullptr);
    SetToken(token, TkPause, 0xBAD, 0xBAD, 0xBAD, 0xBAD, 0xBAD);
    RecycleToken(pool, token, heap);
  }
}

// An expander called with lexicon->apart set to apart, that holds filled
// records gone out already (at most its capacity), whose new records are
// put back into the output list afterwards: its output is that of the
// expander without records kept apart.
template <typename Expand>
struct KeepingApart {
  Expand expand;
  ExpansionTokens* apart;
  uint32_t filled;
  uint16_t operator()(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                      TokenList* output, uint16_t outputOffset, char* spanText, TokenList* pending,
                      uint16_t baseOffset, uint16_t spanOffset) const {
    while (apart->count < filled && AddExpansionRecord(apart) != nullptr) {
    }
    apart->start = apart->count;
    lexicon->apart = apart;
    const uint16_t bytes = expand(lexicon, expanded, annotation, output, outputOffset, spanText,
                                  pending, baseOffset, spanOffset);
    lexicon->apart = nullptr;
    MergeExpansionTokens(output, apart);
    ClearExpansionTokens(apart);
    return bytes;
  }
};

// A lexicon without a host dictionary, whose runs take the plain walk and
// their TkExpansion tokens from pool, and one whose host dictionary knows no
// run, so that each run takes the full expansion.
class AlphanumericRunUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lexicon = CreateLexicon(heap.handle(), &plain, host.Context());
    full = CreateLexicon(heap.handle(), &withLookup, host.Context());
    ASSERT_NE(lexicon, nullptr);
    ASSERT_NE(full, nullptr);
    InitTokenPool(&pool, heap.handle());
    lexicon->tokenPool = &pool;
    InitExpansionTokens(&apart, &pool, heap.handle());
  }
  void TearDown() override {
    if (lexicon != nullptr) lexicon->tokenPool = nullptr;
    ReleaseExpansionTokens(&apart);
    ReleaseTokenPool(&pool);
    DestroyLexicon(&lexicon);
    DestroyLexicon(&full);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }

  // Expands span with inside's pending tokens by the plain walk in place,
  // the same with the TkExpansion kept apart in an array that is now and
  // then full, by the plain walk with text already taken out of both texts,
  // and by the full expansion after the host was asked once: all four alike.
  template <typename Expand>
  void ExpectPlainAsFull(Expand expand, const std::string& span,
                         const std::vector<uint16_t>& inside, const std::string& where) {
    const RunResult direct =
        ExpandRun(lexicon, heap.handle(), expand, TxAlphanumeric, span, inside, "", "", true);
    const uint32_t filled = span.size() % 2 != 0 ? apart.capacity : apart.capacity / 2;
    const KeepingApart<Expand> keeping{expand, &apart, filled};
    const RunResult kept =
        ExpandRun(lexicon, heap.handle(), keeping, TxAlphanumeric, span, inside, "", "", true);
    const RunResult aside =
        ExpandRun(lexicon, heap.handle(), expand, TxAlphanumeric, span, inside, "~", "~~", true);
    const size_t asked = host.dictionary.queries.size();
    const RunResult fully =
        ExpandRun(full, heap.handle(), expand, TxAlphanumeric, span, inside, "", "", true);
    ASSERT_EQ(host.dictionary.queries.size(), asked + 1) << "each run is offered once";
    for (const RunResult* other : {&kept, &aside, &fully}) {
      ASSERT_EQ(direct.bytes, other->bytes) << where;
      ASSERT_EQ(Visible(direct.text), Visible(other->text)) << where;
      ASSERT_EQ(Visible(direct.notes), Visible(other->notes)) << where;
      ASSERT_EQ(direct.tokens, other->tokens) << where;
      ASSERT_EQ(direct.left, other->left) << where;
      ASSERT_EQ(direct.held, other->held) << where;
      ASSERT_EQ(direct.noted, other->noted) << where;
    }
  }

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor plain = host.Descriptor(0, true, false);
  InputDescriptor withLookup = host.Descriptor(0, true, true);
  Lexicon* lexicon = nullptr;
  Lexicon* full = nullptr;
  TokenPool pool{};
  ExpansionTokens apart{};
};

// A plain alphanumeric run is copied and classed in one walk, in place
// where both texts allow it; texts of unequal lengths send every run through
// the full expansion; a host dictionary that knows no run is asked about
// each before its walk. All three must agree, for pieces of the corpus's
// Latin text and of the corpus itself (double-byte characters and all) with
// pending tokens inside, the TkExpansion tokens of the runs without a host
// dictionary taken from a token pool that is now and then empty.
TEST_F(AlphanumericRunUnitsTest, PlainRunsMatchTheFullExpansion) {
  std::ifstream in(ZHG_BENCH_CORPUS, std::ios::binary);
  const std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string latin;
  for (char c : corpus) {
    if (static_cast<uint8_t>(c) >= 0x20 && static_cast<uint8_t>(c) < 0x80) latin += c;
  }
  ASSERT_GT(latin.size(), 100000u);
  std::mt19937 random(9);
  std::uniform_int_distribution<size_t> pieceLength(1, 70);
  for (const std::string* source : {static_cast<const std::string*>(&latin), &corpus}) {
    for (size_t at = 0; at < 100000;) {
      StockPool(&pool, heap.handle(), random() % 3);
      const std::string span = source->substr(at, pieceLength(random));
      std::vector<uint16_t> inside;
      std::uniform_int_distribution<uint16_t> offset(0, static_cast<uint16_t>(span.size() - 1));
      for (int i = random() % 3; i > 0; --i) inside.push_back(offset(random));
      std::sort(inside.begin(), inside.end());
      // Runs without a reading leave their tokens to the pass.
      ExpectPlainAsFull(ExpandAlphanumericRun, span, inside,
                        "[" + Visible(span) + "] at " + std::to_string(at));
      if (HasFatalFailure()) return;
      at += span.size();
    }
  }
}

// ExpandAlphanumericSpan called as an Expander on a span of length bytes,
// which may hold a NUL before its end.
struct AlphanumericSpanOf {
  uint16_t length;
  uint16_t operator()(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                      TokenList* output, uint16_t outputOffset, char* spanText, TokenList* pending,
                      uint16_t baseOffset, uint16_t spanOffset) const {
    const SpanJob job = {lexicon,   expanded, annotation,   output,     pending,
                         spanText, length,   outputOffset, baseOffset, spanOffset};
    return ExpandAlphanumericSpan(job);
  }
};

// The plain runs' walk reads runs in pieces of up to 16 bytes; every length
// and every kind of byte next to the letters' and digits' bounds must class
// and copy as the full expansion does: runs drawn from a few of these bytes
// at a time (so that runs of digits or symbols alone come up at every
// length), some with a double-byte lead, a NUL or trailing spaces; the
// pool as in the test above.
TEST_F(AlphanumericRunUnitsTest, PlainRunsOfEveryLengthAndBoundaryByte) {
  const std::string bounds("\x01\x1f !/09:@AZ[`az{\x7f");
  const std::string stops("\x80\xb0\xff\0", 4);
  std::mt19937 random(11);
  size_t plainRuns = 0;
  for (uint16_t length = 1; length <= 70; ++length) {
    for (int round = 0; round < 60; ++round) {
      StockPool(&pool, heap.handle(), random() % 3);
      std::string alphabet;
      for (int i = 1 + random() % 3; i > 0; --i) alphabet += bounds[random() % bounds.size()];
      std::string span;
      for (uint16_t i = 0; i < length; ++i) span += alphabet[random() % alphabet.size()];
      if (round % 4 == 1) span[random() % length] = stops[random() % stops.size()];
      if (round % 4 == 2) span.replace(length - 1 - random() % length / 2, std::string::npos, "  ");
      span.resize(length);
      // Runs without a reading, and the bytes behind a NUL, leave their
      // tokens to the pass.
      std::vector<uint16_t> inside;
      std::uniform_int_distribution<uint16_t> offset(0, static_cast<uint16_t>(length - 1));
      for (int i = random() % 3; i > 0; --i) inside.push_back(offset(random));
      std::sort(inside.begin(), inside.end());
      ExpectPlainAsFull(AlphanumericSpanOf{length}, span, inside, "[" + Visible(span) + "]");
      if (HasFatalFailure()) return;
      if (span.find_first_of(stops) == std::string::npos) ++plainRuns;
    }
  }
  EXPECT_GT(plainRuns, 70u * 30u);
}

// A run that the plain walk copied and found cut by a double-byte
// character goes on from that character in place; what comes before it,
// pending tokens before or behind it, a reading that makes the run too
// long, a NUL, a lone lead byte or trailing spaces behind it must not
// change what the full expansion makes of the run.
TEST_F(AlphanumericRunUnitsTest, CutRunsMatchTheFullExpansion) {
  const std::string starts[] = {"", "0", "ID", "(buffer)", "x-", std::string(40, 'a'),
                                std::string(60, '9')};
  const std::string cuts[] = {Gb("，"), Gb("、"), Gb("”"), Gb("（"), Gb("℃"), Gb("±"),
                              Gb("中"), "\xA1\x30", "\xFF\xFF"};
  const std::string ends[] = {"", "b", Gb("；"), std::string("\0z", 2), "\xB0", "  ",
                              "n" + Gb("，") + "readline"};
  std::mt19937 random(13);
  for (const std::string& start : starts) {
    for (const std::string& cut : cuts) {
      for (const std::string& end : ends) {
        const std::string span = start + cut + end;
        if (span.size() > 63) continue;
        StockPool(&pool, heap.handle(), random() % 3);
        std::vector<uint16_t> inside;
        std::uniform_int_distribution<uint16_t> offset(0, static_cast<uint16_t>(span.size() - 1));
        for (int i = random() % 3; i > 0; --i) inside.push_back(offset(random));
        std::sort(inside.begin(), inside.end());
        ExpectPlainAsFull(AlphanumericSpanOf{static_cast<uint16_t>(span.size())}, span, inside,
                          "[" + Visible(span) + "]");
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace zhg
