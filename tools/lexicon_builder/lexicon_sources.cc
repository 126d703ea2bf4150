/*
 * Turns tab-separated UTF-8 text into key and output pairs, refusing bad lines one at a time so
 * that a single run reports them all. The four public functions share one path: a Reader loads and
 * splits the whole file on construction, the function loops over its lines and passes each to Fail
 * or Add, and Finish gives the verdict. HasFields has to come first in the loop, because the later
 * checks index the fields directly. Entries accepted before or after a refused line stay in the
 * caller's vector even when the result is false.
 */
#include "lexicon_sources.h"

#include <iconv.h>

#include <cstdio>
#include <fstream>

namespace lexbuild {
namespace {

// A data line with its 1-based number in the file. ReadLines stores at least one field, possibly
// empty, so fields[0] can always be read.
struct Line {
  int number;
  std::vector<std::string> fields;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadLines(const std::string& path, std::vector<Line>* lines,
               std::vector<std::string>* errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->push_back(path + ": cannot be read");
    return false;
  }
  std::string text;
  // The counter also advances over comments and blank lines, so messages give the line number an
  // editor shows.
  for (int number = 1; std::getline(in, text); ++number) {
    // The byte order mark has to go before the '#' test, or a comment on the first line would be
    // taken for data.
    if (number == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // The file is opened in binary mode, so lines with CRLF endings still carry the CR here. Left
    // in place it would end up in the last field.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    Line line{number, {}};
    size_t at = 0;
    // Empty fields are kept: "a<TAB><TAB>b" gives "a", "" and "b", and a trailing tab adds one
    // last empty field. A required field can therefore be present yet empty, which the callers
    // test for themselves.
    for (;;) {
      size_t tab = text.find('\t', at);
      line.fields.push_back(
          text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    lines->push_back(std::move(line));
  }
  return true;
}

// UTF-8 to GB2312 (EUC-CN); false for text outside GB2312 or bad UTF-8.
bool ToGb(const std::string& utf8, std::string* gb) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = utf8;
  // GB2312 needs at most two bytes per character and a character takes at least one byte of UTF-8,
  // so twice the input length is always enough.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* src = &in[0];
  char* dst = &out[0];
  size_t srcLeft = in.size();
  size_t dstLeft = out.size();
  size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (result == static_cast<size_t>(-1) || srcLeft != 0) return false;
  // iconv lowers dstLeft by the bytes it wrote, so the difference is the converted length. Empty
  // input succeeds with an empty result, so callers check the length.
  out.resize(out.size() - dstLeft);
  *gb = out;
  return true;
}

// Tests the two-byte code at that position against the hanzi rows of GB2312, leaving out its
// symbol rows. It reads at + 1, so the caller must ensure that two bytes are there.
bool IsHanzi(const std::string& gb, size_t at) {
  uint8_t lead = static_cast<uint8_t>(gb[at]);
  uint8_t trail = static_cast<uint8_t>(gb[at + 1]);
  return lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1 && trail <= 0xFE;
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsTone(char c) { return c >= '1' && c <= '5'; }

// Lowercase letters ended by one tone digit, from *at on.
bool TakeSyllable(const std::string& text, size_t* at) {
  // On success *at stands just past the tone digit: "ni3hao3" from 0 moves to 3, then to 7. On
  // failure it may already have moved, so callers give up rather than retry.
  size_t start = *at;
  while (*at < text.size() && IsLower(text[*at])) ++*at;
  if (*at == start || *at >= text.size() || !IsTone(text[*at])) return false;
  ++*at;
  return true;
}

bool IsReading(const std::string& text) {
  size_t at = 0;
  if (!TakeSyllable(text, &at)) return false;
  while (at < text.size()) {
    // Skips a single apostrophe, after which a syllable must follow. So "xi1'an1" passes, while
    // "xi1'" and "xi1''an1" fail.
    if (text[at] == '\'') ++at;
    if (!TakeSyllable(text, &at)) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string LowerHex(const std::string& bytes) {
  std::string hex;
  // The unsigned type matters: a negative char would be widened to int and print as more than two
  // digits.
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Undoes the \xNN and \\ escapes; literal bytes must be printable ASCII.
bool Unescape(const std::string& text, std::string* bytes, std::string* problem) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (c < 0x20 || c > 0x7E) {
        *problem = "write bytes outside printable ASCII as \\xNN";
        return false;
      }
      bytes->push_back(static_cast<char>(c));
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes->push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
               HexDigit(text[i + 3]) >= 0) {
      bytes->push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
      i += 3;
    } else {
      *problem = "a backslash begins \\xNN or \\\\ only";
      return false;
    }
  }
  return true;
}

// Holds the lines of one file and collects the results. The entry and error vectors belong to the
// caller and must outlive the Reader.
class Reader {
 public:
  Reader(const std::string& path, std::vector<SourceEntry>* entries,
         std::vector<std::string>* errors)
      : name_(BaseName(path)), entries_(entries), errors_(errors) {
    readable_ = ReadLines(path, &lines_, errors);
  }
  const std::vector<Line>& lines() const { return lines_; }

  // Names the entry of line by its first field.
  std::string Origin(const Line& line) const {
    return name_ + ":" + std::to_string(line.number) + " (" + line.fields[0] + ")";
  }
  bool HasFields(const Line& line, size_t count, const char* layout) {
    if (line.fields.size() >= count) return true;
    Fail(line, std::string("expected ") + layout);
    return false;
  }
  // Clears ok_ for good, so one refused line makes Finish return false, but the caller's loop goes
  // on to the next line.
  void Fail(const Line& line, const std::string& problem) {
    errors_->push_back(Origin(line) + ": " + problem);
    ok_ = false;
  }
  void Add(const Line& line, std::string key, std::string output) {
    entries_->push_back({std::move(key), std::move(output), Origin(line)});
  }
  bool Finish() {
    // The message about missing entries is held back when the file was unreadable or a line was
    // refused, since an error has been reported by then.
    if (readable_ && ok_ && entries_->empty()) {
      errors_->push_back(name_ + ": holds no entries");
      ok_ = false;
    }
    return readable_ && ok_;
  }

 private:
  std::string name_;
  std::vector<SourceEntry>* entries_;
  std::vector<std::string>* errors_;
  std::vector<Line> lines_;
  bool readable_ = false;
  bool ok_ = true;
};

}  // namespace

bool ReadWords(const std::string& path, std::vector<SourceEntry>* entries,
               std::vector<std::string>* errors) {
  Reader reader(path, entries, errors);
  for (const Line& line : reader.lines()) {
    if (!reader.HasFields(line, 2, "word<TAB>reading")) continue;
    std::string gb;
    if (!ToGb(line.fields[0], &gb)) {
      reader.Fail(line, "the word is not GB2312 text");
      continue;
    }
    // Seven hanzi take 14 bytes. The even length also guarantees that IsHanzi finds a second byte
    // at each step of 2.
    bool hanzi = !gb.empty() && gb.size() % 2 == 0 && gb.size() <= 14;
    for (size_t i = 0; hanzi && i < gb.size(); i += 2) hanzi = IsHanzi(gb, i);
    if (!hanzi) {
      reader.Fail(line, "a word is 1 to 7 hanzi of GB2312");
      continue;
    }
    if (!IsReading(line.fields[1])) {
      reader.Fail(line, "reading \"" + line.fields[1] +
                            "\" is not pinyin syllables each ended by a tone digit 1-5");
      continue;
    }
    reader.Add(line, gb, line.fields[1]);
  }
  return reader.Finish();
}

bool ReadChars(const std::string& path, std::vector<SourceEntry>* entries,
               std::vector<std::string>* errors) {
  Reader reader(path, entries, errors);
  for (const Line& line : reader.lines()) {
    if (!reader.HasFields(line, 2, "key<TAB>output")) continue;
    const std::string& field = line.fields[0];
    std::string key;
    // The hex form is tried first, in either letter case: "B0a1" becomes the bytes B0 A1. Other
    // fields go through ToGb.
    if (field.size() == 4 && HexDigit(field[0]) >= 0 && HexDigit(field[1]) >= 0 &&
        HexDigit(field[2]) >= 0 && HexDigit(field[3]) >= 0) {
      key.push_back(static_cast<char>(HexDigit(field[0]) * 16 + HexDigit(field[1])));
      key.push_back(static_cast<char>(HexDigit(field[2]) * 16 + HexDigit(field[3])));
    } else if (!ToGb(field, &key) || key.size() != 2) {
      reader.Fail(line, "the key is one GB2312 character or its GB code in 4 hex digits");
      continue;
    }
    std::string output;
    std::string problem;
    if (!Unescape(line.fields[1], &output, &problem)) {
      reader.Fail(line, "output \"" + line.fields[1] + "\": " + problem);
      continue;
    }
    if (output.empty()) {
      reader.Fail(line, "empty output");
      continue;
    }
    reader.Add(line, key, output);
  }
  return reader.Finish();
}

bool ReadDescriptions(const std::string& path, std::vector<SourceEntry>* entries,
                      std::vector<std::string>* errors) {
  Reader reader(path, entries, errors);
  for (const Line& line : reader.lines()) {
    if (!reader.HasFields(line, 3, "char<TAB>syllable<TAB>description")) continue;
    std::string gb;
    if (!ToGb(line.fields[0], &gb) || gb.size() != 2 || !IsHanzi(gb, 0)) {
      reader.Fail(line, "the character is one hanzi of GB2312");
      continue;
    }
    const std::string& syllable = line.fields[1];
    size_t at = 0;
    // The position test refuses anything after the first syllable, so "hao3" passes and "ni3hao3"
    // does not.
    if (!TakeSyllable(syllable, &at) || at != syllable.size()) {
      reader.Fail(line,
                  "syllable \"" + syllable + "\" is not lowercase letters and a tone digit 1-5");
      continue;
    }
    const std::string& description = line.fields[2];
    // Both sizes are byte counts, and equal lengths pass: "hao3" needs a description of at least 4
    // bytes.
    if (description.size() < syllable.size()) {
      // The spell-out pass grows the text by the difference.
      reader.Fail(line, "description \"" + description + "\" is shorter than its syllable \"" +
                            syllable + "\"");
      continue;
    }
    // The code always fills four hex digits, so the syllable starts at a fixed offset: bytes B0 A1
    // with "a1" give the key "b0a1a1".
    reader.Add(line, LowerHex(gb) + syllable, description);
  }
  return reader.Finish();
}

bool ReadBopomofo(const std::string& path, std::vector<SourceEntry>* entries,
                  std::vector<std::string>* errors) {
  Reader reader(path, entries, errors);
  for (const Line& line : reader.lines()) {
    if (!reader.HasFields(line, 2, "letters<TAB>pinyin")) continue;
    std::string gb;
    bool letters = ToGb(line.fields[0], &gb) && !gb.empty() && gb.size() % 2 == 0 && gb.size() <= 6;
    for (size_t i = 0; letters && i < gb.size(); i += 2) {
      uint8_t trail = static_cast<uint8_t>(gb[i + 1]);
      // The letters lie in one run under lead byte A8: C5 to E9 is 37 codes, matching the 37 from
      // U+3105 to U+3129. Three letters make the 6-byte limit above.
      letters = static_cast<uint8_t>(gb[i]) == 0xA8 && trail >= 0xC5 && trail <= 0xE9;
    }
    if (!letters) {
      reader.Fail(line, "the key is 1 to 3 bopomofo letters (U+3105 to U+3129)");
      continue;
    }
    if (line.fields[1].empty()) {
      reader.Fail(line, "empty pinyin");
      continue;
    }
    reader.Add(line, gb, line.fields[1]);
  }
  return reader.Finish();
}

}  // namespace lexbuild
