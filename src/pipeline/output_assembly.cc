#include "pipeline/output_assembly.h"

#include <cstring>
#include <initializer_list>

namespace zhg {
namespace {

// Tag bytes.
constexpr uint8_t kOpen = 0x1E;
constexpr uint8_t kClose = 0x1F;
constexpr uint8_t kSpellMark = 0x0F;
constexpr uint8_t kInline = 0x11;

struct Tag {
  uint8_t bytes[kMaxTagBytes];
  uint16_t size;
};

constexpr void Put(Tag* tag, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (tag->size < kMaxTagBytes) tag->bytes[tag->size++] = b;
  }
}

constexpr bool HasOwnClosingTag(uint32_t openClass) {
  return openClass == TxEmail || openClass == TxWebAddress || openClass == TxVerbatimTilde;
}

constexpr void PutOwnClosingTag(Tag* tag, uint32_t openClass) {
  if (openClass == TxEmail) Put(tag, {kClose, 'a', 'd'});
  if (openClass == TxWebAddress) Put(tag, {kClose, 'u', 'r'});
  if (openClass == TxVerbatimTilde) Put(tag, {kInline, '/', '~'});
}

constexpr void PutOpeningTag(Tag* tag, uint32_t subtype) {
  switch (subtype) {
    case TxAlphanumeric: Put(tag, {kOpen, 'L'}); break;
    case TxDigits: Put(tag, {kOpen, 'D'}); break;
    case TxEmail: Put(tag, {kOpen, 'a', 'd'}); break;
    case TxWebAddress: Put(tag, {kOpen, 'u', 'r'}); break;
    case TxWesternRegion: Put(tag, {kOpen, '/'}); break;
    case TxVerbatimPlus: Put(tag, {kOpen, '/', '+'}); break;
    case TxLookedUp: Put(tag, {kOpen, 'P'}); break;
    case TxVerbatimTilde: Put(tag, {kInline, '/', '~'}); break;
    default: break;
  }
}

// A TkText token: the open class is closed, then the new one opened.
constexpr void TextTag(TagWalk* w, uint32_t v, Tag* tag) {
  const uint32_t open = w->openClass;
  if (HasOwnClosingTag(open)) {
    PutOwnClosingTag(tag, open);
  } else if (open != 0) {
    if (v == TxSymbols) {
      if (w->spellOn && w->afterLookedUp) Put(tag, {kClose});
    } else if (v != open) {
      if (w->spellOn && !w->afterLookedUp) {
        Put(tag, {kSpellMark, 'S'});
      } else {
        Put(tag, {kClose});
      }
    }
  }
  w->afterLookedUp = v == TxLookedUp;
  switch (v) {
    case TxAlphanumeric:
    case TxDigits:
      if (open == v) break;
      if (w->spellOn) {
        Put(tag, {kSpellMark, 'S'});
      } else {
        PutOpeningTag(tag, v);
      }
      w->openClass = v;
      break;
    case TxEmail:
    case TxWebAddress:
      if (w->spellOn) {
        Put(tag, {kSpellMark, 'S'});
      } else {
        PutOpeningTag(tag, v);
      }
      w->openClass = v;
      break;
    case TxSymbols:
      if (open == TxEmail || open == TxWebAddress) {
        Put(tag, {kOpen, 'L'});
        w->openClass = TxAlphanumeric;
      } else if (open == TxLookedUp && w->spellOn) {
        Put(tag, {kSpellMark, 'S'});
      }
      break;
    case TxWesternRegion:
    case TxVerbatimPlus:
    case TxVerbatimTilde:
      PutOpeningTag(tag, v);
      w->openClass = v;
      break;
    case TxLookedUp:
      if (open == TxLookedUp) break;
      PutOpeningTag(tag, v);
      w->openClass = v;
      break;
    default:
      break;
  }
}

// The text classes a walk meets, as table indexes; kNoClass for others.
constexpr uint8_t kNoClass = 0xFF;
constexpr uint32_t kClassCount = 12;
constexpr uint8_t ClassIndexOf(uintptr_t v) {
  if (v == 0) return 0;
  if (v >= TxChinese && v <= TxWebAddress) return static_cast<uint8_t>(v - TxChinese + 1);
  if (v >= TxWesternRegion && v <= TxLookedUp) return static_cast<uint8_t>(v - TxWesternRegion + 7);
  if (v == TxVerbatimTilde) return 11;
  return kNoClass;
}
constexpr uint32_t ClassAt(uint32_t index) {
  return index == 0 ? 0 : index <= 6 ? TxChinese + index - 1 : index <= 10 ? TxWesternRegion + index - 7 : TxVerbatimTilde;
}
struct ClassIndexes {
  uint8_t of[64];
};
constexpr ClassIndexes MakeClassIndexes() {
  ClassIndexes t{};
  for (uint32_t v = 0; v < 64; ++v) t.of[v] = ClassIndexOf(v);
  return t;
}
constexpr ClassIndexes kClassIndex = MakeClassIndexes();

// The state of a tag walk as one number: the open class's index times 4,
// plus 2 when spelled, plus 1 after looked-up text. (The open class is
// always one of the classes: only text of a class opens one.)
constexpr uint32_t kWalkStates = kClassCount * 4;
constexpr uint8_t StateOf(const TagWalk& w) {
  return static_cast<uint8_t>(ClassIndexOf(w.openClass) * 4 + (w.spellOn ? 2 : 0) +
                              (w.afterLookedUp ? 1 : 0));
}
constexpr TagWalk WalkOf(uint32_t state) {
  return TagWalk{ClassAt(state / 4), (state & 2) != 0, (state & 1) != 0};
}

// A tag and the walk state after it, in one word, so that a tag can be
// copied out whole: its size and the state stand where the bytes behind
// the tag go, which what follows the tag overwrites.
struct TagEntry {
  uint8_t bytes[kMaxTagBytes];
  uint8_t size;
  uint8_t next;  // walk state after the tag
};
static_assert(sizeof(TagEntry) == 8, "an entry is copied out as one word");

constexpr TagEntry EntryOf(const Tag& tag, const TagWalk& after) {
  TagEntry e{};
  for (uint32_t i = 0; i < tag.size; ++i) e.bytes[i] = tag.bytes[i];
  e.size = static_cast<uint8_t>(tag.size);
  e.next = StateOf(after);
  return e;
}

// TextTag worked out for every walk state and text class before the run.
struct TextEntries {
  TagEntry at[kWalkStates][kClassCount];  // by walk state, class
};
constexpr TextEntries MakeTextEntries() {
  TextEntries entries{};
  for (uint32_t s = 0; s < kWalkStates; ++s) {
    for (uint32_t c = 0; c < kClassCount; ++c) {
      TagWalk w = WalkOf(s);
      Tag tag{};
      TextTag(&w, ClassAt(c), &tag);
      entries.at[s][c] = EntryOf(tag, w);
    }
  }
  return entries;
}
constexpr TextEntries kTextEntries = MakeTextEntries();

// A verbatim block start closes the open class like this.
void BlockClosingTag(const TagWalk* w, Tag* tag) {
  if (w->openClass == 0) return;
  if (HasOwnClosingTag(w->openClass)) {
    PutOwnClosingTag(tag, w->openClass);
  } else if (w->spellOn && !w->afterLookedUp) {
    Put(tag, {kSpellMark, 'S'});
  } else {
    Put(tag, {kClose});
  }
}

// Kinds the tag walk deals with itself; every other token is moved by the
// tag bytes inserted so far.
bool IsTagKind(uint32_t kind) {
  switch (kind) {
    case TkText:
    case TkVerbatimBlock:
    case TkQuote:
    case TkPartOfSpeech:
    case TkParamP:
    case TkSpell:
    case TkPronMode:
      return true;
    default:
      return false;
  }
}

// A tag waiting to go in at pos, counted in the text as it stands before
// the batch it belongs to.
struct PendingTag {
  uint32_t pos;
  Tag tag;
};

// Tags are gathered in batches so that each text byte is moved once per
// batch rather than once per tag.
constexpr uint32_t kTagBatch = 32;

// A tag's bytes at s in storage i (zeros in the type-12 counts). A tag is a
// few bytes at most: they are copied one by one.
void PutTagBytes(uint8_t* s, uint32_t i, const Tag& tag) {
  static_assert(kMaxTagBytes == 6, "one case per tag size");
  if (i == 2) {
    std::memset(s, 0, tag.size);
    return;
  }
  const uint8_t* b = tag.bytes;
  switch (tag.size) {
    case 6: s[5] = b[5]; [[fallthrough]];
    case 5: s[4] = b[4]; [[fallthrough]];
    case 4: s[3] = b[3]; [[fallthrough]];
    case 3: s[2] = b[2]; [[fallthrough]];
    case 2: s[1] = b[1]; [[fallthrough]];
    case 1: s[0] = b[0]; break;
    default: break;
  }
}

// Inserts the batch's tags (positions in text order, sizes adding up to
// added) into the text of that length, moving the text behind each of them.
void InsertTags(OutputTarget* target, uint32_t length, const PendingTag* tags, uint32_t count,
                uint32_t added) {
  uint8_t* const text = target->count > 0 ? target->storage[0] : nullptr;
  uint8_t* const annotation = target->count > 1 ? target->storage[1] : nullptr;
  // The two texts take the same tags at the same places: one walk moves
  // both, when they lie apart.
  const uintptr_t a = reinterpret_cast<uintptr_t>(text);
  const uintptr_t b = reinterpret_cast<uintptr_t>(annotation);
  const bool together = text != nullptr && annotation != nullptr &&
                        (a + target->capacity <= b || b + target->capacity <= a);
  if (together) {
    uint32_t end = length + 1;  // the stretch behind the last tag takes the NUL along
    uint32_t shift = added;
    for (uint32_t j = count; j-- > 0;) {
      const PendingTag& p = tags[j];
      if (end > p.pos) {
        MoveBytes(text + p.pos + shift, text + p.pos, end - p.pos);
        MoveBytes(annotation + p.pos + shift, annotation + p.pos, end - p.pos);
      }
      shift -= p.tag.size;
      PutTagBytes(text + p.pos + shift, 0, p.tag);
      PutTagBytes(annotation + p.pos + shift, 1, p.tag);
      end = p.pos;
    }
  }
  for (uint32_t i = 0; i < target->count && i < 3; ++i) {
    uint8_t* s = target->storage[i];
    if (s == nullptr || (i < 2 && together)) continue;
    uint32_t end = length + 1;
    uint32_t shift = added;
    for (uint32_t j = count; j-- > 0;) {
      const PendingTag& p = tags[j];
      if (end > p.pos) MoveBytes(s + p.pos + shift, s + p.pos, end - p.pos);
      shift -= p.tag.size;
      PutTagBytes(s + p.pos + shift, i, p.tag);
      end = p.pos;
    }
  }
}

// Writes tag at length (the caller checked the room) and terminates the text.
void AppendTag(OutputTarget* target, uint32_t length, const Tag& tag) {
  for (uint32_t i = 0; i < target->count && i < 3; ++i) {
    uint8_t* s = target->storage[i];
    if (s == nullptr) continue;
    PutTagBytes(s + length, i, tag);
    s[length + tag.size] = 0;
  }
}

// A segment without text shows an ART letter or the preprocessor name.
int TextlessTags(OutputTarget* target, TokenRecord* chain) {
  TokenRecord* t = chain;
  while (t != nullptr && t->kind != TkArt && t->kind != TkSwitchPreprocessor) t = t->next;
  if (t == nullptr) return 0;
  const uint8_t* bytes;
  uint8_t art[2] = {'A', static_cast<uint8_t>(t->value & 0xFF)};
  uint32_t size;
  if (t->kind == TkArt) {
    bytes = art;
    size = 2;
  } else {
    bytes = reinterpret_cast<const uint8_t*>(t->value);
    size = bytes == nullptr ? 0 : static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(bytes)));
    if (size == 0) return -1;
  }
  if (size >= target->capacity) return -1;
  for (uint32_t i = 0; i < target->count && i < 3; ++i) {
    uint8_t* s = target->storage[i];
    if (s == nullptr) continue;
    if (i == 2) {
      std::memset(s, 0, size + 1);
    } else {
      std::memcpy(s, bytes, size);
      s[size] = 0;
    }
  }
  target->length = static_cast<uint16_t>(size);
  return 0;
}

// Kinds that add nothing to the records or the header.
bool IsRecordless(uint32_t kind) {
  switch (kind) {
    case TkText:
    case TkVerbatimBlock:
    case TkQuote:
    case TkPartOfSpeech:
    case TkReadingMode:
    case TkParamP:
    case TkSpell:
    case TkPronMode:
    case TkPronunciationTag:
      return true;
    default:
      return false;
  }
}

// Voice character names (NORMAL, CALM, COMPUTER, EXCITED, LOUD, MONOTONE,
// NOPROSODY, SINGING, WHISPER) to the host's codes.
constexpr uint8_t kVoiceCode[9] = {0, 1, 5, 6, 8, 2, 4, 7, 3};

uint32_t Digit(uintptr_t n) { return static_cast<uint32_t>('0' + n) & 0xFF; }

// The tag token yields in state *walk, and the state after it.
void TokenTag(const TagWalk* walk, const TokenRecord* token, TagWalk* after, Tag* out) {
  Tag& tag = *out;
  tag.size = 0;
  *after = *walk;
  const uint8_t low = static_cast<uint8_t>(token->value & 0xFF);
  switch (token->kind) {
    case TkText:
      TextTag(after, static_cast<uint32_t>(token->value), &tag);
      break;
    case TkVerbatimBlock:
      if (token->value == 1) {
        BlockClosingTag(walk, &tag);
        Put(&tag, {kOpen, 't', 'e'});
        after->openClass = 0;
      } else {
        Put(&tag, {kClose, 't', 'e'});
      }
      break;
    case TkQuote:
      Put(&tag, {0x20, kInline, 0x22, 0x20});
      break;
    case TkPartOfSpeech:
      Put(&tag, {0x20, kInline, 0x40, low, 0x20});
      break;
    case TkParamP:
      Put(&tag, {0x20, kInline, 'P', static_cast<uint8_t>(Digit(token->value)), 0x20});
      break;
    case TkSpell:
      after->spellOn = token->value == 1;
      if (walk->afterLookedUp) break;
      if (token->value == 1) {
        Put(&tag, {kClose, kSpellMark, 'S'});
      } else {
        uint8_t x = walk->openClass == TxAlphanumeric ? 'L' : walk->openClass == TxDigits ? 'D' : 'P';
        Put(&tag, {kSpellMark, 'S', kOpen, x});
      }
      break;
    default:
      break;
  }
}

// State of one tag walk over a segment with text.
struct TagSteps {
  OutputTarget* target;
  int16_t* tagShift;
  uint32_t base;            // outPos of the segment's first byte
  uint16_t segmentLength;   // before any tag
  uint32_t length;          // with the tags so far
  uint32_t inserted;        // tag bytes so far
  int16_t shift;            // *tagShift with the tags so far
  int result;
  TagWalk walk;
  PendingTag batch[kTagBatch];
  uint32_t pending;         // tags in the batch
  uint32_t batchLength;     // the text's length before the batch
  uint32_t batchStart;      // tag bytes inserted before the batch
  // The texts the segment is copied from, while it is built by copying
  // (null once it is built in place); source bytes before `copied` are in
  // the storages with every tag before them.
  const uint8_t* source[2];
  uint32_t copied;
  uint32_t batchCopied;  // copied when the batch began
};

void StartTagSteps(TagSteps* s, OutputTarget* target, const TokenRecord* chain, int16_t* tagShift) {
  s->target = target;
  s->tagShift = tagShift;
  s->base = chain == nullptr ? 0 : chain->outPos;
  s->segmentLength = target->length;
  s->length = target->length;
  s->inserted = 0;
  s->shift = *tagShift;
  s->result = 0;
  StartTagWalk(&s->walk);
  s->pending = 0;
  s->batchLength = s->length;
  s->batchStart = 0;
  s->source[0] = s->source[1] = nullptr;
  s->copied = 0;
  s->batchCopied = 0;
}

// Copies the source bytes up to offset into the texts being built and puts
// tag behind them.
void StreamTag(TagSteps* s, uint32_t offset, const Tag& tag) {
  uint8_t* const text = s->target->storage[0];
  uint8_t* const annotation = s->target->storage[1];
  const uint32_t n = offset - s->copied;
  const uint32_t out = s->copied + s->inserted;  // where source byte `copied` goes
  MoveBytes(text + out, s->source[0] + s->copied, n);
  MoveBytes(annotation + out, s->source[1] + s->copied, n);
  PutTagBytes(text + out + n, 0, tag);
  PutTagBytes(annotation + out + n, 1, tag);
  s->copied = offset;
}

// A tag out of text order (a disordered chain) would not come out as the
// insertion in place gives it: the rest of the source goes behind the tags
// of the batches before, over what this batch has put so far, and the
// batch and every later one go in place.
void StopStreaming(TagSteps* s) {
  uint8_t* const text = s->target->storage[0];
  uint8_t* const annotation = s->target->storage[1];
  const uint32_t from = s->batchCopied;
  const uint32_t out = from + s->batchStart;
  const uint32_t rest = s->segmentLength - from;
  std::memcpy(text + out, s->source[0] + from, rest);
  std::memcpy(annotation + out, s->source[1] + from, rest);
  text[out + rest] = 0;
  annotation[out + rest] = 0;
  s->source[0] = s->source[1] = nullptr;
}

// The tag of a token of a tag kind at that offset of the segment.
void TagStep(TagSteps* s, const TokenRecord* t, uint32_t offset) {
  // Text that goes on in the open class (the most frequent case) yields no
  // tag; the walk only notes whether it was looked up.
  const uintptr_t v = t->value;
  if (t->kind == TkText && v == s->walk.openClass &&
      (v == TxAlphanumeric || v == TxDigits || v == TxLookedUp)) {
    s->walk.afterLookedUp = v == TxLookedUp;
    return;
  }
  PendingTag& p = s->batch[s->pending];
  TagWalk after;
  if (t->kind == TkText && v < 64 && kClassIndex.of[v] != kNoClass) {
    // Text from the table; a class it has not is left to TokenTag.
    const TagEntry& e = kTextEntries.at[StateOf(s->walk)][kClassIndex.of[v]];
    after = WalkOf(e.next);
    p.tag = Tag{};
    for (uint32_t i = 0; i < e.size; ++i) p.tag.bytes[i] = e.bytes[i];
    p.tag.size = e.size;
  } else {
    TokenTag(&s->walk, t, &after, &p.tag);
  }
  if (p.tag.size == 0) {
    s->walk = after;
    return;
  }
  // Keep room for the end tags; a tag that would take it is left out
  // rather than cutting the text.
  if (s->length + p.tag.size + kEndTagBytes >= s->target->capacity) {
    s->result = -1;
    return;
  }
  p.pos = offset + s->batchStart;
  if (s->source[0] != nullptr) {
    if (offset >= s->copied) {
      StreamTag(s, offset, p.tag);
    } else {
      StopStreaming(s);
    }
  }
  s->length += p.tag.size;
  s->inserted += p.tag.size;
  s->shift = static_cast<int16_t>(s->shift + p.tag.size);
  s->walk = after;
  if (++s->pending == kTagBatch) {
    if (s->source[0] == nullptr) {
      InsertTags(s->target, s->batchLength, s->batch, s->pending, s->inserted - s->batchStart);
    }
    s->pending = 0;
    s->batchLength = s->length;
    s->batchStart = s->inserted;
    s->batchCopied = s->copied;
  }
}

// Inserts what is left of the batch and appends the end tags.
int EndTagSteps(TagSteps* s) {
  OutputTarget* target = s->target;
  if (s->pending != 0 && s->source[0] == nullptr) {
    InsertTags(target, s->batchLength, s->batch, s->pending, s->inserted - s->batchStart);
  }
  if (s->source[0] != nullptr) {
    // The source bytes behind the last tag.
    const uint32_t rest = s->segmentLength - s->copied;
    const uint32_t out = s->copied + s->inserted;
    MoveBytes(target->storage[0] + out, s->source[0] + s->copied, rest);
    MoveBytes(target->storage[1] + out, s->source[1] + s->copied, rest);
    target->storage[0][out + rest] = 0;
    target->storage[1][out + rest] = 0;
  }
  *s->tagShift = s->shift;
  uint32_t length = s->length;
  int result = s->result;
  const TagWalk& walk = s->walk;
  Tag closing{};
  if (HasOwnClosingTag(walk.openClass)) {
    PutOwnClosingTag(&closing, walk.openClass);
  } else if (walk.openClass != 0) {
    Put(&closing, {kClose});
  }
  if (closing.size != 0) {
    if (length + closing.size < target->capacity) {
      AppendTag(target, length, closing);
      length += closing.size;
    } else {
      result = -1;
    }
  }
  if (walk.spellOn) {
    Tag spellEnd{};
    Put(&spellEnd, {0x20, kSpellMark, 'S', 0x20});
    if (length + spellEnd.size < target->capacity) {
      AppendTag(target, length, spellEnd);
      length += spellEnd.size;
      *s->tagShift = static_cast<int16_t>(*s->tagShift + spellEnd.size);
    } else {
      result = -1;
    }
  }
  target->length = static_cast<uint16_t>(length);
  return result;
}

// State of one walk that turns tokens into records.
struct RecordWalk {
  uint8_t header[4];
  const TokenRecord* unit;  // whose positions the header takes
  int result;
  bool ended;       // an ending control was seen: the tokens after it give nothing
  bool expansions;  // expansion records pass the mask
};

void StartRecordWalk(RecordWalk* w, const RecordList* records) {
  w->header[0] = w->header[1] = w->header[2] = w->header[3] = 0;
  w->unit = nullptr;
  w->result = 0;
  w->ended = false;
  w->expansions = (records->kindMask & RecExpansion) != 0;
}

// A TkUnitStart: the header of a unit that goes on.
inline void StartUnit(RecordWalk* w, const TokenRecord* t) {
  w->header[0] = 1;
  w->header[1] = 1;
  w->header[2] = 0;
  w->header[3] = 0;
  w->unit = t;
}

// Whether a token of that kind can add to the records or the header;
// expansion records are mostly masked out, and their tokens then pass too.
bool GivesRecord(const RecordWalk& w, uint32_t kind) {
  return kind == TkExpansion ? w.expansions : !IsRecordless(kind);
}

// The token's record or its part of the header.
void RecordToken(RecordWalk* w, TokenRecord* t, RecordList* records) {
  uint8_t* header = w->header;
  const uintptr_t v = t->value;
  int appended = -2;
  bool ended = false;
  switch (t->kind) {
    case TkHostRecord: {
      auto* record = reinterpret_cast<HostRecord*>(v);
      if (record != nullptr) {
        record->outPos = t->outPos;
        record->outLen = t->outLen;
        LinkRecord(records, record);
        t->value = 0;  // the list owns the record now
      }
      break;
    }
    case TkUnitStart:
      StartUnit(w, t);
      break;
    case TkExpansion:
      appended = AppendRecord(records, RecExpansion, t->srcPos, t->srcLen, Digit(v));
      break;
    case TkRate:
      appended = AppendParamRecord(records, t->srcPos, t->srcLen, (Digit(v) << 16) | 4);
      break;
    case TkPitch:
      appended = AppendParamRecord(records, t->srcPos, t->srcLen, (Digit(v) << 16) | 2);
      break;
    case TkVolume:
      appended = AppendParamRecord(records, t->srcPos, t->srcLen,
                                   (static_cast<uint32_t>(v & 0xFFFF) << 16) | 1);
      break;
    case TkParamS:
      appended = AppendParamRecord(records, t->srcPos, t->srcLen, (Digit(v) << 16) | 8);
      break;
    case TkVoiceCharacter: {
      uint32_t k = v < sizeof kVoiceCode ? kVoiceCode[v] : 0;
      appended = AppendParamRecord(records, t->srcPos, t->srcLen, (k << 16) | 16);
      break;
    }
    case TkWait:
      appended = AppendRecord(records, RecWait, t->srcPos, t->srcLen, Digit(v));
      break;
    case TkPause:
      appended = AppendRecord(records, RecPause, t->srcPos, t->srcLen, static_cast<uint32_t>(v));
      break;
    case TkMark:
      appended = AppendRecord(records, RecMark, t->srcPos, t->srcLen, static_cast<uint32_t>(v));
      break;
    case TkSpeaker: {
      const uintptr_t sex = v >> 16;
      if (sex == 1 || sex == 2) header[2] = static_cast<uint8_t>(sex);
      header[3] = static_cast<uint8_t>(v & 0xFF);
      break;
    }
    case TkSwitchPreprocessor:
      header[0] = 2;
      ended = true;
      break;
    case TkReset:
      header[0] = 0x80;
      header[1] = 0;
      ended = true;
      break;
    case TkArt:
      header[0] = 0x40;
      ended = true;
      break;
    case TkBeep:
      header[0] = 0x10;
      header[1] = static_cast<uint8_t>(Digit(v));
      ended = true;
      break;
    case TkTone:
      header[0] = 0x20;
      header[1] = static_cast<uint8_t>(v < 10 ? '0' + v : 'a' + v - 10);
      ended = true;
      break;
    default:
      break;
  }
  if (ended) {
    w->unit = t;  // tokens after an ending control produce no records
    w->ended = true;
    return;
  }
  if (appended == 0) {
    records->tail->outPos = t->outPos;
    records->tail->outLen = t->outLen;
  } else if (appended == -1) {
    // A record that cannot be had is left out; the walk goes on so that
    // host records and the header still reach the list.
    w->result = -1;
  }
}

// Puts the header in front of the records, in node when one is given.
inline int EndRecordWalk(const RecordWalk* w, RecordList* records, HostRecord* node) {
  const TokenRecord* unit = w->unit;
  if (unit == nullptr) return -1;
  const uint8_t* header = w->header;
  const uint32_t value = header[0] | (header[1] << 8) | (header[2] << 16) |
                         (static_cast<uint32_t>(header[3]) << 24);
  if (node != nullptr) {
    node->kind = RecHeader;
    node->srcPos = unit->srcPos;
    node->srcLen = unit->srcLen;
    node->value = value;
    LinkRecordFirst(records, node);
  } else if (PrependHeader(records, unit->srcPos, unit->srcLen, value) != 0) {
    return -1;
  }
  records->head->outPos = unit->outPos;
  records->head->outLen = unit->outLen;
  return w->result;
}

// BuildRecords, the header in node when one is given.
int WalkRecords(TokenRecord* chain, RecordList* records, HostRecord* node) {
  RecordWalk walk;
  StartRecordWalk(&walk, records);
  for (TokenRecord* t = chain; t != nullptr && !walk.ended; t = t->next) {
    if (GivesRecord(walk, t->kind)) RecordToken(&walk, t, records);
  }
  return EndRecordWalk(&walk, records, node);
}

}  // namespace

void StartTagWalk(TagWalk* walk) {
  walk->openClass = 0;
  walk->spellOn = false;
  walk->afterLookedUp = true;
}

uint16_t TagForToken(const TagWalk* walk, const TokenRecord* token, TagWalk* after,
                     uint8_t* bytes) {
  Tag tag;
  TokenTag(walk, token, after, &tag);
  if (bytes != nullptr) std::memcpy(bytes, tag.bytes, tag.size);
  return tag.size;
}

int InsertControlTags(OutputTarget* target, TokenRecord* chain, int16_t* tagShift) {
  if (target->length == 0) return TextlessTags(target, chain);
  TagSteps steps;
  StartTagSteps(&steps, target, chain, tagShift);
  for (TokenRecord* t = chain; t != nullptr; t = t->next) {
    const uint16_t offset = static_cast<uint16_t>(t->outPos - steps.base);
    // The chain is in text order: the rest lie at or beyond the segment's end.
    if (offset >= steps.segmentLength) break;
    if (IsTagKind(t->kind)) {
      TagStep(&steps, t, offset);
    } else {
      t->outPos = static_cast<uint32_t>(t->outPos + steps.shift);
    }
  }
  return EndTagSteps(&steps);
}

int BuildRecords(TokenRecord* chain, RecordList* records) {
  return WalkRecords(chain, records, nullptr);
}

namespace {

// Kinds whose tokens can own a block that their release frees.
bool OwnsBlock(uint32_t kind) {
  return kind == TkHostRecord || kind == TkSwitchPreprocessor || kind == TkPronunciationTag;
}

// How far a walk over the chain got: the last token it passed, how many it
// passed, and whether any of them may own a block.
struct ChainWalk {
  TokenRecord* last;
  uint32_t length;
  bool owning;
};

// The segment's tokens from t on, with the tags inserted by *steps; returns
// the first token at or beyond the segment's end, or null.
TokenRecord* WalkSegment(TagSteps* steps, RecordWalk* recordWalk, RecordList* records,
                         TokenRecord* t, ChainWalk* w) {
  const uint32_t base = steps->base;
  const uint16_t segmentLength = steps->segmentLength;
  const bool expansions = recordWalk->expansions;
  for (; t != nullptr; t = t->next) {
    const uint32_t kind = t->kind;
    // The most frequent kind, which gives nothing here nor, behind the
    // segment, to the records: it passes before its position is looked at.
    if (kind == TkExpansion && !expansions) {
      w->last = t;
      ++w->length;
      continue;
    }
    const uint16_t offset = static_cast<uint16_t>(t->outPos - base);
    if (offset >= segmentLength) break;
    w->last = t;
    ++w->length;
    if (IsTagKind(kind)) {
      TagStep(steps, t, offset);
    } else {
      w->owning = w->owning || OwnsBlock(kind);
      if (!recordWalk->ended && GivesRecord(*recordWalk, kind)) {
        // Only tokens that give a record need their moved position.
        t->outPos = static_cast<uint32_t>(t->outPos + steps->shift);
        RecordToken(recordWalk, t, records);
      }
    }
  }
  return t;
}

// The tokens behind the segment, from t on: their records up to an ending
// control and, when the chain's end is asked for, the rest of the chain.
void WalkBehind(RecordWalk* recordWalk, RecordList* records, TokenRecord* t, ChainWalk* w,
                ChainEnd* end) {
  for (; t != nullptr && !recordWalk->ended; t = t->next) {
    w->last = t;
    ++w->length;
    w->owning = w->owning || OwnsBlock(t->kind);
    if (GivesRecord(*recordWalk, t->kind)) RecordToken(recordWalk, t, records);
  }
  if (end != nullptr) {
    for (; t != nullptr; t = t->next) {
      w->last = t;
      ++w->length;
      w->owning = w->owning || OwnsBlock(t->kind);
    }
    end->last = w->last;
    end->length = w->length;
    end->owning = w->owning;
  }
}

// AssembleSegment over text already in the storages.
int AssembleInPlace(OutputTarget* target, TokenRecord* chain, int16_t* tagShift,
                    RecordList* records, HostRecord* header) {
  RecordWalk recordWalk;
  StartRecordWalk(&recordWalk, records);
  TagSteps steps;
  StartTagSteps(&steps, target, chain, tagShift);
  ChainWalk w{chain, 0, false};
  TokenRecord* t = WalkSegment(&steps, &recordWalk, records, chain, &w);
  WalkBehind(&recordWalk, records, t, &w, nullptr);
  const int tags = EndTagSteps(&steps);
  return EndRecordWalk(&recordWalk, records, header) != 0 || tags != 0 ? -1 : 0;
}

// The tag entry of a token of a tag kind that the text table has none for.
[[gnu::noinline]] TagEntry OtherTagEntry(uint32_t state, const TokenRecord* t) {
  const TagWalk walk = WalkOf(state);
  TagWalk after;
  Tag tag;
  TokenTag(&walk, t, &after, &tag);
  return EntryOf(tag, after);
}

// The closing tags a walk state leaves at the segment's end.
struct EndEntries {
  Tag closing[kWalkStates];
};
constexpr EndEntries MakeEndEntries() {
  EndEntries entries{};
  for (uint32_t s = 0; s < kWalkStates; ++s) {
    const uint32_t open = WalkOf(s).openClass;
    Tag& tag = entries.closing[s];
    if (HasOwnClosingTag(open)) {
      PutOwnClosingTag(&tag, open);
    } else if (open != 0) {
      Put(&tag, {kClose});
    }
  }
  return entries;
}
constexpr EndEntries kEndEntries = MakeEndEntries();
constexpr bool ClosingTagsAreShort() {
  for (const Tag& tag : kEndEntries.closing) {
    if (tag.size != 0 && tag.size != 1 && tag.size != 3) return false;
  }
  return true;
}
static_assert(ClosingTagsAreShort(), "PutShortTag writes 1 or 3 bytes");

// A tag out of text order in a segment being copied: the tags go again
// from the chain's start with TagSteps, which copies the source until it
// meets that tag and from the batch where it stands inserts in place.
// Every token before t has been dealt with but for its tag; t is the
// token of that tag, base the outPos the chain's first token had.
[[gnu::noinline]] int RestartInPlace(OutputTarget* target, const uint8_t* text,
                                     const uint8_t* annotation, TokenRecord* chain,
                                     uint32_t base, int16_t* tagShift, RecordList* records,
                                     HostRecord* header, ChainEnd* end, RecordWalk* recordWalk,
                                     TokenRecord* t, ChainWalk* w) {
  TagSteps steps;
  StartTagSteps(&steps, target, chain, tagShift);
  steps.base = base;
  steps.source[0] = text;
  steps.source[1] = annotation;
  for (TokenRecord* u = chain;; u = u->next) {
    if (IsTagKind(u->kind)) TagStep(&steps, u, static_cast<uint16_t>(u->outPos - steps.base));
    if (u == t) break;
  }
  TokenRecord* behind = WalkSegment(&steps, recordWalk, records, t->next, w);
  WalkBehind(recordWalk, records, behind, w, end);
  const int tags = EndTagSteps(&steps);
  return EndRecordWalk(recordWalk, records, header) != 0 || tags != 0 ? -1 : 0;
}

// Copies n bytes, width <= n <= 2 * width, between buffers that do not
// overlap as a head and a tail block of width bytes each.
template <uint32_t width>
inline void CopyHeadAndTail(uint8_t* dst, const uint8_t* src, uint32_t n) {
  uint8_t head[width], tail[width];
  std::memcpy(head, src, width);
  std::memcpy(tail, src + n - width, width);
  std::memcpy(dst, head, width);
  std::memcpy(dst + n - width, tail, width);
}

// Copies n bytes between buffers that do not overlap; the short stretches
// between tags are copied inline. With wide set, 16 bytes may be read and
// written whatever n is up to 16: the caller knows both lie inside the
// segment.
inline void CopyStretch(uint8_t* dst, const uint8_t* src, uint32_t n, bool wide) {
  if (n <= 16 && wide) {
    uint8_t bytes[16];
    std::memcpy(bytes, src, 16);
    std::memcpy(dst, bytes, 16);
  } else if (n > 16 && n <= 32) {
    CopyHeadAndTail<16>(dst, src, n);
  } else if (n > 32 && n <= 64) {
    // The stretch behind the last tag is mostly of this size.
    CopyHeadAndTail<32>(dst, src, n);
  } else {
    MoveBytes(dst, src, n);
  }
}

// Copies both texts from copied up to the tag at offset, then the tag
// entry e, moving the four pointers past them. What lies behind a stretch
// copied as 16 bytes, or a tag copied as its whole entry, is written again
// later: at least that much of the segment's text follows.
[[gnu::always_inline]] inline void CopyUpToTag(uint8_t** d0, uint8_t** d1, const uint8_t** s0,
                                               const uint8_t** s1, uint32_t copied,
                                               uint32_t offset, uint32_t segmentLength,
                                               const TagEntry* e) {
  const uint32_t n = offset - copied;
  const bool wide = copied + 16 <= segmentLength;
  CopyStretch(*d0, *s0, n, wide);
  CopyStretch(*d1, *s1, n, wide);
  *d0 += n;
  *d1 += n;
  *s0 += n;
  *s1 += n;
  const uint32_t size = e->size;
  if (offset + sizeof *e - 1 <= segmentLength) {
    uint8_t word[sizeof *e];
    std::memcpy(word, e, sizeof word);
    std::memcpy(*d0, word, sizeof word);
    std::memcpy(*d1, word, sizeof word);
  } else {
    std::memcpy(*d0, e->bytes, size);
    std::memcpy(*d1, e->bytes, size);
  }
  *d0 += size;
  *d1 += size;
}

// A tag of up to 3 bytes (a closing tag), byte by byte.
inline void PutShortTag(uint8_t* dst, const Tag& tag) {
  dst[0] = tag.bytes[0];
  if (tag.size == 3) {
    dst[1] = tag.bytes[1];
    dst[2] = tag.bytes[2];
  }
}

// The closing tag of the walk's last state, if any, at `at` of both texts,
// moving at past it; false when it does not fit the capacity and is left
// out.
inline bool PutClosingTag(uint8_t* out0, uint8_t* out1, uint32_t* at, int32_t capacity,
                          const Tag& closing) {
  if (closing.size == 0) return true;
  if (static_cast<int32_t>(*at + closing.size) >= capacity) return false;
  PutShortTag(out0 + *at, closing);
  PutShortTag(out1 + *at, closing);
  *at += closing.size;
  return true;
}

// AssembleSegmentFrom for storages that lie apart: the texts are built by
// copying the source between the tags. The walk is kept in locals: the
// tags come from the tables whole, and nothing goes through the target
// until the end.
int AssembleCopying(OutputTarget* target, const uint8_t* text, const uint8_t* annotation,
                    TokenRecord* chain, int16_t* tagShift, RecordList* records,
                    HostRecord* header, ChainEnd* end) {
  RecordWalk recordWalk;
  StartRecordWalk(&recordWalk, records);
  const bool expansions = recordWalk.expansions;
  const uint32_t base = chain == nullptr ? 0 : chain->outPos;
  const uint32_t segmentLength = target->length;
  const int32_t capacity = target->capacity;
  // A tag goes in while the tag bytes stay below this (room for the end
  // tags is kept).
  const int32_t room = capacity - kEndTagBytes - static_cast<int32_t>(segmentLength);
  const int16_t shift = *tagShift;
  uint8_t* const out0 = target->storage[0];
  uint8_t* const out1 = target->storage[1];
  uint32_t copied = 0;    // source bytes in the storages
  uint32_t inserted = 0;  // tag bytes in the storages
  // Where the next bytes go and come from.
  uint8_t* d0 = out0;
  uint8_t* d1 = out1;
  const uint8_t* s0 = text;
  const uint8_t* s1 = annotation;
  uint32_t state = StateOf(TagWalk{0, false, true});
  int result = 0;
  TokenRecord* last = chain;
  uint32_t length = 0;
  bool owning = false;
  TokenRecord* t = chain;
  if (t != nullptr && t->kind == TkUnitStart) {
    // A segment's chain starts so, before any tag.
    t->outPos = static_cast<uint32_t>(t->outPos + shift);
    StartUnit(&recordWalk, t);
    length = 1;
    t = t->next;
  }
  for (; t != nullptr; t = t->next) {
    const uint32_t kind = t->kind;
    if (kind == TkExpansion && !expansions) {
      last = t;
      ++length;
      continue;
    }
    const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
    if (offset >= segmentLength) break;
    last = t;
    ++length;
    // The entry is read where it stands: its fields load from the table
    // side by side.
    const TagEntry* e;
    TagEntry other;
    const uintptr_t v = t->value;
    if (kind == TkText && v < 64 && kClassIndex.of[v] != kNoClass) {
      e = &kTextEntries.at[state][kClassIndex.of[v]];
    } else if (IsTagKind(kind)) {
      other = OtherTagEntry(state, t);
      e = &other;
    } else {
      owning = owning || OwnsBlock(kind);
      if (!recordWalk.ended && GivesRecord(recordWalk, kind)) {
        t->outPos = static_cast<uint32_t>(t->outPos + static_cast<int16_t>(shift + inserted));
        if (kind == TkUnitStart) {
          // Every segment's first token: its part of the header is taken
          // here.
          StartUnit(&recordWalk, t);
        } else {
          RecordToken(&recordWalk, t, records);
        }
      }
      continue;
    }
    // Read before the copies, which may store anywhere as far as the
    // compiler knows.
    const uint32_t size = e->size;
    const uint32_t next = e->next;
    if (size == 0) {
      state = next;
      continue;
    }
    // A tag that would take the room of the end tags is left out rather
    // than cutting the text.
    if (static_cast<int32_t>(inserted + size) >= room) {
      result = -1;
      continue;
    }
    if (offset < copied) {
      ChainWalk w{last, length, owning};
      return RestartInPlace(target, text, annotation, chain, base, tagShift, records, header,
                            end, &recordWalk, t, &w);
    }
    CopyUpToTag(&d0, &d1, &s0, &s1, copied, offset, segmentLength, e);
    copied = offset;
    inserted += size;
    state = next;
  }
  if (t != nullptr) {
    ChainWalk w{last, length, owning};
    WalkBehind(&recordWalk, records, t, &w, end);
  } else if (end != nullptr) {
    // The segment took the chain to its end.
    end->last = last;
    end->length = length;
    end->owning = owning;
  }
  // The source behind the last tag, then the end tags.
  const uint32_t rest = segmentLength - copied;
  CopyStretch(d0, s0, rest, false);
  CopyStretch(d1, s1, rest, false);
  uint32_t at = segmentLength + inserted;
  int16_t endShift = static_cast<int16_t>(shift + inserted);
  if (!PutClosingTag(out0, out1, &at, capacity, kEndEntries.closing[state])) result = -1;
  if (WalkOf(state).spellOn) {
    static const uint8_t kSpellEnd[4] = {0x20, kSpellMark, 'S', 0x20};
    if (static_cast<int32_t>(at + 4) < capacity) {
      std::memcpy(out0 + at, kSpellEnd, 4);
      std::memcpy(out1 + at, kSpellEnd, 4);
      at += 4;
      endShift = static_cast<int16_t>(endShift + 4);
    } else {
      result = -1;
    }
  }
  out0[at] = 0;
  out1[at] = 0;
  target->length = static_cast<uint16_t>(at);
  *tagShift = endShift;
  return EndRecordWalk(&recordWalk, records, header) != 0 || result != 0 ? -1 : 0;
}

// AssembleCopying for the usual chain: a TkUnitStart and text tokens of the
// table's classes in text order, none behind the segment, whose tags all
// fit. Such a chain gives the header alone and needs neither the record
// walk nor the restart. True when the chain is one and the segment is
// built; false, with nothing changed but storage bytes that the walk for
// any chain writes again, otherwise. With known set the caller vouches for
// the kinds and the positions (a plain chain): only the classes are tested.
template <bool known>
bool AssemblePlain(OutputTarget* target, const uint8_t* text, const uint8_t* annotation,
                   TokenRecord* chain, int16_t* tagShift, RecordList* records,
                   HostRecord* header, ChainEnd* end, int* result) {
  if (!known && (chain == nullptr || chain->kind != TkUnitStart)) return false;
  const uint32_t base = chain->outPos;
  const uint32_t segmentLength = target->length;
  const int32_t capacity = target->capacity;
  const int32_t room = capacity - kEndTagBytes - static_cast<int32_t>(segmentLength);
  uint8_t* const out0 = target->storage[0];
  uint8_t* const out1 = target->storage[1];
  uint32_t copied = 0;
  uint32_t inserted = 0;
  uint8_t* d0 = out0;
  uint8_t* d1 = out1;
  const uint8_t* s0 = text;
  const uint8_t* s1 = annotation;
  uint32_t state = StateOf(TagWalk{0, false, true});
  TokenRecord* last = chain;
  uint32_t length = 1;
  for (TokenRecord* t = chain->next; t != nullptr; t = t->next) {
    const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
    const uintptr_t v = t->value;
    if ((!known && (offset >= segmentLength || t->kind != TkText)) || v >= 64 ||
        kClassIndex.of[v] == kNoClass) {
      return false;
    }
    last = t;
    ++length;
    const TagEntry* e = &kTextEntries.at[state][kClassIndex.of[v]];
    const uint32_t size = e->size;
    const uint32_t next = e->next;
    if (size == 0) {
      state = next;
      continue;
    }
    if (static_cast<int32_t>(inserted + size) >= room || offset < copied) return false;
    CopyUpToTag(&d0, &d1, &s0, &s1, copied, offset, segmentLength, e);
    copied = offset;
    inserted += size;
    state = next;
  }
  const uint32_t rest = segmentLength - copied;
  CopyStretch(d0, s0, rest, false);
  CopyStretch(d1, s1, rest, false);
  // Text tokens leave spelled reading off: only the closing tag can follow.
  uint32_t at = segmentLength + inserted;
  int outcome = 0;
  if (!PutClosingTag(out0, out1, &at, capacity, kEndEntries.closing[state])) outcome = -1;
  out0[at] = 0;
  out1[at] = 0;
  target->length = static_cast<uint16_t>(at);
  const int16_t shift = *tagShift;
  *tagShift = static_cast<int16_t>(shift + inserted);
  chain->outPos = static_cast<uint32_t>(chain->outPos + shift);
  if (end != nullptr) {
    end->last = last;
    end->length = length;
    end->owning = false;
  }
  RecordWalk recordWalk;
  StartRecordWalk(&recordWalk, records);
  StartUnit(&recordWalk, chain);
  *result = EndRecordWalk(&recordWalk, records, header) != 0 || outcome != 0 ? -1 : 0;
  return true;
}

}  // namespace

int AssembleSegment(OutputTarget* target, TokenRecord* chain, int16_t* tagShift,
                    RecordList* records, HostRecord* header) {
  if (target->length == 0) {
    const int tags = TextlessTags(target, chain);
    return WalkRecords(chain, records, header) != 0 || tags != 0 ? -1 : 0;
  }
  return AssembleInPlace(target, chain, tagShift, records, header);
}

int AssembleSegmentFrom(OutputTarget* target, const char* text, const char* annotation,
                        TokenRecord* chain, int16_t* tagShift, RecordList* records,
                        HostRecord* header, ChainEnd* end, bool plain) {
  const uint32_t length = target->length;
  uint8_t* const out0 = target->storage[0];
  uint8_t* const out1 = target->storage[1];
  const uintptr_t a = reinterpret_cast<uintptr_t>(out0);
  const uintptr_t b = reinterpret_cast<uintptr_t>(out1);
  const bool apart = target->count >= 2 && out0 != nullptr && out1 != nullptr &&
                     (a + target->capacity <= b || b + target->capacity <= a);
  if (length == 0 || !apart) {
    if (end != nullptr) {
      // Not known: the chain is released by a walk.
      end->last = nullptr;
      end->length = 0;
      end->owning = true;
    }
    // Copied first and assembled in place, as storages that share memory
    // need.
    for (uint32_t i = 0; i < 2 && i < target->count; ++i) {
      uint8_t* s = target->storage[i];
      if (s == nullptr) continue;
      std::memcpy(s, i == 0 ? text : annotation, length);
      s[length] = 0;
    }
    return AssembleSegment(target, chain, tagShift, records, header);
  }
  int result = 0;
  const auto* const from0 = reinterpret_cast<const uint8_t*>(text);
  const auto* const from1 = reinterpret_cast<const uint8_t*>(annotation);
  if (plain ? AssemblePlain<true>(target, from0, from1, chain, tagShift, records, header, end,
                                  &result)
            : AssemblePlain<false>(target, from0, from1, chain, tagShift, records, header, end,
                                   &result)) {
    return result;
  }
  return AssembleCopying(target, reinterpret_cast<const uint8_t*>(text),
                         reinterpret_cast<const uint8_t*>(annotation), chain, tagShift, records,
                         header, end);
}

}  // namespace zhg
