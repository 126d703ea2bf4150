// The verbatim expanders (text passed on as it is, or converted from
// Windows-1252 to code page 437), the choice of expander per token, and the
// Western-to-OEM table.
#include <cstring>

#include "expand/expander_support.h"

namespace zhg {
namespace {

// Entry b - 0x80 is the code page 437 form of the Windows-1252 byte b: the
// same character where one exists, else an ASCII approximation or a space.
// Rows as in the 1252 code chart: the row is the high nibble, the column the low one.
constexpr uint8_t kWesternToOemTable[128] = {
    // 0     1     2     3     4     5     6     7     8     9     A     B     C     D     E     F
    0x80, 0x20, 0x2C, 0x9F, 0x22, 0x20, 0x20, 0x20, 0x5E, 0x20, 0x53, 0x3C, 0x45, 0x20, 0x20, 0x20,  // 8x
    0x20, 0x60, 0x27, 0x22, 0x22, 0x20, 0x20, 0x20, 0x7E, 0x20, 0x73, 0x3E, 0x65, 0x20, 0x20, 0x59,  // 9x
    0x20, 0xAD, 0x9B, 0x9C, 0x20, 0x9D, 0x7C, 0x15, 0x20, 0x20, 0xA6, 0xAE, 0xAA, 0x2D, 0x20, 0x20,  // Ax
    0xF8, 0xF1, 0xB2, 0xB3, 0x27, 0xE6, 0x20, 0xFA, 0x20, 0x20, 0xA7, 0xAF, 0xAC, 0xAB, 0x20, 0xA8,  // Bx
    0x41, 0x41, 0x41, 0x41, 0x8E, 0x8F, 0x92, 0x80, 0x45, 0x90, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49,  // Cx
    0x44, 0xA5, 0x4F, 0x4F, 0x4F, 0x4F, 0x99, 0x78, 0x20, 0x55, 0x55, 0x55, 0x9A, 0x59, 0xDE, 0xE1,  // Dx
    0x85, 0xA0, 0x83, 0x61, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,  // Ex
    0x64, 0xA4, 0x95, 0xA2, 0x93, 0x6F, 0x94, 0xF6, 0x20, 0x97, 0xA3, 0x96, 0x81, 0x79, 0x20, 0x98,  // Fx
};
static_assert(sizeof kWesternToOemTable == 128, "one entry per byte 0x80 to 0xFF");

}  // namespace

uint8_t ToOem(uint8_t byte) { return byte < 0x80 ? byte : kWesternToOemTable[byte - 0x80]; }

uint16_t ExpandVerbatim(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                        TokenList* output, uint16_t outputOffset, char* spanText,
                        TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  uint16_t length = static_cast<uint16_t>(std::strlen(spanText));
  AppendBoth(expanded, annotation, spanText, spanText);
  // Each token keeps its distance from the start of the span.
  while (FrontBefore(pending, baseOffset, uint32_t{spanOffset} + length)) {
    TokenRecord* token = UnlinkFront(pending);
    uint16_t inSpan = OffsetInSpan(token, baseOffset, spanOffset);
    PlaceToken(lexicon, output, token, static_cast<uint16_t>(outputOffset + inSpan));
  }
  return length;
}

uint16_t ExpandWesternRegion(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                             TokenList* output, uint16_t outputOffset, char* spanText,
                             TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  for (char* p = spanText; *p != '\0'; ++p) {
    *p = static_cast<char>(ToOem(static_cast<uint8_t>(*p)));
  }
  return ExpandVerbatim(lexicon, expanded, annotation, output, outputOffset, spanText, pending,
                        baseOffset, spanOffset);
}

Expander ExpanderFor(const TokenRecord* token) {
  if (token->kind == TkVerbatimBlock) return ExpandVerbatim;
  if (token->kind != TkText) return nullptr;
  switch (token->value) {
    case TxChinese:
      return ExpandChineseRun;
    case TxAlphanumeric:
      return ExpandAlphanumericRun;
    case TxEmail:
    case TxWebAddress:
      return ExpandAddress;
    case TxWesternRegion:
      return ExpandWesternRegion;
    case TxVerbatimPlus:
    case TxVerbatimTilde:
      return ExpandVerbatim;
    case TxBopomofo:
      return ExpandBopomofo;
    default:
      return nullptr;
  }
}

}  // namespace zhg
