#include "pipeline/process_step.h"

#include <cstring>

#include "expand/expanders.h"
#include "frame/buffer_set.h"
#include "pipeline/expansion_pass.h"
#include "pipeline/segment_selection.h"
#include "scanner/scanner.h"

namespace zhg {

namespace {

// Where a cut forced by the buffer size is sought: low enough to leave room
// for the segment's control tags.
constexpr uint16_t kForcedCutTarget = kTextBufferCapacity - 256;

bool HasPendingWork(const PreprocessorInstance* instance) {
  if (instance->tokens.head != nullptr) return true;
  return instance->expandedText != nullptr && instance->expandedText[instance->emitPos] != '\0';
}

// Releases what is left of the current chunk without touching the scanner,
// so that the next step goes on with the next chunk.
void DropChunk(PreprocessorInstance* instance) {
  ReleaseChunkTexts(instance);
  instance->emitPos = 0;
  FreeTokenList(&instance->tokens, instance->heap);
  ClearExpansionTokens(&instance->expansionsApart);
}

// Pads the scanned text with spaces so that every token starts inside it.
bool PadScannedText(GrowText* text, const TokenList* tokens) {
  if (tokens->head == nullptr) return true;
  uint16_t d = static_cast<uint16_t>(tokens->tail->outPos - tokens->head->outPos);
  uint32_t length = TextRemaining(text);
  static const char kSpaces[] = "                                                                ";
  constexpr uint32_t kPiece = sizeof kSpaces - 1;
  while (length < d + 1u) {
    uint32_t need = d + 1u - length;
    uint32_t step = need < kPiece ? need : kPiece;
    if (!AppendText(text, kSpaces + (kPiece - step))) return false;
    length += step;
  }
  return true;
}

// The final type-12 contents: for each byte, the records whose output
// position falls on it. (The tag walk goes by the chain's positions, so no
// earlier per-token count is needed.)
void CountRecords(OutputTarget* target, const RecordList* records) {
  uint8_t* counts = target->storage[2];
  std::memset(counts, 0, target->capacity);
  if (records->head == nullptr) return;
  uint32_t start = records->head->outPos;
  for (const HostRecord* r = records->head; r != nullptr; r = r->next) {
    uint16_t offset = static_cast<uint16_t>(r->outPos - start);
    if (offset < target->capacity) ++counts[offset];
  }
}

// Whether the settings let a chunk's TkExpansion tokens stay out of its
// list: they give records only when expansion records pass the mask. (The
// selection and the spell-out pass put them back where they need them.)
bool MayKeepExpansionsApart(const Settings* settings) {
  return (settings->recordMask & RecExpansion) == 0;
}

int EmitSegment(PreprocessorInstance* instance, OutputTarget* target, RecordList* records,
                TokenRecord** chain, ChainEnd* end, ExpansionTokens* apart) {
  // Selection never runs over missing text.
  if (instance->expandedText == nullptr) {
    DropChunk(instance);
    return -1;
  }
  const char* text = instance->expandedText + instance->emitPos;
  const uint32_t pendingLength = instance->expandedLength - instance->emitPos;
  uint16_t len = 0;
  *chain = nullptr;
  // Settings changed since the chunk was expanded (from a host callback)
  // may need the expansion tokens after all.
  if (apart != nullptr && !MayKeepExpansionsApart(instance->settings)) {
    MergeExpansionTokens(&instance->tokens, apart);
    apart = nullptr;
  }
  bool plain = false;
  if (SelectSegment(instance->settings, &len, chain, text, pendingLength, &instance->tokens,
                    apart, &plain) != 0) {
    return -1;
  }
  // A selection that hands out nothing, and leaves the list as it was,
  // would be repeated without end.
  bool stuck = len == 0 && (*chain == nullptr || ((*chain)->kind == TkUnitStart &&
                                                   (*chain)->next == nullptr &&
                                                   instance->tokens.head != nullptr));
  if (stuck) {
    DropChunk(instance);
    return -1;
  }
  // The length never reaches past the pending text: selection measures the
  // text up to its NUL and never hands out more.
  if (len + 1u > target->capacity) {
    // Records left apart would stand behind tokens that go back and forth.
    if (apart != nullptr) MergeExpansionTokens(&instance->tokens, apart);
    uint16_t cut = ForcedCut(text, len);
    if (*chain != nullptr && ShortenSegment(instance, chain, len, cut) != 0) return -1;
    len = cut;
    plain = false;
  }

  const char* annotation = instance->annotationText + instance->emitPos;
  target->length = len;
  instance->emitPos = static_cast<uint16_t>(instance->emitPos + len);

  // The texts are copied in as the tags go in. The type-12 text is written
  // afresh by CountRecords: the tag step leaves it alone. (The target is
  // not copied for that: a copy of the record right after its length was
  // stored would wait for the store.)
  records->kindMask = instance->settings->recordMask;
  uint8_t* const counts = target->storage[2];
  target->storage[2] = nullptr;
  AssembleSegmentFrom(target, text, annotation, *chain, &instance->tagShift, records,
                      &instance->header, end, plain);
  target->storage[2] = counts;
  CountRecords(target, records);
  return 0;
}

// The input is exhausted: what tokens are left can still give records.
int FinishInput(PreprocessorInstance* instance, OutputTarget* target, RecordList* records,
                TokenRecord** chain) {
  TokenList* tokens = &instance->tokens;
  if (tokens->head == nullptr || tokens->head->next == nullptr) return -3;
  *chain = tokens->head->next;
  tokens->head->next = nullptr;
  tokens->tail = tokens->head;
  SetKindMask(records, instance->settings->recordMask);
  AssembleSegment(target, *chain, &instance->tagShift, records, &instance->header);
  return records->head != nullptr ? 3 : -3;
}

struct PreparedBuffer {
  BufferItem* item;
  uint8_t* storage;
};

constexpr uint32_t kTextTypes[3] = {ZHG_BUFFER_TEXT, ZHG_BUFFER_ANNOTATION, ZHG_BUFFER_COUNTS};

// The first text buffer of each type and the first record buffer, found in
// one walk over a set that GetBuffer would read; null where there is none.
// The last slot takes the first buffer of any other type, unused.
struct FoundBuffers {
  BufferItem* slot[5];  // types 6, 10, 12, 18, others
};
constexpr uint32_t kRecordSlot = 3;
constexpr uint32_t kOtherSlot = 4;

// Slots by buffer type, so that an item is placed without a branch per type.
struct BufferSlots {
  uint8_t of[32];
};
constexpr BufferSlots MakeBufferSlots() {
  BufferSlots slots{};
  for (uint8_t& s : slots.of) s = kOtherSlot;
  for (uint32_t i = 0; i < 3; ++i) slots.of[kTextTypes[i]] = static_cast<uint8_t>(i);
  slots.of[ZHG_BUFFER_RECORDS] = kRecordSlot;
  return slots;
}
constexpr BufferSlots kBufferSlots = MakeBufferSlots();

void FindBuffers(const BufferSet* buffers, FoundBuffers* found) {
  for (BufferItem*& slot : found->slot) slot = nullptr;
  if (buffers == nullptr || (buffers->count != 0 && buffers->items == nullptr)) return;
  BufferItem* const* items = buffers->items;
  // Walked from the back, so that the last item placed in a slot, the one
  // kept, is the first of its type.
  for (unsigned i = buffers->count; i-- > 0;) {
    BufferItem* item = items[i];
    if (item == nullptr) continue;
    const uint32_t type = item->type;
    found->slot[type < 32 ? kBufferSlots.of[type] : kOtherSlot] = item;
  }
}

// Creates the buffer, or takes the host's and enlarges it to the capacity.
// A buffer found already large enough is taken as it is.
bool PrepareTextBuffer(BufferSet* buffers, uint32_t type, BufferItem* found, PreparedBuffer* out) {
  if (found != nullptr && found->capacity >= kTextBufferCapacity) {
    out->item = found;
    out->storage = static_cast<uint8_t*>(found->data);
    return true;
  }
  BufferItem* item = nullptr;
  uint16_t capacity = 0;
  const uint32_t status = GetBuffer(buffers, type, &item, &capacity);
  if (status == ZHG_BUF_E_ABSENT) {
    if (CreateBuffer(buffers, type, kTextBufferCapacity) != ZHG_OK) return false;
    if (GetBuffer(buffers, type, &item, &capacity) != ZHG_OK) return false;
  } else if (status != ZHG_OK) {
    return false;
  } else if (capacity < kTextBufferCapacity) {
    if (ResizeBuffer(buffers, type, kTextBufferCapacity) != ZHG_OK) return false;
  }
  out->item = item;
  out->storage = static_cast<uint8_t*>(item->data);
  return true;
}

// PrepareTextBuffer of all three text types when the host gave each one
// large enough, as it does from the second call on: then nothing is created
// and nothing fails. False, with nothing taken, otherwise.
inline bool TakeTextBuffers(const FoundBuffers& found, PreparedBuffer* prepared, OutputTarget* target) {
  BufferItem* const a = found.slot[0];
  BufferItem* const b = found.slot[1];
  BufferItem* const c = found.slot[2];
  if (a == nullptr || b == nullptr || c == nullptr || a->capacity < kTextBufferCapacity ||
      b->capacity < kTextBufferCapacity || c->capacity < kTextBufferCapacity) {
    return false;
  }
  BufferItem* const items[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    prepared[i].item = items[i];
    prepared[i].storage = static_cast<uint8_t*>(items[i]->data);
    target->storage[i] = prepared[i].storage;
  }
  return true;
}

// FindBuffers and TakeTextBuffers for the set as the steps leave it when the
// host adds nothing: the three text buffers in type order, each large
// enough, and the record buffer last. Most calls find it so, and then every
// item is looked at once; found then gets its record slot alone and the
// prepared buffers their items, which is all the rest of the call reads.
// False, with nothing taken, for any other set.
inline bool TakeUsualSet(const BufferSet* buffers, FoundBuffers* found, PreparedBuffer* prepared,
                         OutputTarget* target) {
  if (buffers == nullptr || buffers->count != 4 || buffers->items == nullptr) return false;
  BufferItem* const* items = buffers->items;
  BufferItem* const a = items[0];
  BufferItem* const b = items[1];
  BufferItem* const c = items[2];
  BufferItem* const d = items[3];
  if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) return false;
  if (a->type != kTextTypes[0] || b->type != kTextTypes[1] || c->type != kTextTypes[2] ||
      d->type != ZHG_BUFFER_RECORDS) {
    return false;
  }
  if (a->capacity < kTextBufferCapacity || b->capacity < kTextBufferCapacity ||
      c->capacity < kTextBufferCapacity) {
    return false;
  }
  BufferItem* const texts[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    prepared[i].item = texts[i];
    target->storage[i] = static_cast<uint8_t*>(texts[i]->data);
  }
  found->slot[kRecordSlot] = d;
  return true;
}

// Replaces the type-18 buffer (found, when the set has one) by one holding
// the records in list order. A buffer of that very size that stands last in
// the set is kept instead: removing it and adding the new one would leave
// the set as it is.
bool DeliverRecords(BufferSet* buffers, BufferItem* found, const RecordList* records) {
  const HostRecord* const head = records->head;
  // Mostly the header is the only record.
  const bool single = head != nullptr && head->next == nullptr;
  uint32_t m = single ? 1 : 0;
  if (!single) {
    for (const HostRecord* r = head; r != nullptr; r = r->next) ++m;
  }
  // A buffer of no elements would be a request for zero bytes.
  const uint32_t elements = m != 0 ? m : 1;
  BufferItem* item = found;
  uint16_t capacity = 0;
  const bool keep = item != nullptr && item == buffers->items[buffers->count - 1u] &&
                    item->data != nullptr && item->capacity == static_cast<uint16_t>(elements);
  if (keep) {
    item->unused1 = 0;
    item->unused2 = 0;
  } else {
    RemoveBuffer(buffers, ZHG_BUFFER_RECORDS);
    if (CreateBuffer(buffers, ZHG_BUFFER_RECORDS, elements) != ZHG_OK) return false;
    if (GetBuffer(buffers, ZHG_BUFFER_RECORDS, &item, &capacity) != ZHG_OK) return false;
  }
  auto* out = static_cast<OutputRecord*>(item->data);
  if (single) {
    std::memcpy(out, head, sizeof(OutputRecord));
  } else {
    uint32_t i = 0;
    for (const HostRecord* r = head; r != nullptr; r = r->next, ++i) {
      std::memcpy(&out[i], r, sizeof(OutputRecord));
    }
  }
  item->used = static_cast<uint16_t>(m);
  return true;
}

// One step: the next segment of the pending chunk, or else a new chunk from
// the scanner. The segment chain is left in *chain for the caller to free,
// and described in *end where the output assembly walked it. The chunk's
// expansion tokens kept apart go to every segment of it; what the last
// leaves is forgotten with the chunk.
int ScanOrEmit(PreprocessorInstance* instance, OutputTarget* target, RecordList* records,
               TokenRecord** chain, ChainEnd* end) {
  ExpansionTokens* const apart = &instance->expansionsApart;
  if (!HasPendingWork(instance)) {
    ClearExpansionTokens(apart);
    // The emitted chunk's blocks are kept for the next chunk's texts.
    KeepChunkTexts(instance);
    instance->emitPos = 0;
    GrowText* work = EmptyScratch(instance, 0);
    if (work == nullptr) return -1;
    ScanOutput out{work, &instance->tokens};
    int32_t scanned = Scan(instance->scanner, &out);
    // The scanner keeps its place and retries what failed on the next call.
    if (scanned == kScanSuspended) return 2;
    if (scanned == kScanFailed) return -1;
    if (TextIsEmpty(work)) return FinishInput(instance, target, records, chain);
    // The expanders keep the chunk's expansion tokens apart when they give
    // no records: the segments then look at them only where a cut goes.
    if (MayKeepExpansionsApart(instance->settings)) instance->lexicon->apart = apart;
    const bool expanded = PadScannedText(work, &instance->tokens) && ExpandChunk(instance, work) == 0;
    instance->lexicon->apart = nullptr;
    if (!expanded) {
      DropChunk(instance);
      return -1;
    }
  }
  return EmitSegment(instance, target, records, chain, end,
                     HasExpansionRecords(apart) ? apart : nullptr);
}

// ProcessStep, for Process to have inline.
inline int Step(PreprocessorInstance* instance, OutputTarget* target, RecordList* records) {
  TokenRecord* chain = nullptr;
  ChainEnd end{nullptr, 0, true};
  int result = ScanOrEmit(instance, target, records, &chain, &end);
  if (chain != nullptr && !end.owning) {
    RecycleOwnerlessChain(&instance->tokenPool, chain, end.last, end.length, instance->heap);
  } else {
    RecycleTokenChain(&instance->tokenPool, chain, instance->heap);
  }
  return result;
}

}  // namespace

uint16_t ForcedCut(const char* text, uint16_t len) {
  uint16_t limit = len < kForcedCutTarget ? len : kForcedCutTarget;
  for (uint16_t i = limit; i > 0; --i) {
    if (text[i] == kUnitOpenMark) return i;
  }
  uint16_t i = 0;
  while (i < limit) {
    uint16_t step = (static_cast<uint8_t>(text[i]) >= 0x80 && i + 1u < len) ? 2 : 1;
    if (i + step > limit) break;
    i = static_cast<uint16_t>(i + step);
  }
  return i;
}

int ShortenSegment(PreprocessorInstance* instance, TokenRecord** chain, uint16_t len,
                   uint16_t cut) {
  TokenRecord* first = *chain;
  uint32_t start = first->outPos;
  TokenRecord* last = first;
  while (last->next != nullptr &&
         static_cast<uint16_t>(last->next->outPos - start) < cut) {
    last = last->next;
  }
  TokenRecord* back = last->next;
  TokenRecord* backTail = back;
  while (backTail != nullptr && backTail->next != nullptr) backTail = backTail->next;
  uint16_t excess = static_cast<uint16_t>(len - cut);

  TokenList* pending = &instance->tokens;
  if (pending->head == nullptr) {
    // The segment took the whole list, head included: the rest needs a new head.
    TokenList head;
    InitTokenList(&head);
    if (AppendPoolToken(&head, &instance->tokenPool, instance->heap, TkUnitStart, first->srcPos + first->srcLen, 0,
                    start + cut, excess, first->value) != 0) {
      pending->head = first;
      pending->tail = backTail != nullptr ? backTail : last;
      *chain = nullptr;
      return -1;
    }
    *pending = head;
  } else {
    pending->head->outPos -= excess;
    pending->head->outLen += excess;
  }
  last->next = nullptr;
  if (back != nullptr) {
    TokenRecord* head = pending->head;
    backTail->next = head->next;
    head->next = back;
    if (pending->tail == head) pending->tail = backTail;
  }
  if (first->kind == TkUnitStart) first->outLen = cut;
  return 0;
}

// The instance's header node, which the heap never gave, is only unlinked.
void ClearStepRecords(PreprocessorInstance* instance, RecordList* records) {
  HostRecord* header = &instance->header;
  if (records->head == header) {
    records->head = header->next;
    if (records->tail == header) records->tail = nullptr;
  }
  // Mostly the header was all.
  if (records->head != nullptr) ClearRecordList(records);
}

int ProcessStep(PreprocessorInstance* instance, OutputTarget* target, RecordList* records) {
  return Step(instance, target, records);
}

uint32_t Process(PreprocessorInstance* instance, BufferSet* buffers) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  if (instance->state == StateFinishing) {
    DropPendingWork(instance);
    instance->state = StateReady;
    return ZHG_S_RECORDS_DONE;
  }
  instance->state = StateWorking;

  // The set stays as the host gave it until the records are delivered, but
  // for text buffers added or enlarged here, which leaves the record slot
  // the first of its type.
  FoundBuffers found;
  // Each storage goes into the target as it is found: read back from the
  // prepared buffers, the pairs just stored would be waited for.
  PreparedBuffer prepared[3];
  OutputTarget target;
  if (!TakeUsualSet(buffers, &found, prepared, &target)) {
    FindBuffers(buffers, &found);
    if (!TakeTextBuffers(found, prepared, &target)) {
      for (int i = 0; i < 3; ++i) {
        if (!PrepareTextBuffer(buffers, kTextTypes[i], found.slot[i], &prepared[i])) return ZHG_E_FAILED;
        target.storage[i] = prepared[i].storage;
      }
    }
  }
  target.count = 3;
  target.capacity = kTextBufferCapacity;
  target.length = 0;
  // The step sets the kind mask from the settings it finds.
  RecordList records{nullptr, nullptr, kDefaultKindMask, instance->heap};

  int result = Step(instance, &target, &records);
  switch (result) {
    case -3:
      DropPendingWork(instance);
      instance->state = StateReady;
      return ZHG_S_INPUT_END;
    case 2:
      return ZHG_S_NO_INPUT;
    case 3:
      instance->state = StateFinishing;
      break;
    case 0:
      break;
    default:
      ClearStepRecords(instance, &records);
      return ZHG_E_FAILED;
  }

  // A segment ended by a preprocessor switch leaves the rest of the input
  // to the host.
  if (records.head != nullptr && (records.head->value & 0xFF) == 2) {
    DropPendingWork(instance);
    instance->state = StateReady;
  }
  uint16_t used = result == 0 ? target.length : 0;
  for (int i = 0; i < 3; ++i) prepared[i].item->used = used;

  bool delivered = DeliverRecords(buffers, found.slot[kRecordSlot], &records);
  ClearStepRecords(instance, &records);
  return delivered ? ZHG_OK : ZHG_E_FAILED;
}

}  // namespace zhg
