// The test host's Gb()/Utf8() converters. On Windows they are the table
// taken from iconv at build time; the cases below hold on every platform,
// and where iconv exists the table is compared with it over every code.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "gb2312_codec.h"
#include "test_host.h"

namespace {

using testhost::Gb;
using testhost::Utf8;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
    hex += ' ';
  }
  return hex;
}

// Pairs as glibc's iconv converts them. The symbols of row 1 are where code
// page 936 differs (it reads A1A4 as U+00B7 and A1AA as U+2014), so a
// converter built on it would not give the tests the bytes they get on Linux.
struct Pair {
  const char* utf8;
  const char* gb;
};
const Pair kPairs[] = {
    {"plain ASCII 0-9 \\ ~", "plain ASCII 0-9 \\ ~"},
    {"你好。", "\xC4\xE3\xBA\xC3\xA1\xA3"},
    {"中国", "\xD6\xD0\xB9\xFA"},
    {"\u3000", "\xA1\xA1"},          // the first code
    {"\u30FB", "\xA1\xA4"},          // katakana middle dot
    {"\u2015", "\xA1\xAA"},          // horizontal bar
    {"\uFF5E", "\xA1\xAB"},          // full-width tilde
    {"１２３", "\xA3\xB1\xA3\xB2\xA3\xB3"},
    {"ㄅㄆ", "\xA8\xC5\xA8\xC6"},    // bopomofo
    {"啊", "\xB0\xA1"},              // the first hanzi
    {"齄", "\xF7\xFE"},              // the last code
    {"a中\nb", "a\xD6\xD0\nb"},
};

TEST(TestHostEncoding, ConvertsBothWaysAsIconvDoes) {
  for (const Pair& pair : kPairs) {
    EXPECT_EQ(Hex(Gb(pair.utf8)), Hex(pair.gb)) << pair.utf8;
    EXPECT_EQ(Utf8(pair.gb), pair.utf8) << Hex(pair.gb);
  }
}

TEST(TestHostEncoding, RefusesWhatGb2312CannotHold) {
  const char* const kNotGb2312[] = {
      "\u00B7",        // middle dot: code page 936 has it at A1A4, GB2312 does not
      "\u2014",        // em dash: likewise at A1AA
      "\u20AC",        // euro sign
      "\U0001F600",    // outside the basic plane
      "\xC0\x80",      // overlong NUL
      "\xE4\xB8",      // cut short
      "\xED\xA0\x80",  // a surrogate
      "\xFF",
  };
  for (const char* text : kNotGb2312) {
    EXPECT_THROW(Gb(text), std::runtime_error) << Hex(text);
  }
  const char* const kNotGbText[] = {
      "\x81\x40",  // GBK only
      "\xA1",      // a lead byte at the end
      "\xAA\xA1",  // an unassigned row
      "\xD7\xFA",  // unassigned codes after the last hanzi of level 1
      "\xB0\x41",  // ASCII trail byte
      "\xF8\xA1",  // lead byte above the table
      "\x80",
  };
  for (const char* text : kNotGbText) {
    EXPECT_THROW(Utf8(text), std::runtime_error) << Hex(text);
  }
}

TEST(TestHostEncoding, EveryTableCodeComesBackFromItsUnicode) {
  int assigned = 0;
  for (int lead = 0xA1; lead <= 0xF7; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      std::string code{static_cast<char>(lead), static_cast<char>(trail)};
      std::string utf8, back;
      if (!testhost::Utf8ByTable(code, &utf8)) continue;
      ++assigned;
      ASSERT_TRUE(testhost::GbByTable(utf8, &back)) << Hex(code);
      EXPECT_EQ(back, code) << Hex(code);
    }
  }
  EXPECT_EQ(assigned, 7445);
}

#ifndef _WIN32
std::string Utf8Of(uint32_t codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// Here Gb()/Utf8() are iconv itself: the table must agree with it on every
// double-byte sequence and every code point.
TEST(TestHostEncoding, TableAgreesWithIconvOnEveryCode) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      std::string code{static_cast<char>(lead), static_cast<char>(trail)};
      std::string byTable;
      bool tableOk = testhost::Utf8ByTable(code, &byTable);
      std::string byIconv;
      bool iconvOk = true;
      try {
        byIconv = Utf8(code);
      } catch (const std::runtime_error&) {
        iconvOk = false;
      }
      ASSERT_EQ(tableOk, iconvOk) << Hex(code);
      if (tableOk) {
        ASSERT_EQ(byTable, byIconv) << Hex(code);
      }
    }
  }
  for (uint32_t codePoint = 1; codePoint <= 0x10FFFF; ++codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;
    if (codePoint > 0xFFFF && codePoint % 4093 != 0) continue;  // a sample beyond the basic plane
    std::string text = Utf8Of(codePoint);
    std::string byTable;
    bool tableOk = testhost::GbByTable(text, &byTable);
    std::string byIconv;
    bool iconvOk = true;
    try {
      byIconv = Gb(text);
    } catch (const std::runtime_error&) {
      iconvOk = false;
    }
    ASSERT_EQ(tableOk, iconvOk) << "U+" << std::hex << codePoint;
    if (tableOk) {
      ASSERT_EQ(Hex(byTable), Hex(byIconv)) << "U+" << std::hex << codePoint;
    }
  }
}
#endif

}  // namespace
