#include "lexicon_oracle.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lexicon_data.h"
#include "test_host.h"

namespace fuzz {
namespace {

std::vector<testhost::DataRow> ReadRows(const std::string& name) {
  std::vector<testhost::DataRow> rows = testhost::ReadDataRows(ZHG_LEXICON_DATA_DIR, name);
  if (rows.empty()) {
    std::fprintf(stderr, "cannot read %s/%s\n", ZHG_LEXICON_DATA_DIR, name.c_str());
    std::abort();
  }
  return rows;
}

LexiconOracle Load() {
  LexiconOracle o;
  for (const auto& row : ReadRows("bopomofo.tsv")) {
    o.bopomofo.emplace(testhost::Gb(row.fields.at(0)), row.fields.at(1));
  }
  for (const auto& row : ReadRows("descriptions.tsv")) {
    o.descriptions.emplace(testhost::LowerHexOf(testhost::Gb(row.fields.at(0))) + row.fields.at(1),
                           row.fields.at(2));
  }
  for (const auto& row : ReadRows("chars.tsv")) {
    o.chars.emplace(testhost::CharKeyBytes(row.fields.at(0)),
                    testhost::UnescapeOutput(row.fields.at(1)));
  }
  for (const auto& row : ReadRows("words.tsv")) {
    o.words.emplace(testhost::Gb(row.fields.at(0)), row.fields.at(1));
  }
  return o;
}

}  // namespace

const LexiconOracle& Oracle() {
  static const LexiconOracle oracle = Load();
  return oracle;
}

}  // namespace fuzz
