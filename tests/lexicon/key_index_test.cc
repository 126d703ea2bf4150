// The key indexes against the straightforward lookups they stand for: the
// word walk against the bisection (LookupWordIn) tried at each length in
// turn, LookupWord at each length against the bisection, the character
// index against the bisection, and PronounceWord with the built-in word
// lookup against PronounceWord with the same lookup behind another pointer
// (which takes the straightforward path). Inputs: every word of the data,
// every position of the bench corpus and random GB strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lexicon/lexicon.h"
#include "lexicon/lexicon_lookup.h"
#include "lexicon/packed_lexicon.h"
#include "lexicon_test_util.h"
#include "test_host.h"

namespace zhg {
namespace {

using lexicon_test::Hex;

constexpr int kLongestKey = 14;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The words of words.tsv in GB2312.
std::vector<std::string> DataWords() {
  std::vector<std::string> words;
  std::ifstream in(std::string(ZHG_LEXICON_DATA_DIR) + "/words.tsv", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    words.push_back(testhost::Gb(line.substr(0, line.find('\t'))));
  }
  EXPECT_GT(words.size(), 1000u);
  return words;
}

int gFound = 0;  // keys the walks found, so that the comparisons are not vacuous

// LookupLongestWord against the lengths first, first - 2, ... tried in turn
// with the bisection, for every first from 1 to 14 at text[at ..] (NULs past
// the end), and the walk that reads the format from the lexicon against the
// same, and FindLongestWord for the even firsts. Each length's
// straightforward answer is computed once, and LookupWord, which walks the
// index, must give it too.
void ExpectSameAt(const std::string& text, size_t at, const std::string& where) {
  uint8_t key[kLongestKey + 2] = {};
  std::memcpy(key, text.data() + at, std::min<size_t>(kLongestKey, text.size() - at));
  WordLookupWork work;
  work.keyText = key;
  bool slowFound[kLongestKey + 1];
  std::string slowReading[kLongestKey + 1];
  for (int length = 1; length <= kLongestKey; ++length) {
    uint8_t buffer[64];
    work.outputBuffer = buffer;
    slowFound[length] = LookupWordIn(WordLexicon, &work, static_cast<int16_t>(length - 1));
    if (slowFound[length]) slowReading[length] = reinterpret_cast<const char*>(buffer);
    uint8_t walked[64];
    work.outputBuffer = walked;
    ASSERT_EQ(LookupWord(&work, static_cast<int16_t>(length - 1)), slowFound[length])
        << where << " length " << length;
    if (slowFound[length]) {
      ASSERT_EQ(reinterpret_cast<const char*>(walked), slowReading[length]) << where;
      ASSERT_EQ(work.outputLength, static_cast<int16_t>(slowReading[length].size())) << where;
    }
  }
  for (int first = 1; first <= kLongestKey; ++first) {
    int expected = 0;
    for (int length = first; length >= 1 && expected == 0; length -= 2) {
      if (slowFound[length]) expected = length;
    }
    uint8_t fast[64];
    std::memset(fast, 0xEE, sizeof fast);
    work.outputBuffer = fast;
    uint8_t walked[64];
    work.outputBuffer = walked;
    const int walkedLength =
        LookupLongestWordIn(WordLexicon, WordLexiconIndex, &work, static_cast<int16_t>(first));
    work.outputBuffer = fast;
    const int length = LookupLongestWord(&work, static_cast<int16_t>(first));
    ASSERT_EQ(length, expected) << where << " first " << first << " key "
                                << Hex(std::string(reinterpret_cast<const char*>(key), first));
    ASSERT_EQ(walkedLength, expected) << where << " first " << first << " (format read)";
    if (first % 2 == 0) {
      const uint8_t* found = nullptr;
      int16_t foundLength = -1;
      ASSERT_EQ(FindLongestWord(key, static_cast<int16_t>(first), &found, &foundLength), expected)
          << where << " first " << first << " (in place)";
      if (expected > 0) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(found), foundLength),
                  slowReading[expected])
            << where << " first " << first << " (in place)";
      }
    }
    if (length == 0) continue;
    ++gFound;
    const std::string reading = reinterpret_cast<const char*>(fast);
    ASSERT_EQ(reading, slowReading[length]) << where << " first " << first;
    ASSERT_EQ(reinterpret_cast<const char*>(walked), reading) << where << " first " << first;
    size_t written = 0;
    for (size_t i = 0; i < sizeof fast; ++i) {
      if (fast[i] != 0xEE) written = i + 1;
    }
    ASSERT_EQ(written, reading.size() + 1) << where << " first " << first;
  }
}

std::string RandomGb(std::mt19937* random, size_t bytes) {
  std::string text;
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_int_distribution<int> any(1, 255);
  std::uniform_int_distribution<int> lead(0xB0, 0xF7);
  std::uniform_int_distribution<int> trail(0xA1, 0xFE);
  while (text.size() < bytes) {
    int k = kind(*random);
    if (k < 16) {  // mostly hanzi, so that walks go deep
      text += static_cast<char>(lead(*random));
      text += static_cast<char>(trail(*random));
    } else if (k < 18) {
      text += static_cast<char>(trail(*random));
    } else {
      text += static_cast<char>(any(*random));
    }
  }
  return text;
}

TEST(KeyIndexTest, LongestWordMatchesTheLengthsTriedInTurn) {
  const std::vector<std::string> words = DataWords();
  std::mt19937 random(7);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    ASSERT_LE(word.size(), static_cast<size_t>(kLongestKey));
    // The word alone, then with a random continuation, so that both its own
    // length and the longer lengths around it are tried.
    ExpectSameAt(word, 0, "word " + std::to_string(i));
    ExpectSameAt(word + RandomGb(&random, kLongestKey), 0, "word+ " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
  const std::string corpus = ReadFile(ZHG_BENCH_CORPUS);
  ASSERT_GT(corpus.size(), 100000u);
  for (size_t at = 0; at < corpus.size(); ++at) {
    ExpectSameAt(corpus, at, "corpus at " + std::to_string(at));
    if (HasFatalFailure()) return;
  }
  const std::string noise = RandomGb(&random, 200000);
  for (size_t at = 0; at < noise.size(); ++at) {
    ExpectSameAt(noise, at, "random at " + std::to_string(at));
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(gFound, 1000000);
}

// Every key of one and two bytes through LookupCharSpan (indexed) and the
// bisection over the same lexicon.
TEST(KeyIndexTest, CharSpanMatchesTheBisection) {
  auto indexed = [](LexiconWork* w, int16_t* s, int16_t* e) { return LookupCharSpan(w, s, e); };
  auto plain = [](LexiconWork* w, int16_t* s, int16_t* e) {
    return LookupSpan(CharLexicon, w, s, e);
  };
  int found = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string key(1, static_cast<char>(a));
      if (b >= 0) key += static_cast<char>(b);
      for (const std::string& prefix : {std::string(), std::string("ab")}) {
        auto y = lexicon_test::RunSpan(plain, key, prefix);
        auto x = lexicon_test::RunSpan(indexed, key, prefix);
        ASSERT_EQ(x.found, y.found) << Hex(key);
        ASSERT_EQ(x.start, y.start) << Hex(key);
        ASSERT_EQ(x.end, y.end) << Hex(key);
        ASSERT_EQ(x.text, y.text) << Hex(key);
        ASSERT_EQ(x.parallel, y.parallel) << Hex(key);
        found += x.found;
      }
    }
  }
  EXPECT_GT(found, 2 * 6000);  // the index is not empty
}

// The span walk over an index of many levels: every word of the data, and
// its keys cut or run on by one character, through LookupSpanIndexed with
// the word index against the bisection over the word lexicon.
TEST(KeyIndexTest, WordSpanMatchesTheBisection) {
  auto indexed = [](LexiconWork* w, int16_t* s, int16_t* e) {
    return LookupSpanIndexed(WordLexicon, &WordLexiconIndex, w, s, e);
  };
  auto plain = [](LexiconWork* w, int16_t* s, int16_t* e) {
    return LookupSpan(WordLexicon, w, s, e);
  };
  std::mt19937 random(5);
  int found = 0;
  for (const std::string& word : DataWords()) {
    const std::string longer = word + RandomGb(&random, 2).substr(0, 2);
    for (const std::string& key : {word, word.substr(0, word.size() - 2), longer}) {
      if (key.empty()) continue;
      auto y = lexicon_test::RunSpan(plain, key);
      auto x = lexicon_test::RunSpan(indexed, key);
      ASSERT_EQ(x.found, y.found) << Hex(key);
      ASSERT_EQ(x.end, y.end) << Hex(key);
      ASSERT_EQ(x.text, y.text) << Hex(key);
      ASSERT_EQ(x.parallel, y.parallel) << Hex(key);
      found += x.found;
    }
  }
  EXPECT_GT(found, 40000);
}

// The bisection, which the word reading tries length by length.
bool StraightLookupWord(WordLookupWork* work, int16_t last) {
  return LookupWordIn(WordLexicon, work, last);
}
// The character lookup itself, without the readings the pronouncer keeps.
bool StraightLookupChar(LexiconWork* work, int16_t* start, int16_t* end) {
  return LookupCharSpan(work, start, end);
}

// What a word reading gave, its bytes copied out (the record's pointers may
// point into itself).
struct Pronounced {
  uint16_t consumed;
  uint32_t kind;
  std::string matched;
  std::string reading;
  bool fromCharacters;  // read into the record's buffer, not from the word index
};

// clean < 0: PronounceWord; else PronounceWordAt with that many clean bytes.
Pronounced Pronounce(WordPronouncer* pronouncer, const char* text, int clean = -1) {
  struct {
    uint16_t consumed;
    WordReading reading;
  } p;
  std::memset(&p.reading, 0xEE, sizeof p.reading);
  p.consumed = clean < 0 ? PronounceWord(pronouncer, text, &p.reading)
                         : PronounceWordAt(pronouncer, text, static_cast<uint16_t>(clean), &p.reading);
  // PronounceWord always fills matched; PronounceWordAt may point at the
  // bytes in the text, within those it consumed.
  if (clean < 0 || p.reading.matchedAt == p.reading.matched) {
    EXPECT_EQ(p.reading.matchedAt, p.reading.matched);
    EXPECT_EQ(p.reading.matchedLength, std::strlen(p.reading.matched)) << Hex(std::string(text).substr(0, 16));
  } else {
    EXPECT_GE(p.reading.matchedAt, text);
    EXPECT_LE(p.reading.matchedAt + p.reading.matchedLength, text + p.consumed);
  }
  // PronounceWord always fills reading; PronounceWordAt may point into the
  // word index, whose readings are readingLength bytes of the pinyin alphabet.
  if (clean < 0 || p.reading.readingAt == p.reading.reading) {
    EXPECT_EQ(p.reading.readingAt, p.reading.reading);
    EXPECT_EQ(p.reading.readingLength, std::strlen(p.reading.reading)) << Hex(std::string(text).substr(0, 16));
  } else {
    EXPECT_EQ(p.reading.kind, ReadingWord);
    const std::string reading(p.reading.readingAt, p.reading.readingLength);
    EXPECT_FALSE(reading.empty());
    EXPECT_EQ(reading.find_first_not_of("abcdefghijklmnopqrstuvwxyz12345"), std::string::npos)
        << Hex(std::string(text).substr(0, 16));
  }
  return {p.consumed, p.reading.kind, std::string(p.reading.matchedAt, p.reading.matchedLength),
          std::string(p.reading.readingAt, p.reading.readingLength),
          p.reading.readingAt == p.reading.reading};
}

// Bytes before the first NUL, space, line feed or carriage return.
int CleanBytes(const char* text) {
  int n = 0;
  while (text[n] != '\0' && text[n] != ' ' && text[n] != '\n' && text[n] != '\r') ++n;
  return n;
}

// FindWordOverBlanks at text (rest bytes before its NUL) against b, the
// straightforward reading there: a word it finds must be b's word, consumed
// alike, its key where b's matched bytes lie; one it leaves to
// PronounceCharacterAt must be read so by fast. Returns whether it read the
// word itself (not -1).
bool ExpectOverBlanksAsRead(WordPronouncer* fast, const char* text, size_t rest,
                            const Pronounced& b, const std::string& where) {
  const char* reading = nullptr;
  uint16_t readingLength = 0;
  const char* matched = nullptr;
  const int16_t m = FindWordOverBlanks(text, static_cast<uint16_t>(rest), &reading,
                                       &readingLength, &matched);
  if (m < 0) return false;
  if (m == 0) {
    WordReading c;
    std::memset(&c, 0xEE, sizeof c);
    EXPECT_EQ(PronounceCharacterAt(fast, text, &c), b.consumed) << where;
    EXPECT_EQ(c.kind, b.kind) << where;
    EXPECT_EQ(std::string(c.matchedAt, c.matchedLength), b.matched) << where;
    EXPECT_EQ(std::string(c.readingAt, c.readingLength), b.reading) << where;
    return true;
  }
  EXPECT_EQ(b.kind, ReadingWord) << where;
  EXPECT_EQ(m, b.consumed) << where;
  EXPECT_GE(matched, text) << where;
  EXPECT_LT(matched, text + m) << where;
  EXPECT_EQ(std::string(matched, text + m), b.matched) << where;
  EXPECT_EQ(std::string(reading, readingLength), b.reading) << where;
  return true;
}

// PronounceWord at every position of the corpus and of random text, on both
// paths, and PronounceWordAt reading the word in place where it may (with
// all the clean bytes, and with fewer); with a host dictionary (over part of
// the corpus) the host must also see the same queries. Without one,
// FindWordOverBlanks must read each word as the straightforward path does.
TEST(KeyIndexTest, PronounceWordMatchesTheStraightforwardPath) {
  const std::string corpus = ReadFile(ZHG_BENCH_CORPUS);
  std::mt19937 random(11);
  std::string noise = RandomGb(&random, 100000);
  for (size_t i = 0; i < noise.size(); i += 7) noise[i] = " \r\n"[i % 3];  // blanks inside words
  for (bool withLookup : {false, true}) {
    testhost::TestHeap heap;
    testhost::TestHost host;
    host.dictionary.Add(testhost::Gb("计算机"), "ji4suan4ji1");
    host.dictionary.Add(testhost::Gb("文件"), "wen2jian4");
    InputDescriptor descriptor = host.Descriptor(0, false, withLookup);
    WordPronouncer* fast = CreateWordPronouncer(heap.handle(), &descriptor, host.Context());
    WordPronouncer* slow = CreateWordPronouncer(heap.handle(), &descriptor, host.Context());
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(fast->lookupWord, &LookupWord);
    slow->lookupWord = StraightLookupWord;
    slow->lookupChar = StraightLookupChar;
    int overBlanks = 0;  // words FindWordOverBlanks read itself
    for (const std::string* text : {&corpus, static_cast<const std::string*>(&noise)}) {
      const size_t end = withLookup && text == &corpus ? 200000 : text->size();
      for (size_t at = 0; at < end; ++at) {
        const char* p = text->c_str() + at;
        Pronounced b = Pronounce(slow, p);
        std::vector<std::string> slowQueries;
        slowQueries.swap(host.dictionary.queries);
        const std::string place = std::string(withLookup ? "host, " : "") +
                                  (text == &corpus ? "corpus" : "random") + " at " +
                                  std::to_string(at);
        // The spans of the expander are shorter than 65536 bytes.
        const size_t rest = std::min<size_t>(text->size() - at, 65535);
        if (!withLookup && rest == text->size() - at) {
          overBlanks += ExpectOverBlanksAsRead(fast, p, rest, b, place);
        }
        const int clean = std::min(CleanBytes(p), 65535);
        for (int given : {-1, clean, clean / 3}) {
          Pronounced a = Pronounce(fast, p, given);
          const std::string where = place + ", clean " + std::to_string(given);
          ASSERT_EQ(a.consumed, b.consumed) << where;
          ASSERT_EQ(a.kind, b.kind) << where;
          ASSERT_EQ(a.matched, b.matched) << where;
          ASSERT_EQ(a.reading, b.reading) << where;
          ASSERT_EQ(slowQueries, host.dictionary.queries) << where;
          host.dictionary.queries.clear();
        }
      }
    }
    if (!withLookup) {
      EXPECT_GT(overBlanks, 50000);
    }
    DestroyWordPronouncer(&fast);
    DestroyWordPronouncer(&slow);
  }
}

// Two pronouncers over the built-in lexicons: the one under test and one
// whose character lookups take the straightforward path (the tests may set
// more of its lookups).
class FastAndStraightPronouncers : public ::testing::Test {
 protected:
  void SetUp() override {
    fast = CreateWordPronouncer(heap.handle(), &descriptor, host.Context());
    slow = CreateWordPronouncer(heap.handle(), &descriptor, host.Context());
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    slow->lookupChar = StraightLookupChar;
  }
  void TearDown() override {
    DestroyWordPronouncer(&fast);
    DestroyWordPronouncer(&slow);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor = host.Descriptor(0, false, false);
  WordPronouncer* fast = nullptr;
  WordPronouncer* slow = nullptr;
};

// Words of the data with blanks put inside and around them (spaces, line
// feeds, CRLF, lone carriage returns), lone lead bytes and other bytes below
// '!', in short texts, each in a block of its own size so that a read past
// its NUL is caught by the address checks: PronounceWordAt and
// FindWordOverBlanks at every position against the straightforward path.
// Every position is near the text's end.
TEST_F(FastAndStraightPronouncers, PronounceWordAtAcrossBlanksNearTheEnd) {
  const std::vector<std::string> words = DataWords();
  const char* const pieces[] = {" ", "\n", "\r\n", "\r", "  ", "\n\n", " \n", "\xB0", "\x01", "a"};
  slow->lookupWord = StraightLookupWord;
  std::mt19937 random(17);
  std::uniform_int_distribution<size_t> pickWord(0, words.size() - 1);
  std::uniform_int_distribution<int> pickPiece(0, static_cast<int>(std::size(pieces)) - 1);
  std::uniform_int_distribution<int> kind(0, 3);
  int acrossBlank = 0;  // words read past a blank, so that the texts reach that path
  int overBlanks = 0;   // words FindWordOverBlanks read itself
  for (int round = 0; round < 20000; ++round) {
    // A word with a piece at a random byte inside it (a blank between two
    // characters or inside one), then a few more words or pieces.
    std::string text = words[pickWord(random)];
    std::uniform_int_distribution<size_t> inside(0, text.size());
    text.insert(inside(random), pieces[pickPiece(random)]);
    for (int more = kind(random); more > 0; --more) {
      text += kind(random) == 0 ? std::string(pieces[pickPiece(random)]) : words[pickWord(random)];
    }
    if (kind(random) == 0) text.insert(0, pieces[pickPiece(random)]);
    const std::vector<char> block(text.c_str(), text.c_str() + text.size() + 1);  // ends at the NUL
    for (size_t at = 0; at < text.size(); ++at) {
      const char* p = block.data() + at;
      const int clean = CleanBytes(p);
      Pronounced b = Pronounce(slow, p);
      overBlanks += ExpectOverBlanksAsRead(fast, p, text.size() - at, b,
                                           Hex(text) + " at " + std::to_string(at));
      for (int given : {clean, clean / 2}) {
        Pronounced a = Pronounce(fast, p, given);
        const std::string where = Hex(text) + " at " + std::to_string(at) + ", clean " +
                                  std::to_string(given);
        ASSERT_EQ(a.consumed, b.consumed) << where;
        ASSERT_EQ(a.kind, b.kind) << where;
        ASSERT_EQ(a.matched, b.matched) << where;
        ASSERT_EQ(a.reading, b.reading) << where;
        acrossBlank += b.kind == ReadingWord && a.matched.size() > 2 && b.consumed > a.matched.size();
      }
    }
  }
  EXPECT_GT(acrossBlank, 10000);
  EXPECT_GT(overBlanks, 20000);
}

// The character readings a pronouncer keeps: every two-byte text, read
// twice in a random order (so that kept readings are read back and pushed
// out by others), against a pronouncer that keeps none.
TEST_F(FastAndStraightPronouncers, KeptCharacterReadingsMatchTheLookup) {
  std::vector<uint16_t> codes;
  for (int code = 0x0101; code <= 0xFFFF; ++code) {
    if ((code & 0xFF) != 0) codes.push_back(static_cast<uint16_t>(code));
  }
  codes.insert(codes.end(), codes.begin(), codes.end());
  std::mt19937 random(3);
  std::shuffle(codes.begin(), codes.end(), random);
  int read = 0;
  for (uint16_t code : codes) {
    const char text[3] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF), '\0'};
    Pronounced a = Pronounce(fast, text, CleanBytes(text));
    Pronounced b = Pronounce(slow, text);
    ASSERT_EQ(a.consumed, b.consumed) << Hex(text);
    ASSERT_EQ(a.kind, b.kind) << Hex(text);
    ASSERT_EQ(a.reading, b.reading) << Hex(text);
    // Characters the word lexicon does not hold are read with the character
    // lexicon.
    read += a.kind != ReadingNone && a.fromCharacters;
  }
  EXPECT_GT(read, 2 * 300) << "the symbols at least";
}

// A character whose reading is taken straight from the character index:
// every two-byte text, against the straightforward character reading. The
// index's own readings must be the characters' readings, of the same kind,
// for most of the characters read as words and as symbols; a pronouncer
// with a character lookup of its own takes none from the index.
TEST_F(FastAndStraightPronouncers, CharacterReadingsFromTheIndexMatchTheLookup) {
  int fromIndex[4] = {};
  int read[4] = {};
  for (int code = 0x0100; code <= 0xFFFF; ++code) {
    const char text[3] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF), '\0'};
    WordReading b;
    std::memset(&b, 0xEE, sizeof b);
    ASSERT_EQ(PronounceCharacterAt(slow, text, &b), 2) << Hex(text);
    ASSERT_LT(b.kind, 4u) << Hex(text);
    ++read[b.kind];
    const char* reading = nullptr;
    uint16_t readingLength = 0;
    ASSERT_EQ(FindBuiltInCharacter(slow, text, &reading, &readingLength), ReadingNone)
        << Hex(text);
    const ReadingKind kind = FindBuiltInCharacter(fast, text, &reading, &readingLength);
    if (kind == ReadingNone) continue;
    ASSERT_EQ(kind, b.kind) << Hex(text);
    ++fromIndex[kind];
    ASSERT_EQ(std::string(reading, readingLength), std::string(b.readingAt, b.readingLength))
        << Hex(text);
  }
  EXPECT_GT(2 * fromIndex[ReadingWord], read[ReadingWord]);
  EXPECT_GT(2 * fromIndex[ReadingSymbol], read[ReadingSymbol]);
}

}  // namespace
}  // namespace zhg
