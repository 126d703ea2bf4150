// Address expander: an e-mail or web address is offered to the host
// dictionary whole and otherwise passed on as it is, without unit markers.
#include <cstring>

#include "expand/expander_support.h"

namespace zhg {
namespace {

constexpr uint16_t kAddressLimit = 64;  // longer addresses lose their text
static_assert(kSpanAnswerLimit <= kAddressLimit, "a host reading fits the buffers");

// The notes of an address or of its host reading: filler only.
struct Fillers {
  char bytes[kAddressLimit];
  constexpr Fillers() : bytes() {
    for (char& c : bytes) c = kFiller;
  }
};
constexpr Fillers kFillers;

}  // namespace

uint16_t ExpandAddress(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                       TokenList* output, uint16_t outputOffset, char* spanText,
                       TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  size_t spanLength = std::strlen(spanText);
  if (spanLength >= kAddressLimit) {
    PlaceTokensAt(lexicon, output, pending, baseOffset, spanOffset + spanLength, outputOffset);
    return 0;
  }
  uint16_t length = static_cast<uint16_t>(spanLength);
  uint32_t spanEnd = uint32_t{spanOffset} + length;
  TokenRecord* token = output->tail;
  char reading[kAddressLimit];
  uint16_t n = 0;
  // Neither the address nor a host reading holds a NUL: both go in with
  // their lengths.
  const char* text = reading;
  // Without a host dictionary there is nobody to ask: no call.
  bool answered = lexicon->descriptor->lookup != nullptr &&
                  AskHostForSpan(lexicon, spanText, kSpanAnswerLimit, reading, &n);
  if (answered) {
    token->value = TxLookedUp;
  } else {
    text = spanText;
    n = length;
  }
  if (n == 0) return 0;  // the pass places the span's tokens

  AppendTextBytes(expanded, text, n);
  AppendTextBytes(annotation, kFillers.bytes, n);
  AppendExpansion(lexicon, output, token->srcPos, token->srcLen, outputOffset, n);
  // A token keeps its place in the copied address; a host reading says
  // nothing about places, so its tokens go to the start.
  while (FrontBefore(pending, baseOffset, spanEnd)) {
    TokenRecord* placed = UnlinkFront(pending);
    uint16_t index = answered ? 0 : OffsetInSpan(placed, baseOffset, spanOffset);
    PlaceToken(lexicon, output, placed, static_cast<uint16_t>(outputOffset + index));
  }
  return n;
}

}  // namespace zhg
