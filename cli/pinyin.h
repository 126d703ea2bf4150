// Pinyin readings as a person reads them: syllables of a looked-up unit
// ("zhong1guo2") separated by spaces, tone digits optionally as tone marks.
#ifndef ZHG_CLI_PINYIN_H
#define ZHG_CLI_PINYIN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Syllables already marked, each kept by a hash of its bytes (a later one
// takes the place of an earlier one of the same hash), so that the marks of
// the common syllables are worked out once.
struct ToneMarkMemo {
  struct Entry {
    uint64_t key;   // the syllable's bytes, the first in the low byte; 0 for none
    uint8_t length;
    char text[16];  // the syllable as WriteToneMarked writes it
  };
  static constexpr unsigned kHashBits = 12;  // 4096 places: the common syllables seldom meet
  // The place of the syllable whose bytes are word.
  static size_t Slot(uint64_t word) {
    return static_cast<size_t>((word * 0x9E3779B97F4A7C15u) >> (64 - kHashBits));
  }
  std::vector<Entry> entries;  // empty until the first syllable
};

// Marks the syllable of n bytes (word as for WriteToneMarkedMemo) and keeps
// it in its place in the memo, which it fills on first use. Returns the
// entry.
ToneMarkMemo::Entry* RememberToneMarked(ToneMarkMemo* memo, uint64_t word, const char* syllable, size_t n);

// WriteToneMarked(syllable, n, dest) for n from 1 to 8 through the memo;
// word holds the n bytes, the first in the low byte, and zeros above them.
// Writes 16 bytes at dest, of which it keeps what the syllable needs. The
// usual case, a syllable seen before, is inline.
inline char* WriteToneMarkedMemo(ToneMarkMemo* memo, uint64_t word, const char* syllable, size_t n,
                                 char* dest) {
  const ToneMarkMemo::Entry* entry = nullptr;
  if (!memo->entries.empty()) entry = &memo->entries[ToneMarkMemo::Slot(word)];
  if (entry == nullptr || entry->key != word) entry = RememberToneMarked(memo, word, syllable, n);
  std::memcpy(dest, entry->text, sizeof entry->text);
  return dest + entry->length;
}

}  // namespace zhgpp

#endif  // ZHG_CLI_PINYIN_H
