/*
 * Converts text between UTF-8 and GB2312 with one table, kUnicode, indexed by lead and trail byte.
 * Decoding reads the table directly; encoding looks code points up in a reverse map built from it.
 * Both directions pass ASCII bytes through, NUL included, and stop at the first malformed or
 * unassigned character, returning false with the part converted so far left in the output. The
 * output is cleared before the input is read, so the two must be different strings.
 */
#include "gb2312_codec.h"

#include <cstdint>
#include <unordered_map>

namespace testhost {
namespace {

constexpr int kRows = 87;     // lead bytes 0xA1..0xF7
constexpr int kColumns = 94;  // trail bytes 0xA1..0xFE

// Unicode of each double-byte code, 0 where GB2312 assigns none.
const uint16_t kUnicode[kRows * kColumns] = {
#include "gb2312_table.inc"
};

bool IsLead(uint8_t b) { return b >= 0xA1 && b < 0xA1 + kRows; }
bool IsTrail(uint8_t b) { return b >= 0xA1 && b < 0xA1 + kColumns; }

// Built on the first non-ASCII lookup and kept from then on. Should two codes share a code point,
// emplace keeps the lower one.
const std::unordered_map<uint32_t, uint16_t>& GbCodes() {
  static const std::unordered_map<uint32_t, uint16_t> codes = [] {
    std::unordered_map<uint32_t, uint16_t> map;
    for (int i = 0; i < kRows * kColumns; ++i) {
      if (kUnicode[i] != 0) map.emplace(kUnicode[i], (0xA1 + i / kColumns) << 8 | (0xA1 + i % kColumns));
    }
    return map;
  }();
  return codes;
}

// Reads the code point at *pos of a well-formed UTF-8 text: no overlong
// forms, surrogates or values above U+10FFFF, as iconv insists.
bool NextCodePoint(const std::string& text, size_t* pos, uint32_t* codePoint) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t first = byte(*pos);
  if (first < 0x80) {
    *codePoint = first;
    ++*pos;
    return true;
  }
  // Lead bytes 0xC0, 0xC1 and 0xF5.. only begin overlong or too large forms.
  size_t more;
  if (first >= 0xC2 && first <= 0xDF) {
    more = 1;
  } else if (first >= 0xE0 && first <= 0xEF) {
    more = 2;
  } else if (first >= 0xF0 && first <= 0xF4) {
    more = 3;
  } else {
    return false;
  }
  // Least value for each count of trail bytes; the mask below keeps 5, 4 or 3 bits of the lead
  // byte.
  static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  *codePoint = first & (0x3F >> more);
  // The difference counts the lead byte too, so it must exceed the trail count. *pos moves only on
  // success.
  if (text.size() - *pos <= more) return false;
  for (size_t k = 1; k <= more; ++k) {
    uint8_t next = byte(*pos + k);
    if ((next & 0xC0) != 0x80) return false;
    *codePoint = *codePoint << 6 | (next & 0x3F);
  }
  // E0 80 80, for example, decodes to 0, below 0x800, and is refused as overlong.
  if (*codePoint < kLeast[more] || *codePoint > 0x10FFFF) return false;
  if (*codePoint >= 0xD800 && *codePoint <= 0xDFFF) return false;
  *pos += more + 1;
  return true;
}

// U+4E2D, for example, becomes E4 B8 AD.
void AppendUtf8(uint32_t codePoint, std::string* out) {
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | codePoint >> 6));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {  // every GB2312 character lies in the basic plane
    out->push_back(static_cast<char>(0xE0 | codePoint >> 12));
    out->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

bool GbByTable(const std::string& utf8, std::string* gb) {
  gb->clear();
  for (size_t pos = 0; pos < utf8.size();) {
    uint32_t codePoint;
    if (!NextCodePoint(utf8, &pos, &codePoint)) return false;
    if (codePoint < 0x80) {
      gb->push_back(static_cast<char>(codePoint));
      continue;
    }
    auto found = GbCodes().find(codePoint);
    if (found == GbCodes().end()) return false;
    gb->push_back(static_cast<char>(found->second >> 8));
    gb->push_back(static_cast<char>(found->second & 0xFF));
  }
  return true;
}

bool Utf8ByTable(const std::string& gb, std::string* utf8) {
  utf8->clear();
  for (size_t pos = 0; pos < gb.size(); ++pos) {
    uint8_t lead = static_cast<uint8_t>(gb[pos]);
    if (lead < 0x80) {
      utf8->push_back(static_cast<char>(lead));
      continue;
    }
    if (!IsLead(lead) || pos + 1 == gb.size()) return false;
    uint8_t trail = static_cast<uint8_t>(gb[++pos]);
    // Both range checks keep the index inside the table: D6 D0 gives 53 * 94 + 47 = 5029.
    if (!IsTrail(trail)) return false;
    uint16_t codePoint = kUnicode[(lead - 0xA1) * kColumns + (trail - 0xA1)];
    if (codePoint == 0) return false;
    AppendUtf8(codePoint, utf8);
  }
  return true;
}

}  // namespace testhost
