/*
 * Turns four tab-separated files into lookup maps, in the byte form that the lexicons use for
 * their keys. ReadRows splits the lines into fields, Load converts keys and values with the
 * helpers between them, and Oracle keeps the result for the rest of the process. An unreadable
 * file aborts the run.
 */
#include "lexicon_oracle.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "test_host.h"

namespace fuzz {
namespace {

std::vector<std::vector<std::string>> ReadRows(const std::string& name) {
  const std::string path = std::string(ZHG_LEXICON_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  std::vector<std::vector<std::string>> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Dropped before the blank test, so a line holding only a carriage return is skipped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos)
      continue;
    std::vector<std::string> fields;
    size_t at = 0, tab;
    // Empty fields are kept: two tabs in a row give an empty field between them.
    while ((tab = line.find('\t', at)) != std::string::npos) {
      fields.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    fields.push_back(line.substr(at));
    rows.push_back(fields);
  }
  return rows;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// An \x escape takes four characters, three skipped here and one by the loop. Another backslash
// pair gives one backslash, so \\x41 stays the text \x41.
std::string Unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      bytes += FromHex(text.substr(i + 2, 2));
      i += 3;
    } else if (text[i] == '\\') {
      bytes += '\\';
      ++i;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string LowerHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that the shift gives 0 to 15 for bytes above 0x7F as well.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

LexiconOracle Load() {
  LexiconOracle o;
  for (const auto& f : ReadRows("bopomofo.tsv")) o.bopomofo.emplace(testhost::Gb(f.at(0)), f.at(1));
  for (const auto& f : ReadRows("descriptions.tsv")) {
    // The key is the character's bytes in hex followed by the second column.
    o.descriptions.emplace(LowerHex(testhost::Gb(f.at(0))) + f.at(1), f.at(2));
  }
  for (const auto& f : ReadRows("chars.tsv")) {
    const std::string& key = f.at(0);
    // A key of exactly four bytes is read as hex for two raw bytes.
    o.chars.emplace(key.size() == 4 ? FromHex(key) : testhost::Gb(key), Unescape(f.at(1)));
  }
  for (const auto& f : ReadRows("words.tsv")) o.words.emplace(testhost::Gb(f.at(0)), f.at(1));
  return o;
}

}  // namespace

const LexiconOracle& Oracle() {
  static const LexiconOracle oracle = Load();
  return oracle;
}

}  // namespace fuzz
