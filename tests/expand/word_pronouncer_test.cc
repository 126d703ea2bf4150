/*
 * Checks how a run of GB2312 text becomes a reading and how the objects behind that lookup are
 * created and freed. The first group fills fake tables and a host dictionary, passes text to
 * `PronounceWord`, and inspects both the `WordReading` it wrote and the queries that reached each
 * source. The second group builds `Lexicon` objects on a counting heap and compares the notice
 * arrays around each creation. Those arrays are shared by the whole process, so these tests
 * compare before and after instead of assuming a starting form.
 */
#include <thread>

#include "expander_fixture.h"
#include "lexicon/module_notices.h"

namespace zhg {
namespace {

class PronounceTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    fake::tables().words[Gb("中国")] = "zhong1guo2";
    fake::tables().chars[Gb("中")] = "zhong1";
    // A reading of `#` and a decimal number stands for one byte: `#19` comes back as `"\x13"` in
    // the byte reading case.
    fake::tables().chars[Gb("±")] = "#19";
    fake::tables().chars[Gb("※")] = "\xAC";
    fake::tables().chars[Gb("、")] = ",~";  // trailing filler is dropped
  }
  uint16_t Pronounce(const std::string& text) { return PronounceWord(&pronouncer, text.c_str(), &word); }
  // Reused by successive calls, so a case expecting an empty reading also shows that the previous
  // case's text was cleared.
  WordReading word{};
};

TEST_F(PronounceTest, SearchOrder) {
  // `consumed` counts skipped bytes too, while `matched` holds only the characters looked up. With
  // CR LF between two characters, 2 + 2 + 2 bytes are consumed but only 4 are matched. Blanks are
  // skipped only up to a line feed, so `"  \n "` gives 2 and a leading line feed gives 0, leaving
  // the caller to step over it.
  struct Case {
    const char* name;
    std::string text;
    uint32_t kind;
    std::string reading;
    std::string matched;
    uint16_t consumed;
  } cases[] = {
      {"word lexicon", Gb("中国"), ReadingWord, "zhong1guo2", Gb("中国"), 4},
      {"longest match first", Gb("中国中"), ReadingWord, "zhong1guo2", Gb("中国"), 4},
      {"single character", Gb("中人"), ReadingWord, "zhong1", Gb("中"), 2},
      {"fullwidth digits", Gb("３７中"), ReadingDigits, "37", Gb("３７"), 4},
      {"byte reading", Gb("±"), ReadingSymbol, "\x13", Gb("±"), 2},
      {"symbol", Gb("、"), ReadingSymbol, ",", Gb("、"), 2},
      {"no-reading mark", Gb("※中"), ReadingNone, "", Gb("※"), 2},
      {"unknown", Gb("人"), ReadingNone, "", Gb("人"), 2},
      {"line feed inside", Gb("中") + "\n" + Gb("国"), ReadingWord, "zhong1guo2", Gb("中国"), 5},
      {"CR LF inside", Gb("中") + "\r\n" + Gb("国"), ReadingWord, "zhong1guo2", Gb("中国"), 6},
      {"leading blank", " " + Gb("中"), ReadingWord, "zhong1", Gb("中"), 3},
      {"spaces only", "  \n ", ReadingNone, "", "", 2},
      {"line feed first", "\n ", ReadingNone, "", "", 0},
      {"lone lead byte", "\xB0", ReadingNone, "", "\xB0", 1},
      {"CR at the end", Gb("中") + "\r", ReadingWord, "zhong1", Gb("中"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pronounce(c.text), c.consumed);
    EXPECT_EQ(word.kind, c.kind);
    EXPECT_EQ(Visible(word.reading), Visible(c.reading));
    EXPECT_EQ(Visible(word.matched), Visible(c.matched));
  }
}

// The trailing `x` tells the host's reading from the lexicon's. The host is asked for 6 bytes,
// then 4, and its answer ends the search before the word lexicon is asked.
TEST_F(PronounceTest, HostDictionaryComesFirst) {
  UseHostDictionary();
  host.dictionary.Add(Gb("中国"), "zhong1guo2x");
  EXPECT_EQ(Pronounce(Gb("中国人")), 4);
  EXPECT_EQ(word.kind, ReadingWord);
  EXPECT_STREQ(word.reading, "zhong1guo2x");
  EXPECT_EQ(host.dictionary.queries, (std::vector<std::string>{Gb("中国人"), Gb("中国")}));
  EXPECT_TRUE(fake::tables().wordLasts.empty());
}

TEST_F(PronounceTest, RefusedHostAnswersFallThrough) {
  UseHostDictionary();
  // Without this the word lexicon would answer for the two-character word, and the fall to a
  // single character would not be seen.
  fake::tables().words.clear();
  host.dictionary.AddRaw(Gb("中国"), "\x11/>" + std::string(251, 'x') + "\x11<>");  // 257 bytes
  host.dictionary.AddRaw(Gb("中"), "\x11/<zhong4\x11<>");
  EXPECT_EQ(Pronounce(Gb("中国")), 2);
  EXPECT_STREQ(word.reading, "zhong1") << "from the character lexicon";
  EXPECT_EQ(fake::tables().wordLasts, (std::vector<int>{3, 1}));
  // A 256-byte answer is the longest accepted.
  host.dictionary.AddRaw(Gb("中国"), "\x11/>" + std::string(250, 'y') + "\x11<>");
  EXPECT_EQ(Pronounce(Gb("中国")), 4);
  EXPECT_EQ(std::string(word.reading), std::string(250, 'y'));
}

// `wordLasts` records the index of the last byte tried, so 13 means 14 bytes, and each step drops
// one two-byte character. The host is not held to that limit: from 96 bytes of text, 64 are
// collected, giving 64 / 2 = 32 queries.
TEST_F(PronounceTest, LongWordsTryTheWordLexiconFrom14Bytes) {
  std::string text;
  for (int i = 0; i < 16; ++i) text += Gb("人");
  EXPECT_EQ(Pronounce(text), 2);
  EXPECT_EQ(fake::tables().wordLasts, (std::vector<int>{13, 11, 9, 7, 5, 3, 1}));
  UseHostDictionary();
  EXPECT_EQ(Pronounce(text + text + text), 2);
  EXPECT_EQ(host.dictionary.queries.size(), 32u) << "64 collected bytes, every even length";
  EXPECT_EQ(host.dictionary.queries.front().size(), 64u);
}

TEST_F(PronounceTest, HostLookupChecks) {
  UseHostDictionary();
  // Hides the fixture's `word`. It has to be a writable array, because the lookup changes the text
  // during the call and restores it afterwards.
  char word[] = "abcdef";
  char answer[300];
  host.dictionary.AddRaw("abc", "\x11/>xyz\x11<>");
  EXPECT_TRUE(HostLookup(&pronouncer, word, 3, answer, 257));
  EXPECT_STREQ(answer, "xyz");
  EXPECT_STREQ(word, "abcdef") << "restored after the call";
  // The raw answer is 3 bytes of prefix, 3 of text and 3 of suffix. Capacity is compared with
  // those 9 bytes, not with the 3 that are returned, and must be larger.
  EXPECT_FALSE(HostLookup(&pronouncer, word, 3, answer, 9)) << "9 bytes is not below 9";
  EXPECT_TRUE(HostLookup(&pronouncer, word, 3, answer, 10));
  host.dictionary.AddRaw("ab", "\x11/>", 0, 2);
  EXPECT_TRUE(HostLookup(&pronouncer, word, 2, answer, 257));
  EXPECT_STREQ(answer, "");
  // A declared length past the 1024-byte answer is refused whatever the capacity.
  host.dictionary.AddRaw("a", "\x11/>xyz\x11<>", 0, 1500);
  EXPECT_FALSE(HostLookup(&pronouncer, word, 1, answer, 2000));
  descriptor.lookup = nullptr;
  EXPECT_FALSE(HostLookup(&pronouncer, word, 3, answer, 257));
}

class LexiconObjectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(heap.errors().empty());
  }
  testhost::TestHeap heap;
  testhost::TestHost host;
  // Must stay below `host`, which its initializer uses: members are initialized in declaration
  // order.
  InputDescriptor descriptor = host.Descriptor(0, true, true);
};

TEST_F(LexiconObjectTest, CreateAndDestroy) {
  Lexicon* lexicon = CreateLexicon(heap.handle(), &descriptor, 77);
  ASSERT_NE(lexicon, nullptr);
  EXPECT_EQ(lexicon->heap, heap.handle());
  EXPECT_EQ(lexicon->descriptor, &descriptor);
  EXPECT_EQ(lexicon->callbackContext, 77u);
  EXPECT_EQ(lexicon->lookupChar, &LookupCharSpan);
  EXPECT_EQ(lexicon->lookupBopomofo, &LookupBopomofoSpan);
  EXPECT_EQ(lexicon->lookupDescription, &LookupDescriptionSpan);
  ASSERT_NE(lexicon->wordPronouncer, nullptr);
  EXPECT_EQ(lexicon->wordPronouncer->callbackContext, 77u);
  EXPECT_EQ(lexicon->wordPronouncer->lookupWord, &LookupWord);
  // One block for the lexicon and one for its pronouncer.
  EXPECT_EQ(heap.LiveBlocks(), 2u);
  DestroyLexicon(&lexicon);
  EXPECT_EQ(lexicon, nullptr);
  DestroyLexicon(&lexicon);
  DestroyLexicon(nullptr);
  WordPronouncer* pronouncer = nullptr;
  DestroyWordPronouncer(&pronouncer);
  DestroyWordPronouncer(nullptr);
}

// With n = 2 the first block already exists when the second request fails, so creation has to
// release it before returning null.
TEST_F(LexiconObjectTest, EveryAllocationFailureFailsCreation) {
  for (int n = 1; n <= 2; ++n) {
    heap.FailNth(n);
    EXPECT_EQ(CreateLexicon(heap.handle(), &descriptor, 0), nullptr) << "allocation " << n;
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "allocation " << n;
  }
  heap.FailNth(1);
  EXPECT_EQ(CreateWordPronouncer(heap.handle(), &descriptor, 0), nullptr);
}

// Explicit lengths keep zero bytes, which a C string conversion would stop at.
std::string NoticeBytes() {
  return std::string(reinterpret_cast<const char*>(gDescriptionNotice), sizeof gDescriptionNotice) +
         std::string(reinterpret_cast<const char*>(gCopyrightNotice), sizeof gCopyrightNotice) +
         std::string(reinterpret_cast<const char*>(gLicenceNotice), sizeof gLicenceNotice);
}

bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

TEST_F(LexiconObjectTest, EveryCreationTogglesTheNotices) {
  std::string before = NoticeBytes();
  Lexicon* lexicon = CreateLexicon(heap.handle(), &descriptor, 0);
  std::string after = NoticeBytes();
  EXPECT_NE(after, before);
  EXPECT_TRUE(Printable(after) != Printable(before)) << "one of the two forms is the plain text";
  DestroyLexicon(&lexicon);
  lexicon = CreateLexicon(heap.handle(), &descriptor, 0);
  EXPECT_EQ(NoticeBytes(), before);
  DestroyLexicon(&lexicon);
  heap.FailNth(1);
  EXPECT_EQ(CreateLexicon(heap.handle(), &descriptor, 0), nullptr);
  EXPECT_EQ(NoticeBytes(), before) << "a failed creation toggles nothing";
}

// An even total cancels out only if no toggle is lost or half applied. The notices are read before
// the threads start and after both have joined, never while they run.
TEST_F(LexiconObjectTest, ConcurrentCreationsToggleCleanly) {
  std::string before = NoticeBytes();
  auto creator = [this] {
    testhost::TestHeap own;  // the test heap is not shared between threads
    for (int i = 0; i < 2000; ++i) {
      Lexicon* lexicon = CreateLexicon(own.handle(), &descriptor, 0);
      DestroyLexicon(&lexicon);
    }
  };
  std::thread a(creator);
  std::thread b(creator);
  a.join();
  b.join();
  EXPECT_EQ(NoticeBytes(), before) << "4000 toggles end where they began";
}

}  // namespace
}  // namespace zhg
