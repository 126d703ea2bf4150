/*
 * Turns a file or standard input into the bytes handed to the module. InputText::Refill reads a
 * piece, resolves backslash escapes if asked, and passes it to Transcoder::Convert, or to AppendGb
 * when the input is GB2312 already; both append to text_, which Deliver copies from and TakeBack
 * returns bytes to. A piece may end anywhere, so the escape decoder keeps a waiting backslash and
 * the transcoder keeps unfinished bytes and the current region for the next call. Init has to
 * succeed before Open, because Open restarts the converters that Init creates.
 */
#include "text_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

namespace zhgpp {

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr char kEscape = 0x1B;
// "□" in GB2312: a symbol that reads as "something missing here" and, unlike
// "？", does not end a sentence.
constexpr uint8_t kGbSubstitute[2] = {0xA1, 0xF5};
constexpr uint8_t kWesternSubstitute = '#';
// Longest escape sequence that changes the region: ESC [ \ t e ].
constexpr size_t kLongestSequence = 6;
// iconv gets short slices: to report a character it cannot convert, glibc
// converts the slice up to it once more, so long slices make text with many
// such characters slow. ASCII runs of this length or more are copied as they
// are.
constexpr std::ptrdiff_t kSlice = 256;
constexpr std::ptrdiff_t kLongAscii = 16;

// The header does not know this enum, so Substitute takes the kind as a plain int.
enum SubstituteKind { kNotEncodable, kInvalid, kNul };

// Newlines in [p, end), counted a block at a time in byte counters, which
// compilers turn into vector code; a block is 15 vectors of 16 bytes, as
// many as a byte can count, so that none ends in a byte-wise tail.
uint64_t CountNewlines(const char* p, const char* end) {
  uint64_t total = 0;
#if defined(__SSE2__) && defined(__GNUC__)
  // Every input byte goes through here until the first substitute: four
  // vectors a step into one set of byte counters, summed once every 63
  // steps (4 * 63 fits a byte), the rest as below.
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - p >= 64) {
    size_t steps = std::min<size_t>(63, static_cast<size_t>(end - p) / 64);
    __m128i counts = _mm_setzero_si128();
    for (size_t i = 0; i < steps; ++i, p += 64) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
      // A match is all ones, minus one.
      counts = _mm_sub_epi8(counts, _mm_add_epi8(_mm_cmpeq_epi8(a, newline), _mm_cmpeq_epi8(b, newline)));
      counts = _mm_sub_epi8(counts, _mm_add_epi8(_mm_cmpeq_epi8(c, newline), _mm_cmpeq_epi8(d, newline)));
    }
    // Adds up the eight byte counters of each half into a 64-bit lane. A lane holds at most 8 *
    // 252 = 2016, so reading its low 32 bits loses nothing.
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    total += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  while (p < end) {
    size_t block = std::min<size_t>(240, static_cast<size_t>(end - p));
    uint8_t count = 0;
    for (size_t i = 0; i < block; ++i) count = static_cast<uint8_t>(count + (p[i] == '\n'));
    total += count;
    p += block;
  }
  return total;
}

// Folds ASCII letters without looking at the locale, so that ESC [TE] is recognized like ESC [te].
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the UTF-8 character at p (at most avail bytes). *complete says
// whether it is a whole, valid character; otherwise the length covers the
// longest invalid prefix (at least 1), and *truncated says whether that prefix
// was cut off only by the end of the bytes.
size_t Utf8Length(const unsigned char* p, size_t avail, bool* complete, bool* truncated) {
  *complete = false;
  *truncated = false;
  unsigned char lead = p[0];
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes and impossible leads count as one invalid byte each. ASCII bytes
    // end here too, so the answer means something only for bytes from 0x80 up.
    return 1;
  }
  size_t length = 1;
  for (size_t i = 1; i <= need; ++i) {
    if (i >= avail) {
      *truncated = true;
      return length;
    }
    unsigned char c = p[i];
    bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    // The byte that does not fit is left for the next character: E4 B8 41 gives length 2, and the
    // 'A' survives as text.
    if (!fits) return length;
    ++length;
  }
  *complete = true;
  return length;
}

}  // namespace

bool Gb2312Alternate(uint32_t codePoint, uint8_t gb[2]) {
  static const struct {
    uint32_t codePoint;
    uint8_t gb[2];
  } kAlternates[] = {{0x00B7, {0xA1, 0xA4}}, {0x2014, {0xA1, 0xAA}}, {0x301C, {0xA1, 0xAB}}};
  for (const auto& alternate : kAlternates) {
    if (alternate.codePoint == codePoint) {
      gb[0] = alternate.gb[0];
      gb[1] = alternate.gb[1];
      return true;
    }
  }
  return false;
}

uint32_t DecodeUtf8(const unsigned char* p, size_t length) {
  if (length == 1) return p[0];
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. E2 80 94 goes 0x2, 0x80, 0x2014. Nothing is validated here, so the length must
  // come from a character found complete.
  uint32_t c = p[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = c << 6 | (p[i] & 0x3F);
  return c;
}

namespace {

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string DescribeSubstitutes(const SubstituteCounts& counts) {
  if (counts.Total() == 0) return std::string();
  std::string boxed;
  auto add = [&boxed](const std::string& part) {
    if (!boxed.empty()) boxed += ", ";
    boxed += part;
  };
  if (counts.notInGb2312 != 0) add(Plural(counts.notInGb2312, "character", "characters") + " not in GB2312");
  if (counts.invalidUtf8 != 0)
    add(Plural(counts.invalidUtf8, "byte sequence", "byte sequences") + " not UTF-8");
  if (counts.nulBytes != 0) add(Plural(counts.nulBytes, "NUL byte", "NUL bytes"));
  std::string text;
  if (!boxed.empty()) text = boxed + " replaced by \xe2\x96\xa1";
  if (counts.notInWestern != 0) {
    if (!text.empty()) text += "; ";
    text += Plural(counts.notInWestern, "character", "characters") +
            " of Western regions not in Windows-1252 replaced by #";
  }
  return text + ", first on line " + std::to_string(counts.firstLine);
}

void DecodeEscapes(EscapeDecoder* decoder, const char* in, size_t size, bool last,
                   std::vector<char>* out) {
  size_t i = 0;
  // The first byte of this piece decides what the backslash kept from the last one meant. An empty
  // piece cannot decide it, so the backslash stays pending for the check at the end.
  if (decoder->pendingBackslash && size > 0) {
    decoder->pendingBackslash = false;
    if (in[0] == 'e') {
      out->push_back(kEscape);
      i = 1;
    } else if (in[0] == '\\') {
      out->push_back('\\');
      i = 1;
    } else {
      // The byte itself is not consumed; i stays 0 and the loop below copies it as plain text.
      out->push_back('\\');
    }
  }
  while (i < size) {
    const char* slash = static_cast<const char*>(std::memchr(in + i, '\\', size - i));
    size_t plainEnd = slash == nullptr ? size : static_cast<size_t>(slash - in);
    out->insert(out->end(), in + i, in + plainEnd);
    i = plainEnd;
    if (i == size) break;
    if (i + 1 == size) {
      decoder->pendingBackslash = true;
      i = size;
      break;
    }
    if (in[i + 1] == 'e') {
      out->push_back(kEscape);
      i += 2;
    } else if (in[i + 1] == '\\') {
      out->push_back('\\');
      i += 2;
    } else {
      // Only the backslash is consumed, so "\n" stays two characters. Pairs are taken from the
      // left: two backslashes and an e become one backslash and an e, not an escape byte.
      out->push_back('\\');
      i += 1;
    }
  }
  if (last && decoder->pendingBackslash) {
    decoder->pendingBackslash = false;
    out->push_back('\\');
  }
}

Transcoder::Transcoder()
    : toGb_(reinterpret_cast<iconv_t>(-1)), toWestern_(reinterpret_cast<iconv_t>(-1)) {}

// The value -1 is what iconv_open returns on failure and also what the constructor sets, so a
// converter that was not opened is skipped.
Transcoder::~Transcoder() {
  if (toGb_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toGb_);
  if (toWestern_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toWestern_);
}

// If just one of the two converters opens, it stays in its member and the destructor closes it.
// Call this once per object, since it overwrites the handles without closing earlier ones.
bool Transcoder::Init(std::string* error) {
  toGb_ = iconv_open("GB2312", "UTF-8");
  toWestern_ = iconv_open("CP1252", "UTF-8");
  if (toGb_ == reinterpret_cast<iconv_t>(-1) || toWestern_ == reinterpret_cast<iconv_t>(-1)) {
    *error = "this system cannot convert UTF-8 to GB2312 and Windows-1252 (iconv)";
    return false;
  }
  return true;
}

// linesCountedTo_ needs no reset here, because Convert points it at the start of work_ on each
// call.
void Transcoder::Restart() {
  work_.clear();
  region_ = kPlain;
  western_ = false;
  atFileStart_ = true;
  line_ = 1;
  counts_ = SubstituteCounts();
  // With null buffers iconv converts nothing and returns to its initial state, so nothing from the
  // previous file carries over.
  iconv(toGb_, nullptr, nullptr, nullptr, nullptr);
  iconv(toWestern_, nullptr, nullptr, nullptr, nullptr);
}

// Counts the newlines between the last mark and upTo, then moves the mark, so that no newline is
// counted twice. Once a first substitute is recorded the number is no longer needed and the
// counting is skipped.
void Transcoder::CountLines(const char* upTo) {
  if (counts_.firstLine == 0 && upTo > linesCountedTo_) {
    line_ += CountNewlines(linesCountedTo_, upTo);
  }
  if (upTo > linesCountedTo_) linesCountedTo_ = upTo;
}

void Transcoder::Substitute(const char* at, bool western, int kind, std::vector<uint8_t>* out) {
  CountLines(at);
  if (counts_.firstLine == 0) counts_.firstLine = line_;
  if (kind == kNul) {
    ++counts_.nulBytes;
  } else if (kind == kInvalid) {
    ++counts_.invalidUtf8;
  } else if (western) {
    ++counts_.notInWestern;
  } else {
    ++counts_.notInGb2312;
  }
  // The substitute has to suit the character set around it: in Windows-1252 the two bytes of the
  // box would read as two accented or punctuation characters.
  if (western) {
    out->push_back(kWesternSubstitute);
  } else {
    out->insert(out->end(), kGbSubstitute, kGbSubstitute + 2);
  }
}

// Converts text that holds no escape byte, so one converter serves the whole run. It is cut at NUL
// bytes, and between them long ASCII goes straight to *out and the rest through iconv. *stoppedAt
// is end unless a character is cut off there and mayContinue is set; then it points at the start
// of that character.
void Transcoder::ConvertRun(const char* begin, const char* end, bool mayContinue,
                            std::vector<uint8_t>* out, const char** stoppedAt) {
  // Verbatim regions are converted to GB2312 even when a Western region is open around them;
  // western_ keeps its value and applies again afterwards.
  bool western = western_ && region_ == kPlain;
  iconv_t cd = western ? toWestern_ : toGb_;
  const char* p = begin;
  *stoppedAt = end;
  while (p < end) {
    const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const char* runEnd = nul == nullptr ? end : nul;
    while (p < runEnd) {
      const char* ascii = p;
      while (ascii < runEnd && static_cast<unsigned char>(*ascii) < 0x80) ++ascii;
      // A short ASCII stretch in front of other text goes into the iconv slice with it, which
      // saves a separate call for each space or digit.
      if (ascii == runEnd || ascii - p >= kLongAscii) {
        out->insert(out->end(), p, ascii);
        p = ascii;
        continue;
      }
      const char* sliceEnd = runEnd - p > kSlice ? p + kSlice : runEnd;
      // Every input byte yields at most two output bytes (a substitute is two
      // bytes for at least one input byte).
      size_t used = out->size();
      out->resize(used + 2 * static_cast<size_t>(sliceEnd - p) + 4);
      char* in = const_cast<char*>(p);
      size_t inLeft = static_cast<size_t>(sliceEnd - p);
      char* dest = reinterpret_cast<char*>(out->data() + used);
      size_t destLeft = out->size() - used;
      size_t result = iconv(cd, &in, &inLeft, &dest, &destLeft);
      // errno is saved at once, before later calls can change it.
      int failure = result == static_cast<size_t>(-1) ? errno : 0;
      out->resize(out->size() - destLeft);
      // iconv leaves its input pointer at the first byte it did not convert; what comes before
      // that byte is already in *out.
      p = in;
      if (failure == 0) continue;
      bool complete, truncated;
      size_t length = Utf8Length(reinterpret_cast<const unsigned char*>(p),
                                 static_cast<size_t>(runEnd - p), &complete, &truncated);
      // No endless loop can arise here: a slice is 256 bytes and a character at most 4, so
      // something was converted before the cut. If the last byte of the slice begins a character,
      // 255 bytes are done and the next slice starts at that character.
      if (failure == EINVAL && sliceEnd < runEnd) continue;  // the character goes on in the next slice
      // Waiting makes sense only at the end of the data. Before a NUL or an escape byte the
      // character can no longer be completed and becomes an invalid sequence below.
      if (failure == EINVAL && truncated && runEnd == end && mayContinue) {
        *stoppedAt = p;  // the rest of the character comes with the next piece
        return;
      }
      uint8_t gb[2];
      // The alternate codes are GB2312, so they are tried only outside Western text, and only for
      // a complete character, as DecodeUtf8 requires. A hit is not counted as a substitute.
      if (complete && !western &&
          Gb2312Alternate(DecodeUtf8(reinterpret_cast<const unsigned char*>(p), length), gb)) {
        out->insert(out->end(), gb, gb + 2);
      } else {
        Substitute(p, western, complete ? kNotEncodable : kInvalid, out);
      }
      // The length is at least 1, so the loop moves on whatever the bytes are.
      p += length;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (nul != nullptr) {
      Substitute(nul, western, kNul, out);
      p = nul + 1;
    }
  }
}

void Transcoder::Convert(const char* in, size_t size, bool last, std::vector<uint8_t>* out) {
  work_.insert(work_.end(), in, in + size);
  // The pointers are taken after the insert, which may move the buffer. Carried bytes were not
  // counted as lines before, so counting starts at the front.
  const char* p = work_.data();
  const char* end = p + work_.size();
  linesCountedTo_ = p;
  // A byte order mark is dropped at the start of a file and nowhere else. If the first piece is
  // just EF BB, it waits in work_; if it is "Hi", the question is settled at once.
  if (atFileStart_) {
    static const char kBom[3] = {'\xEF', '\xBB', '\xBF'};
    size_t have = std::min<size_t>(3, static_cast<size_t>(end - p));
    if (have < 3 && !last && std::memcmp(p, kBom, have) == 0) return;  // undecided yet
    if (have == 3 && std::memcmp(p, kBom, 3) == 0) p += 3;
    atFileStart_ = false;
  }
  while (p < end) {
    const char* esc = static_cast<const char*>(std::memchr(p, kEscape, static_cast<size_t>(end - p)));
    if (esc == nullptr) esc = end;
    const char* stopped;
    // A cut character may wait only if the run reaches the end of the data and another piece
    // follows; an escape byte ends it for good.
    ConvertRun(p, esc, esc == end && !last, out, &stopped);
    if (stopped != esc) {
      p = stopped;
      break;
    }
    p = esc;
    if (p == end) break;
    size_t avail = static_cast<size_t>(end - p);
    if (avail < kLongestSequence && !last) break;  // the sequence may go on in the next piece
    // Positions past the end read as NUL, which none of the comparisons below match, so a sequence
    // cut off by the end of the input is tested without reading beyond it.
    auto at = [p, avail](size_t i) { return i < avail ? p[i] : '\0'; };
    size_t length = 1;  // the escape byte alone unless a region changes
    switch (region_) {
      case kVerbatimPlus:
      case kVerbatimTilde:
        // Inside a verbatim region only its own closing sequence counts; any other escape is
        // copied and changes nothing.
        if (at(1) == '/' && at(2) == (region_ == kVerbatimPlus ? '+' : '~')) {
          region_ = kPlain;
          length = 3;
        }
        break;
      case kVerbatimBlock:
        if (at(1) == '[' && at(2) == '\\' && Lower(at(3)) == 't' && Lower(at(4)) == 'e' &&
            at(5) == ']') {
          region_ = kPlain;
          length = 6;
        }
        break;
      case kPlain:
        // The longer sequences are tested first, since ESC /+ and ESC /~ also begin with ESC /,
        // which would switch the Western region.
        if (at(1) == '/' && at(2) == '+') {
          region_ = kVerbatimPlus;
          length = 3;
        } else if (at(1) == '/' && at(2) == '~') {
          region_ = kVerbatimTilde;
          length = 3;
        } else if (at(1) == '/') {
          western_ = !western_;
          length = 2;
        } else if (at(1) == '[' && Lower(at(2)) == 't' && Lower(at(3)) == 'e' && at(4) == ']') {
          region_ = kVerbatimBlock;
          length = 5;
        }
        break;
    }
    // The sequence goes to the module too, unconverted. When length is 1, the bytes after the
    // escape go round the loop as ordinary text.
    out->insert(out->end(), p, p + length);
    p += length;
  }
  // Lines must be counted before the erase, which invalidates p and the mark. What remains in
  // work_ starts the next call.
  CountLines(p);
  work_.erase(work_.begin(), work_.begin() + (p - work_.data()));
}

InputText::~InputText() { Close(); }

bool InputText::Open(const std::string& path, std::string* error) {
  Close();
  if (path == "-") {
    // Standard input is not owned, so Close forgets the descriptor without closing it.
    fd_ = 0;
    ownsFd_ = false;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    ownsFd_ = true;
    struct stat info;
    // Opening a directory for reading succeeds on POSIX systems, so it is refused here rather than
    // at the first read.
    if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      *error = path + ": " + std::strerror(EISDIR);
      Close();
      return false;
    }
  }
  endOfFile_ = false;
  bytesRead_ = 0;
  text_.clear();
  pos_ = 0;
  escape_ = EscapeDecoder();
  transcoder_.Restart();
  gbCounts_ = SubstituteCounts();
  gbLine_ = 1;
  return true;
}

void InputText::Close() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

bool InputText::Refill(std::string* error) {
  if (endOfFile_) return true;
  // Delivered bytes are dropped before new ones arrive, which keeps text_ from growing with the
  // file. TakeBack can then no longer step back over them and inserts instead.
  if (pos_ > 0) {
    text_.erase(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  raw_.resize(kPiece);
  ssize_t n;
  do {
    n = read(fd_, raw_.data(), kPiece);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Only a read of zero bytes marks the end; a short read from a pipe or terminal does not. The
  // empty last piece still passes through the decoders, so that what they hold back is written
  // out.
  bool last = n == 0;
  endOfFile_ = last;
  bytesRead_ += static_cast<uint64_t>(n);
  const char* piece = raw_.data();
  size_t size = static_cast<size_t>(n);
  if (escapes_) {
    decoded_.clear();
    DecodeEscapes(&escape_, piece, size, last, &decoded_);
    piece = decoded_.data();
    size = decoded_.size();
  }
  if (encoding_ == InputEncoding::kUtf8) {
    transcoder_.Convert(piece, size, last, &text_);
  } else {
    AppendGb(piece, size);
  }
  return true;
}

// GB2312 input is passed on unchanged apart from NUL bytes. Both bytes of a two-byte character are
// A1 or above, so the searches for NUL and newline cannot hit the middle of one.
void InputText::AppendGb(const char* piece, size_t size) {
  const char* p = piece;
  const char* end = piece + size;
  while (p < end) {
    const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const char* runEnd = nul == nullptr ? end : nul;
    if (gbCounts_.firstLine == 0) gbLine_ += CountNewlines(p, runEnd);
    text_.insert(text_.end(), p, runEnd);
    if (nul == nullptr) break;
    if (gbCounts_.firstLine == 0) gbCounts_.firstLine = gbLine_;
    ++gbCounts_.nulBytes;
    text_.insert(text_.end(), kGbSubstitute, kGbSubstitute + 2);
    p = nul + 1;
  }
}

uint32_t InputText::Deliver(uint8_t* dest, uint32_t room) {
  size_t n = std::min<size_t>(room, text_.size() - pos_);
  std::memcpy(dest, text_.data() + pos_, n);
  pos_ += n;
  return static_cast<uint32_t>(n);
}

void InputText::TakeBack(const uint8_t* bytes, uint32_t count) {
  // Normally the bytes are the ones delivered last, and moving pos_ back is enough: with pos_ 10
  // and count 4, matching bytes at 6 to 9 set it to 6. The count is checked first so that the
  // comparison cannot start before the buffer.
  if (count <= pos_ && std::memcmp(text_.data() + pos_ - count, bytes, count) == 0) {
    pos_ -= count;
    return;
  }
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes, bytes + count);
}

const SubstituteCounts& InputText::counts() const {
  return encoding_ == InputEncoding::kUtf8 ? transcoder_.counts() : gbCounts_;
}

}  // namespace zhgpp
