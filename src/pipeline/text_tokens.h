// Shared text, token and output-record utilities: the three small types that
// carry all text and token information through the pipeline. Every block
// comes from a HostHeap through the host memory services.
#ifndef ZHG_PIPELINE_TEXT_TOKENS_H
#define ZHG_PIPELINE_TEXT_TOKENS_H

#include <cstdint>
#include <cstring>

#include "zhg_nrmpp.h"

namespace zhg {

// Token kinds (ORDER KINDS: values are part of the pipeline's contract).
enum TokenKind : uint32_t {
  TkHostRecord = 1,
  TkSwitchPreprocessor = 2,
  TkUnitStart = 3,
  TkExpansion = 4,
  TkVerbatimBlock = 5,
  TkText = 6,
  TkQuote = 7,
  TkPartOfSpeech = 8,
  TkReadingMode = 9,
  TkRate = 10,
  TkPitch = 11,
  TkVolume = 12,
  TkParamS = 13,
  TkSpeaker = 14,
  TkWait = 15,
  TkReset = 16,
  TkParamP = 17,
  TkSpell = 19,
  TkPronMode = 20,
  TkVoiceCharacter = 21,
  TkArt = 22,
  TkPause = 23,
  TkBeep = 24,
  TkTone = 25,
  TkMark = 26,
  TkPronunciationTag = 28,
};

// Text subtypes: the value of a TkText token.
enum TextSubtype : uint32_t {
  TxChinese = 16,
  TxAlphanumeric = 17,
  TxDigits = 18,
  TxSymbols = 19,
  TxEmail = 20,
  TxWebAddress = 21,
  TxWesternRegion = 32,
  TxVerbatimPlus = 33,
  TxBopomofo = 34,
  TxLookedUp = 35,
  TxVerbatimTilde = 48,
};

// ---- GrowText -------------------------------------------------------------

constexpr uint16_t kGrowTextLimit = 65534;  // longest string a text can hold

struct GrowText {
  char* chars;        // NUL-terminated storage; null until something is held
  uint16_t capacity;  // storage size in bytes, 0 without storage
  uint16_t readPos;   // first byte not yet taken out
  uint16_t length;    // bytes held before the NUL, so appends need not measure
  HostHeap heap;      // heap of the storage and of the record itself
};

// memmove for a stretch of bytes: the short ones, as between tags or a
// lexicon's outputs, are moved inline, every byte read before any is written.
inline void MoveBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n > 16) {
    std::memmove(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n != 0) {
    const uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// An empty text, or null when heap is 0 or the record cannot be allocated.
GrowText* NewText(HostHeap heap);
// Releases storage and record and nulls *text; tolerates null.
void FreeText(GrowText** text);
// True without storage or when nothing is left unread.
inline bool TextIsEmpty(const GrowText* text) {
  return text->chars == nullptr || text->chars[text->readPos] == '\0';
}
// Length of the unread part; 0 without storage.
inline uint16_t TextRemaining(const GrowText* text) {
  if (text->chars == nullptr) return 0;
  return static_cast<uint16_t>(text->length - text->readPos);
}
// Appends a NUL-terminated string: 1 on success, 0 when the text would pass
// 65534 bytes or cannot grow (it then keeps its compacted old contents).
int AppendText(GrowText* text, const char* string);
// The same for length bytes that hold no NUL, without measuring them.
inline int AppendTextBytes(GrowText* text, const char* bytes, uint16_t length);
// AppendTextBytes for bytes whose source owns TextBlockSpan(length) bytes
// from their start (the bytes behind the length may hold anything).
inline int AppendTextBlocks(GrowText* text, const char* bytes, uint16_t length);
// AppendTextBytes when the bytes do not simply fit behind the held ones:
// compacts, grows the storage or refuses.
int AppendTextBytesGrowing(GrowText* text, const char* bytes, uint16_t length);
// Empties the text and keeps its storage for the next appends.
void ClearText(GrowText* text);
// Moves the unread part to the start of the storage.
void CompactText(GrowText* text);
// Copies min(max, remaining) unread bytes to dest (no NUL) and consumes them.
uint16_t TakeText(GrowText* text, char* dest, uint16_t max);
// Appends the whole unread part of source to dest; on success source is read
// to its end. 0 when the temporary block cannot be had or the append fails;
// source is then unchanged.
int AppendTextFrom(GrowText* dest, GrowText* source);

// Most appends land in storage that has room and nothing taken out: those
// need neither compaction nor a call. A capacity above the new length also
// keeps the length within kGrowTextLimit.
inline int AppendTextBytes(GrowText* text, const char* bytes, uint16_t length) {
  uint32_t total = uint32_t{text->length} + length;
  if (text->readPos != 0 || total >= text->capacity) {
    return AppendTextBytesGrowing(text, bytes, length);
  }
  char* end = text->chars + text->length;
  std::memcpy(end, bytes, length);
  end[length] = '\0';
  text->length = static_cast<uint16_t>(total);
  return 1;
}

// AppendTextBlocks copies whole blocks: a first one of kTextFirstBlock
// bytes, which most unit texts fit, then kTextBlock bytes at a time.
constexpr uint32_t kTextFirstBlock = 128;
constexpr uint32_t kTextBlock = 64;

// Bytes AppendTextBlocks reads from its source and writes behind the held
// bytes for an append of length bytes.
constexpr uint32_t TextBlockSpan(uint32_t length) {
  return length <= kTextFirstBlock ? kTextFirstBlock
                                   : (length + kTextBlock - 1) / kTextBlock * kTextBlock;
}

// A short text with room to spare behind it (capacities run in steps of
// 256 bytes) goes without a call and without a branch on its length; the
// rest goes through AppendTextBytesGrowing, which copies with memcpy.
inline int AppendTextBlocks(GrowText* text, const char* bytes, uint16_t length) {
  if (text->readPos != 0 || text->length + TextBlockSpan(length) >= text->capacity) {
    return AppendTextBytesGrowing(text, bytes, length);
  }
  char* end = text->chars + text->length;
  std::memcpy(end, bytes, kTextFirstBlock);
  for (uint32_t at = kTextFirstBlock; at < length; at += kTextBlock) {
    std::memcpy(end + at, bytes + at, kTextBlock);
  }
  end[length] = '\0';
  text->length = static_cast<uint16_t>(text->length + length);
  return 1;
}

// ---- Tokens ------------------------------------------------------------------

struct TokenRecord {
  uint32_t kind;
  uint32_t srcPos;    // position of the span in the input stream
  uint32_t srcLen;
  uint32_t outPos;    // position in the text being built (16-bit values)
  uint32_t outLen;
  uintptr_t value;    // number, subtype, or pointer (kinds 1, 2, 28)
  TokenRecord* next;
};

// Ownership of value: kinds 2 and 28 own a NUL-terminated text block; kind 1
// owns its HostRecord until BuildRecords links the record into a RecordList
// and clears the value. Freeing a token releases what it owns.
struct TokenList {
  TokenRecord* head;
  TokenRecord* tail;
};

inline void InitTokenList(TokenList* list) {
  list->head = nullptr;
  list->tail = nullptr;
}
// A zeroed token, or null.
TokenRecord* NewToken(HostHeap heap);
// Appends a new token after tail: 0, or -1 when allocation fails.
int AppendToken(TokenList* list, HostHeap heap, uint32_t kind, uint32_t srcPos,
                uint32_t srcLen, uint32_t outPos, uint32_t outLen, uintptr_t value);
// Links an unlinked token after tail (its next is cleared).
inline void LinkToken(TokenList* list, TokenRecord* token) {
  token->next = nullptr;
  if (list->tail == nullptr) {
    list->head = token;
  } else {
    list->tail->next = token;
  }
  list->tail = token;
}
// Unlinks and returns the first token; the list must not be empty.
inline TokenRecord* UnlinkFront(TokenList* list) {
  TokenRecord* token = list->head;
  list->head = token->next;
  if (list->head == nullptr) list->tail = nullptr;
  token->next = nullptr;
  return token;
}
// Releases every token of the list with what it owns; the list ends empty.
void FreeTokenList(TokenList* list, HostHeap heap);
// The same for a detached chain given by its first token.
void FreeTokenChain(TokenRecord* first, HostHeap heap);
// Releases one unlinked token with what it owns.
void FreeToken(TokenRecord* token, HostHeap heap);

// Blank tokens kept for reuse, so that a stream's steady state does not take
// every token from the host heap and give it back. Each block came from
// HostAlloc on heap; ReleaseTokenPool returns them all. A null pool stands
// for none: the operations below then go to the heap directly.
struct TokenPool {
  TokenRecord* free;
  uint32_t count;
  HostHeap heap;
};

void InitTokenPool(TokenPool* pool, HostHeap heap);
// A token from the pool with its fields as they were left, else a zeroed
// one from heap; null when neither has one.
inline TokenRecord* TakePoolToken(TokenPool* pool, HostHeap heap) {
  if (pool == nullptr || pool->free == nullptr) return NewToken(heap);
  TokenRecord* token = pool->free;
  pool->free = token->next;
  --pool->count;
  return token;
}
// A zeroed token from the pool, else from heap; null when neither has one.
inline TokenRecord* NewPoolToken(TokenPool* pool, HostHeap heap) {
  TokenRecord* token = TakePoolToken(pool, heap);
  if (token != nullptr) std::memset(token, 0, sizeof *token);
  return token;
}
// Sets every field of a token that is to be linked last in a list.
inline void SetToken(TokenRecord* token, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                     uint32_t outPos, uint32_t outLen, uintptr_t value) {
  token->kind = kind;
  token->srcPos = srcPos;
  token->srcLen = srcLen;
  token->outPos = outPos;
  token->outLen = outLen;
  token->value = value;
  token->next = nullptr;
}
// AppendToken with the token taken by TakePoolToken. Every field is set, so
// a token from the pool needs no zeroing first.
inline int AppendPoolToken(TokenList* list, TokenPool* pool, HostHeap heap, uint32_t kind,
                           uint32_t srcPos, uint32_t srcLen, uint32_t outPos, uint32_t outLen,
                           uintptr_t value) {
  TokenRecord* token = TakePoolToken(pool, heap);
  if (token == nullptr) return -1;
  SetToken(token, kind, srcPos, srcLen, outPos, outLen, value);
  LinkToken(list, token);
  return 0;
}
// AppendPoolToken for a list known to have a tail: the token goes behind
// it. Returns the token, or null when none can be had.
inline TokenRecord* AppendPoolTokenAtTail(TokenList* list, TokenPool* pool, HostHeap heap,
                                          uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                                          uint32_t outPos, uint32_t outLen, uintptr_t value) {
  TokenRecord* token = TakePoolToken(pool, heap);
  if (token == nullptr) return nullptr;
  SetToken(token, kind, srcPos, srcLen, outPos, outLen, value);
  list->tail->next = token;
  list->tail = token;
  return token;
}
// FreeToken that keeps the token block in the pool while it has room.
void RecycleToken(TokenPool* pool, TokenRecord* token, HostHeap heap);
// RecycleToken for every token of a detached chain.
void RecycleTokenChain(TokenPool* pool, TokenRecord* first, HostHeap heap);
// Bounds what a pool keeps after a burst of tokens (a long unit) has gone.
constexpr uint32_t kPoolLimit = 1024;

// RecycleTokenChain for a chain of length tokens ending at last, none of
// which owns anything: while the pool has room for them all, the chain goes
// onto it as it is linked, without a walk.
inline void RecycleOwnerlessChain(TokenPool* pool, TokenRecord* first, TokenRecord* last,
                                  uint32_t length, HostHeap heap) {
  if (pool == nullptr || first == nullptr || length > kPoolLimit - pool->count) {
    RecycleTokenChain(pool, first, heap);
    return;
  }
  last->next = pool->free;
  pool->free = first;
  pool->count += length;
}
// Frees every kept block; the pool ends empty.
void ReleaseTokenPool(TokenPool* pool);

// ---- Expansion tokens kept apart ---------------------------------------------

// TkExpansion tokens the expanders keep out of their output list, as an
// array of records rather than linked tokens: the segments of the chunk
// look at them only where a cut goes, and only those put back into a list
// become tokens of their own. Each record holds in value the token of the
// list it stands behind, so that the list can be put together as it would
// have been (MergeExpansionTokens); its next is not used. The records own
// nothing; the array's block comes from heap.
struct ExpansionTokens {
  TokenRecord* records;  // count records in a block of capacity, or null
  uint32_t start;        // records before it went out with a segment
  uint32_t count;
  uint32_t capacity;
  TokenPool* pool;       // where the tokens put back come from; null for the heap
  HostHeap heap;
};

// Whether records are left apart.
inline bool HasExpansionRecords(const ExpansionTokens* apart) {
  return apart->start != apart->count;
}
// An empty array whose block and tokens come from heap and pool.
void InitExpansionTokens(ExpansionTokens* apart, TokenPool* pool, HostHeap heap);
// Frees the block; the array ends empty.
void ReleaseExpansionTokens(ExpansionTokens* apart);
// Records a cleared array keeps its block for: more than most chunks have.
constexpr uint32_t kApartKeep = 1024;
// Forgets every record; a block grown past what a usual chunk needs is
// released, so that one long chunk does not keep its size.
inline void ClearExpansionTokens(ExpansionTokens* apart) {
  apart->start = 0;
  apart->count = 0;
  if (apart->capacity > kApartKeep) ReleaseExpansionTokens(apart);
}
// AddExpansionRecord for a full array: grows the block; null when it cannot.
TokenRecord* AddExpansionRecordGrowing(ExpansionTokens* apart);
// The next record of the array (its fields as they were left), or null when
// the array cannot grow. It stays where it is until the next one is added.
inline TokenRecord* AddExpansionRecord(ExpansionTokens* apart) {
  if (apart->count == apart->capacity) return AddExpansionRecordGrowing(apart);
  return &apart->records[apart->count++];
}

// ---- Output records ------------------------------------------------------------

// Record kinds are bits.
enum RecordKind : uint32_t {
  RecHeader = 1,
  RecExpansion = 2,
  RecMark = 8,
  RecParam = 16,
  RecPause = 32,
  RecWait = 128,
};

constexpr uint32_t kDefaultKindMask = 0xFFF9;

// Nodes are HostRecords: an OutputRecord followed by the link.
struct RecordList {
  HostRecord* head;
  HostRecord* tail;
  uint32_t kindMask;  // kinds that may be appended
  HostHeap heap;
};

void InitRecordList(RecordList* list);
void SetRecordHeap(RecordList* list, HostHeap heap);
void SetKindMask(RecordList* list, uint32_t mask);
// -2 when kind shares no bit with kindMask, -1 when the node cannot be had,
// else 0 with the node at tail (value keeps 32 bits for kinds 8 and 32, its
// low 16 bits otherwise). The caller sets outPos/outLen of the tail.
int AppendRecord(RecordList* list, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                 uint32_t value);
// Kind 16, tested against bit 0x10, all 32 bits of value.
int AppendParamRecord(RecordList* list, uint32_t srcPos, uint32_t srcLen, uint32_t value);
// A kind-1 node in front of head, regardless of kindMask: 0 or -1.
int PrependHeader(RecordList* list, uint32_t srcPos, uint32_t srcLen, uint32_t value);
// Links an existing node (a host record) at the tail.
void LinkRecord(RecordList* list, HostRecord* record);
// Links a record before the head.
inline void LinkRecordFirst(RecordList* list, HostRecord* record) {
  record->next = list->head;
  list->head = record;
  if (list->tail == nullptr) list->tail = record;
}
// Releases every node, host records included.
void ClearRecordList(RecordList* list);

}  // namespace zhg

#endif  // ZHG_PIPELINE_TEXT_TOKENS_H
