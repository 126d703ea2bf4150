#include "pinyin.h"

#include <array>
#include <cstring>

namespace zhgpp {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr std::array<bool, 256> MakeSyllableBytes() {
  std::array<bool, 256> is{};
  for (int u = 0; u < 256; ++u) is[u] = IsSyllableByte(static_cast<unsigned char>(u));
  return is;
}
constexpr auto kSyllableBytes = MakeSyllableBytes();
bool InSyllable(char c) { return kSyllableBytes[static_cast<unsigned char>(c)]; }
bool IsTone(char c) { return IsToneDigit(static_cast<unsigned char>(c)); }

// Marked vowels, UTF-8, by vowel (a e i o u ü) and tone 1 to 4.
const char* const kMarked[6][4] = {
    {"\xC4\x81", "\xC3\xA1", "\xC7\x8E", "\xC3\xA0"},  // a
    {"\xC4\x93", "\xC3\xA9", "\xC4\x9B", "\xC3\xA8"},  // e
    {"\xC4\xAB", "\xC3\xAD", "\xC7\x90", "\xC3\xAC"},  // i
    {"\xC5\x8D", "\xC3\xB3", "\xC7\x92", "\xC3\xB2"},  // o
    {"\xC5\xAB", "\xC3\xBA", "\xC7\x94", "\xC3\xB9"},  // u
    {"\xC7\x96", "\xC7\x98", "\xC7\x9A", "\xC7\x9C"},  // ü
};
// A syllable without a vowel (m, n, ng) carries the mark on its m or n:
// precomposed where Unicode has the letter, else with a combining mark.
const char* const kMarkedM[4] = {"m\xCC\x84", "\xE1\xB8\xBF", "m\xCC\x8C", "m\xCC\x80"};
const char* const kMarkedN[4] = {"n\xCC\x84", "\xC5\x84", "\xC5\x88", "\xC7\xB9"};
const char kUmlaut[] = "\xC3\xBC";
constexpr char kUmlautLetter = 'U' + 1;  // stands for ü while the syllable is examined

int VowelIndex(char c) {
  switch (c) {
    case 'a': return 0;
    case 'e': return 1;
    case 'i': return 2;
    case 'o': return 3;
    case 'u': return 4;
    case kUmlautLetter: return 5;
    default: return -1;
  }
}

}  // namespace

namespace {

char* Put(const char* text, char* dest) {
  while (*text != '\0') *dest++ = *text++;
  return dest;
}

}  // namespace

char* WriteToneMarked(const char* syllable, size_t n, char* dest) {
  if (n < 2 || !IsTone(syllable[n - 1])) {
    std::memcpy(dest, syllable, n);
    return dest + n;
  }
  // Letters with ü as one byte: v, "u:" and the UTF-8 ü all count as ü.
  char letters[64];
  size_t count = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    char c = syllable[i];
    if (count == sizeof letters) {
      std::memcpy(dest, syllable, n);
      return dest + n;
    }
    if (c == 'v') {
      letters[count++] = kUmlautLetter;
    } else if (c == 'u' && i + 2 < n && syllable[i + 1] == ':') {
      letters[count++] = kUmlautLetter;
      ++i;
    } else if (std::strncmp(syllable + i, kUmlaut, 2) == 0 && i + 2 < n) {
      letters[count++] = kUmlautLetter;
      ++i;
    } else if (IsLower(c)) {
      letters[count++] = c;
    } else {
      std::memcpy(dest, syllable, n);  // not a plain pinyin syllable
      return dest + n;
    }
  }
  int tone = syllable[n - 1] - '0';
  // The mark goes on a or e; on the o of ou; otherwise on the last vowel.
  size_t marked = count;
  for (size_t i = 0; i < count && marked == count; ++i) {
    if (letters[i] == 'a' || letters[i] == 'e') marked = i;
  }
  for (size_t i = 0; i + 1 < count && marked == count; ++i) {
    if (letters[i] == 'o' && letters[i + 1] == 'u') marked = i;
  }
  for (size_t i = count; i > 0 && marked == count; --i) {
    if (VowelIndex(letters[i - 1]) >= 0) marked = i - 1;
  }
  for (size_t i = 0; i < count; ++i) {
    char c = letters[i];
    if (i == marked && tone <= 4) {
      dest = Put(kMarked[VowelIndex(c)][tone - 1], dest);
    } else if (marked == count && i == 0 && tone <= 4 && (c == 'm' || c == 'n')) {
      dest = Put((c == 'm' ? kMarkedM : kMarkedN)[tone - 1], dest);
    } else if (c == kUmlautLetter) {
      dest = Put(kUmlaut, dest);
    } else {
      *dest++ = c;
    }
  }
  return dest;
}

ToneMarkMemo::Entry* RememberToneMarked(ToneMarkMemo* memo, uint64_t word, const char* syllable, size_t n) {
  if (memo->entries.empty()) {
    memo->entries.assign(size_t{1} << ToneMarkMemo::kHashBits, ToneMarkMemo::Entry{});
  }
  ToneMarkMemo::Entry& entry = memo->entries[ToneMarkMemo::Slot(word)];
  char marked[sizeof entry.text] = {};
  entry.length = static_cast<uint8_t>(WriteToneMarked(syllable, n, marked) - marked);  // at most 2n - 1
  std::memcpy(entry.text, marked, sizeof marked);
  entry.key = word;
  return &entry;
}

void AppendToneMarked(const char* syllable, size_t n, std::string* out) {
  size_t start = out->size();
  out->resize(start + 2 * n);
  char* end = WriteToneMarked(syllable, n, &(*out)[start]);
  out->resize(static_cast<size_t>(end - out->data()));
}

// The reading with tone marks: each syllable ended by a tone digit is
// marked in place of the digit.
static void AppendMarkedReading(const char* reading, size_t n, std::string* out) {
  // A syllable of k bytes becomes at most 2k - 1, and a space follows it:
  // the reading at most doubles, also on the way.
  size_t start = out->size();
  out->resize(start + 2 * n);
  char* dest = &(*out)[start];
  size_t i = 0;
  size_t syllable = 0;  // start of the current run of syllable bytes
  while (i < n) {
    char c = reading[i];
    if (InSyllable(c)) {
      *dest++ = c;
      ++i;
      continue;
    }
    bool endsSyllable = IsTone(c) && i > syllable;
    if (endsSyllable) {
      dest -= i - syllable;
      dest = WriteToneMarked(reading + syllable, i + 1 - syllable, dest);
    } else {
      *dest++ = c;
    }
    ++i;
    if (endsSyllable) {
      size_t next = i < n && reading[i] == '\'' ? i + 1 : i;
      if (next < n && InSyllable(reading[next])) {
        *dest++ = ' ';
        i = next;
      }
    }
    syllable = i;
  }
  out->resize(static_cast<size_t>(dest - out->data()));
}

char* WriteReading(const char* reading, size_t n, char* dest) {
  bool afterSyllable = false;  // the byte before is part of a syllable
  for (size_t i = 0; i < n;) {
    char c = reading[i++];
    *dest++ = c;
    if (InSyllable(c)) {
      afterSyllable = true;
      continue;
    }
    if (afterSyllable && IsTone(c)) {
      size_t next = i < n && reading[i] == '\'' ? i + 1 : i;
      if (next < n && InSyllable(reading[next])) {
        *dest++ = ' ';
        i = next;
      }
    }
    afterSyllable = false;
  }
  return dest;
}

void AppendReading(const char* reading, size_t n, bool toneMarks, std::string* out) {
  if (toneMarks) {
    AppendMarkedReading(reading, n, out);
    return;
  }
  // A space after every syllable at most doubles the reading; short ones
  // (nearly all) are built on the stack and appended once.
  char local[256];
  std::string large;
  char* begin = local;
  if (2 * n > sizeof local) {
    large.resize(2 * n);
    begin = &large[0];
  }
  out->append(begin, static_cast<size_t>(WriteReading(reading, n, begin) - begin));
}

}  // namespace zhgpp
