#include "pipeline/expansion_pass.h"

#include <cstring>

#include "expand/expanders.h"
#include "lexicon/lexicon.h"
#include "pipeline/segment_selection.h"

namespace zhg {

namespace {

bool IsSpanToken(const TokenRecord* token) {
  return token->kind == TkText || token->kind == TkVerbatimBlock;
}

bool IsChineseText(const TokenRecord* token) {
  return token->kind == TkText && token->value == TxChinese;
}

// The expanders of the two subtypes that make most spans are told the
// span's length.
typedef uint16_t (*SpanExpander)(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                                 TokenList* output, uint16_t outputOffset, char* spanText,
                                 uint16_t spanLength, TokenList* pending, uint16_t baseOffset,
                                 uint16_t spanOffset);

SpanExpander SpanExpanderOf(const TokenRecord* token) {
  if (token->kind != TkText) return nullptr;
  if (token->value == TxChinese) return ExpandChineseSpan;
  if (token->value == TxAlphanumeric) return ExpandAlphanumericSpan;
  return nullptr;
}

// A switch to spelled reading: only a chunk that holds one has anything for
// SpellOutCharacters to do.
bool IsSpellOn(const TokenRecord* token) { return token->kind == TkSpell && token->value == 1; }

// Moves the leading tokens that carry no span (controls the expanders left
// in place) to the output list at the given output position. *spelled
// becomes true when one of them switches to spelled reading.
void MoveControls(TokenList* pending, TokenList* output, uint32_t outPos, bool* spelled) {
  while (pending->head != nullptr && !IsSpanToken(pending->head)) {
    TokenRecord* token = UnlinkFront(pending);
    if (IsSpellOn(token)) *spelled = true;
    token->outPos = outPos;
    LinkToken(output, token);
  }
}

// The first token after current that ends current's span, or null. The
// walk passes every token of the span, so *spelled becomes true when one of
// them switches to spelled reading.
const TokenRecord* FindBound(const TokenRecord* current, bool* spelled) {
  bool chinese = IsChineseText(current);
  for (const TokenRecord* t = current->next; t != nullptr; t = t->next) {
    if (!IsSpanToken(t)) {
      if (IsSpellOn(t)) *spelled = true;
      continue;
    }
    if (chinese && IsChineseText(t)) continue;
    return t;
  }
  return nullptr;
}

// Pads both texts with filler so that the last token starts inside them.
bool PadToLastToken(GrowText* expanded, GrowText* annotation, const TokenList* output) {
  uint16_t d = static_cast<uint16_t>(output->tail->outPos - output->head->outPos);
  uint32_t length = TextRemaining(expanded);
  static constexpr char kFillers[] = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~";
  static_assert(kFillers[0] == kFiller, "filler pieces are made of the filler byte");
  constexpr uint32_t kPiece = sizeof kFillers - 1;
  while (length < d + 1u) {
    uint32_t need = d + 1u - length;
    uint32_t step = need < kPiece ? need : kPiece;
    const char* piece = kFillers + (kPiece - step);
    if (!AppendText(expanded, piece) || !AppendText(annotation, piece)) return false;
    length += step;
  }
  return true;
}

}  // namespace

// On failure nothing of the chunk stays pending: neither text nor tokens.
// A chunk whose expansion does not fit the 16-bit positions fails the same
// way, because its positions could not be told apart.
int ExpandChunk(PreprocessorInstance* instance, GrowText* scanned) {
  HostHeap heap = instance->heap;
  TokenList* pending = &instance->tokens;
  TokenList output;
  InitTokenList(&output);
  GrowText* expanded = ScratchText(instance, 1);
  GrowText* annotation = ScratchText(instance, 2);
  uint16_t n = TextRemaining(scanned);
  // The expanders read the scanned bytes in place: the text is NUL-terminated
  // and is consumed here as a whole.
  char none[1] = {'\0'};
  char* source = n != 0 ? scanned->chars + scanned->readPos : none;
  bool ok = expanded != nullptr && annotation != nullptr;
  if (ok) {
    scanned->readPos = scanned->length;
    // Every later stage needs a unit head at the emit position.
    if (pending->head == nullptr || pending->head->kind != TkUnitStart) {
      uint32_t at = pending->head != nullptr ? pending->head->outPos : 0;
      TokenList head;
      InitTokenList(&head);
      ok = AppendPoolToken(&head, &instance->tokenPool, heap, TkUnitStart, 0, 0, at, 0, 0) == 0;
      if (ok) {
        head.head->next = pending->head;
        pending->head = head.head;
        if (pending->tail == nullptr) pending->tail = head.head;
      }
    }
  }

  uint32_t running = 0;
  // Every token of the chunk passes FindBound or MoveControls, and the
  // expanders make no switch to spelled reading.
  bool spelled = false;
  if (ok) {
    uint16_t base = static_cast<uint16_t>(pending->head->outPos);
    TokenRecord* head = UnlinkFront(pending);
    head->outPos = 0;
    LinkToken(&output, head);
    MoveControls(pending, &output, 0, &spelled);

    while (ok && pending->head != nullptr) {
      TokenRecord* current = pending->head;
      const TokenRecord* bound = FindBound(current, &spelled);
      uint16_t spanEnd = bound != nullptr ? static_cast<uint16_t>(bound->outPos - base) : n;
      uint16_t spanOffset = static_cast<uint16_t>(current->outPos - base);
      // Positions come from the scanner; never let a disordered list reach
      // outside the scanned text.
      if (spanEnd > n) spanEnd = n;
      if (spanOffset > spanEnd) spanOffset = spanEnd;

      UnlinkFront(pending);
      current->outPos = static_cast<uint16_t>(running);
      LinkToken(&output, current);

      SpanExpander spanExpander = SpanExpanderOf(current);
      Expander expander = spanExpander != nullptr ? nullptr : ExpanderFor(current);
      if (spanExpander != nullptr || expander != nullptr) {
        char saved = source[spanEnd];
        source[spanEnd] = '\0';
        uint16_t added =
            spanExpander != nullptr
                ? spanExpander(instance->lexicon, expanded, annotation, &output,
                               static_cast<uint16_t>(running), source + spanOffset,
                               static_cast<uint16_t>(spanEnd - spanOffset), pending, base,
                               spanOffset)
                : expander(instance->lexicon, expanded, annotation, &output,
                           static_cast<uint16_t>(running), source + spanOffset, pending, base,
                           spanOffset);
        source[spanEnd] = saved;
        running += added;
        ok = running <= kGrowTextLimit;
      }
      MoveControls(pending, &output, running, &spelled);
    }
  }
  // A text that could not grow (memory, or the 16-bit limit) holds fewer
  // bytes than the expanders counted, and every position after the loss
  // would be wrong.
  ok = ok && TextRemaining(expanded) == running && TextRemaining(annotation) == running;

  if (ok) ok = PadToLastToken(expanded, annotation, &output);

  char* block = nullptr;
  uint16_t m = 0;
  uint32_t size = 0;
  if (ok) {
    m = TextRemaining(expanded);
    size = 2u * m + 2u;
    // The block of the chunk emitted before serves again when it is large
    // enough.
    if (instance->spareText != nullptr && instance->spareSize >= size) {
      block = instance->spareText;
      size = instance->spareSize;
    } else {
      HostFree(heap, instance->spareText);
      block = static_cast<char*>(HostAlloc(heap, size));
    }
    instance->spareText = nullptr;
    ok = block != nullptr;
  }
  if (ok) {
    std::memcpy(block, expanded->chars + expanded->readPos, m);
    block[m] = '\0';
    std::memcpy(block + m + 1, annotation->chars + annotation->readPos, m);
    block[2 * m + 1] = '\0';
    HostFree(heap, instance->expandedText);
    instance->expandedText = block;
    instance->expandedSize = size;
    instance->annotationText = block + m + 1;
    instance->emitPos = 0;
    instance->tokens = output;
    instance->tokens.head->outLen = m;
    if (spelled) {
      // The spell-out pass moves the tokens: those kept apart go back first.
      if (instance->lexicon->apart != nullptr) {
        MergeExpansionTokens(&instance->tokens, instance->lexicon->apart);
      }
      SpellOutCharacters(instance->lexicon, &instance->expandedText, &instance->annotationText,
                         0, &instance->tokens);
      // A block the spell-out resized holds both texts exactly; one it left
      // holds at least that.
      instance->expandedSize =
          2u * static_cast<uint32_t>(instance->annotationText - instance->expandedText);
    }
  } else {
    FreeTokenList(&output, heap);
    FreeTokenList(pending, heap);
    HostFree(heap, instance->expandedText);
    instance->expandedText = nullptr;
    instance->annotationText = nullptr;
    instance->emitPos = 0;
  }

  return ok ? 0 : -1;
}

}  // namespace zhg
