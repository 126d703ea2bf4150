/*
 * Turns lexicon text files into rows and converts their fields between hexadecimal, escaped and
 * raw byte forms. Rows keep their fields as plain text, so the caller picks the converter for each
 * one. An unreadable file gives no rows, while text that Gb cannot convert throws.
 */
#include "lexicon_data.h"

#include <fstream>

#include "test_host.h"

namespace testhost {

std::vector<DataRow> ReadDataRows(const std::string& directory, const std::string& name) {
  std::ifstream in(directory + "/" + name, std::ios::binary);
  std::vector<DataRow> rows;
  std::string line;
  // Skipped lines are counted too, so where matches the line's real place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos)
      continue;
    DataRow row{name + ":" + std::to_string(number), {}};
    size_t at = 0, tab;
    while ((tab = line.find('\t', at)) != std::string::npos) {
      row.fields.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    // What follows the last tab is a field even when it is empty.
    row.fields.push_back(line.substr(at));
    rows.push_back(row);
  }
  return rows;
}

std::string BytesFromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string UnescapeOutput(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      bytes += BytesFromHex(text.substr(i + 2, 2));
      // Together with the loop's own step this passes all four characters of \xA1.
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

std::string LowerHexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A single hanzi takes three bytes in UTF-8, so it cannot be mistaken for four hex digits.
std::string CharKeyBytes(const std::string& field) {
  return field.size() == 4 ? BytesFromHex(field) : Gb(field);
}

}  // namespace testhost
