// Every entry of the lexicon data files comes back through the packed
// built-in tables, and keys the files do not hold are not found. The files
// are parsed here, independently of the builder, into plain maps (the first
// of several equal keys is the one the lexicon keeps).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lexicon/lexicon_lookup.h"
#include "lexicon/packed_lexicon.h"
#include "lexicon_test_util.h"
#include "lexicon_data.h"
#include "test_host.h"

namespace zhg {
namespace {

using lexicon_test::CheckRewrite;
using lexicon_test::Hex;
using lexicon_test::RunSpan;
using lexicon_test::RunWord;

using Row = testhost::DataRow;

// Reads one data file into rows. An unreadable or empty file is recorded as a failure here,
// because the empty oracle it leads to would give CheckSpans nothing to fault; the test goes on
// with the empty vector.
std::vector<Row> ReadRows(const std::string& name) {
  std::vector<Row> rows = testhost::ReadDataRows(ZHG_LEXICON_DATA_DIR, name);
  EXPECT_FALSE(rows.empty()) << "cannot read " << ZHG_LEXICON_DATA_DIR << "/" << name;
  return rows;
}

// What the first row with a given key promises: its output, and the place of that row, which is
// used in failure messages.
struct Expected {
  std::string output;
  std::string where;
};
using Oracle = std::map<std::string, Expected>;

// Relies on emplace leaving an existing key alone. Assigning through the map's index would keep
// the last of several equal keys and then blame the lookup for returning the first.
void Keep(Oracle* oracle, const std::string& key, const std::string& output,
          const std::string& where) {
  oracle->emplace(key, Expected{output, where});  // the first one stays
}

// Looks each key up as a text of its own, from position 1 over its whole length, and compares the
// rewrite with the oracle's output.
void CheckSpans(SpanLookup lookup, const Oracle& oracle) {
  int faults = 0;
  for (const auto& [key, expected] : oracle) {
    std::string fault = CheckRewrite(RunSpan(lookup, key), 1, key.size(), expected.output);
    // The order of the two conditions matters: faults grows only on a real fault, and it goes on
    // counting past 20 while only the first 20 are printed.
    if (!fault.empty() && ++faults <= 20) {
      ADD_FAILURE() << expected.where << " key " << Hex(key) << ": " << fault;
    }
  }
  EXPECT_EQ(faults, 0);
}

// The candidates may contain real keys; those are skipped, so callers can enumerate freely. The
// final count keeps the check from passing when no candidate was absent.
void CheckAbsent(SpanLookup lookup, const Oracle& oracle, const std::vector<std::string>& keys) {
  int tried = 0;
  for (const std::string& key : keys) {
    if (oracle.count(key)) continue;
    ++tried;
    EXPECT_FALSE(RunSpan(lookup, key).found) << "absent key " << Hex(key) << " was found";
  }
  EXPECT_GT(tried, 0);
}

TEST(LexiconOracle, Bopomofo) {
  Oracle oracle;
  for (const Row& row : ReadRows("bopomofo.tsv")) {
    Keep(&oracle, testhost::Gb(row.fields.at(0)), row.fields.at(1), row.where);
  }
  CheckSpans(LookupBopomofoSpan, oracle);
  // Every spelling of one to three letters: exactly the listed ones exist.
  std::vector<std::string> keys;
  // Second bytes C5 to E9 are 37 letters, each led by A8, which makes 37 + 1369 + 50653 = 52059
  // candidates of two, four and six bytes.
  for (int a = 0xC5; a <= 0xE9; ++a) {
    std::string one = "\xA8" + std::string(1, static_cast<char>(a));
    keys.push_back(one);
    for (int b = 0xC5; b <= 0xE9; ++b) {
      std::string two = one + "\xA8" + std::string(1, static_cast<char>(b));
      keys.push_back(two);
      for (int c = 0xC5; c <= 0xE9; ++c)
        keys.push_back(two + "\xA8" + std::string(1, static_cast<char>(c)));
    }
  }
  CheckAbsent(LookupBopomofoSpan, oracle, keys);
}

TEST(LexiconOracle, CharDescriptions) {
  Oracle oracle;
  for (const Row& row : ReadRows("descriptions.tsv")) {
    // The key is the character's GB code in lowercase hex followed by the second field: 啊 is B0
    // A1, so with the reading a1 the key is b0a1a1.
    Keep(&oracle, testhost::LowerHexOf(testhost::Gb(row.fields.at(0))) + row.fields.at(1), row.fields.at(2),
         row.where);
  }
  CheckSpans(LookupDescriptionSpan, oracle);
  std::vector<std::string> keys;
  for (const auto& entry : oracle) {
    std::string key = entry.first;
    // After this loop the key ends in 5, and the two later variants build on that. From b0a1a1
    // come b0a1a1 to b0a1a5, then b0a1aa5 with a letter pushed in after the hex digits, then
    // b0aaa5 with the fourth digit changed. Variants that are real keys are dropped by
    // CheckAbsent.
    for (char tone = '1'; tone <= '5'; ++tone) {
      key.back() = tone;
      keys.push_back(key);
    }
    keys.push_back(key.substr(0, 4) + "a" + key.substr(4));
    key[3] = key[3] == 'a' ? 'b' : 'a';
    keys.push_back(key);
  }
  CheckAbsent(LookupDescriptionSpan, oracle, keys);
}

TEST(LexiconOracle, Chars) {
  Oracle oracle;
  for (const Row& row : ReadRows("chars.tsv")) {
    Keep(&oracle, testhost::CharKeyBytes(row.fields.at(0)),
         testhost::UnescapeOutput(row.fields.at(1)), row.where);
  }
  CheckSpans(LookupCharSpan, oracle);
  // Every code of the symbol rows and the hanzi rows.
  std::vector<std::string> keys;
  for (int lead = 0xA1; lead <= 0xF7; ++lead) {
    // Leads A4 to AF are left out, which leaves A1 to A3 and B0 to F7: 75 leads with 94 trail
    // bytes each, 7050 codes.
    if (lead > 0xA3 && lead < 0xB0) continue;
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      keys.push_back(std::string{static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  CheckAbsent(LookupCharSpan, oracle, keys);
}

TEST(LexiconOracle, Words) {
  Oracle oracle;
  for (const Row& row : ReadRows("words.tsv")) {
    Keep(&oracle, testhost::Gb(row.fields.at(0)), row.fields.at(1), row.where);
  }
  int faults = 0;
  for (const auto& [key, expected] : oracle) {
    auto r = RunWord(LookupWord, key, static_cast<int>(key.size()) - 1);
    // A lookup that returns the right text but writes further than its NUL still counts as a
    // fault.
    if ((!r.found || r.output != expected.output || r.written != expected.output.size() + 1) &&
        ++faults <= 20) {
      ADD_FAILURE() << expected.where << " key " << Hex(key) << ": got \"" << r.output << "\" ("
                    << r.written << " bytes written)";
    }
  }
  EXPECT_EQ(faults, 0);
  int tried = 0;
  const std::string extra = testhost::Gb("啊");
  for (const auto& entry : oracle) {
    std::string changed = entry.first;
    // Moves the last byte to a neighbour, as B0 A1 to B0 A2. At 0xFE it steps down instead, since
    // 0xFF is refused in any key and would not put the key comparison to the test.
    if (static_cast<uint8_t>(changed.back()) < 0xFE) {
      ++changed.back();
    } else {
      --changed.back();
    }
    // The second candidate is the key with one more character behind it. Candidates over 14 bytes
    // are skipped, being longer than the longest word key.
    for (const std::string& key : {changed, entry.first + extra}) {
      if (oracle.count(key) || key.size() > 14) continue;
      ++tried;
      EXPECT_FALSE(RunWord(LookupWord, key, static_cast<int>(key.size()) - 1).found)
          << "absent key " << Hex(key) << " was found";
    }
  }
  EXPECT_GT(tried, 0);
}

}  // namespace
}  // namespace zhg
