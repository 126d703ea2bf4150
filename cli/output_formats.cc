#include "output_formats.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "pinyin.h"

namespace zhgpp {

namespace {

constexpr char kWordSeparator[] = " | ";

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a word holds: whether it needs decoding (bytes outside printable
// ASCII) and whether it is punctuation only ("," "." "?"), which leans on the
// word before it instead of being separated.
struct WordShape {
  bool plainAscii;
  bool punctuation;
};

// Per byte: kNotAscii for bytes outside printable ASCII, kWordByte for
// letters, digits and bytes of non-ASCII characters; a word's shape is the
// union over its bytes.
constexpr uint8_t kNotAscii = 1;
constexpr uint8_t kWordByte = 2;
constexpr uint8_t kEndsCopy = 4;  // ends a unit's copy: below 0x21, 0x7F up, '~'

constexpr std::array<uint8_t, 256> MakeByteShapes() {
  std::array<uint8_t, 256> shapes{};
  for (int u = 0; u < 256; ++u) {
    uint8_t shape = 0;
    if (u < 0x20 || u >= 0x7F) shape |= kNotAscii;
    if (u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) {
      shape |= kWordByte;
    }
    if (u <= ' ' || u >= 0x7F || u == '~') shape |= kEndsCopy;
    shapes[u] = shape;
  }
  return shapes;
}
constexpr auto kByteShapes = MakeByteShapes();

WordShape ShapeOf(const char* word, size_t n) {
  uint8_t seen = 0;
  for (size_t i = 0; i < n; ++i) seen |= kByteShapes[static_cast<unsigned char>(word[i])];
  return {(seen & kNotAscii) == 0, n != 0 && (seen & kWordByte) == 0};
}

// The looked-up units of a run that CopySyllables does not take are copied
// by a byte machine, one table step per byte. A state holds kAfterSyllable
// (the byte before belongs to a syllable), kToneEnd (the byte before is a
// tone digit that ends a syllable: a space goes before a syllable byte that
// follows, as AppendReading writes it) and kWordSeen (the unit is no
// punctuation). A step holds in its low byte whether a space goes before the
// byte (0 or 1) and above it the next state, shifted to index the table's row
// of it; or kStop for a byte that is not written, with what it is.
constexpr unsigned kAfterSyllable = 1;
constexpr unsigned kToneEnd = 2;
constexpr unsigned kWordSeen = 4;
constexpr unsigned kStates = 8;
constexpr uint16_t kRowBits = (kStates - 1) << 8;
constexpr uint16_t kStop = 0x800;
constexpr uint16_t kClose = 0x1000;   // the unit's 0x11
constexpr uint16_t kFiller = 0x2000;  // filler, left out: the copy goes on
constexpr uint16_t kSlow = 0x4000;    // a byte for the general way
                                      // (neither: a byte that ends plain text)
using UnitSteps = std::array<uint16_t, kStates * 256>;

constexpr bool EndsPlainText(unsigned char c) { return (kByteShapes[c] & kNotAscii) != 0 || c == ' '; }
constexpr unsigned WordAfter(unsigned state, unsigned char c) {
  return (state & kWordSeen) | ((kByteShapes[c] & kWordByte) != 0 ? kWordSeen : 0);
}
constexpr uint16_t Step(unsigned next, bool spaceBefore) { return static_cast<uint16_t>(next << 8 | spaceBefore); }
constexpr uint16_t StopStep(unsigned char c) { return c == 0x11 ? kStop | kClose : kStop; }

// Steps of a looked-up unit: filler left out, syllables spaced. An
// apostrophe after a syllable's tone may be dropped, which takes the general
// way.
constexpr UnitSteps MakeReadingSteps() {
  UnitSteps steps{};
  for (unsigned state = 0; state < kStates; ++state) {
    for (unsigned u = 0; u < 256; ++u) {
      auto c = static_cast<unsigned char>(u);
      uint16_t step = 0;
      if (EndsPlainText(c)) {
        step = StopStep(c);
      } else if (c == '~') {
        step = kStop | kFiller;
      } else if (c == '\'' && (state & kToneEnd) != 0) {
        step = kStop | kSlow;
      } else if (IsSyllableByte(c)) {
        step = Step(WordAfter(state, c) | kAfterSyllable, (state & kToneEnd) != 0);
      } else if (IsToneDigit(c)) {
        step = Step(WordAfter(state, c) | ((state & kAfterSyllable) != 0 ? kToneEnd : 0), false);
      } else {
        step = Step(WordAfter(state, c), false);
      }
      steps[state * 256 + u] = step;
    }
  }
  return steps;
}
constexpr UnitSteps kReadingSteps = MakeReadingSteps();

// Filler pads a reading shorter than its annotation: a '~' at text offset
// at is filler in looked-up text, or where the annotation holds something else.
bool IsFiller(const SegmentView& segment, size_t at, bool lookedUp) {
  return lookedUp || (segment.annotation != nullptr && at < segment.annotationLength &&
                      segment.annotation[at] != '~');
}

// A segment without text whose header ends it with an art or preprocessor
// switch control carries that control's letters or name, nothing to read.
bool IsControlPayload(const SegmentView& segment) {
  if (segment.recordCount == 0 || segment.records[0].kind != 1) return false;
  uint32_t end = segment.records[0].value & 0xFF;
  if (end != 0x02 && end != 0x40) return false;
  return std::memchr(segment.text, 0x10, segment.textLength) == nullptr;
}

}  // namespace

char* PinyinLineBuilder::Room(size_t n) {
  if (text_.size() - used_ < n) text_.resize(std::max(2 * text_.size(), used_ + n));
  return &text_[used_];
}

void PinyinLineBuilder::AddWord(const char* word, size_t n, bool punctuation, bool reading,
                                bool toneMarks) {
  if (n == 0) return;
  if (reading && toneMarks) {
    marked_.clear();
    AppendReading(word, n, true, &marked_);
    word = marked_.data();
    n = marked_.size();
    reading = false;
  }
  // A reading at most doubles; the separator comes on top.
  char* dest = Room(2 * n + sizeof kWordSeparator);
  if (used_ != lineStart_ && !punctuation) {
    std::memcpy(dest, kWordSeparator, sizeof kWordSeparator - 1);
    dest += sizeof kWordSeparator - 1;
  }
  if (reading) {
    dest = WriteReading(word, n, dest);
  } else {
    std::memcpy(dest, word, n);
    dest += n;
  }
  used_ = static_cast<size_t>(dest - text_.data());
}

namespace {

bool IsLowerLetter(uint8_t c) { return static_cast<uint8_t>(c - 'a') < 26; }

// The common looked-up unit, syllables of lower-case letters and a tone
// digit with filler after them ("zhong1guo2~~"), copied at d with a space
// between the syllables, as the byte machine or, with tone marks,
// AppendReading would. Returns the end of what it wrote and sets *close to
// the unit's 0x11; null for any other unit. Stops at every byte that ends
// plain text.
template <bool kToneMarks>
char* CopySyllables(const uint8_t* p, char* d, const uint8_t** close) {
  for (;;) {
    size_t n = 0;
    while (IsLowerLetter(p[n])) {
      if (!kToneMarks) d[n] = static_cast<char>(p[n]);
      ++n;
    }
    if (n == 0 || !IsToneDigit(p[n])) return nullptr;
    if (kToneMarks) {
      d = WriteToneMarked(reinterpret_cast<const char*>(p), n + 1, d);
    } else {
      d[n] = static_cast<char>(p[n]);
      d += n + 1;
    }
    p += n + 1;
    if (IsLowerLetter(*p)) {
      *d++ = ' ';
      continue;
    }
    while (*p == '~') ++p;
    if (*p != 0x11) return nullptr;
    *close = p;
    return d;
  }
}

// A unit of other text, copied at d as it is. Returns the end of what it
// wrote and sets *close to the unit's 0x11 and *word to whether it holds a
// letter or digit (else it is punctuation); null when a byte on the way ends
// plain text or may be filler, which only the annotation tells.
char* CopyText(const uint8_t* p, char* d, const uint8_t** close, bool* word) {
  uint8_t seen = 0;
  size_t n = 0;
  for (;; ++n) {
    uint8_t shape = kByteShapes[p[n]];
    if ((shape & kEndsCopy) != 0) break;
    seen |= shape;
    d[n] = static_cast<char>(p[n]);
  }
  if (p[n] != 0x11) return nullptr;
  *close = p + n;
  *word = (seen & kWordByte) != 0;
  return d + n;
}

// The bytes the copies look at in one step where the machine has 16-byte
// vectors.
constexpr unsigned kWindow = 16;

// The text a run is read from, [begin, end), and the last place at which a
// whole window of it begins (0 when the text is shorter than a window).
struct RunText {
  const uint8_t* begin;
  const uint8_t* end;
  uintptr_t lastWindow;
  uintptr_t tailShift;                   // moves a place after lastWindow to its place in tail
  alignas(16) uint8_t tail[2 * kWindow];  // the last 16 bytes (zeros before a shorter text), zeros
};

#if defined(__SSE2__) && defined(__GNUC__)
// Where the machine has 16-byte vectors (x86-64), the usual unit is taken
// in a window of 16 bytes: the classes of its bytes found at once, as bits.
// The byte-wise copies above take what does not fit, and everything
// elsewhere.

__m128i LoadBytes(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

void StoreBytes(void* d, __m128i v) { std::memcpy(d, &v, sizeof v); }

// Fills the tail of the text's last window once for the run, so that a
// window near the end is found without a branch.
void PrepareTail(RunText* text) {
  size_t length = static_cast<size_t>(text->end - text->begin);
  StoreBytes(text->tail + kWindow, _mm_setzero_si128());
  if (length >= kWindow) {
    StoreBytes(text->tail, LoadBytes(text->end - kWindow));
  } else {
    StoreBytes(text->tail, _mm_setzero_si128());
    std::memcpy(text->tail + kWindow - length, text->begin, length);
  }
  text->tailShift = reinterpret_cast<uintptr_t>(text->tail) - (reinterpret_cast<uintptr_t>(text->end) - kWindow);
}

// The window at p of the text: p itself when 16 bytes are left, else the
// place in the tail that holds what is left and zeros after it.
const uint8_t* WindowAt(const uint8_t* p, const RunText& text) {
  auto at = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<const uint8_t*>(at + (at > text.lastWindow ? text.tailShift : 0));
}

// Bit i for each byte i of v from lo to hi.
unsigned InRange(__m128i v, uint8_t lo, uint8_t hi) {
  // Moved down by lo + 0x80, the range begins at the least signed byte.
  __m128i moved = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo + 0x80)));
  __m128i bound = _mm_set1_epi8(static_cast<char>(hi - lo + 1 - 0x80));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(moved, bound)));
}

// Bit i for each byte i of v that equals c.
unsigned Equal(__m128i v, uint8_t c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)))));
}

// The lowest set bit's place, 16 when bits has none below it.
unsigned Lowest(unsigned bits) { return static_cast<unsigned>(__builtin_ctz(bits | 1u << kWindow)); }

// The eight bytes from place from of the window w (16 bytes), zeros for
// those past its end; the first byte low (x86).
uint64_t EightAt(const uint8_t* w, unsigned from) {
  uint64_t bytes;
  if (from <= 8) {
    std::memcpy(&bytes, w + from, sizeof bytes);
    return bytes;
  }
  std::memcpy(&bytes, w + 8, sizeof bytes);
  return bytes >> (8 * (from - 8));
}

// The syllable of n bytes at place from of the window w, at d: with its tone
// mark, or as it is. Null when it is longer than eight bytes.
template <bool kToneMarks>
char* PutSyllable(const uint8_t* w, unsigned from, unsigned n, char* d, ToneMarkMemo* memo) {
  if (n > 8) return nullptr;
  uint64_t bytes = EightAt(w, from);
  if (kToneMarks) {
    return WriteToneMarkedMemo(memo, bytes & ~uint64_t{0} >> (64 - 8 * n), reinterpret_cast<const char*>(w + from),
                               n, d);
  }
  std::memcpy(d, &bytes, sizeof bytes);
  return d + n;
}

// Bytes 0 to i - 1 set, for i from 0 to 16.
struct FirstBytes {
  alignas(16) uint8_t masks[kWindow + 1][kWindow];
};
constexpr FirstBytes MakeFirstBytes() {
  FirstBytes first{};
  for (unsigned i = 0; i <= kWindow; ++i) {
    for (unsigned j = 0; j < i; ++j) first.masks[i][j] = 0xFF;
  }
  return first;
}
constexpr FirstBytes kFirstBytes = MakeFirstBytes();

__m128i FirstBytesMask(unsigned i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstBytes.masks[i])); }

// The reading of one or two syllables (nearly all) without tone marks,
// written in one store whichever it is, so that no branch follows how many
// there are: the window as it is up to the first tone digit, a space, the
// rest moved up by a byte. letters and tones are the window's bits of them.
// Null for any other form.
inline char* PutOneOrTwoSyllables(const uint8_t* p, __m128i v, unsigned letters, unsigned tones, char* d,
                                  const uint8_t** close) {
  unsigned end = Lowest(~(letters | tones) & 0xFFFF);  // after the syllables
  unsigned syllables = (1u << end) - 1;
  unsigned inside = tones & syllables;
  unsigned later = inside & (inside - 1);  // tones after the first
  // The next unit's place waits for the 0x11: found in as few steps as can
  // be, a window without one sent off by a branch instead of a bit above it.
  uint64_t closes = Equal(v, 0x11);
  if (closes == 0) return nullptr;
  auto closeAt = static_cast<uint64_t>(__builtin_ctzll(closes));
  unsigned upToClose = (1u << closeAt) - 1;
  // Letters first (the caller saw one), a tone digit last, none right after
  // another, at most two; filler up to the 0x11.
  bool form = (inside >> (end - 1) & 1) != 0 && (inside & inside << 1) == 0 && (later & (later - 1)) == 0 &&
              ((Equal(v, '~') | syllables) & upToClose) == upToClose;
  if (!form) return nullptr;
  auto first = static_cast<unsigned>(__builtin_ctz(inside));
  __m128i kept = FirstBytesMask(first + 1);
  __m128i space = _mm_xor_si128(kept, FirstBytesMask(first + 2));
  __m128i moved = _mm_or_si128(_mm_and_si128(kept, v), _mm_andnot_si128(kept, _mm_slli_si128(v, 1)));
  StoreBytes(d, _mm_or_si128(_mm_andnot_si128(space, moved), _mm_and_si128(space, _mm_set1_epi8(' '))));
  *close = p + closeAt;
  return d + end + (later != 0 ? 1 : 0);
}

// CopySyllables on a unit that fits the window: p follows its 0x10. Null
// when it does not fit or is of another form; *other is set when it begins
// with no letter, which the byte-wise copy would not take either.
template <bool kToneMarks>
inline char* CopySyllablesInWindow(const uint8_t* p, const RunText& text, char* d, const uint8_t** close,
                                   ToneMarkMemo* memo, bool* other) {
  const uint8_t* w = WindowAt(p, text);
  __m128i v = LoadBytes(w);
  unsigned letters = InRange(v, 'a', 'z');
  if ((letters & 1) == 0) {
    *other = true;
    return nullptr;
  }
  unsigned tones = InRange(v, '1', '5');
  if (!kToneMarks) {
    if (char* e = PutOneOrTwoSyllables(p, v, letters, tones, d, close)) return e;
  }
  unsigned others = ~letters;  // bytes that are no letter, and the places above the window
  // Each syllable: letters up to the first other byte, a tone digit.
  auto at = static_cast<unsigned>(__builtin_ctz(others));
  if ((tones >> at & 1) == 0) return nullptr;
  if (kToneMarks) {
    d = PutSyllable<true>(w, 0, at + 1, d, memo);
    if (d == nullptr) return nullptr;
  } else {
    StoreBytes(d, v);
    d += at + 1;
  }
  unsigned from = at + 1;
  for (; (others >> from & 1) == 0; from = at + 1) {
    at = static_cast<unsigned>(__builtin_ctz(others & ~0u << from));
    if ((tones >> at & 1) == 0) return nullptr;
    *d++ = ' ';
    d = PutSyllable<kToneMarks>(w, from, at + 1 - from, d, memo);
    if (d == nullptr) return nullptr;
  }
  // Filler up to the 0x11, found without a branch per byte: how much there
  // is varies from unit to unit.
  unsigned filler = Equal(v, '~');
  from += static_cast<unsigned>(__builtin_ctz(~(filler >> from)));
  if (from == kWindow || w[from] != 0x11) return nullptr;
  *close = p + from;
  return d;
}

// CopyText on a unit that fits the window.
inline char* CopyTextInWindow(const uint8_t* p, const RunText& text, char* d, const uint8_t** close,
                              bool* word) {
  const uint8_t* w = WindowAt(p, text);
  __m128i v = LoadBytes(w);
  // kEndsCopy: below 0x21 (and, signed, 0x80 up) or above '}'.
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21)), _mm_cmpgt_epi8(v, _mm_set1_epi8('}')));
  unsigned at = Lowest(static_cast<unsigned>(_mm_movemask_epi8(stop)));
  if (at == kWindow || w[at] != 0x11) return nullptr;
  StoreBytes(d, v);
  *close = p + at;
  // Nearly every word begins with a letter or digit; the others are looked
  // at whole.
  if ((kByteShapes[w[0]] & kWordByte) != 0) {
    *word = true;
  } else {
    unsigned names = InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z') | InRange(v, '0', '9');
    *word = (names & ((1u << at) - 1)) != 0;
  }
  return d + at;
}
#endif

// A looked-up unit the common way, in a window where there is one.
template <bool kToneMarks>
char* CopyCommonReading(const uint8_t* p, const RunText& text, char* d, const uint8_t** close,
                        ToneMarkMemo* memo) {
#if defined(__SSE2__) && defined(__GNUC__)
  bool other = false;
  if (char* e = CopySyllablesInWindow<kToneMarks>(p, text, d, close, memo, &other)) return e;
  if (other) return nullptr;
#else
  (void)text;
  (void)memo;
#endif
  return CopySyllables<kToneMarks>(p, d, close);
}

// A unit of other text the common way, in a window where there is one.
char* CopyCommonText(const uint8_t* p, const RunText& text, char* d, const uint8_t** close, bool* word) {
#if defined(__SSE2__) && defined(__GNUC__)
  if (char* e = CopyTextInWindow(p, text, d, close, word)) return e;
#else
  (void)text;
#endif
  return CopyText(p, d, close, word);
}

// A looked-up unit that CopySyllables does not take, copied at d by the
// byte machine. Returns the end of what it wrote and sets *close to the
// unit's 0x11 and *word to whether it is no punctuation; null when a byte
// on the way ends plain text or takes the general way.
char* CopyReading(const uint8_t* p, char* d, const uint8_t** close, bool* word) {
  unsigned row = 0;
  uint16_t step;
  for (;; ++p) {
    uint8_t c = *p;
    step = kReadingSteps[row | c];
    if ((step & kStop) != 0) {
      if ((step & kFiller) != 0) continue;
      break;
    }
    unsigned space = step & 0xFF;
    d[0] = ' ';
    d[space] = static_cast<char>(c);
    d += space + 1;
    row = step & kRowBits;
  }
  if ((step & kClose) == 0) return nullptr;
  *close = p;
  *word = (row & (kWordSeen << 8)) != 0;
  return d;
}

// A looked-up unit at q (its 0x10) of one byte of punctuation, which reads
// the same with tone marks: the usual unit of a Chinese punctuation mark.
bool IsLonePunctuation(const uint8_t* q, const uint8_t* end) {
  return end - q > 2 && q[2] == 0x11 && kByteShapes[q[1]] == 0 && !IsSyllableByte(q[1]);
}

constexpr size_t kSeparatorLength = sizeof kWordSeparator - 1;

// The letters after 0x1E of the classes a run goes through: 1 for other
// text (L, D), kLookedUpClass for looked-up text (P), 0 for the others.
constexpr uint8_t kLookedUpClass = 2;
constexpr std::array<uint8_t, 256> MakeClassLetters() {
  std::array<uint8_t, 256> letters{};
  letters['L'] = 1;
  letters['D'] = 1;
  letters['P'] = kLookedUpClass;
  return letters;
}
constexpr auto kClassLetters = MakeClassLetters();

// The separator and its NUL at d, in one store: written from a literal,
// which the compiler turns into a constant.
void PutSeparator(char* d) {
  static_assert(sizeof kWordSeparator == 4 && kWordSeparator[0] == ' ' && kWordSeparator[1] == '|' &&
                    kWordSeparator[2] == ' ',
                "the literal is the separator");
  std::memcpy(d, " | ", sizeof kWordSeparator);
}
// Room the copies write past what they keep: a window, or the eight bytes
// by which PutWord moves punctuation.
constexpr size_t kSpill = 16;

// Adds the word written at dest + kSeparatorLength up to wordEnd to the line
// that ends at dest: after a separator, or moved onto it when the word is
// punctuation, which leans on the word before it, or when it is the first of
// the line, which begins at start. Returns the line's new end.
char* PutWord(char* dest, const char* start, char* wordEnd, bool wordSeen) {
  char* word = dest + kSeparatorLength;
  if (wordSeen) {
    std::memcpy(dest, kWordSeparator, kSeparatorLength);
    return wordEnd;
  }
  if (wordEnd == word) return dest;
  if (dest < start) return wordEnd;
  size_t n = static_cast<size_t>(wordEnd - word);
  if (n <= 8) {
    char bytes[8];
    std::memcpy(bytes, word, sizeof bytes);  // the spill room lies behind the word
    std::memcpy(dest, bytes, sizeof bytes);
  } else {
    std::memmove(dest, word, n);
  }
  return dest + n;
}

#if defined(__SSE2__) && defined(__GNUC__)
// A unit of other text as CopyText and PutWord would put it on the line that
// ends at dest (a separator written there), in one store wherever it goes.
// Null when it does not fit the window or is not plain text.
inline char* PutTextInWindow(const uint8_t* p, const RunText& text, char* dest, const char* start,
                             const uint8_t** close) {
  const uint8_t* w = WindowAt(p, text);
  __m128i v = LoadBytes(w);
  // kEndsCopy: below 0x21 (and, signed, 0x80 up) or above '}'.
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21)), _mm_cmpgt_epi8(v, _mm_set1_epi8('}')));
  // The first of them, found as for PutOneOrTwoSyllables.
  auto stops = static_cast<uint64_t>(_mm_movemask_epi8(stop));
  if (stops == 0) return nullptr;
  auto closeAt = static_cast<uint64_t>(__builtin_ctzll(stops));
  if (w[closeAt] != 0x11) return nullptr;
  unsigned names = InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z') | InRange(v, '0', '9');
  // A word stands apart; punctuation leans on the word before it, where there
  // is one, and an empty unit adds nothing.
  bool word = (names & ((1u << closeAt) - 1)) != 0;
  unsigned apart = word || (dest < start && closeAt != 0) ? 1 : 0;
  char* at = dest + apart * kSeparatorLength;
  StoreBytes(at, v);
  *close = p + closeAt;
  return at + closeAt;
}
#endif

}  // namespace

template <bool kToneMarks>
size_t PinyinLineBuilder::AddRun(const SegmentView& segment, size_t at, bool* lookedUp, bool* classTags) {
  const uint8_t* text = segment.text;
  const uint8_t* end = text + segment.textLength;
  RunText run;
  run.begin = text;
  run.end = end;
  run.lastWindow = segment.textLength >= kWindow ? reinterpret_cast<uintptr_t>(end - kWindow) : 0;
#if defined(__SSE2__) && defined(__GNUC__)
  PrepareTail(&run);
#endif
  // Every unit taken ends with its 0x11 before the last byte that ends plain
  // text, so the copies, which stop at such bytes, read no further when a
  // unit's 0x10 comes before that byte; a 0x10 that is the byte itself opens
  // a unit that the segment ends.
  const uint8_t* last = end;
  while (last > text + at && !EndsPlainText(last[-1])) --last;
  // A unit of n bytes between its 0x10 and 0x11 writes at most a separator
  // and 2n bytes: no more than twice its length with the markers.
  char* dest = Room(2 * static_cast<size_t>(last - text - at) + kSeparatorLength + kSpill);
  static_assert(kLead == kSeparatorLength, "the lead holds a separator");
  const char* start = text_.data() + lineStart_;
  if (dest == start) dest -= kLead;  // the first word's separator goes into the lead
  bool looked = *lookedUp;
  bool tags = false;
  const uint8_t* q = text + at;
  for (;;) {
    // Each word is written after room for a separator.
    const uint8_t* close = nullptr;
    if (looked) {
      while (q + 1 < last && *q == 0x10) {
        PutSeparator(dest);  // its NUL under the word
        char* d = CopyCommonReading<kToneMarks>(q + 1, run, dest + kSeparatorLength, &close, &marks_);
        if (d != nullptr) {
          dest = d;
        } else if (IsLonePunctuation(q, end)) {
          // What CopyReading and PutWord make of it: the byte leans on the
          // word before it.
          char* word = dest + kSeparatorLength;
          if (dest < start) dest = word;
          *dest++ = static_cast<char>(q[1]);
          close = q + 2;
        } else {
          // Without syllables a reading is the same with tone marks.
          bool wordSeen = false;
          d = CopyReading(q + 1, dest + kSeparatorLength, &close, &wordSeen);
          if (d == nullptr || (kToneMarks && std::any_of(q + 1, close, IsSyllableByte))) break;
          dest = PutWord(dest, start, d, wordSeen);
        }
        q = close + 1;
      }
    } else {
      while (q + 1 < last && *q == 0x10) {
#if defined(__SSE2__) && defined(__GNUC__)
        PutSeparator(dest);
        if (char* put = PutTextInWindow(q + 1, run, dest, start, &close)) {
          dest = put;
          q = close + 1;
          continue;
        }
#endif
        bool wordSeen = false;
        char* d = CopyCommonText(q + 1, run, dest + kSeparatorLength, &close, &wordSeen);
        if (d == nullptr) break;
        dest = PutWord(dest, start, d, wordSeen);
        q = close + 1;
      }
    }
    if (q >= last || *q == 0x10) break;  // the end, or a unit for the general way
    // A class closed and the next opened, the usual change, at once.
    if (*q == 0x1F) {
      if (q + 2 < end && q[1] == 0x1E && kClassLetters[q[2]] != 0) {
        looked = kClassLetters[q[2]] == kLookedUpClass;
        q += 3;
      } else if (q + 1 == end || (q[1] != 'a' && q[1] != 'u' && q[1] != 't')) {
        looked = false;
        q += 1;
      } else {
        break;
      }
    } else if (*q == 0x1E && q + 1 < end && kClassLetters[q[1]] != 0) {
      looked = kClassLetters[q[1]] == kLookedUpClass;
      q += 2;
    } else {
      break;
    }
    tags = true;
  }
  used_ = static_cast<size_t>((dest < start ? start : dest) - text_.data());
  *lookedUp = looked;
  *classTags = tags;
  return static_cast<size_t>(q - text);
}

void PinyinLineBuilder::AddLoose() {
  AddWord(loose_.data(), loose_.size(), ShapeOf(loose_.data(), loose_.size()).punctuation, false, false);
  loose_.clear();
}

void PinyinLineBuilder::Build(const SegmentView& segment, bool toneMarks, TextDecoder* decoder,
                              std::string* line) {
  size_t batchEnd = used_;
  size_t begin = BuildLine(segment, toneMarks, decoder);
  line->append(text_.data() + begin, used_ - begin);
  used_ = batchEnd;
}

size_t PinyinLineBuilder::BuildLine(const SegmentView& segment, bool toneMarks, TextDecoder* decoder) {
  if (IsControlPayload(segment)) return used_;
  if (text_.size() < kLead) text_.resize(kLead);
  lineStart_ = used_;
  char lead[kLead];
  std::memcpy(lead, &text_[lineStart_ - kLead], kLead);
  // Nearly every segment is one run from its first byte on: a unit or a
  // class tag that a run takes.
  bool lookedUp = false;
  bool classTags = false;
  size_t to = 0;
  uint8_t first = segment.textLength != 0 ? segment.text[0] : 0;
  if (first == 0x10 || first == 0x1E || first == 0x1F) {
    to = toneMarks ? AddRun<true>(segment, 0, &lookedUp, &classTags)
                   : AddRun<false>(segment, 0, &lookedUp, &classTags);
  }
  if (to != segment.textLength) AddPieces(segment, to, lookedUp, classTags, toneMarks, decoder);
  std::memcpy(&text_[lineStart_ - kLead], lead, kLead);
  return lineStart_;
}

void PinyinLineBuilder::AddPieces(const SegmentView& segment, size_t from, bool lookedUp, bool runTags,
                                  bool toneMarks, TextDecoder* decoder) {
  unit_.clear();
  loose_.clear();
  PieceReader reader(segment.text, segment.textLength);
  if (from != 0) reader.SkipUnits(from, runTags);
  Piece piece;
  bool inUnit = false;
  auto closeUnit = [&]() {
    WordShape shape = ShapeOf(unit_.data(), unit_.size());
    if (shape.plainAscii) {
      AddWord(unit_.data(), unit_.size(), shape.punctuation, lookedUp, toneMarks);
    } else {
      decoded_.clear();
      decoder->Append(reinterpret_cast<const uint8_t*>(unit_.data()), unit_.size(), false,
                      Undecodable::kSymbolic, &decoded_);
      AddWord(decoded_.data(), decoded_.size(), ShapeOf(decoded_.data(), decoded_.size()).punctuation,
              lookedUp, toneMarks);
    }
    unit_.clear();
    inUnit = false;
  };
  for (;;) {
    size_t at = reader.position();
    uint8_t next = at < segment.textLength ? segment.text[at] : 0;
    uint8_t after = at + 1 < segment.textLength ? segment.text[at + 1] : 0;
    // Where a unit or a class tag that a run takes begins. A unit closes an
    // open one; a class tag does not. A 0x1E of no class is a control byte,
    // which leaves loose text open.
    bool classOpen = next == 0x1E && (after == 'L' || after == 'D' || after == 'P');
    if (next == 0x10 || (!inUnit && (classOpen || next == 0x1F))) {
      FlushLoose();
      if (inUnit) closeUnit();
      bool classTags = false;
      size_t to = toneMarks ? AddRun<true>(segment, at, &lookedUp, &classTags)
                            : AddRun<false>(segment, at, &lookedUp, &classTags);
      if (to == segment.textLength) break;
      if (to != at) {
        reader.SkipUnits(to, classTags);
        continue;
      }
    }
    if (!reader.Next(&piece)) break;
    const uint8_t* bytes = segment.text + piece.begin;
    switch (piece.kind) {
      case PieceKind::kText:
        if (inUnit) {
          size_t run = 0;  // bytes before the current one not yet appended
          for (size_t i = 0; i < piece.length; ++i) {
            if (bytes[i] != '~' || !IsFiller(segment, piece.begin + i, lookedUp)) continue;
            unit_.append(reinterpret_cast<const char*>(bytes) + run, i - run);
            run = i + 1;
          }
          unit_.append(reinterpret_cast<const char*>(bytes) + run, piece.length - run);
        } else if (lookedUp) {
          // A host answer for an address: read text without unit markers,
          // one word with its blanks.
          size_t first = 0, last = piece.length;
          while (first < last && IsBlank(bytes[first])) ++first;
          while (last > first && IsBlank(bytes[last - 1])) --last;
          FlushLoose();
          decoder->Append(bytes + first, last - first, false, Undecodable::kSymbolic, &loose_);
          FlushLoose();
        } else {
          for (size_t i = 0; i < piece.length;) {
            size_t j = i;
            while (j < piece.length && !IsBlank(bytes[j])) ++j;
            decoder->Append(bytes + i, j - i, piece.western, Undecodable::kSymbolic, &loose_);
            if (j < piece.length) FlushLoose();
            i = j == i ? j + 1 : j;
          }
        }
        break;
      case PieceKind::kUnitOpen:
        FlushLoose();
        if (inUnit) closeUnit();
        inUnit = true;
        break;
      case PieceKind::kUnitClose:
        closeUnit();
        break;
      case PieceKind::kClassOpen:
        FlushLoose();
        lookedUp = piece.name[0] == 'P' && piece.name[1] == '\0';
        break;
      case PieceKind::kClassClose:
        FlushLoose();
        lookedUp = false;
        break;
      case PieceKind::kControl:
        if (inUnit) {
          unit_.push_back(static_cast<char>(bytes[0]));
        } else {
          TextDecoder::AppendUndecodable(bytes[0], Undecodable::kSymbolic, &loose_);
        }
        break;
      default:
        break;  // tags that steer speech, not reading
    }
  }
  if (inUnit) closeUnit();
  FlushLoose();
}

namespace {

// Appends n as printf's %llu and %zu write it.
void AppendNumber(uint64_t n, std::string* out) {
  char digits[20];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out->append(digits + at, sizeof digits - at);
}

// Appends n as printf's %08X writes it.
void AppendHex(uint32_t n, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  char digits[8];
  for (int i = 7; i >= 0; --i, n >>= 4) digits[i] = kHex[n & 0xF];
  out->append(digits, sizeof digits);
}

// Appends spaces up to width bytes from start: what printf's %-*s makes of
// the text appended from start.
void PadFrom(size_t start, size_t width, std::string* out) {
  if (out->size() < start + width) out->append(start + width - out->size(), ' ');
}

// The length of the well-formed UTF-8 character at p, whose lead byte is
// 0x80 or above, of the n bytes left; 0 when it is none (overlong, a
// surrogate, above U+10FFFF, cut short).
size_t Utf8CharLength(const uint8_t* p, size_t n) {
  uint8_t lead = p[0];
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// Appends s as a JSON string the way the JSON library's dump writes it
// (characters as they are, only '"', '\\' and controls escaped, U+FFFD for
// what is not UTF-8). Well-formed UTF-8, nearly all, is written here; the
// library takes the rest.
void AppendJsonString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  // Each byte takes at most six (a backslash, u and four hex digits), the
  // quotes two.
  size_t start = out->size();
  out->resize(start + 6 * s.size() + 2);
  char* d = &(*out)[start];
  *d++ = '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint8_t c = bytes[i];
    if (c >= 0x80) {
      size_t length = Utf8CharLength(bytes + i, s.size() - i);
      if (length == 0) {
        out->resize(start);
        *out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      std::memcpy(d, bytes + i, length);
      d += length;
      i += length;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *d++ = static_cast<char>(c);
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '\b': *d++ = 'b'; break;
      case '\t': *d++ = 't'; break;
      case '\n': *d++ = 'n'; break;
      case '\f': *d++ = 'f'; break;
      case '\r': *d++ = 'r'; break;
      case '"':
      case '\\': *d++ = static_cast<char>(c); break;
      default:
        std::memcpy(d, "u00", 3);
        d[3] = kHex[c >> 4];
        d[4] = kHex[c & 0xF];
        d += 5;
        break;
    }
  }
  *d++ = '"';
  out->resize(static_cast<size_t>(d - out->data()));
}

// Appends ,"key": (no comma for the first member).
void AppendKey(const char* key, bool first, std::string* out) {
  if (!first) out->push_back(',');
  out->push_back('"');
  *out += key;
  *out += "\":";
}

// The used part of a buffer: its data and its length, no more than its
// capacity.
template <typename T>
void UsedPart(const BufferItem* item, const T** data, size_t* length) {
  if (item == nullptr || item->data == nullptr) return;
  *data = static_cast<const T*>(item->data);
  *length = item->used <= item->capacity ? item->used : item->capacity;
}

}  // namespace

SegmentView ViewOfAnyOrder(const BufferSet& set, uint32_t status) {
  static const uint8_t kEmpty[1] = {0};
  // The items are read from the last, so that the first of a type stays.
  const BufferItem* text = nullptr;
  const BufferItem* annotation = nullptr;
  const BufferItem* counts = nullptr;
  const BufferItem* records = nullptr;
  uint32_t count = set.items != nullptr ? set.count : 0;
  for (uint32_t i = count; i-- > 0;) {
    const BufferItem* item = set.items[i];
    if (item == nullptr) continue;
    switch (item->type) {
      case ZHG_BUFFER_TEXT: text = item; break;
      case ZHG_BUFFER_ANNOTATION: annotation = item; break;
      case ZHG_BUFFER_COUNTS: counts = item; break;
      case ZHG_BUFFER_RECORDS: records = item; break;
      default: break;
    }
  }
  SegmentView view;
  view.status = status;
  view.text = kEmpty;
  view.textLength = 0;
  view.annotation = nullptr;
  view.annotationLength = 0;
  view.counts = nullptr;
  view.countsLength = 0;
  view.records = nullptr;
  view.recordCount = 0;
  UsedPart(text, &view.text, &view.textLength);
  UsedPart(annotation, &view.annotation, &view.annotationLength);
  UsedPart(counts, &view.counts, &view.countsLength);
  UsedPart(records, &view.records, &view.recordCount);
  return view;
}

void SegmentWriter::BeginFile(const std::string& name, bool named) {
  file_ = name;
  named_ = named;
  segmentNumber_ = 0;
  if (format_ == OutputFormat::kSegments && named) out_ += "file " + name + "\n";
}

void SegmentWriter::WriteRecordsAndText(const SegmentView& segment) {
  if (format_ == OutputFormat::kJson) {
    WriteJson(segment);
  } else {
    WriteSegments(segment);
  }
}

void SegmentWriter::EndOfInput(uint32_t status) {
  if (format_ != OutputFormat::kSegments) return;
  char text[64];
  std::snprintf(text, sizeof text, "end of input  status 0x%08" PRIX32 "\n", status);
  out_ += text;
}

void SegmentWriter::AppendSymbolic(const uint8_t* text, size_t length) {
  PieceReader reader(text, length);
  Piece piece;
  while (reader.Next(&piece)) {
    if (piece.kind == PieceKind::kText) {
      decoder_.Append(text + piece.begin, piece.length, piece.western, Undecodable::kSymbolic, &out_);
    } else {
      out_ += TagSymbol(text, piece);
    }
  }
}

void SegmentWriter::WriteSegments(const SegmentView& s) {
  out_ += "segment ";
  AppendNumber(segmentNumber_, &out_);
  out_ += "  status 0x";
  AppendHex(s.status, &out_);
  out_ += "  bytes ";
  AppendNumber(s.textLength, &out_);
  out_ += "  records ";
  AppendNumber(s.recordCount, &out_);
  out_ += '\n';
  // Labels are padded to 14 only when something follows them.
  constexpr size_t kLabel = 14;
  const char* label = nullptr;
  auto open = [this, &label](const char* name) {
    label = name;
    size_t start = out_.size();
    out_ += name;
    PadFrom(start, kLabel, &out_);
    return start;
  };
  auto close = [this, &label](size_t start) {
    if (out_.size() == start + kLabel) out_.resize(start + std::strlen(label));
    out_ += '\n';
  };
  size_t start = open("  text");
  AppendSymbolic(s.text, s.textLength);
  close(start);
  start = open("  annotation");
  if (s.annotation != nullptr) AppendSymbolic(s.annotation, s.annotationLength);
  close(start);
  start = open("  counts");
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] == 0) continue;
    if (out_.size() > start + kLabel) out_ += ' ';
    AppendNumber(i, &out_);
    out_ += ':';
    AppendNumber(s.counts[i], &out_);
  }
  close(start);
  line_.clear();
  pinyin_.Build(s, toneMarks_, &decoder_, &line_);
  start = open("  pinyin");
  out_ += line_;
  close(start);
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    // As "  record %-3zu  %-9s  src %u+%u  out %u+%u  kind %u  value 0x%08X".
    out_ += "  record ";
    start = out_.size();
    AppendNumber(r + 1, &out_);
    PadFrom(start, 3, &out_);
    out_ += "  ";
    start = out_.size();
    out_ += d.kindName;
    PadFrom(start, 9, &out_);
    out_ += "  src ";
    AppendNumber(record.srcPos, &out_);
    out_ += '+';
    AppendNumber(record.srcLen, &out_);
    out_ += "  out ";
    AppendNumber(record.outPos, &out_);
    out_ += '+';
    AppendNumber(record.outLen, &out_);
    out_ += "  kind ";
    AppendNumber(record.kind, &out_);
    out_ += "  value 0x";
    AppendHex(record.value, &out_);
    for (int f = 0; f < d.fieldCount; ++f) {
      out_ += f == 0 ? "  " : " ";
      out_ += d.fields[f].key;
      out_ += '=';
      if (d.fields[f].text != nullptr) {
        out_ += d.fields[f].text;
      } else {
        AppendNumber(d.fields[f].number, &out_);
      }
    }
    out_ += '\n';
  }
}

void SegmentWriter::WriteJson(const SegmentView& s) {
  // One object per line, members in this order, written as the JSON
  // library's compact dump of the same object would be. (The keys of a
  // record's fields differ from its fixed keys and from each other.)
  auto decoded = [this](const uint8_t* bytes, size_t length) {
    std::string text;
    PieceReader reader(bytes, length);
    Piece piece;
    while (reader.Next(&piece)) {
      decoder_.Append(bytes + piece.begin, piece.length, piece.western && piece.kind == PieceKind::kText,
                      Undecodable::kReplacement, &text);
    }
    return text;
  };
  out_ += '{';
  AppendKey("file", true, &out_);
  AppendJsonString(file_, &out_);
  AppendKey("segment", false, &out_);
  AppendNumber(segmentNumber_, &out_);
  AppendKey("status", false, &out_);
  AppendNumber(s.status, &out_);
  AppendKey("text", false, &out_);
  AppendJsonString(decoded(s.text, s.textLength), &out_);
  AppendKey("annotation", false, &out_);
  AppendJsonString(s.annotation != nullptr ? decoded(s.annotation, s.annotationLength) : std::string(),
                   &out_);
  line_.clear();
  pinyin_.Build(s, toneMarks_, &decoder_, &line_);
  AppendKey("pinyin", false, &out_);
  AppendJsonString(line_, &out_);
  AppendKey("counts", false, &out_);
  out_ += '[';
  bool first = true;
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] == 0) continue;
    out_ += first ? "[" : ",[";
    first = false;
    AppendNumber(i, &out_);
    out_ += ',';
    AppendNumber(s.counts[i], &out_);
    out_ += ']';
  }
  out_ += ']';
  AppendKey("records", false, &out_);
  out_ += '[';
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    out_ += r == 0 ? "{" : ",{";
    AppendKey("kind", true, &out_);
    AppendJsonString(d.kindName, &out_);
    const struct {
      const char* key;
      uint32_t value;
    } fixed[] = {{"kindId", record.kind},   {"srcPos", record.srcPos}, {"srcLen", record.srcLen},
                 {"outPos", record.outPos}, {"outLen", record.outLen}, {"value", record.value}};
    for (const auto& member : fixed) {
      AppendKey(member.key, false, &out_);
      AppendNumber(member.value, &out_);
    }
    for (int f = 0; f < d.fieldCount; ++f) {
      AppendKey(d.fields[f].key, false, &out_);
      if (d.fields[f].text != nullptr) {
        AppendJsonString(d.fields[f].text, &out_);
      } else {
        AppendNumber(d.fields[f].number, &out_);
      }
    }
    out_ += '}';
  }
  out_ += "]}\n";
}

}  // namespace zhgpp
