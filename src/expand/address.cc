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

// Copies from[0 .. n - 1] to to, for 0 < n < kAddressLimit, in pieces of
// fixed sizes that may overlap: no call for the usual address.
void CopyAddressBytes(char* to, const char* from, uint16_t n) {
  if (n >= 16) {
    for (uint16_t i = 0; i + 16 < n; i = static_cast<uint16_t>(i + 16)) {
      std::memcpy(to + i, from + i, 16);
    }
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    to[0] = from[0];
    to[n >> 1] = from[n >> 1];
    to[n - 1] = from[n - 1];
  }
}

// Whether text can take size bytes and a NUL straight behind its held
// ones, with nothing taken out.
bool HasRoomBehind(const GrowText* text, uint16_t size) {
  return text->readPos == 0 && uint32_t{text->length} + size < text->capacity;
}

// Appends the address or reading text[0 .. n - 1] (0 < n < kAddressLimit,
// no NUL among them) to expanded and as many fillers to annotation, as
// AppendTextBytes would; where both have room behind their held bytes
// (annotation for all kAddressLimit fillers, the rest left behind its
// NUL), in place.
void AppendAddress(GrowText* expanded, GrowText* annotation, const char* text, uint16_t n) {
  if (HasRoomBehind(expanded, n) && HasRoomBehind(annotation, kAddressLimit)) {
    char* const end = expanded->chars + expanded->length;
    CopyAddressBytes(end, text, n);
    end[n] = '\0';
    expanded->length = static_cast<uint16_t>(expanded->length + n);
    char* const notes = annotation->chars + annotation->length;
    std::memcpy(notes, kFillers.bytes, kAddressLimit);
    notes[n] = '\0';
    annotation->length = static_cast<uint16_t>(annotation->length + n);
    return;
  }
  AppendTextBytes(expanded, text, n);
  AppendTextBytes(annotation, kFillers.bytes, n);
}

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

  AppendAddress(expanded, annotation, text, n);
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
