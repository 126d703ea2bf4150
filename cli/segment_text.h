// Reading what the module delivers: the control tags inside a segment's text
// (buffer types 6 and 10), the text bytes themselves (GB2312, and code page
// 437 inside Western regions) and the output records (buffer type 18).
#ifndef ZHG_CLI_SEGMENT_TEXT_H
#define ZHG_CLI_SEGMENT_TEXT_H

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zhg_nrmpp.h"

namespace zhgpp {

enum class PieceKind {
  kText,           // plain bytes
  kUnitOpen,       // 0x10
  kUnitClose,      // 0x11
  kClassOpen,      // 0x1E and the class letters in name
  kClassClose,     // 0x1F, with ad, ur or te in name
  kSpell,          // 0x0F 'S' (also " 0x0F 'S' " at the end of a segment)
  kQuote,          // " 0x11 0x22 "
  kPartOfSpeech,   // " 0x11 '@' c ", c in name
  kParamP,         // " 0x11 'P' d ", d in name
  kVerbatimTilde,  // 0x11 '/' '~', opening or closing
  kControl,        // any other byte below 0x20, or 0x7F
};

struct Piece {
  PieceKind kind;
  size_t begin;     // offset in the segment text
  size_t length;
  char name[3];     // NUL-terminated
  bool western;     // kText inside a Western region: code page 437
};

// Walks a segment's text piece by piece.
class PieceReader {
 public:
  PieceReader(const uint8_t* text, size_t length) : text_(text), length_(length) {}
  bool Next(Piece* piece);
  // The offset Next reads from.
  size_t position() const { return pos_; }
  // Goes on at offset to, past whole units (0x10 ... 0x11) and class tags
  // that the caller read itself; classTags says whether there were tags,
  // which all end a Western region.
  void SkipUnits(size_t to, bool classTags) {
    pos_ = to;
    inUnit_ = false;
    if (classTags) western_ = false;
  }

 private:
  uint8_t At(size_t i) const { return i < length_ ? text_[i] : 0; }
  void ReadText(Piece* piece);
  const uint8_t* text_;
  size_t length_;
  size_t pos_ = 0;
  bool inUnit_ = false;
  bool western_ = false;
};

// How bytes that are not text are written when decoding.
enum class Undecodable { kSymbolic, kReplacement };

// GB2312 and code page 437 to UTF-8. GB2312 codes are converted once each,
// on first sight, and kept.
class TextDecoder {
 public:
  TextDecoder();
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;
  // Appends the UTF-8 form of bytes[0..n). Bytes that are no character are
  // written as "⟨xNN⟩" (kSymbolic) or U+FFFD (kReplacement); bytes below 0x20
  // are kept as they are with kReplacement.
  void Append(const uint8_t* bytes, size_t n, bool western, Undecodable mode, std::string* out);
  // Appends one byte that is no character in the chosen form.
  static void AppendUndecodable(uint8_t byte, Undecodable mode, std::string* out);

 private:
  uint32_t Lookup(uint8_t lead, uint8_t trail);
  iconv_t fromGb_;
  uint32_t cache_[94 * 94] = {};  // 0 unknown; else length << 24 | UTF-8 bytes
};

// Symbolic form of a tag piece for the segments view, e.g. "⟨+P⟩".
std::string TagSymbol(const uint8_t* text, const Piece& piece);

// A record decoded by kind.
struct RecordField {
  const char* key;
  const char* text;  // null when the value is a number
  uint64_t number;
};
struct RecordDescription {
  const char* kindName;  // header, expansion, mark, param, pause, wait, host
  RecordField fields[4];
  int fieldCount;
};
RecordDescription DescribeRecord(const OutputRecord& record);

}  // namespace zhgpp

#endif  // ZHG_CLI_SEGMENT_TEXT_H
