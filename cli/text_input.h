// Input text of zhgpp: one file (or standard input) read in pieces, escapes
// decoded, converted to the GB2312 bytes the module reads (Western regions to
// Windows-1252, which the module expects there), and handed out through the
// module's read callback. Nothing is ever held whole in memory.
#ifndef ZHG_CLI_TEXT_INPUT_H
#define ZHG_CLI_TEXT_INPUT_H

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace zhgpp {

// Characters that could not be passed on as they were. Each became a visible
// substitute: "□" (GB2312 A1F5), or "#" inside a Western region.
struct SubstituteCounts {
  uint64_t notInGb2312 = 0;    // valid characters GB2312 lacks
  uint64_t notInWestern = 0;   // valid characters Windows-1252 lacks (Western regions)
  uint64_t invalidUtf8 = 0;    // byte sequences that are not UTF-8
  uint64_t nulBytes = 0;       // NUL bytes, which the module would take for an end
  uint64_t firstLine = 0;      // 1-based line of the first substitute; 0 when none
  uint64_t Total() const { return notInGb2312 + notInWestern + invalidUtf8 + nulBytes; }
};

// One-line description of the substitutes ("3 characters not in GB2312 replaced
// by □, first on line 4"); empty when there were none.
std::string DescribeSubstitutes(const SubstituteCounts& counts);

// The GB2312 code of a character that the system's GB2312 table knows only
// under another code point: code page 936 writes A1A4 for U+00B7 "·" and
// A1AA for U+2014 "—" (glibc: U+30FB, U+2015), and the wave dash U+301C is
// A1AB "～". False for every other character.
bool Gb2312Alternate(uint32_t codePoint, uint8_t gb[2]);
// The code point of the complete UTF-8 character at p (length bytes).
uint32_t DecodeUtf8(const unsigned char* p, size_t length);

// Turns \e into the escape byte and \\ into one backslash; other backslashes
// stay. Works on pieces: a backslash that ends a piece waits for the next one.
struct EscapeDecoder {
  bool pendingBackslash = false;
};
// Appends the decoded form of in[0..size) to *out; at the end of the input
// (last) a waiting backslash is written as it is.
void DecodeEscapes(EscapeDecoder* decoder, const char* in, size_t size, bool last,
                   std::vector<char>* out);

// UTF-8 to GB2312, streaming, following the escape sequences that open and
// close Western regions (ESC /) and verbatim regions (ESC /+, ESC /~,
// ESC [te]) so that Western text is converted to Windows-1252 instead.
class Transcoder {
 public:
  Transcoder();
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  // False (with *error) when the system lacks one of the conversions.
  bool Init(std::string* error);
  // Starts a new file: regions closed, counts and carried bytes cleared.
  void Restart();
  // Converts in[0..size) and appends the result to *out. Bytes at the end
  // that may continue in the next piece (an incomplete UTF-8 character, an
  // escape sequence not yet complete) are kept for the next call; last says
  // that no piece follows.
  void Convert(const char* in, size_t size, bool last, std::vector<uint8_t>* out);
  const SubstituteCounts& counts() const { return counts_; }

 private:
  enum Region { kPlain, kVerbatimPlus, kVerbatimTilde, kVerbatimBlock };
  void ConvertRun(const char* begin, const char* end, bool mayContinue,
                  std::vector<uint8_t>* out, const char** stoppedAt);
  void Substitute(const char* at, bool western, int kind, std::vector<uint8_t>* out);
  void CountLines(const char* upTo);

  iconv_t toGb_;
  iconv_t toWestern_;
  std::vector<char> work_;   // carried bytes followed by the new piece
  Region region_ = kPlain;
  bool western_ = false;
  bool atFileStart_ = true;
  uint64_t line_ = 1;        // line at linesCountedTo_ (counted until the first substitute)
  const char* linesCountedTo_ = nullptr;
  SubstituteCounts counts_;
};

// One input file: read in pieces, converted, and served to the module.
class InputText {
 public:
  InputText(InputEncoding encoding, bool escapes) : encoding_(encoding), escapes_(escapes) {}
  ~InputText();
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;

  bool Init(std::string* error) { return transcoder_.Init(error); }
  // Opens path ("-" for standard input); false with a message on failure.
  bool Open(const std::string& path, std::string* error);
  void Close();
  // Reads and converts the next piece. False with a message on a read error.
  bool Refill(std::string* error);
  // Whether the file is read to its end and all its bytes were delivered.
  bool Ended() const { return endOfFile_ && pos_ == text_.size(); }
  // The read callback: up to room bytes into dest; returns the count.
  uint32_t Deliver(uint8_t* dest, uint32_t room);
  // The unread callback: count bytes the module read but did not use come back
  // in front of what is still to be delivered.
  void TakeBack(const uint8_t* bytes, uint32_t count);
  // Converted bytes not yet delivered.
  size_t Pending() const { return text_.size() - pos_; }
  uint64_t bytesRead() const { return bytesRead_; }
  int fd() const { return fd_; }
  const SubstituteCounts& counts() const;

 private:
  void AppendGb(const char* piece, size_t size);

  InputEncoding encoding_;
  bool escapes_;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool endOfFile_ = false;
  uint64_t bytesRead_ = 0;
  std::vector<char> raw_;
  std::vector<char> decoded_;
  std::vector<uint8_t> text_;   // converted bytes; pos_ is the next to deliver
  size_t pos_ = 0;
  EscapeDecoder escape_;
  Transcoder transcoder_;
  SubstituteCounts gbCounts_;   // --from gb2312: only NUL bytes are replaced
  uint64_t gbLine_ = 1;
};

}  // namespace zhgpp

#endif  // ZHG_CLI_TEXT_INPUT_H
