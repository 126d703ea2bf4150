/*
 * Holds the text, tokens and output records in blocks from a host heap. A GrowText is filled at
 * length and read from readPos; once something has been read or the room runs out, an append goes
 * through the slow path, which compacts before it grows. Tokens come from a pool or the heap and
 * go back through the recycle functions, which release what a token owns before they pool its
 * block, so pooled blocks are freed without a look at their value. Records form a list whose kind
 * mask and heap are set before it is filled.
 */
#include "text_tokens.h"

#include <cstring>

namespace zhg {

// ---- GrowText -------------------------------------------------------------

GrowText* NewText(HostHeap heap) {
  if (heap == nullptr) return nullptr;
  auto* text = static_cast<GrowText*>(HostAlloc(heap, sizeof(GrowText)));
  if (text == nullptr) return nullptr;
  text->chars = nullptr;
  // Capacity 0 sends the first append, even an empty one, to AppendTextBytesGrowing, so the inline
  // appends never write through the null chars.
  text->capacity = 0;
  text->readPos = 0;
  text->length = 0;
  text->heap = heap;
  return text;
}

void FreeText(GrowText** text) {
  if (text == nullptr || *text == nullptr) return;
  HostHeap heap = (*text)->heap;
  HostFree(heap, (*text)->chars);
  HostFree(heap, *text);
  *text = nullptr;
}

void ClearText(GrowText* text) {
  text->readPos = 0;
  text->length = 0;
  // TextIsEmpty looks at the byte at readPos and not at length, so the NUL has to move to the
  // front as well.
  if (text->chars != nullptr) text->chars[0] = '\0';
}

// With readPos 10 and length 30, the 20 unread bytes move to the front and length becomes 20; the
// capacity stays.
void CompactText(GrowText* text) {
  if (text->chars == nullptr || text->readPos == 0) return;
  uint16_t rest = static_cast<uint16_t>(text->length - text->readPos);
  std::memmove(text->chars, text->chars + text->readPos, rest);
  text->chars[rest] = '\0';
  text->readPos = 0;
  text->length = rest;
}

int AppendText(GrowText* text, const char* string) {
  const size_t add = std::strlen(string);
  // Tested before the cast to 16 bits: a string of 65537 bytes would otherwise pass as an append
  // of one byte.
  if (add > kGrowTextLimit) {
    CompactText(text);  // as any refused append leaves it
    return 0;
  }
  return AppendTextBytes(text, string, static_cast<uint16_t>(add));
}

// bytes must not point into this text's own storage, which the compaction moves and the
// reallocation may replace.
int AppendTextBytesGrowing(GrowText* text, const char* bytes, uint16_t length) {
  // Done first so that length counts unread bytes alone; bytes already taken out then use up
  // neither the limit nor the capacity.
  CompactText(text);
  uint32_t add = length;
  uint32_t have = text->chars == nullptr ? 0 : text->length;
  uint32_t total = have + add;
  if (total > kGrowTextLimit) return 0;
  if (text->capacity < total + 1) {
    // Leaves room for the NUL: a total of 255 gets 256 bytes, 256 gets 512. From 0xFF00 on the
    // next step would be 65536, which the 16-bit capacity cannot hold, so it stops at 65535.
    uint32_t capacity = total < 0xFF00 ? (total / 256 + 1) * 256 : 0xFFFF;
    if (text->chars != nullptr) {
      auto* grown = static_cast<char*>(HostRealloc(text->heap, text->chars, capacity));
      // chars and capacity are still the old ones here, so the compacted text remains usable.
      if (grown == nullptr) return 0;
      text->chars = grown;
    } else {
      auto* fresh = static_cast<char*>(HostAlloc(text->heap, capacity));
      if (fresh == nullptr) return 0;
      fresh[0] = '\0';
      text->chars = fresh;
    }
    text->capacity = static_cast<uint16_t>(capacity);
  }
  std::memcpy(text->chars + have, bytes, add);
  text->chars[total] = '\0';
  text->length = static_cast<uint16_t>(total);
  return 1;
}

uint16_t TakeText(GrowText* text, char* dest, uint16_t max) {
  uint16_t n = TextRemaining(text);
  if (max < n) n = max;
  // Also the way out for a text without storage, whose remaining length is 0; dest is then left
  // untouched.
  if (n == 0) return 0;
  std::memcpy(dest, text->chars + text->readPos, n);
  text->readPos = static_cast<uint16_t>(text->readPos + n);
  return n;
}

// The detour through a block of its own lets source and dest be the same text: its bytes are out
// of the storage before the append compacts it.
int AppendTextFrom(GrowText* dest, GrowText* source) {
  uint16_t n = TextRemaining(source);
  auto* block = static_cast<char*>(HostAlloc(dest->heap, n + 1u));
  if (block == nullptr) return 0;
  uint16_t start = source->readPos;
  uint16_t taken = TakeText(source, block, n);
  block[taken] = '\0';
  int result = AppendText(dest, block);
  // A failed append must not lose the text: it is still unread in source
  // (unless source is dest, whose append compacted it away already).
  if (result == 0 && source != dest) source->readPos = start;
  HostFree(dest->heap, block);
  return result;
}

// ---- Tokens ------------------------------------------------------------------

namespace {

// Other kinds keep plain numbers in value, which must not be freed. The value is not cleared, so a
// token may pass here only once until its fields are set anew.
void ReleaseOwned(TokenRecord* token, HostHeap heap) {
  if (token->value != 0 &&
      (token->kind == TkSwitchPreprocessor || token->kind == TkPronunciationTag ||
       token->kind == TkHostRecord)) {
    HostFree(heap, reinterpret_cast<void*>(token->value));
  }
}

}  // namespace

TokenRecord* NewToken(HostHeap heap) {
  auto* token = static_cast<TokenRecord*>(HostAlloc(heap, sizeof(TokenRecord)));
  if (token == nullptr) return nullptr;
  std::memset(token, 0, sizeof *token);
  return token;
}

int AppendToken(TokenList* list, HostHeap heap, uint32_t kind, uint32_t srcPos,
                uint32_t srcLen, uint32_t outPos, uint32_t outLen, uintptr_t value) {
  // The null pool makes TakePoolToken go straight to the heap.
  return AppendPoolToken(list, nullptr, heap, kind, srcPos, srcLen, outPos, outLen, value);
}

void FreeToken(TokenRecord* token, HostHeap heap) {
  if (token == nullptr) return;
  ReleaseOwned(token, heap);
  HostFree(heap, token);
}

void FreeTokenChain(TokenRecord* first, HostHeap heap) {
  while (first != nullptr) {
    TokenRecord* next = first->next;
    FreeToken(first, heap);
    first = next;
  }
}

// Tokens recycled into the pool must come from this same heap, because ReleaseTokenPool frees them
// all on it.
void InitTokenPool(TokenPool* pool, HostHeap heap) {
  pool->free = nullptr;
  pool->count = 0;
  pool->heap = heap;
}

void RecycleToken(TokenPool* pool, TokenRecord* token, HostHeap heap) {
  if (token == nullptr) return;
  if (pool == nullptr || pool->count >= kPoolLimit) {
    FreeToken(token, heap);
    return;
  }
  ReleaseOwned(token, heap);
  // Only next is rewritten; the other fields stay stale, which is why takers set every field or
  // zero the token.
  token->next = pool->free;
  pool->free = token;
  ++pool->count;
}

void RecycleTokenChain(TokenPool* pool, TokenRecord* first, HostHeap heap) {
  if (pool == nullptr || first == nullptr || pool->count >= kPoolLimit) {
    FreeTokenChain(first, heap);
    return;
  }
  // One walk releases what the tokens own and finds the chain's end; the
  // chain then goes onto the pool as it is linked.
  TokenRecord* last = first;
  uint32_t length = 1;
  for (;;) {
    ReleaseOwned(last, heap);
    if (last->next == nullptr) break;
    last = last->next;
    ++length;
  }
  // At least 1, since a full pool returned above; the cut below therefore has a token to end on.
  uint32_t room = kPoolLimit - pool->count;
  if (length > room) {
    // The pool keeps what it has room for; the rest, owning nothing by now,
    // goes to the heap.
    last = first;
    // With 1020 tokens pooled and a chain of 10, room is 4: last stops at the fourth token, the
    // other six are freed and the count ends at 1024.
    for (uint32_t i = 1; i < room; ++i) last = last->next;
    TokenRecord* rest = last->next;
    while (rest != nullptr) {
      TokenRecord* next = rest->next;
      // HostFree and not FreeToken: the stale value would be released a second time.
      HostFree(heap, rest);
      rest = next;
    }
    length = room;
  }
  last->next = pool->free;
  pool->free = first;
  pool->count += length;
}

void ReleaseTokenPool(TokenPool* pool) {
  TokenRecord* token = pool->free;
  while (token != nullptr) {
    TokenRecord* next = token->next;
    // Stale values of pooled tokens may still look like owned pointers, so only the block itself
    // is freed.
    HostFree(pool->heap, token);
    token = next;
  }
  pool->free = nullptr;
  pool->count = 0;
}

// ---- Expansion tokens kept apart ---------------------------------------------

namespace {

constexpr uint32_t kApartFirst = 64;
// The block doubles from 64 records and reaches this limit after nine doublings; the next request
// is refused.
constexpr uint32_t kApartLimit = 0x8000;

}  // namespace

void InitExpansionTokens(ExpansionTokens* apart, TokenPool* pool, HostHeap heap) {
  apart->records = nullptr;
  apart->start = 0;
  apart->count = 0;
  apart->capacity = 0;
  apart->pool = pool;
  apart->heap = heap;
}

// pool and heap stay set, so the array can grow again afterwards, as ClearExpansionTokens needs.
void ReleaseExpansionTokens(ExpansionTokens* apart) {
  HostFree(apart->heap, apart->records);
  apart->records = nullptr;
  apart->start = 0;
  apart->count = 0;
  apart->capacity = 0;
}

TokenRecord* AddExpansionRecordGrowing(ExpansionTokens* apart) {
  // A chunk's positions are 16-bit and every unit takes more than one
  // byte of them, so a chunk never needs more records than the limit.
  const uint32_t capacity = apart->capacity == 0 ? kApartFirst : 2 * apart->capacity;
  if (capacity > kApartLimit) return nullptr;
  auto* grown = static_cast<TokenRecord*>(
      HostRealloc(apart->heap, apart->records, capacity * static_cast<uint32_t>(sizeof(TokenRecord))));
  // Nothing has changed yet: the records held so far and their count remain valid.
  if (grown == nullptr) return nullptr;
  apart->records = grown;
  apart->capacity = capacity;
  return &apart->records[apart->count++];
}

void FreeTokenList(TokenList* list, HostHeap heap) {
  FreeTokenChain(list->head, heap);
  InitTokenList(list);
}

// ---- Output records ------------------------------------------------------------

void InitRecordList(RecordList* list) {
  list->head = nullptr;
  list->tail = nullptr;
  // The default mask lacks bit 2, so RecExpansion records are refused with -2 until SetKindMask
  // lets them in.
  list->kindMask = kDefaultKindMask;
  list->heap = nullptr;
}

// To be set before the first append and kept while the list holds nodes: ClearRecordList frees
// them all, linked host records included, on this heap.
void SetRecordHeap(RecordList* list, HostHeap heap) { list->heap = heap; }

// Affects later appends only; nodes already linked stay, and LinkRecord and PrependHeader do not
// consult the mask.
void SetKindMask(RecordList* list, uint32_t mask) { list->kindMask = mask; }

static HostRecord* NewRecordNode(RecordList* list, uint32_t kind, uint32_t srcPos,
                                 uint32_t srcLen, uint32_t value) {
  auto* node = static_cast<HostRecord*>(HostAlloc(list->heap, sizeof(HostRecord)));
  if (node == nullptr) return nullptr;
  // Leaves outPos and outLen at 0 until the caller fills them in.
  std::memset(node, 0, sizeof *node);
  node->kind = kind;
  node->srcPos = srcPos;
  node->srcLen = srcLen;
  node->value = value;
  return node;
}

void LinkRecord(RecordList* list, HostRecord* record) {
  // Cuts the record off from any chain it came in, so that tail is really the last node.
  record->next = nullptr;
  if (list->tail == nullptr) {
    list->head = record;
  } else {
    list->tail->next = record;
  }
  list->tail = record;
}

int AppendRecord(RecordList* list, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                 uint32_t value) {
  if ((kind & list->kindMask) == 0) return -2;
  // A RecWait value of 0x12345 is stored as 0x2345, while a RecPause keeps it whole.
  if (kind != RecMark && kind != RecPause) value &= 0xFFFF;
  HostRecord* node = NewRecordNode(list, kind, srcPos, srcLen, value);
  if (node == nullptr) return -1;
  LinkRecord(list, node);
  return 0;
}

// Separate from AppendRecord, which would cut the value to 16 bits.
int AppendParamRecord(RecordList* list, uint32_t srcPos, uint32_t srcLen, uint32_t value) {
  if ((list->kindMask & RecParam) == 0) return -2;
  HostRecord* node = NewRecordNode(list, RecParam, srcPos, srcLen, value);
  if (node == nullptr) return -1;
  LinkRecord(list, node);
  return 0;
}

// The new node is at head, and at tail only if the list was empty, so its output span cannot be
// set through tail as after an append.
int PrependHeader(RecordList* list, uint32_t srcPos, uint32_t srcLen, uint32_t value) {
  HostRecord* node = NewRecordNode(list, RecHeader, srcPos, srcLen, value);
  if (node == nullptr) return -1;
  LinkRecordFirst(list, node);
  return 0;
}

// The kind mask and heap survive, so the list can be filled again without another setup.
void ClearRecordList(RecordList* list) {
  HostRecord* node = list->head;
  while (node != nullptr) {
    HostRecord* next = node->next;
    HostFree(list->heap, node);
    node = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
}

}  // namespace zhg
