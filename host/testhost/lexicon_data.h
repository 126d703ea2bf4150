// The lexicon data files as the tests and fuzz targets read them, apart from
// the builder: rows of tab-separated fields and the key and output forms.
#ifndef ZHG_HOST_LEXICON_DATA_H
#define ZHG_HOST_LEXICON_DATA_H

#include <string>
#include <vector>

namespace testhost {

struct DataRow {
  std::string where;                // file:line, for messages
  std::vector<std::string> fields;
};

// The rows of one data file: comment and blank lines, a UTF-8 BOM and CR
// line ends dropped. Empty when the file cannot be read.
std::vector<DataRow> ReadDataRows(const std::string& directory, const std::string& name);
// "A1C0" → the two bytes A1 C0.
std::string BytesFromHex(const std::string& hex);
// An output field with \xNN and \\ escapes → its bytes.
std::string UnescapeOutput(const std::string& text);
// Bytes → lowercase hexadecimal digits, two per byte.
std::string LowerHexOf(const std::string& bytes);
// A chars.tsv key: four hex digits name a GB code, anything else is a hanzi.
std::string CharKeyBytes(const std::string& field);

}  // namespace testhost

#endif  // ZHG_HOST_LEXICON_DATA_H
