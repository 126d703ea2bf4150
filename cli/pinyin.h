// Pinyin readings as a person reads them: syllables of a looked-up unit
// ("zhong1guo2") separated by spaces, tone digits optionally as tone marks.
#ifndef ZHG_CLI_PINYIN_H
#define ZHG_CLI_PINYIN_H

#include <cstddef>
#include <string>

namespace zhgpp {

// Part of a syllable: a letter, the ':' of "u:", or a byte of a non-ASCII
// letter such as ü.
constexpr bool IsSyllableByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c >= 0x80;
}
constexpr bool IsToneDigit(unsigned char c) { return c >= '1' && c <= '5'; }

// Appends reading[0..n) (UTF-8) with a space after every tone digit that ends
// a syllable and is followed by another (an apostrophe between them is
// dropped). With toneMarks every syllable "letters + digit 1-5" is written
// with its tone mark (v and u: as ü, tone 5 without a mark); anything else
// stays as it is.
void AppendReading(const char* reading, size_t n, bool toneMarks, std::string* out);
// AppendReading without tone marks, written at dest, which has room for 2n
// bytes. Returns the end of what it wrote.
char* WriteReading(const char* reading, size_t n, char* dest);

// Appends one syllable (letters, then the tone digit) with its tone mark, or
// as it is when it is not of that form.
void AppendToneMarked(const char* syllable, size_t n, std::string* out);
// AppendToneMarked written at dest, which has room for 2n bytes. Returns the
// end of what it wrote.
char* WriteToneMarked(const char* syllable, size_t n, char* dest);

}  // namespace zhgpp

#endif  // ZHG_CLI_PINYIN_H
