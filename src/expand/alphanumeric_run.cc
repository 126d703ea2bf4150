// Alphanumeric run expander: a run of Latin text, possibly with GB symbols
// and letters among it, becomes one marked unit: the host dictionary's
// reading of the whole run, or the run itself with every double-byte
// character read from CharLexicon.
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "expand/expander_support.h"

// A condition that holds for nearly every run, so that the compiler lays
// out its path first.
#if defined(__GNUC__)
#define ZHG_USUALLY(condition) __builtin_expect(!!(condition), 1)
#else
#define ZHG_USUALLY(condition) (condition)
#endif

namespace zhg {
namespace {

constexpr uint16_t kSpanLimit = 128;   // longer runs lose their text
constexpr uint16_t kReadingLimit = 63;  // longest expansion of a run
constexpr uint8_t kNoReadingMark = 0xAC;
// The character lookup writes its whole output from the character's place on,
// so the buffers leave room for one output behind the last accepted byte.
constexpr uint16_t kBufferSize = kReadingLimit + sizeof(LexiconWork::expansion) + 1;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// What CopyRun made of a run.
enum class Copied { kDone, kTooLong, kNul };

// Copies the run into reading and notes, double-byte characters replaced by
// their CharLexicon readings (a copy of the reading as the note, "°" and "℃"
// included: only looked-up text needs their codes, and a run's own text is
// never looked-up text). indexAt receives, per span byte from start on,
// where its reading begins; the start bytes before (at most kReadingLimit)
// are single-byte characters that reading and notes hold already, each at
// its own place. kTooLong when the expansion would pass kReadingLimit
// bytes; kNul, with nothing of reading and notes to be used, when the span
// holds a NUL, which only a span not measured up to its NUL can. *looked
// tells whether any CharLexicon reading went in (only such a reading can
// bring a NUL into the run's text).
[[gnu::always_inline]] inline Copied CopyRun(Lexicon* lexicon, const char* span,
                                             uint16_t length, uint16_t start, char* reading,
                                             char* notes, uint8_t* indexAt,
                                             uint16_t* readingLength, bool* looked) {
  // Single-byte characters are copied as they are, each at its own place:
  // the common run takes this loop only.
  uint16_t plain = length < kReadingLimit ? length : kReadingLimit;
  uint16_t i = start;
  while (i < plain && static_cast<uint8_t>(span[i]) < 0x80) {
    reading[i] = span[i];
    notes[i] = kFiller;
    indexAt[i] = static_cast<uint8_t>(i);
    ++i;
  }
  uint16_t r = i;
  *looked = false;
  while (i < length) {
    if (r >= kReadingLimit) return Copied::kTooLong;
    indexAt[i] = static_cast<uint8_t>(r);
    if (static_cast<uint8_t>(span[i]) < 0x80) {
      if (span[i] == '\0') return Copied::kNul;
      reading[r] = span[i];
      notes[r] = kFiller;
      ++r;
      ++i;
      continue;
    }
    bool paired = i + 1 < length;
    if (paired) indexAt[i + 1] = static_cast<uint8_t>(r);
    reading[r] = span[i];
    reading[r + 1] = paired ? span[i + 1] : '\0';  // a lone lead byte finds nothing
    LexiconWork work;
    work.text = reinterpret_cast<uint8_t*>(reading + r);
    work.parallelText = reinterpret_cast<uint8_t*>(notes + r);
    int16_t start = 1;
    int16_t end = 2;
    if (lexicon->lookupChar(&work, &start, &end) &&
        static_cast<uint8_t>(reading[r]) != kNoReadingMark) {
      uint16_t stretch = static_cast<uint16_t>(end);
      if (stretch > sizeof(LexiconWork::expansion)) stretch = sizeof(LexiconWork::expansion);
      while (stretch > 0 && reading[r + stretch - 1] == kFiller) --stretch;
      stretch = DecodeByteReading(reading + r, stretch);
      if (r + stretch > kReadingLimit) return Copied::kTooLong;
      std::memcpy(notes + r, reading + r, stretch);
      *looked = true;
      r = static_cast<uint16_t>(r + stretch);
    }
    i = static_cast<uint16_t>(i + (paired ? 2 : 1));
  }
  reading[r] = '\0';
  notes[r] = '\0';
  *readingLength = r;
  return Copied::kDone;
}

// Classes the token by what its expansion holds.
void ClassRun(TokenRecord* token, const char* reading, char* notes, uint16_t length,
              uint16_t spanOffset) {
  bool digit = false;
  for (uint16_t i = 0; i < length; ++i) {
    if (IsAsciiLetter(reading[i])) return;  // keeps TxAlphanumeric
    if (IsAsciiDigit(reading[i])) digit = true;
  }
  if (digit) {
    token->value = TxDigits;
    return;
  }
  std::memcpy(notes, reading, length);
  if (spanOffset != 0) token->value = TxSymbols;
}

// What a run byte is, for the plain run's single walk.
constexpr uint8_t kLetterShape = 1;
constexpr uint8_t kDigitShape = 2;
constexpr uint8_t kStopShape = 4;  // NUL or a double-byte lead

struct ByteShapes {
  uint8_t of[256];
  constexpr ByteShapes() : of() {
    of[0] = kStopShape;
    for (int c = 0x80; c < 0x100; ++c) of[c] = kStopShape;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kLetterShape;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kLetterShape;
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigitShape;
  }
};
constexpr ByteShapes kByteShapeTable;
constexpr const uint8_t* kByteShapes = kByteShapeTable.of;

// Longer runs are read in pieces that may overlap: the shapes of a run are
// the union of its bytes' shapes, so a byte seen twice changes nothing, and
// every piece is copied to its own place.
// Copies span[0 .. n - 1] to unit, for 4 <= n < 8, as two 4-byte words
// that overlap, and hands them back for their shapes.
inline void CopyShortRun(const char* span, char* unit, uint16_t n, uint32_t* head,
                         uint32_t* tail) {
  std::memcpy(head, span, 4);
  std::memcpy(tail, span + n - 4, 4);
  std::memcpy(unit, head, 4);
  std::memcpy(unit + n - 4, tail, 4);
}

#if defined(__SSE2__) && defined(__GNUC__)
// The shapes of 16 bytes at a time, a lane all ones where its byte is of
// the shape. Signed compares: a byte from 0x80 on is a stop only.
struct RunShapes {
  __m128i stop = _mm_setzero_si128();
  __m128i letter = _mm_setzero_si128();
  __m128i digit = _mm_setzero_si128();

  void Add(__m128i v) {
    // A stop has its top bit set; NUL gets it from the compare.
    stop = _mm_or_si128(stop, _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128())));
    // Folded to lower case and moved so that 'a' is -128: letters are the
    // 26 lowest.
    const __m128i folded = _mm_add_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x1F));
    letter = _mm_or_si128(letter, _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 26), folded));
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(0x50));  // '0' is -128
    digit = _mm_or_si128(digit, _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 10), moved));
  }
  uint8_t Shapes() const {
    return static_cast<uint8_t>((_mm_movemask_epi8(letter) != 0 ? kLetterShape : 0) |
                                (_mm_movemask_epi8(digit) != 0 ? kDigitShape : 0) |
                                (_mm_movemask_epi8(stop) != 0 ? kStopShape : 0));
  }
};

// Copies span[0 .. n - 1] to unit and returns the union of the bytes'
// shapes, for 4 <= n <= kReadingLimit.
[[gnu::always_inline]] inline uint8_t CopyLongerRun(const char* span, char* unit, uint16_t n) {
  RunShapes shapes;
  if (n < 8) {
    uint32_t head;
    uint32_t tail;
    CopyShortRun(span, unit, n, &head, &tail);
    const __m128i pair = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(head)),
                                            _mm_cvtsi32_si128(static_cast<int>(tail)));
    shapes.Add(_mm_unpacklo_epi64(pair, pair));  // no zero lanes
  } else if (n <= 16) {
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(span));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(span + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(unit), head);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(unit + n - 8), tail);
    shapes.Add(_mm_unpacklo_epi64(head, tail));
  } else {
    for (uint16_t i = 0; i + 16 < n; i = static_cast<uint16_t>(i + 16)) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(unit + i), v);
      shapes.Add(v);
    }
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(unit + n - 16), last);
    shapes.Add(last);
  }
  return shapes.Shapes();
}
#else
// The shapes of 8 bytes at a time, the top bit of a byte set where it is
// of the shape. Valid while no byte has its top bit set: the sums carry
// into the next byte only from such a byte, and it is a stop anyway.
struct RunShapes {
  static constexpr uint64_t kTops = 0x8080808080808080u;
  static constexpr uint64_t Each(uint8_t byte) { return 0x0101010101010101u * byte; }
  uint64_t stop = 0;
  uint64_t letter = 0;
  uint64_t digit = 0;

  void Add(uint64_t x) {
    stop |= x | ~(x + Each(0x7F));  // top bit set, or a NUL: x + 0x7F keeps it clear
    const uint64_t folded = x | Each(0x20);
    letter |= (folded + Each(0x80 - 'a')) & ~(folded + Each(0x80 - 'z' - 1));
    digit |= (x + Each(0x80 - '0')) & ~(x + Each(0x80 - '9' - 1));
  }
  uint8_t Shapes() const {
    return static_cast<uint8_t>(((letter & kTops) != 0 ? kLetterShape : 0) |
                                ((digit & kTops) != 0 ? kDigitShape : 0) |
                                ((stop & kTops) != 0 ? kStopShape : 0));
  }
};

uint64_t Load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

// Copies span[0 .. n - 1] to unit and returns the union of the bytes'
// shapes, for 4 <= n <= kReadingLimit.
inline uint8_t CopyLongerRun(const char* span, char* unit, uint16_t n) {
  RunShapes shapes;
  if (n < 8) {
    uint32_t head;
    uint32_t tail;
    CopyShortRun(span, unit, n, &head, &tail);
    shapes.Add(head | uint64_t{tail} << 32);
  } else {
    for (uint16_t i = 0; i + 8 < n; i = static_cast<uint16_t>(i + 8)) {
      const uint64_t word = Load8(span + i);
      std::memcpy(unit + i, &word, 8);
      shapes.Add(word);
    }
    const uint64_t last = Load8(span + n - 8);
    std::memcpy(unit + n - 8, &last, 8);
    shapes.Add(last);
  }
  return shapes.Shapes();
}
#endif

// Copies the plain run span[0 .. n - 1] to unit and returns the union of
// its bytes' shapes, for 1 <= n <= kReadingLimit.
[[gnu::always_inline]] inline uint8_t CopyPlainRun(const char* span, char* unit, uint16_t n) {
  if (n >= 4) return CopyLongerRun(span, unit, n);
  // First, middle and last byte: all of them.
  const uint16_t middle = n >> 1;
  const uint8_t first = static_cast<uint8_t>(span[0]);
  const uint8_t mid = static_cast<uint8_t>(span[middle]);
  const uint8_t last = static_cast<uint8_t>(span[n - 1]);
  unit[0] = static_cast<char>(first);
  unit[middle] = static_cast<char>(mid);
  unit[n - 1] = static_cast<char>(last);
  return static_cast<uint8_t>(kByteShapes[first] | kByteShapes[mid] | kByteShapes[last]);
}

// The longest plain unit: markers, reading and the NUL.
constexpr uint16_t kPlainUnitSize = kReadingLimit + 3;

// Whether units of up to size bytes can be built in place: straight behind
// the held bytes of both texts, when they hold as many, have nothing taken
// out and have room for size bytes. What is written there stays behind the
// texts' NULs until a unit is taken in.
bool UnitsInPlace(const GrowText* expanded, const GrowText* annotation, uint16_t size) {
  const uint32_t end = uint32_t{expanded->length} + size;
  return (expanded->readPos | annotation->readPos) == 0 &&
         annotation->length == expanded->length && end <= expanded->capacity &&
         end <= annotation->capacity;
}

// The bytes of a run of n bytes that belong inside its marks: all but its
// trailing spaces, and the first always.
uint16_t InsideLength(const char* span, uint16_t n) {
  uint16_t inside = n;
  while (inside > 1 && span[inside - 1] == ' ') --inside;
  return inside;
}

// Ends a plain unit built at unit: its marks (n bytes of reading behind the
// opening one, inside of them before the closing one), the trailing spaces
// and the NUL.
[[gnu::always_inline]] inline void MarkPlainUnit(char* unit, uint16_t inside, uint16_t n) {
  static constexpr char kEnd[2] = {kUnitCloseMark, '\0'};
  unit[0] = kUnitOpenMark;
  if (inside == n) {
    std::memcpy(unit + n + 1, kEnd, 2);
    return;
  }
  unit[inside + 1] = kUnitCloseMark;
  std::memset(unit + inside + 2, ' ', n - inside);
  unit[n + 2] = '\0';
}

// Marks a unit built in both texts (n bytes of reading behind each opening
// mark): the trailing spaces of the reading go behind the closing marks, the
// first byte always inside. Returns the bytes inside.
uint16_t MarkUnits(char* unitText, char* unitNotes, uint16_t n) {
  const uint16_t inside = InsideLength(unitText + 1, n);
  unitText[0] = unitNotes[0] = kUnitOpenMark;
  if (inside < n) {
    std::memset(unitText + inside + 2, ' ', n - inside);
    std::memset(unitNotes + inside + 2, ' ', n - inside);
  }
  unitText[inside + 1] = unitNotes[inside + 1] = kUnitCloseMark;
  unitText[n + 2] = unitNotes[n + 2] = '\0';
  return inside;
}

// Takes in a unit of size bytes and its NUL that text holds behind its held
// bytes, as appending the NUL-terminated unit would: where a CharLexicon
// reading went in (looked), a NUL among them ends it.
void TakeUnitInPlace(GrowText* text, const char* unit, uint16_t size, bool looked) {
  const void* nul = looked ? std::memchr(unit, '\0', size) : nullptr;
  const uint16_t taken =
      nul != nullptr ? static_cast<uint16_t>(static_cast<const char*>(nul) - unit) : size;
  text->length = static_cast<uint16_t>(text->length + taken);
}

// Every run the plain and cut runs' paths below do not take: long runs,
// runs with a NUL, the host dictionary's answers (answer, of answerLength
// bytes; null for none), and runs whose texts have no room behind their
// held bytes. spanText is NUL-terminated.
uint16_t ExpandRun(Lexicon* lexicon, GrowText* expanded, GrowText* annotation, TokenList* output,
                   uint16_t outputOffset, const char* spanText, TokenList* pending,
                   uint16_t baseOffset, uint16_t spanOffset, const char* answer,
                   uint16_t answerLength) {
  size_t spanLength = std::strlen(spanText);
  if (spanLength >= kSpanLimit) {
    PlaceTokensAt(lexicon, output, pending, baseOffset, spanOffset + spanLength, outputOffset);
    return 0;
  }
  uint16_t length = static_cast<uint16_t>(spanLength);
  uint32_t spanEnd = uint32_t{spanOffset} + length;
  TokenRecord* token = output->tail;
  // The run is built behind the opening marker, in place where both texts
  // allow it, else aside; the closing marker goes in afterwards.
  char bufferText[kBufferSize + 2];
  char bufferNotes[kBufferSize + 2];
  const bool inPlace = UnitsInPlace(expanded, annotation, kBufferSize + 2);
  char* const unitText = inPlace ? expanded->chars + expanded->length : bufferText;
  char* const unitNotes = inPlace ? annotation->chars + expanded->length : bufferNotes;
  char* reading = unitText + 1;
  char* notes = unitNotes + 1;
  uint8_t indexAt[kSpanLimit];
  uint16_t n = 0;
  bool looked = false;
  if (answer != nullptr) {
    n = answerLength;
    std::memcpy(reading, answer, n);
    token->value = TxLookedUp;
    std::memset(notes, kFiller, n);
    std::memset(indexAt, 0, length);
  } else {
    if (CopyRun(lexicon, spanText, length, 0, reading, notes, indexAt, &n, &looked) !=
        Copied::kDone) {
      PlaceTokensAt(lexicon, output, pending, baseOffset, spanEnd, outputOffset);
      return 0;
    }
    ClassRun(token, reading, notes, n, spanOffset);
    token->outLen = n + 2u;
  }
  if (n == 0) return 0;  // the pass places the span's tokens

  const uint16_t inside = MarkUnits(unitText, unitNotes, n);
  if (inPlace) {
    TakeUnitInPlace(expanded, unitText, static_cast<uint16_t>(n + 2), looked);
    TakeUnitInPlace(annotation, unitNotes, static_cast<uint16_t>(n + 2), looked);
  } else if (looked) {
    AppendBoth(expanded, annotation, unitText, unitNotes);
  } else {
    AppendTextBytes(expanded, unitText, static_cast<uint16_t>(n + 2));
    AppendTextBytes(annotation, unitNotes, static_cast<uint16_t>(n + 2));
  }
  AppendExpansion(lexicon, output, token->srcPos, token->srcLen, outputOffset, n + 2u);

  while (FrontBefore(pending, baseOffset, spanEnd)) {
    TokenRecord* placed = UnlinkFront(pending);
    uint16_t offset = OffsetInSpan(placed, baseOffset, spanOffset);
    uint16_t index = offset < length ? indexAt[offset] : 0;
    uint16_t outPos = static_cast<uint16_t>(outputOffset + index + 1 + (index >= inside ? 1 : 0));
    PlaceToken(lexicon, output, placed, outPos);
  }
  return static_cast<uint16_t>(n + 2);
}

// Places the pending tokens inside a plain run of job.length bytes, whose
// unit holds its first `inside` bytes inside the marks.
[[gnu::noinline]] void PlaceTokensInPlainRun(const SpanJob& job, uint16_t inside) {
  const uint16_t length = job.length;
  const uint32_t spanEnd = uint32_t{job.spanOffset} + length;
  while (FrontBefore(job.pending, job.baseOffset, spanEnd)) {
    TokenRecord* placed = UnlinkFront(job.pending);
    uint16_t offset = OffsetInSpan(placed, job.baseOffset, job.spanOffset);
    uint16_t index = offset < length ? offset : 0;
    uint16_t outPos =
        static_cast<uint16_t>(job.outputOffset + index + 1 + (index >= inside ? 1 : 0));
    PlaceToken(job.lexicon, job.output, placed, outPos);
  }
}

// The rest of a plain unit that both texts hold, for the runs that need
// calls: its TkExpansion token, and the pending tokens inside the run.
[[gnu::noinline]] uint16_t FinishPlainUnit(const SpanJob& job, const TokenRecord* token,
                                           uint16_t inside) {
  const uint16_t n = job.length;
  AppendExpansion(job.lexicon, job.output, token->srcPos, token->srcLen, job.outputOffset,
                  n + 2u);
  if (FrontBefore(job.pending, job.baseOffset, uint32_t{job.spanOffset} + n)) {
    PlaceTokensInPlainRun(job, inside);
  }
  return static_cast<uint16_t>(n + 2);
}

// ExpandRun for a span job: its text is NUL-terminated for the time.
[[gnu::noinline]] uint16_t ExpandRunInFull(const SpanJob& job, const char* answer = nullptr,
                                           uint16_t answerLength = 0) {
  char* const end = job.text + job.length;
  const char saved = *end;
  *end = '\0';
  const uint16_t added = ExpandRun(job.lexicon, job.expanded, job.annotation, job.output,
                                   job.outputOffset, job.text, job.pending, job.baseOffset,
                                   job.spanOffset, answer, answerLength);
  *end = saved;
  return added;
}

// A run of 1 to kReadingLimit bytes with a stop, that the plain walk copied
// behind the opening mark of both units in place with the notes' filler:
// most often Latin text cut by GB punctuation. Its expansion goes on from
// the first stop, in place, as ExpandRun's would: the single-byte start is
// neither measured nor copied again.
[[gnu::noinline]] uint16_t ExpandCutRun(const SpanJob& job) {
  const char* const span = job.text;
  const uint16_t length = job.length;
  // The walk saw a stop among the run's bytes.
  uint16_t start = 0;
  while (static_cast<uint8_t>(span[start]) - 1u < 0x7Fu) ++start;
  GrowText* const expanded = job.expanded;
  GrowText* const annotation = job.annotation;
  if (span[start] == '\0' || !UnitsInPlace(expanded, annotation, kBufferSize + 2)) {
    return ExpandRunInFull(job);
  }
  char* const unitText = expanded->chars + expanded->length;
  char* const unitNotes = annotation->chars + expanded->length;
  char* const reading = unitText + 1;
  char* const notes = unitNotes + 1;
  uint8_t indexAt[kSpanLimit];
  uint16_t n = 0;
  bool looked = false;
  const Copied copied =
      CopyRun(job.lexicon, span, length, start, reading, notes, indexAt, &n, &looked);
  if (copied == Copied::kNul) return ExpandRunInFull(job);
  const uint32_t spanEnd = uint32_t{job.spanOffset} + length;
  if (copied == Copied::kTooLong) {
    PlaceTokensAt(job.lexicon, job.output, job.pending, job.baseOffset, spanEnd,
                  job.outputOffset);
    return 0;
  }
  TokenRecord* const token = job.output->tail;
  ClassRun(token, reading, notes, n, job.spanOffset);
  token->outLen = n + 2u;
  if (n == 0) return 0;  // the pass places the span's tokens

  const uint16_t inside = MarkUnits(unitText, unitNotes, n);
  // A NUL that a reading brought in stands at the same place in both units.
  TakeUnitInPlace(expanded, unitText, static_cast<uint16_t>(n + 2), looked);
  annotation->length = expanded->length;
  AppendExpansion(job.lexicon, job.output, token->srcPos, token->srcLen, job.outputOffset,
                  n + 2u);
  while (FrontBefore(job.pending, job.baseOffset, spanEnd)) {
    TokenRecord* placed = UnlinkFront(job.pending);
    const uint16_t offset = OffsetInSpan(placed, job.baseOffset, job.spanOffset);
    const uint16_t index = offset < start ? offset : offset < length ? indexAt[offset] : 0;
    const uint16_t outPos =
        static_cast<uint16_t>(job.outputOffset + index + 1 + (index >= inside ? 1 : 0));
    PlaceToken(job.lexicon, job.output, placed, outPos);
  }
  return static_cast<uint16_t>(n + 2);
}

// A run that the host dictionary does not know, or any run without one: the
// common run is 1 to kReadingLimit single-byte characters, its own reading,
// each byte at its own place. It is classed and copied into both units in
// one walk, straight behind the texts' held bytes.
[[gnu::always_inline]] inline uint16_t ExpandUnansweredSpan(const SpanJob& job) {
  const uint16_t length = job.length;
  GrowText* const expanded = job.expanded;
  GrowText* const annotation = job.annotation;
  if (length - 1u < kReadingLimit && UnitsInPlace(expanded, annotation, kPlainUnitSize)) {
    const char* const spanText = job.text;
    char* const text = expanded->chars + expanded->length;
    char* const notes = annotation->chars + expanded->length;
    std::memset(notes + 1, kFiller, kReadingLimit + 1);  // the notes of a plain run
    const uint8_t seen = CopyPlainRun(spanText, text + 1, length);
    // A run that goes on to the full expansion leaves its copied bytes and
    // the notes' filler behind the texts' NULs, where they are no part of
    // either text.
    if (ZHG_USUALLY((seen & kStopShape) == 0)) {
      TokenRecord* token = job.output->tail;
      const uint16_t n = length;
      const uint16_t inside = spanText[n - 1] != ' ' ? n : InsideLength(spanText, n);
      if ((seen & kLetterShape) == 0) {
        if ((seen & kDigitShape) != 0) {
          token->value = TxDigits;
        } else {
          // Trailing spaces are copied too: the marks write over them.
          std::memcpy(notes + 1, spanText, n);
          if (job.spanOffset != 0) token->value = TxSymbols;
        }
      }
      token->outLen = n + 2u;
      MarkPlainUnit(text, inside, n);
      MarkPlainUnit(notes, inside, n);
      const uint16_t held = static_cast<uint16_t>(expanded->length + n + 2);
      expanded->length = held;
      annotation->length = held;
      // Most runs hold no pending token, and the TkExpansion goes to a
      // record kept apart with room in its array (else to a token the pool
      // has): the unit then ends without a call.
      const TokenRecord* const front = job.pending->head;
      const bool nonePending =
          front == nullptr || ChunkOffset(front, job.baseOffset) >= uint32_t{job.spanOffset} + n;
      if (ZHG_USUALLY(nonePending)) {
        ExpansionTokens* const apart = job.lexicon->apart;
        if (apart != nullptr) {
          if (ZHG_USUALLY(apart->count != apart->capacity)) {
            TokenRecord* const record = &apart->records[apart->count++];
            record->kind = TkExpansion;
            record->srcPos = token->srcPos;
            record->srcLen = token->srcLen;
            record->outPos = job.outputOffset;
            record->outLen = n + 2u;
            record->value = reinterpret_cast<uintptr_t>(token);
            return static_cast<uint16_t>(n + 2);
          }
        } else {
          const TokenPool* const pool = job.lexicon->tokenPool;
          if (pool != nullptr && pool->free != nullptr) {
            AppendExpansion(job.lexicon, job.output, token->srcPos, token->srcLen,
                            job.outputOffset, n + 2u);
            return static_cast<uint16_t>(n + 2);
          }
        }
      }
      return FinishPlainUnit(job, token, inside);
    }
    return ExpandCutRun(job);
  }
  return ExpandRunInFull(job);
}

// A run offered to the host dictionary first, whole and NUL-terminated, as
// long as it is shorter than kSpanLimit.
[[gnu::noinline]] uint16_t ExpandAskingHost(const SpanJob& job) {
  char* const end = job.text + job.length;
  const char saved = *end;
  *end = '\0';
  char answer[kSpanAnswerLimit];
  uint16_t n = 0;
  // A NUL inside the span ends what the host is shown, and what is measured.
  const bool shown = job.length < kSpanLimit || std::strlen(job.text) < kSpanLimit;
  const bool answered =
      shown && AskHostForSpan(job.lexicon, job.text, kSpanAnswerLimit, answer, &n);
  *end = saved;
  return answered ? ExpandRunInFull(job, answer, n) : ExpandUnansweredSpan(job);
}

}  // namespace

uint16_t ExpandAlphanumericRun(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                               TokenList* output, uint16_t outputOffset, char* spanText,
                               TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  return ExpandAlphanumericSpan(RunJob(lexicon, expanded, annotation, output, outputOffset,
                                       spanText, pending, baseOffset, spanOffset));
}

uint16_t ExpandAlphanumericSpan(const SpanJob& job) {
  if (job.lexicon->descriptor->lookup != nullptr) return ExpandAskingHost(job);
  return ExpandUnansweredSpan(job);
}

}  // namespace zhg
