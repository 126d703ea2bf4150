// The packer and the lookups on lexicons packed at run time: synthetic
// lexicons of every format round-trip through the lookups (all offset
// field positions, deep pair codes, odd key lengths, one-byte keys), equal
// keys and empty outputs behave as the format says, and each broken
// invariant is refused with the offending entry named. A key index built
// at run time finds what the lengths tried in turn find, and its checker
// refuses each kind of damage.
#include "lexicon_packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lexicon/packed_lexicon.h"
#include "lexicon_test_util.h"

namespace {

using lexbuild::LexiconSpec;
using lexbuild::PackedTables;
using lexbuild::SourceEntry;
using lexicon_test::CheckRewrite;
using lexicon_test::Hex;
using lexicon_test::RunSpan;
using lexicon_test::SpanFunction;

// Collects the byte values that wanted accepts, in ascending order. NthKey depends on that order:
// its digits index this string, so a larger number gives a larger key. The scan starts past the
// blank (32) and stops before 255.
std::string Bytes(const LexiconSpec& spec, bool (*wanted)(const LexiconSpec&, int)) {
  std::string bytes;
  for (int b = 33; b <= 254; ++b) {
    if (wanted(spec, b)) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

// The left operand is taken by value and extended, so a chain of sums leaves the named vectors
// unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Alphabets {
  std::string first;     // bytes that begin keys
  std::string rest;      // bytes of the key alphabet
  std::string terminal;  // output bytes
};

// The three lambdas capture nothing, which is what lets them convert to the plain function pointer
// that Bytes takes.
Alphabets AlphabetsOf(const LexiconSpec& spec) {
  return {Bytes(spec, [](const LexiconSpec& s, int b) { return s.classMap[b] != zhg::kUnmapped; }),
          Bytes(spec, [](const LexiconSpec& s, int b) { return s.symbolMap[b] != zhg::kUnmapped; }),
          Bytes(spec, [](const LexiconSpec& s, int b) { return s.terminal[b]; })};
}

// Random entries with outputs built from a few recurring fragments, so that
// the pair substitution nests codes deeply.
std::vector<SourceEntry> Synthetic(const LexiconSpec& spec, int count, int longestKey,
                                   uint32_t seed) {
  // The seed is fixed by the caller, so a test draws the same entries on each run and a reported
  // key can be found again.
  std::mt19937 rng(seed);
  const Alphabets a = AlphabetsOf(spec);
  // The alphabet must not be empty, as the remainder would divide by zero.
  auto pick = [&rng](const std::string& from) { return from[rng() % from.size()]; };
  std::vector<std::string> fragments;
  // Twelve fragments of one to four terminal bytes each.
  for (int i = 0; i < 12; ++i) {
    std::string fragment;
    for (int n = 1 + rng() % 4; n > 0; --n) fragment += pick(a.terminal);
    fragments.push_back(fragment);
  }
  std::vector<SourceEntry> entries;
  for (int i = 0; i < count; ++i) {
    SourceEntry e;
    // One-byte keys are few: their number is the 8-bit entryBase of length 2.
    const int shortest = std::max(2, spec.shortestKey);
    // About one key in 32 has the shortest length the format takes. The others are spread evenly
    // from shortest to longestKey: with 2 and 14 the remainder runs over 0 to 12. longestKey must
    // not be below shortest, or the remainder has no valid range.
    int keyLength =
        rng() % 32 == 0 ? spec.shortestKey : shortest + rng() % (longestKey - shortest + 1);
    e.key += pick(a.first);
    while (static_cast<int>(e.key.size()) < keyLength) e.key += pick(a.rest);
    size_t outputLength = 1 + rng() % spec.format->longestOutput;
    // About three steps in four append a whole fragment and the rest a single random byte, so the
    // repeated pairs are mixed with noise.
    while (e.output.size() < outputLength) {
      e.output +=
          rng() % 4 ? fragments[rng() % fragments.size()] : std::string(1, pick(a.terminal));
    }
    // The last fragment may overshoot, so the output is cut to the length drawn. Lengths run from
    // 1 up to the longest output of the format.
    e.output.resize(outputLength);
    // Entries 39, 79, 119 and so on take the key of an earlier entry but keep their own output, so
    // a lookup that returns the wrong one of two equal keys shows up as a wrong text.
    if (i % 40 == 39) e.key = entries[rng() % entries.size()].key;  // an equal key, later
    e.origin = "entry " + std::to_string(i);
    entries.push_back(e);
  }
  return entries;
}

PackedTables Pack(const LexiconSpec& spec, const std::vector<SourceEntry>& entries) {
  PackedTables tables;
  std::vector<std::string> errors;
  // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value. After a failure the caller still gets the tables, whatever they hold.
  EXPECT_TRUE(lexbuild::PackLexicon(spec, entries, &tables, &errors))
      << spec.name << ": " << (errors.empty() ? "" : errors.front());
  return tables;
}

// The character codes of view's keys, ordered by their frequency in sample.
std::vector<uint16_t> CodesOf(const LexiconSpec& spec, const zhg::PackedLexicon& view,
                              const std::string& sample) {
  std::vector<uint16_t> codes;
  std::vector<std::string> errors;
  EXPECT_TRUE(lexbuild::MakeCharacterCodes({spec.name}, {view}, sample, &codes, &errors))
      << spec.name << ": " << (errors.empty() ? "" : errors.front());
  return codes;
}

// Every third key, so that the sample's frequencies differ from the order
// of the labels.
std::string SampleOf(const std::vector<SourceEntry>& entries) {
  std::string sample;
  // Entry i is followed by entry i / 2, so some keys count more than once: i = 3 appends keys 3
  // and 1, i = 6 appends keys 6 and 3, and key 3 is then in the sample twice.
  for (size_t i = 0; i < entries.size(); i += 3) sample += entries[i].key + entries[i / 2].key;
  return sample;
}

// The returned function holds a reference to view, so the view must outlive it. A temporary view
// will do only when the lookup runs within the same full expression.
SpanFunction SpanOver(const zhg::PackedLexicon& view) {
  return [&view](zhg::LexiconWork* w, int16_t* s, int16_t* e) {
    return zhg::LookupSpan(view, w, s, e);
  };
}

// Looks key up in a packed lexicon and checks the result against expected
// (nullptr: the key must be absent). The word format goes through
// LookupWordIn, the others through LookupSpan. Returns the fault or "".
std::string Check(const zhg::PackedLexicon& view, const std::string& key,
                  const std::string* expected) {
  // Formats are told apart by the address of their descriptor, not by its contents.
  if (view.format != &zhg::kWordFormat) {
    auto r = RunSpan(SpanOver(view), key);
    if (!expected) return r.found ? "found" : "";
    // The span starts at position 1, as RunSpan is given no text to put before the key, and it
    // covers the whole key.
    return CheckRewrite(r, 1, key.size(), *expected);
  }
  // The copy below has no length check, so a key must fit into these 16 bytes. The longest word
  // keys used with Check have 14.
  uint8_t keyText[16] = {};
  uint8_t buffer[64];
  std::memcpy(keyText, key.data(), key.size());
  zhg::WordLookupWork work;
  work.keyText = keyText;
  work.outputBuffer = buffer;
  // LookupWordIn takes the index of the last key byte, not the length: a key of 4 bytes is passed
  // as 3.
  bool found = zhg::LookupWordIn(view, &work, static_cast<int16_t>(key.size() - 1));
  if (!expected) return found ? "found" : "";
  if (!found) return "not found";
  // The buffer starts uninitialised and is read as a zero-terminated string, so this may run only
  // after a successful lookup.
  std::string output = reinterpret_cast<char*>(buffer);
  return output == *expected ? "" : "gave " + output;
}

struct RoundTrip {
  const LexiconSpec& spec;
  int count;
  int longestKey;
};

TEST(PackedLexicon, SyntheticLexiconsOfEveryFormatRoundTrip) {
  // The counts stay within the limits that BrokenInvariantsNameTheEntry probes. With 230 bopomofo
  // entries, for instance, neither the 255 keys of one length nor the 8-bit entry numbers can be
  // exceeded.
  const RoundTrip trips[] = {
      {lexbuild::BopomofoSpec(), 230, 6},
      {lexbuild::CharDescriptionSpec(), 900, 11},
      {lexbuild::CharSpec(), 1500, 2},
      {lexbuild::WordSpec(), 3000, 14},
  };
  for (const RoundTrip& trip : trips) {
    SCOPED_TRACE(trip.spec.name);
    std::vector<SourceEntry> entries = Synthetic(trip.spec, trip.count, trip.longestKey, 7);
    PackedTables tables = Pack(trip.spec, entries);
    // Without a good number of pair codes in use, the round trip would hardly exercise the
    // expansion of nested codes.
    EXPECT_GT(tables.pairCodesUsed, 10) << "the outputs should compress";
    const zhg::PackedLexicon view = lexbuild::ViewOf(trip.spec, tables);
    std::map<std::string, std::string> oracle;
    // emplace leaves a key that is already there alone, so the oracle keeps the first of several
    // equal keys, which is the one the lookup must give.
    for (const SourceEntry& e : entries) oracle.emplace(e.key, e.output);
    const std::string alphabet = AlphabetsOf(trip.spec).rest;
    int faults = 0;
    int absent = 0;
    for (const auto& [key, expected] : oracle) {
      std::string fault = Check(view, key, &expected);
      // Each fault is counted but only the first ten are printed, so one broken table does not
      // flood the log. The count is checked after the loop.
      if (!fault.empty() && ++faults <= 10) ADD_FAILURE() << "key " << Hex(key) << ": " << fault;
      // In a one-byte key the last byte is also the first, which comes from another alphabet than
      // the one used for the change.
      if (key.size() < 2) continue;
      // The key with its last byte moved on in the alphabet, when absent.
      std::string other = key;
      // The last letter of the alphabet wraps round to the first, so the changed key still
      // consists of valid bytes and has to be rejected by comparison.
      other.back() = alphabet[(alphabet.find(key.back()) + 1) % alphabet.size()];
      // The changed key may happen to be another entry, and then it is rightly found.
      if (oracle.count(other)) continue;
      ++absent;
      EXPECT_EQ(Check(view, other, nullptr), "") << "absent key " << Hex(other);
    }
    EXPECT_EQ(faults, 0);
    // Guards against a run in which no absent key was tried at all.
    EXPECT_GT(absent, 0);
  }
}

TEST(PackedLexicon, EqualKeysGiveTheFirstEntry) {
  // Equal keys among differing numbers of smaller and larger ones, so the
  // bisection meets the run of equal elements at every position.
  const LexiconSpec& spec = lexbuild::BopomofoSpec();
  // Six values for each of the three counts give 216 lexicons, from a single copy alone to six
  // copies with five keys on both sides.
  for (int before = 0; before <= 5; ++before) {
    for (int copies = 1; copies <= 6; ++copies) {
      for (int after = 0; after <= 5; ++after) {
        std::vector<SourceEntry> entries;
        // The groups are added in descending order (second byte E0, then D0, then C5), so the
        // source order is not the key order. All keys have four bytes and therefore compete in the
        // same bisection.
        for (int i = 0; i < after; ++i) {
          entries.push_back(
              {std::string("\xA8\xE0\xA8") + static_cast<char>(0xC5 + i), "z", "after"});
        }
        for (int i = 0; i < copies; ++i) {
          // The copies give "a", "b", "c" and so on, so the output tells which copy was found.
          entries.push_back(
              {"\xA8\xD0\xA8\xD0", std::string(1, static_cast<char>('a' + i)), "copy"});
        }
        for (int i = 0; i < before; ++i) {
          entries.push_back(
              {std::string("\xA8\xC5\xA8") + static_cast<char>(0xC5 + i), "y", "before"});
        }
        PackedTables tables = Pack(spec, entries);
        // The first copy stays reachable and the others are reported as shadowed: six copies give
        // five.
        EXPECT_EQ(tables.shadowed.size(), static_cast<size_t>(copies - 1));
        const std::string first = "a";
        EXPECT_EQ(Check(lexbuild::ViewOf(spec, tables), "\xA8\xD0\xA8\xD0", &first), "")
            << before << " smaller keys, " << copies << " copies, " << after << " larger keys";
      }
    }
  }
}

TEST(PackedLexicon, EmptyOutputFillsTheSpanAndOneByteKeysNeedNoComparison) {
  const LexiconSpec& spec = lexbuild::BopomofoSpec();
  PackedTables tables = Pack(spec, {{"\xA8\xC5\xA8\xDA", "", "empty"}, {"\xA8", "bo", "one byte"}});
  const zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
  SpanFunction lookup = SpanOver(view);
  // The third argument puts one byte before the key, so the span begins at position 2.
  auto empty = RunSpan(lookup, "\xA8\xC5\xA8\xDA", "x");
  EXPECT_EQ(CheckRewrite(empty, 2, 4, ""), "");
  // The byte before the span is kept, the four key bytes become four fillers, and the X behind the
  // span is untouched.
  EXPECT_EQ(empty.text.substr(0, 6), "x~~~~X");
  EXPECT_EQ(CheckRewrite(RunSpan(lookup, "\xA8"), 1, 1, "bo"), "");
}

TEST(PackedLexicon, TablesHaveTheShapeOfTheirFormat) {
  struct {
    const LexiconSpec& spec;
    SourceEntry entry;
    // Expected bytes of a packed key, indexed by span length minus 1. The first key byte takes no
    // room, so length 1 has 0. The bopomofo and description figures agree with six bits for each
    // later byte, rounded up to whole bytes: length 6 has 5 * 6 = 30 bits, so 4 bytes. The word
    // figures agree with seven bits: length 14 has 13 * 7 = 91 bits, so 12 bytes. The word lengths
    // from 15 on hold no keys and stay 0.
    std::vector<uint8_t> keyLength;
  } cases[] = {
      {lexbuild::BopomofoSpec(), {"\xA8\xC6\xA8\xE7\xA8\xDD", "pie", ""}, {0, 1, 2, 3, 3, 4}},
      {lexbuild::CharDescriptionSpec(),
       {"b0a1a1", "ha4de5a1", ""},
       {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8}},
      {lexbuild::CharSpec(), {"\xB7\xF4", "fu1", ""}, {0, 1}},
      {lexbuild::WordSpec(), {"\xB0\xA1\xB9\xFE", "a1ha4", ""}, {0, 1,  2,  3,  4, 5, 6, 7, 7, 8,
                                                                 9, 10, 11, 12, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.name);
    PackedTables tables = Pack(c.spec, {c.entry});
    EXPECT_EQ(tables.keyLength, c.keyLength);
    // There is a row for each span length up to maxSpan, also for the lengths that have no key.
    EXPECT_EQ(tables.lengthRows.size(), size_t{c.spec.format->maxSpan} * c.spec.format->rowSize);
    // A string of terminal codes only is stored as it is.
    EXPECT_EQ(tables.pairCodesUsed, 0);
    // With a single entry the string area is just its output and the terminator.
    EXPECT_EQ(tables.stringArea,
              std::vector<uint8_t>(c.entry.output.begin(), c.entry.output.end()) +
                  std::vector<uint8_t>{zhg::kStringEnd});
  }
}

TEST(PackedLexicon, OffsetTableEndsWithTheLastWordTouched) {
  struct {
    const LexiconSpec& spec;
    int entries;
    // The size is the number of entries times the width of an offset, rounded up. Three bopomofo
    // offsets of 11 bits make 33 bits, one more than two 16-bit words hold, so a third word is
    // needed and the table has 6 bytes.
    size_t bytes;
  } cases[] = {
      {lexbuild::BopomofoSpec(), 3, 6},           // 33 bits: 3 words
      {lexbuild::CharDescriptionSpec(), 16, 34},  // 272 bits: 17 words
      {lexbuild::CharSpec(), 16, 30},             // 240 bits: 15 words
      {lexbuild::WordSpec(), 5, 12},              // 90 bits: 12 bytes
  };
  for (const auto& c : cases) {
    std::vector<SourceEntry> entries = Synthetic(c.spec, c.entries, c.spec.shortestKey + 1, 3);
    EXPECT_EQ(Pack(c.spec, entries).offsetTable.size(), c.bytes) << c.spec.name;
  }
}

// Keys of `length` bytes in ascending order: first byte, then the base-n
// digits of i over the key alphabet.
std::string NthKey(const LexiconSpec& spec, char first, int length, long i) {
  // The digits are written from the last byte backwards, and position 0 keeps first. With n
  // letters, length 4 and i = n + 2, the bytes after first are letters 0, 1 and 2. The keys are
  // distinct as long as i stays below n to the power length - 1, and after that they repeat.
  const std::string rest = AlphabetsOf(spec).rest;
  std::string key(length, first);
  for (int at = length - 1; at >= 1; --at) {
    key[at] = rest[i % rest.size()];
    i /= static_cast<long>(rest.size());
  }
  return key;
}

std::vector<SourceEntry> Numbered(const LexiconSpec& spec, char first, int length, long count,
                                  const std::function<std::string(long)>& output) {
  std::vector<SourceEntry> entries;
  for (long i = 0; i < count; ++i) {
    // The origin carries the number of the entry, so a test can say which entry an error must
    // name: "e255" is the 256th.
    entries.push_back({NthKey(spec, first, length, i), output(i), "e" + std::to_string(i)});
  }
  return entries;
}

std::vector<SourceEntry> operator+(std::vector<SourceEntry> a, const std::vector<SourceEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PackedLexicon, BrokenInvariantsNameTheEntry) {
  auto same = [](const std::string& text) { return [text](long) { return text; }; };
  auto letters = [](long i) {
    // Six letters with few repeated pairs, so they compress badly.
    std::string s;
    // The factor i / 26 is taken before the multiplication by k, so it changes the pattern after
    // every 26 entries. Entry 0 gives "afutcv" and entry 1 gives "hmbajc". The 510 strings below
    // take 3570 bytes uncompressed with their terminators, well over the 2048 positions an 11-bit
    // offset can tell apart.
    for (int k = 0; k < 6; ++k) s += static_cast<char>('a' + (i * 7 + k * k * 5 + i / 26 * k) % 26);
    return s;
  };
  struct Case {
    const char* what;
    const LexiconSpec& spec;
    std::vector<SourceEntry> entries;
    // The message may stand anywhere in the error, but the origin must be at its very beginning.
    std::string message;
    std::string origin;
  };
  const LexiconSpec& bopomofo = lexbuild::BopomofoSpec();
  const LexiconSpec& description = lexbuild::CharDescriptionSpec();
  const LexiconSpec& chars = lexbuild::CharSpec();
  const LexiconSpec& words = lexbuild::WordSpec();
  // The limits are crossed by as little as possible where the entry is named exactly. A
  // description key of 11 bytes packs into 8, so 8191 keys take 65528 bytes and the next, e8191,
  // would reach 65536. In the second case 200 + 100 = 300 entries precede length 6, more than 8
  // bits hold, so its only entry is named. The 32768 word keys are all equal, which shows that
  // duplicates count towards the limit as well.
  const Case cases[] = {
      {"256 bopomofo keys of one length", bopomofo, Numbered(bopomofo, '\xA8', 4, 256, same("a")),
       "more than 255 keys of span length 4", "e255:"},
      {"bopomofo entry numbers beyond 8 bits", bopomofo,
       Numbered(bopomofo, '\xA8', 2, 200, same("a")) +
           Numbered(bopomofo, '\xA8', 4, 100, same("b")) +
           std::vector<SourceEntry>{{"\xA8\xC5\xA8\xC5\xA8\xC5", "c", "six"}},
       "exceeds the 8-bit entryBase", "six:"},
      {"bopomofo strings beyond 11-bit offsets", bopomofo,
       Numbered(bopomofo, '\xA8', 5, 255, letters) + Numbered(bopomofo, '\xA8', 6, 255, letters),
       "-bit offsets of BopomofoLexicon", "e"},
      {"description key area past 64 KiB", description,
       Numbered(description, 'b', 11, 8200, same("a1")),
       "the key area of CharDescriptionLexicon grows past 65535 bytes", "e8191:"},
      {"32768 word keys of one length", words,
       std::vector<SourceEntry>(32768, SourceEntry{"\xB0\xA1\xB0\xA1", "a1", "dup"}),
       "more than 32767 keys", "dup:"},
      {"one-byte word key", words, {{"\xB0", "a1", "short"}}, "keys hold 2 to 14 bytes", "short:"},
      {"15-byte word key",
       words,
       {{std::string(15, '\xB0'), "a1", "long"}},
       "keys hold 2 to 14 bytes",
       "long:"},
      {"12-byte description key",
       description,
       {{"b0a1zhuang11", "a1", "long"}},
       "keys hold 1 to 11 bytes",
       "long:"},
      {"word output of 31 bytes",
       words,
       {{"\xB0\xA1", std::string(30, 'a') + "1", "wordy"}},
       "the longest WordLexicon output is 30 bytes",
       "wordy:"},
      {"description output of 130 bytes",
       description,
       {{"b0a1a1", std::string(130, 'a'), "wordy"}},
       "the longest CharDescriptionLexicon output is 129 bytes",
       "wordy:"},
      {"tilde in a char output", chars, {{"\xA1\xA2", "~", "tilde"}}, "the filler byte", "tilde:"},
      {"uppercase in a word output",
       words,
       {{"\xB0\xA1", "A1", "upper"}},
       "outside the output alphabet",
       "upper:"},
      {"vertical bar in a char output",
       chars,
       {{"\xA1\xA2", "|", "bar"}},
       "outside the output alphabet",
       "bar:"},
      {"a char key of row A4", chars, {{"\xA4\xA2", "a", "kana"}}, "may begin with 0xA4", "kana:"},
      {"a bopomofo letter past the alphabet",
       bopomofo,
       {{"\xA8\xEA", "a", "past"}},
       "key byte 0xEA is outside the key alphabet",
       "past:"},
      {"a blank in a key",
       words,
       {{"\xB0\x20", "a1", "blank"}},
       "can never be looked up",
       "blank:"},
  };
  for (const Case& c : cases) {
    PackedTables tables;
    std::vector<std::string> errors;
    EXPECT_FALSE(lexbuild::PackLexicon(c.spec, c.entries, &tables, &errors)) << c.what;
    bool named = false;
    for (const std::string& error : errors) {
      // One error has to satisfy both conditions. Further errors beside it are allowed.
      named = named || (error.find(c.message) != std::string::npos && error.find(c.origin) == 0);
    }
    EXPECT_TRUE(named) << c.what << ": " << (errors.empty() ? "no message" : errors.front());
  }
}

TEST(PackedLexicon, DamagedTablesFailInsteadOfOverrunning) {
  const LexiconSpec& spec = lexbuild::CharSpec();
  const PackedTables good = Pack(spec, {{"\xB7\xF4", "fu1fu1fu1", "fu"}, {"\xB7\xF5", "x", "x"}});
  // The first damage below rewrites pair codes, so it would change nothing if the output had been
  // stored without them.
  ASSERT_GT(good.pairCodesUsed, 0);
  // The undamaged tables must find the key, or the failures expected below would prove nothing.
  ASSERT_EQ(
      CheckRewrite(RunSpan(SpanOver(lexbuild::ViewOf(spec, good)), "\xB7\xF4"), 1, 2, "fu1fu1fu1"),
      "");
  struct {
    const char* what;
    // Changes the contents of the tables before the view is made from them.
    std::function<void(PackedTables*)> damageTables;
    // Changes only the counts and sizes in the finished view, while the tables themselves stay
    // whole. An empty function means that this kind of damage is not used.
    std::function<void(zhg::PackedLexicon*)> damageView;
  } cases[] = {
      {"pair codes that contain themselves",
       [](PackedTables* t) {
         // Each code has two bytes in the table, the first of them for code 33, so the bytes at 4
         // and 5 belong to code 35. With both set to the code itself, an expansion would never
         // reach a terminal byte. Entries whose first byte is 0 are left as they are.
         for (size_t i = 0; i < t->pairTable.size(); i += 2) {
           if (t->pairTable[i] != 0)
             t->pairTable[i] = t->pairTable[i + 1] = static_cast<uint8_t>(33 + i / 2);
         }
       },
       nullptr},
      {"strings without their terminator",
       [](PackedTables* t) {
         // Both values must have the same type for std::replace, hence the explicit uint8_t.
         std::replace(t->stringArea.begin(), t->stringArea.end(), zhg::kStringEnd, uint8_t{'a'});
       },
       nullptr},
      {"an offset table cut short", nullptr, [](zhg::PackedLexicon* v) { v->offsetTableSize = 1; }},
      {"fewer entries than the rows count", nullptr, [](zhg::PackedLexicon* v) { v->entries = 0; }},
      {"a key area cut short", nullptr, [](zhg::PackedLexicon* v) { v->keyAreaSize = 1; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so the damages do not add up.
    PackedTables tables = good;
    if (c.damageTables) c.damageTables(&tables);
    zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
    if (c.damageView) c.damageView(&view);
    auto r = RunSpan(SpanOver(view), "\xB7\xF4");
    EXPECT_FALSE(r.found) << c.what;
    // A failed lookup must also leave the text alone: the two key bytes and the X behind them are
    // still there, with nothing of a half-expanded output.
    EXPECT_EQ(r.text.substr(0, 3), "\xB7\xF4X") << c.what;
  }
}

// The key index of a synthetic word lexicon (random keys of every length,
// equal keys among them) against LookupWordIn tried at each length in turn,
// at every key and at every key with its last character changed.
TEST(PackedLexicon, KeyIndexFindsWhatTheLengthsTriedInTurnFind) {
  const LexiconSpec& spec = lexbuild::WordSpec();
  const std::vector<SourceEntry> entries = Synthetic(spec, 3000, 14, 3);
  const PackedTables tables = Pack(spec, entries);
  const zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
  lexbuild::KeyIndexTables index;
  std::vector<std::string> errors;
  ASSERT_TRUE(lexbuild::BuildKeyIndex(spec.name, view, tables.outputs,
                                      CodesOf(spec, view, SampleOf(entries)), SampleOf(entries),
                                      &index, &errors))
      << (errors.empty() ? "" : errors.front());
  const zhg::KeyIndex indexView = lexbuild::ViewOf(index);
  const std::string alphabet = AlphabetsOf(spec).rest;
  int found = 0;
  for (const SourceEntry& entry : entries) {
    std::string changed = entry.key;
    // The changed key may be absent or may equal another entry. Both are fine here, since the
    // expected result comes from the plain lookup and not from the entries.
    changed.back() = alphabet[(alphabet.find(changed.back()) + 1) % alphabet.size()];
    for (const std::string& key : {entry.key, changed}) {
      uint8_t keyText[16] = {};
      std::memcpy(keyText, key.data(), key.size());
      uint8_t slow[64] = {};
      uint8_t fast[64] = {};
      zhg::WordLookupWork work;
      work.keyText = keyText;
      int expected = 0;
      work.outputBuffer = slow;
      // Steps back by one two-byte character at a time: a key of 7 bytes is tried at 7, 5, 3 and
      // 1, a key of 6 at 6, 4 and 2.
      for (int length = static_cast<int>(key.size()); length >= 1; length -= 2) {
        uint8_t one[64] = {};
        work.outputBuffer = one;
        // The indexed lookup of a single length writes to its own buffer, so its text can be
        // compared with that of the plain lookup. This found hides the counter of the same name
        // outside the loop.
        const bool found =
            zhg::LookupWordIndexed(view, indexView, &work, static_cast<int16_t>(length - 1));
        work.outputBuffer = slow;
        ASSERT_EQ(found, zhg::LookupWordIn(view, &work, static_cast<int16_t>(length - 1)))
            << Hex(key.substr(0, length));
        if (found) {
          ASSERT_STREQ(reinterpret_cast<char*>(one), reinterpret_cast<char*>(slow));
        }
        // The lengths fall, so the first hit is the longest one, and later hits must not replace
        // it.
        if (found && expected == 0) expected = length;
      }
      work.outputBuffer = slow;
      // The shorter lengths have written over slow since the longest hit. If a 6-byte key matches
      // at 4 and at 2, slow now holds the output for 2, so the lookup at 4 is repeated before the
      // texts are compared.
      if (expected > 0) zhg::LookupWordIn(view, &work, static_cast<int16_t>(expected - 1));
      work.outputBuffer = fast;
      // This function takes the number of bytes available, unlike the two above, which take the
      // index of the last byte.
      const int length =
          zhg::LookupLongestWordIn(view, indexView, &work, static_cast<int16_t>(key.size()));
      ASSERT_EQ(length, expected) << Hex(key);
      ASSERT_STREQ(reinterpret_cast<char*>(fast), reinterpret_cast<char*>(slow)) << Hex(key);
      found += length > 0 && key.size() % 2 == 0;
    }
  }
  EXPECT_GT(found, 1000);  // walks of the index, not only the odd lengths' bisection
}

// Each kind of damage to a key index the walks rely on is refused.
TEST(PackedLexicon, KeyIndexCheckRefusesDamage) {
  const LexiconSpec& spec = lexbuild::WordSpec();
  std::vector<SourceEntry> entries = Synthetic(spec, 400, 8, 5);
  // These keys share their first character, so its record has at least eight children.
  for (char second = '\xB0'; second < '\xB8'; ++second) {  // a key with eight continuations
    entries.push_back({std::string("\xB0\xA1") + second + "\xA1", "a1", "continuation"});
  }
  const PackedTables tables = Pack(spec, entries);
  const zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
  lexbuild::KeyIndexTables good;
  std::vector<std::string> errors;
  ASSERT_TRUE(lexbuild::BuildKeyIndex(spec.name, view, tables.outputs,
                                      CodesOf(spec, view, SampleOf(entries)), SampleOf(entries),
                                      &good, &errors));
  // A first character with children, a node with children and a leaf with
  // a reading of its own, both past the first character, and an empty record.
  const std::vector<uint64_t>& records = good.records;
  const uint32_t codes = good.codeCount;
  uint32_t first = 0;
  uint32_t parent = 0;
  uint32_t leaf = 0;
  uint32_t empty = 0;
  // The records below codes belong to the first characters, each at the index equal to its code.
  // The later ones are sorted by whether they are empty, have a base of their own, or are leaves.
  // The last match of each kind is the one kept.
  for (uint32_t r = 0; r < records.size(); ++r) {
    const bool leads = zhg::RecordBase(records[r]) != zhg::kLeafBase;
    if (r < codes) {
      if (leads) first = r;
    } else if (zhg::IsEmptyRecord(records[r])) {
      empty = r;
    } else if (leads) {
      parent = r;
    } else if (zhg::RecordPairs(records[r]) > 1) {
      leaf = r;
    }
  }
  // Index 0 stands for "not picked", which works because record 0 belongs to no character. Without
  // these checks a damage could land on record 0 and be refused for another reason than the one
  // tested.
  ASSERT_NE(first, 0u);
  ASSERT_NE(parent, 0u);
  ASSERT_NE(leaf, 0u);
  ASSERT_NE(empty, 0u);
  // The inverse of the code table, from a code back to its character. All characters without a
  // code have code 0, so entry 0 means nothing.
  std::vector<uint32_t> labelOf(codes, 0);
  for (uint32_t label = 0; label < zhg::kLabels; ++label) labelOf[good.codes[label]] = label;
  // Replaces one field of a record and keeps the other three. Fields are numbered 0 label, 1
  // reading, 2 pairs, 3 base.
  auto remake = [](uint64_t* r, int field, uint32_t value) {
    uint32_t fields[] = {zhg::RecordLabel(*r), zhg::RecordReading(*r), zhg::RecordPairs(*r),
                         zhg::RecordBase(*r)};
    fields[field] = value;
    *r = zhg::MakeRecord(fields[0], fields[1], fields[2], fields[3]);
  };
  // A base no node has, with no child under it.
  auto childless = [&](const lexbuild::KeyIndexTables& x) {
    // The bound keeps all possible children within the records, so the case that uses this base
    // fails for its missing child and not for lying too close to the end.
    for (uint32_t base = zhg::kLeafBase + 1; base + codes <= x.records.size(); ++base) {
      bool free = true;
      for (uint32_t r = 0; r < x.records.size() && free; ++r) {
        // A record is a child of base when its label equals its distance from it: with base 500, a
        // record at 503 with label 3 would be one. A base that some record already uses is ruled
        // out as well, as sharing it would be a different fault.
        free = zhg::RecordBase(x.records[r]) != base &&
               (r < base || r - base >= codes || zhg::RecordLabel(x.records[r]) != r - base);
      }
      if (free) return base;
    }
    ADD_FAILURE() << "no childless base";
    return 0u;
  };
  // The code of the character at `from` given to the one at `to` instead.
  auto recode = [](lexbuild::KeyIndexTables* x, uint32_t from, uint32_t to) {
    // A swap keeps the set of codes as it was, so no code becomes double or goes missing and only
    // the changed byte can be at fault.
    std::swap(x->codes[from], x->codes[to]);
  };
  // Two records past the others that are each other's child, away from the root.
  auto cycle = [&](lexbuild::KeyIndexTables* x) {
    // A child lies at its parent's base plus its label. With a = 1000, record 1000 has base 1000
    // and leads to 1001, and record 1001 has base 999 and leads back to 1000. The empty records
    // added at the end leave room for the children of both bases, so only the missing path from
    // the root is wrong.
    const uint32_t a = static_cast<uint32_t>(x->records.size());
    x->records.push_back(zhg::MakeRecord(1, zhg::kNoReading, 0, a));
    x->records.push_back(zhg::MakeRecord(1, zhg::kNoReading, 0, a - 1));
    x->records.resize(x->records.size() + codes, zhg::kEmptyRecord);
  };
  // The label field of a record holds a character code, so labelOf is needed to get the character
  // back. In a character the first byte is the low one: keeping the bits of 0xFF00 and setting new
  // low bits, as two cases below do, replaces the first byte and keeps the second.
  const uint32_t leafLabel = labelOf[zhg::RecordLabel(records[leaf])];
  struct {
    const char* what;
    std::function<void(lexbuild::KeyIndexTables*)> damage;
    const char* message;
  } cases[] = {
      {"a leaf with the base of a node",
       [&](lexbuild::KeyIndexTables* x) {
         remake(&x->records[leaf], 3, zhg::RecordBase(x->records[parent]));
       },
       "shared with another node"},
      {"a leaf with the root's base",
       [&](lexbuild::KeyIndexTables* x) { remake(&x->records[leaf], 3, 0); }, "the root's base"},
      {"a base without children",
       [&](lexbuild::KeyIndexTables* x) { remake(&x->records[leaf], 3, childless(*x)); },
       "has no child"},
      {"a base whose children would lie past the records",
       [&](lexbuild::KeyIndexTables* x) {
         // Base plus codes is then one more than the number of records, the smallest base that no
         // longer fits.
         remake(&x->records[leaf], 3, static_cast<uint32_t>(x->records.size()) - codes + 1);
       },
       "too close to the end"},
      {"records too few for the leaves' base",
       [&](lexbuild::KeyIndexTables* x) { x->records.resize(codes); }, "records"},
      {"a later character with a byte outside the alphabet",
       [&](lexbuild::KeyIndexTables* x) { recode(x, leafLabel, 0x20 | (leafLabel & 0xFF00)); },
       "outside the key alphabet"},
      {"a first character whose first byte no class has",
       // 0xA1 is a symbol's byte, so only the depth of the record shows it.
       [&](lexbuild::KeyIndexTables* x) {
         recode(x, labelOf[first], 0xA1 | (labelOf[first] & 0xFF00));
       },
       "outside the key alphabet"},
      {"two characters with one code",
       [&](lexbuild::KeyIndexTables* x) { x->codes[0x2121] = x->codes[leafLabel]; },
       "of two characters"},
      {"a code past the codes",
       [&](lexbuild::KeyIndexTables* x) { x->codes[0x2121] = static_cast<uint16_t>(codes); },
       "past the codes"},
      {"a code of no character", [&](lexbuild::KeyIndexTables* x) { x->codes[leafLabel] = 0; },
       "of no character"},
      {"a first record with another code",
       [&](lexbuild::KeyIndexTables* x) { remake(&x->records[first], 0, first + 1); },
       "of the first characters"},
      {"record 0 with a reading",
       [&](lexbuild::KeyIndexTables* x) {
         // Takes a reading that exists, so the record is wrong only in having one at all.
         const uint32_t reading = zhg::RecordReading(x->records[leaf]);
         x->records[0] = zhg::MakeRecord(0, reading, 1, zhg::kLeafBase);
       },
       "of no character"},
      {"a later record with code 0",
       [&](lexbuild::KeyIndexTables* x) { remake(&x->records[leaf], 0, 0); }, "outside the codes"},
      {"a child moved to an empty record",
       [&](lexbuild::KeyIndexTables* x) { std::swap(x->records[leaf], x->records[empty]); },
       "where no node has a child"},
      {"a reading past the readings",
       [&](lexbuild::KeyIndexTables* x) {
         // The number of readings is the first index past their end.
         remake(&x->records[leaf], 1, static_cast<uint32_t>(x->readings.size()));
       },
       "outside the readings"},
      {"a reading of a longer key than the node's",
       [&](lexbuild::KeyIndexTables* x) {
         remake(&x->records[leaf], 2, zhg::RecordPairs(x->records[leaf]) + 1);
       },
       "neither its own nor its parent's"},
      {"records that make a cycle", cycle, "not reached from the root"},
  };
  for (const auto& c : cases) {
    lexbuild::KeyIndexTables damaged = good;
    c.damage(&damaged);
    // Messages left from the case before could otherwise satisfy the search below.
    errors.clear();
    EXPECT_FALSE(lexbuild::CheckKeyIndex(spec.name, view, damaged, &errors)) << c.what;
    bool named = false;
    for (const std::string& error : errors) {
      named = named || error.find(c.message) != std::string::npos;
    }
    EXPECT_TRUE(named) << c.what << ": " << (errors.empty() ? "no message" : errors.front());
  }
}

// The character codes against their definition: one code from 1 on for
// each character of the keys of even length, none for others; of two
// characters the one more frequent in the sample, then the lower label,
// has the lower code. Frequencies counted here by reading the sample pair
// by pair.
TEST(PackedLexicon, CharacterCodesFollowTheSampleFrequencies) {
  const LexiconSpec& spec = lexbuild::WordSpec();
  const std::vector<SourceEntry> entries = Synthetic(spec, 600, 10, 13);
  const PackedTables tables = Pack(spec, entries);
  const zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
  // Single bytes among the characters, so that the pairs are read where
  // they begin.
  std::string sample = SampleOf(entries);
  // An "a" is below 0x80 and is read alone, so each one shifts where the following pairs begin.
  // The loop compares with the growing size, so the insertions go on to the end of the lengthened
  // sample.
  for (size_t i = 0; i < sample.size(); i += 11) sample.insert(i, "a");
  std::map<uint32_t, long> count;
  std::map<uint32_t, bool> inKeys;
  for (const SourceEntry& entry : entries) {
    // Keys of odd length add no characters, because the length is tested in the loop condition.
    for (size_t i = 0; entry.key.size() % 2 == 0 && i < entry.key.size(); i += 2) {
      const uint8_t low = static_cast<uint8_t>(entry.key[i]);
      // The first byte is the low one: the bytes B0 A1 give the label 0xA1B0.
      inKeys[low | static_cast<uint8_t>(entry.key[i + 1]) << 8] = true;
    }
  }
  for (size_t i = 0; i < sample.size();) {
    // A byte below 0x80, or a last byte without a partner, is passed over singly. Any other byte
    // takes the next one with it, whatever that is.
    if (static_cast<uint8_t>(sample[i]) < 0x80 || i + 1 == sample.size()) {
      ++i;
      continue;
    }
    ++count[static_cast<uint8_t>(sample[i]) | static_cast<uint8_t>(sample[i + 1]) << 8];
    i += 2;
  }
  const std::vector<uint16_t> codes = CodesOf(spec, view, sample);
  ASSERT_EQ(codes.size(), zhg::kLabels);
  std::vector<uint32_t> coded;
  for (uint32_t label = 0; label < zhg::kLabels; ++label) {
    // Checked in both directions: a character of the keys has a code, and a character that only
    // occurs in the sample has none.
    ASSERT_EQ(codes[label] != 0, inKeys.count(label) > 0) << Hex(std::string{
        static_cast<char>(label & 0xFF), static_cast<char>(label >> 8)});
    if (codes[label] != 0) coded.push_back(label);
  }
  std::sort(coded.begin(), coded.end(), [&](uint32_t a, uint32_t b) {
    // A character of the keys that the sample lacks counts as 0. Such characters come last, in the
    // order of their labels.
    return count[a] != count[b] ? count[a] > count[b] : a < b;
  });
  ASSERT_GT(coded.size(), 100u);
  // The position in the sorted list fixes the code, so the codes run from 1 without a gap or a
  // repetition.
  for (size_t i = 0; i < coded.size(); ++i) ASSERT_EQ(codes[coded[i]], i + 1) << i;
  // If all frequencies were equal, the test would only have shown the order by label.
  EXPECT_GT(count[coded.front()], count[coded.back()]);
}

// Alphabets the key index cannot take are refused by name: a class or a
// symbol of two bytes, which the bisection takes as one and the raw labels
// of the index would tell apart.
TEST(PackedLexicon, KeyIndexRefusesBytesItWouldTellApart) {
  struct {
    const char* what;
    std::function<void(LexiconSpec*)> change;
    const char* message;
  } cases[] = {
      {"two first bytes of one class",
       [](LexiconSpec* s) { s->classMap[0xF7] = s->classMap[0xB0]; }, "share a key class"},
      {"two bytes of one symbol", [](LexiconSpec* s) { s->symbolMap[0xFE] = s->symbolMap[0xA1]; },
       "share a key symbol"},
  };
  for (const auto& c : cases) {
    // A copy, so that the change does not reach the spec the other tests use.
    LexiconSpec spec = lexbuild::WordSpec();
    c.change(&spec);
    // The packer itself must accept such a spec, since the bisection can work with it. Only the
    // two index functions below have to refuse.
    const PackedTables tables = Pack(spec, Synthetic(spec, 200, 6, 9));
    const zhg::PackedLexicon view = lexbuild::ViewOf(spec, tables);
    std::vector<uint16_t> codes;
    std::vector<std::string> errors;
    EXPECT_FALSE(lexbuild::MakeCharacterCodes({spec.name}, {view}, "", &codes, &errors))
        << c.what;
    lexbuild::KeyIndexTables index;
    // No usable codes came out of the failed call above, so every character is given code 1. The
    // alphabet has to be refused without any complaint about these codes, as the count of errors
    // below shows.
    EXPECT_FALSE(lexbuild::BuildKeyIndex(spec.name, view, tables.outputs,
                                         std::vector<uint16_t>(zhg::kLabels, 1), "", &index,
                                         &errors))
        << c.what;
    // Both calls add to the same list, and each is expected to give exactly one message.
    ASSERT_EQ(errors.size(), 2u) << c.what;
    for (const std::string& error : errors) {
      EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
  }
}

}  // namespace
