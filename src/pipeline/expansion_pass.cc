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

// A switch to spelled reading: only a chunk that holds one has anything for
// SpellOutCharacters to do.
bool IsSpellOn(const TokenRecord* token) { return token->kind == TkSpell && token->value == 1; }

// Moves the leading tokens that carry no span (controls the expanders left
// in place) to the output list, which has a tail, at the given output
// position; returns the first span token, or null. *spelled becomes true
// when one of them switches to spelled reading.
inline TokenRecord* MoveControls(TokenList* pending, TokenList* output, uint32_t outPos,
                                 bool* spelled) {
  TokenRecord* token = pending->head;
  // Mostly a span follows a span.
  if (token != nullptr && IsSpanToken(token)) return token;
  while (token != nullptr && !IsSpanToken(token)) {
    TokenRecord* next = token->next;
    if (IsSpellOn(token)) *spelled = true;
    token->outPos = outPos;
    token->next = nullptr;
    output->tail->next = token;
    output->tail = token;
    token = next;
  }
  pending->head = token;
  if (token == nullptr) pending->tail = nullptr;
  return token;
}

// The first token after current that ends current's span, or null. The
// walk passes every token of the span, so *spelled becomes true when one of
// them switches to spelled reading.
inline const TokenRecord* FindBound(const TokenRecord* current, bool chinese, bool* spelled) {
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

// The chunk's scanned text as the span loops read it.
struct SpanSource {
  Lexicon* lexicon;
  char* text;     // NUL-terminated, writable one past every span
  uint16_t length;
  uint16_t base;  // scanner position of text[0]
};

// The span loop in its plain form: every span finds its bound, moves to
// the output and goes to its expander; false when the expansion outgrows
// the 16-bit positions.
bool ExpandSpansPlain(const SpanSource& span, TokenRecord* current, SpanJob* jobOut,
                      uint32_t* runningOut, bool* spelledOut) {
  SpanJob& job = *jobOut;
  TokenList* pending = job.pending;
  TokenList& output = *job.output;
  char* source = span.text;
  const uint16_t n = span.length;
  const uint16_t base = span.base;
  uint32_t running = 0;
  bool spelled = false;
  bool ok = true;
  while (ok && current != nullptr) {
    const uint32_t kind = current->kind;
    const uintptr_t subtype = current->value;
    const bool chinese = kind == TkText && subtype == TxChinese;
    const TokenRecord* bound = FindBound(current, chinese, &spelled);
    uint16_t spanEnd = bound != nullptr ? static_cast<uint16_t>(bound->outPos - base) : n;
    uint16_t spanOffset = static_cast<uint16_t>(current->outPos - base);
    // Positions come from the scanner; never let a disordered list reach
    // outside the scanned text.
    if (spanEnd > n) spanEnd = n;
    if (spanOffset > spanEnd) spanOffset = spanEnd;

    // current goes from the front of pending to the output's tail.
    pending->head = current->next;
    if (pending->head == nullptr) pending->tail = nullptr;
    current->outPos = running;
    current->next = nullptr;
    output.tail->next = current;
    output.tail = current;

    uint16_t added = 0;
    if (kind == TkText && (subtype == TxChinese || subtype == TxAlphanumeric)) {
      job.text = source + spanOffset;
      job.length = static_cast<uint16_t>(spanEnd - spanOffset);
      job.outputOffset = static_cast<uint16_t>(running);
      job.spanOffset = spanOffset;
      if (chinese) {
        char saved = source[spanEnd];
        source[spanEnd] = '\0';
        added = ExpandChineseSpan(job);
        source[spanEnd] = saved;
      } else {
        added = ExpandAlphanumericSpan(job);
      }
    } else if (Expander expander = ExpanderFor(current)) {
      char saved = source[spanEnd];
      source[spanEnd] = '\0';
      added = expander(span.lexicon, job.expanded, job.annotation, &output,
                       static_cast<uint16_t>(running), source + spanOffset, pending, base,
                       spanOffset);
      source[spanEnd] = saved;
    }
    running += added;
    ok = running <= kGrowTextLimit;
    current = MoveControls(pending, &output, running, &spelled);
  }
  *runningOut = running;
  if (spelled) *spelledOut = true;
  return ok;
}

// The span loop as ExpandChunk runs it, the same in effect as
// ExpandSpansPlain: the bound is the next token unless controls or a
// Chinese continuation come first, and the spans other than Chinese and
// alphanumeric text take the plain dispatch.
bool ExpandSpansFast(const SpanSource& span, TokenRecord* current, SpanJob* jobOut,
                     uint32_t* runningOut, bool* spelledOut) {
  SpanJob& job = *jobOut;
  TokenList* const pending = job.pending;
  TokenList* const output = job.output;
  char* const source = span.text;
  const uint16_t n = span.length;
  const uint16_t base = span.base;
  uint32_t running = 0;
  bool spelled = false;
  // Stands for the end of the text behind the last token, so that the
  // bound is tested the same way there: a span token that no Chinese text
  // goes on into.
  TokenRecord end{};
  end.kind = TkText;
  end.outPos = static_cast<uint32_t>(base + n);
  while (current != nullptr) {
    TokenRecord* const next = current->next;
    const bool text = current->kind == TkText;
    const uintptr_t subtype = current->value;
    const bool chinese = text && subtype == TxChinese;
    const TokenRecord* bound = next != nullptr ? next : &end;
    // Whether the next token ends the span, as flags rather than branches:
    // the kinds of neighbouring spans follow the text, not a pattern.
    const uint32_t boundKind = bound->kind;
    const bool boundText = boundKind == TkText;
    const bool boundSpan = boundText | (boundKind == TkVerbatimBlock);
    const bool goesOn = chinese & boundText & (bound->value == TxChinese);
    if (!boundSpan | goesOn) {
      bound = FindBound(current, chinese, &spelled);
      if (bound == nullptr) bound = &end;
    }
    uint16_t spanEnd = n;
    const uint16_t boundEnd = static_cast<uint16_t>(bound->outPos - base);
    if (boundEnd < n) spanEnd = boundEnd;
    uint16_t spanOffset = static_cast<uint16_t>(current->outPos - base);
    if (spanOffset > spanEnd) spanOffset = spanEnd;

    pending->head = next;
    if (next == nullptr) pending->tail = nullptr;
    current->outPos = running;
    current->next = nullptr;
    output->tail->next = current;
    output->tail = current;

    uint16_t added = 0;
    if (chinese) {
      job.text = source + spanOffset;
      job.length = static_cast<uint16_t>(spanEnd - spanOffset);
      job.outputOffset = static_cast<uint16_t>(running);
      job.spanOffset = spanOffset;
      char saved = source[spanEnd];
      source[spanEnd] = '\0';
      added = ExpandChineseSpan(job);
      source[spanEnd] = saved;
    } else if (text && subtype == TxAlphanumeric) {
      job.text = source + spanOffset;
      job.length = static_cast<uint16_t>(spanEnd - spanOffset);
      job.outputOffset = static_cast<uint16_t>(running);
      job.spanOffset = spanOffset;
      added = ExpandAlphanumericSpan(job);
    } else if (Expander expander = ExpanderFor(current)) {
      char saved = source[spanEnd];
      source[spanEnd] = '\0';
      added = expander(span.lexicon, job.expanded, job.annotation, output,
                       static_cast<uint16_t>(running), source + spanOffset, pending, base,
                       spanOffset);
      source[spanEnd] = saved;
    }
    running += added;
    if (running > kGrowTextLimit) {
      *runningOut = running;
      return false;
    }
    current = pending->head;
    if (current != nullptr && !IsSpanToken(current)) {
      current = MoveControls(pending, output, running, &spelled);
    }
  }
  *runningOut = running;
  if (spelled) *spelledOut = true;
  return true;
}

template <bool kPlain>
int ExpandChunkWith(PreprocessorInstance* instance, GrowText* scanned) {
  HostHeap heap = instance->heap;
  TokenList* pending = &instance->tokens;
  TokenList output;
  InitTokenList(&output);
  GrowText* expanded = EmptyScratch(instance, 1);
  GrowText* annotation = EmptyScratch(instance, 2);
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
    TokenRecord* current = MoveControls(pending, &output, 0, &spelled);
    SpanJob job;
    job.lexicon = instance->lexicon;
    job.expanded = expanded;
    job.annotation = annotation;
    job.output = &output;
    job.pending = pending;
    job.baseOffset = base;
    SpanSource span{instance->lexicon, source, n, base};
    ok = kPlain ? ExpandSpansPlain(span, current, &job, &running, &spelled)
                : ExpandSpansFast(span, current, &job, &running, &spelled);
  }
  // A text that could not grow (memory, or the 16-bit limit) holds fewer
  // bytes than the expanders counted, and every position after the loss
  // would be wrong.
  ok = ok && TextRemaining(expanded) == running && TextRemaining(annotation) == running;

  if (ok) ok = PadToLastToken(expanded, annotation, &output);

  if (ok && !spelled && expanded->readPos == 0 && annotation->readPos == 0) {
    // The texts stay in the scratch texts they were written to, which keep
    // owning them: the instance only points there until the chunk has gone
    // out (KeepChunkTexts). (The expanders only append: nothing was taken
    // out of the texts.)
    if (instance->expandedText != nullptr) ReleaseChunkTexts(instance);
    instance->expandedText = expanded->chars;
    instance->annotationText = annotation->chars;
    instance->expandedLength = expanded->length;
    instance->textsInScratch = 1;
  } else if (ok) {
    // The spell-out pass works on one block that holds both texts, each
    // with its NUL (and so does a text something was taken out of).
    const uint16_t m = TextRemaining(expanded);
    auto* block = static_cast<char*>(HostAlloc(heap, 2u * m + 2u));
    ok = block != nullptr;
    if (ok) {
      std::memcpy(block, expanded->chars + expanded->readPos, m);
      block[m] = '\0';
      std::memcpy(block + m + 1, annotation->chars + annotation->readPos, m);
      block[2 * m + 1] = '\0';
      ReleaseChunkTexts(instance);
      instance->expandedText = block;
      instance->annotationText = block + m + 1;
      instance->expandedLength = m;
    }
  }
  if (ok) {
    instance->emitPos = 0;
    instance->tokens = output;
    instance->tokens.head->outLen = instance->expandedLength;
    if (spelled) {
      // The spell-out pass moves the tokens: those kept apart go back first.
      if (instance->lexicon->apart != nullptr) {
        MergeExpansionTokens(&instance->tokens, instance->lexicon->apart);
      }
      SpellOutCharacters(instance->lexicon, &instance->expandedText, &instance->annotationText,
                         0, &instance->tokens);
      // The expanded text ends right before the annotation text, in the
      // block the pass may have resized.
      instance->expandedLength =
          static_cast<uint32_t>(instance->annotationText - instance->expandedText) - 1u;
    }
  } else {
    FreeTokenList(&output, heap);
    FreeTokenList(pending, heap);
    ReleaseChunkTexts(instance);
    instance->emitPos = 0;
  }

  return ok ? 0 : -1;
}

}  // namespace

// On failure nothing of the chunk stays pending: neither text nor tokens.
// A chunk whose expansion does not fit the 16-bit positions fails the same
// way, because its positions could not be told apart.
int ExpandChunk(PreprocessorInstance* instance, GrowText* scanned) {
  return ExpandChunkWith<false>(instance, scanned);
}

// ExpandChunk through the plain span loop.
int ExpandChunkPlain(PreprocessorInstance* instance, GrowText* scanned) {
  return ExpandChunkWith<true>(instance, scanned);
}

}  // namespace zhg
