// Scanner engine: the input buffer with the host's input contract, the unit
// bookkeeping, and the actions of the text rules and of the embedded control
// sequences. The automaton itself is generated from rules.re.
//
// Bounds: one match holds at most kBufferLimit - 1 bytes (a longer one is
// cut: the rule is chosen on what fits), and the text of one unit at most
// kUnitTextLimit bytes (a match that would pass it starts the next unit), so
// that the expanded text of a unit stays within the 16-bit text positions
// downstream.
//
// Memory: a Scan call that cannot get memory returns kScanFailed before the
// step that needed it (unit start, rule action, buffer growth, hand-over)
// changes anything, and the next call retries that step; nothing is lost.
#include "scanner/scanner.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

namespace zhg {

namespace {

#include "scanner_conditions.h"

constexpr uint32_t kFirstBufferSize = 2048;
constexpr uint32_t kBufferLimit = 8192;     // largest buffer; a match fits below it
constexpr uint32_t kPieceLimit = 1024;      // most bytes asked of the host at once
constexpr uint32_t kUnitTextLimit = 12288;  // most text bytes of one unit
constexpr uint32_t kAddressLimit = 128;     // longer words and addresses are dropped
constexpr uint32_t kActionTokens = 3;       // most tokens one action creates
constexpr uint32_t kUnitHeadTokens = 5;     // most tokens BeginUnit creates
constexpr uint32_t kCopySlack = 32;         // bytes behind buffer and unit text for CopyMatch
                                            // and the 16-byte block checks

static_assert(kBufferLimit - 1 <= kUnitTextLimit, "a single match must fit an empty unit");
static_assert(kUnitTextLimit < kGrowTextLimit, "a unit must fit a GrowText");
static_assert(TextBlockSpan(kUnitTextLimit) <= kUnitTextLimit + 1 + kCopySlack,
              "a unit text is handed over in whole blocks");

// The condition enum comes from rules.re (ORDER CONDITIONS: the numbers are
// the start conditions of the scanner's description).
static_assert(ScText == 0 && ScWestern == 1 && ScLineText == 2 && ScLineWestern == 3 &&
                  ScAfterSentence == 4 && ScAfterWesternEnd == 5 && ScAfterWesternSpace == 6 &&
                  ScEscape == 7 && ScTag == 8 && ScTagEnd == 9 && ScVerbatimPlus == 10 &&
                  ScVerbatimTilde == 11 && ScVerbatimBlock == 12,
              "condition numbers");

// Results of MatchRule beside rule numbers.
constexpr int32_t kNeedInput = -1;
constexpr int32_t kRuleEndOfInput = 200;

// Shortcut ran the action of a rule that closes the unit: Scan returns 1
// or 2.
constexpr int32_t kClosedWith1 = -3;
constexpr int32_t kClosedWith2 = -4;

// Results of an action beside the results of Scan.
constexpr int32_t kContinue = -100;  // go on matching
constexpr int32_t kRetry = -101;     // no memory; nothing done, run again later

// Buffer status.
constexpr uint32_t kBufferNew = 0;
constexpr uint32_t kBufferNormal = 1;
constexpr uint32_t kBufferEndPending = 2;  // the host said end; use up what is held

}  // namespace

struct Scanner {
  // The unit under construction.
  char* text;                // unit text, NUL-terminated; kUnitTextLimit + 1 bytes + slack
  uint32_t textLen;
  TokenList unit;            // its first token is the TkUnitStart
  TokenList nextUnit;        // tokens met after a sentence end
  TokenList held;            // tokens of the current action, not yet placed
  TokenList* target;         // unit or nextUnit
  TokenRecord* mergeTok;     // text token a following single-byte piece extends
  TokenRecord* tagToken;     // last token made by the current backslash tag
  uint32_t spaceSeen;
  uint32_t singleByteLast;
  uint32_t extendTag;
  // Positions: inputPos counts input bytes consumed, outputPos text bytes
  // appended, both since creation or reset.
  uint32_t escInPos;
  uint32_t inputPos;
  uint32_t escOutPos;
  uint32_t outputPos;
  uint32_t mapSrc;           // srcPos of the last placed host record
  uint32_t mapIn;            // its input position
  uint32_t textMode;         // bit 0 Western region, bit 1 line reading mode
  uint32_t resumeCondition;
  uint32_t spellOn;
  uint32_t pronOn;
  uint32_t condition;        // start condition of the next match
  uint32_t len;              // length of the match whose action runs
  HostHeap heap;
  const InputDescriptor* input;
  uintptr_t callbackContext;
  // Input buffer: data from bytes to lim, then two NUL sentinels, then
  // kCopySlack bytes. Every byte of it is defined (zero when the buffer is
  // had or grown), so the 16-byte block checks may read past the sentinels.
  uint8_t* bytes;
  uint32_t size;             // capacity without the sentinels
  uint8_t* tok;              // start of the current match
  uint8_t* cur;
  uint8_t* mar;              // end of the last accepting prefix
  uint8_t* lim;
  int32_t lexState;          // automaton state of an interrupted match, -1 none
  uint32_t accept;           // rule of the last accepting prefix (automaton's own)
  uint32_t status;
  HostRecord* records;       // delivered host records not yet placed, in order
  HostRecord* recordsTail;
  bool fillPending;          // the automaton waits for more input
  bool nulSeen;              // a NUL byte came with the input since the last reset
  // Retry after a failed allocation.
  int32_t pendingRule;       // matched rule whose action is still to run, 0 none
  bool reserveFailed;        // the automaton could not top up the reserve for the match
  bool handOverPending;      // a closed unit still to be handed over
  int32_t handOverResult;
  TokenRecord* spare;        // own blank tokens of the reserve (see Reserve), owning nothing
  uint32_t spareCount;
  TokenPool* pool;           // source of blank tokens besides the heap; may be null
  bool shortcutsOff;         // the automaton matches all running text itself
  EchoSink echo;
  void* echoContext;
};

namespace {

// Actions that the automaton runs itself (see below).
inline bool QuickSpace(Scanner* s, uint8_t* cur);
inline bool QuickWord(Scanner* s, uint8_t* cur);
inline bool QuickChinese(Scanner* s, uint8_t* cur);
inline bool QuickSentenceEnd(Scanner* s, uint8_t* cur, int32_t rule);
int32_t Shortcut(Scanner* s);

// Whether a new match goes to the hand-written loops first.
inline bool ShortcutApplies(const Scanner* s) {
  return (s->condition == ScText || s->condition == ScLineText || s->condition == ScAfterSentence) &&
         !s->shortcutsOff;
}

#include "scanner_automaton.inc"

// ---- Tokens and lists ---------------------------------------------------------

// The reserve: the scanner's own blank tokens and the pool's, which it takes
// as they are used (moving them over at once would chase every link).
// Nothing else takes from the pool while a Scan call runs.
uint32_t Available(const Scanner* s) {
  return s->spareCount + (s->pool != nullptr ? s->pool->count : 0);
}

// At least n tokens in the reserve: false when the heap has too few.
bool Reserve(Scanner* s, uint32_t n) {
  while (Available(s) < n) {
    TokenRecord* token = NewToken(s->heap);
    if (token == nullptr) return false;
    token->next = s->spare;
    s->spare = token;
    ++s->spareCount;
  }
  return true;
}

// A token from the reserve (callers reserved enough beforehand), with its
// fields as they were left: the caller sets them all. The scanner's own
// come first; they are there only when the pool ran short.
inline TokenRecord* TakeToken(Scanner* s) {
  TokenRecord* token = s->spare;
  if (token != nullptr) {
    s->spare = token->next;
    --s->spareCount;
    return token;
  }
  TokenPool* pool = s->pool;
  token = pool->free;
  pool->free = token->next;
  --pool->count;
  return token;
}

// A token from the reserve (callers reserved enough beforehand).
TokenRecord* MakeToken(Scanner* s, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                       uint32_t outPos, uint32_t outLen, uintptr_t value) {
  TokenRecord* token = TakeToken(s);
  SetToken(token, kind, srcPos, srcLen, outPos, outLen, value);
  return token;
}

void MoveAll(TokenList* from, TokenList* to) {
  if (from->head == nullptr) return;
  if (to->tail == nullptr) {
    to->head = from->head;
  } else {
    to->tail->next = from->head;
  }
  to->tail = from->tail;
  from->head = nullptr;
  from->tail = nullptr;
}

void Unlink(TokenList* list, TokenRecord* token) {
  TokenRecord* before = nullptr;
  for (TokenRecord* t = list->head; t != nullptr; before = t, t = t->next) {
    if (t != token) continue;
    if (before == nullptr) {
      list->head = t->next;
    } else {
      before->next = t->next;
    }
    if (list->tail == t) list->tail = before;
    t->next = nullptr;
    return;
  }
}

void FreeRecords(Scanner* s) {
  while (s->records != nullptr) {
    HostRecord* next = s->records->next;
    HostFree(s->heap, s->records);
    s->records = next;
  }
  s->recordsTail = nullptr;
}

// ---- Positions -------------------------------------------------------------------

// Source position of the current match start in the host's coordinates.
uint32_t SrcPos(const Scanner* s) { return s->inputPos + s->mapSrc - s->mapIn; }

bool AfterSentence(uint32_t condition) {
  return condition == ScAfterSentence || condition == ScAfterWesternEnd ||
         condition == ScAfterWesternSpace;
}

// ---- Input buffer and host contract ----------------------------------------------

void EndData(Scanner* s, uint32_t count) {
  s->lim = s->bytes + count;
  s->lim[0] = 0;
  s->lim[1] = 0;
}

// Empties the buffer; the next match reads afresh from the host.
void FlushBuffer(Scanner* s) {
  s->tok = s->cur = s->mar = s->bytes;
  EndData(s, 0);
  s->status = kBufferNew;
}

// Asks the host for at most room bytes at dest: 0 with *count bytes read
// (possibly none), 1 when the host has nothing ready now, -1 for an answer
// that counts as the end of the input.
int ReadInput(Scanner* s, uint8_t* dest, uint32_t* count, uint32_t room) {
  uint32_t slot = room & 0xFFFF;
  HostRecord* controls = nullptr;
  uint32_t result;
  if (s->input->mode == 1) {
    result = s->input->read.mode1(s->callbackContext, &slot, dest, &controls);
  } else {
    result = s->input->read.mode0(s->callbackContext, &slot, dest);
  }
  *count = 0;
  switch (result & 0x7F) {
    case 0x00:
      break;
    case 0x70:
      return 0;
    case 0x71:
      return 1;
    default:
      return -1;
  }
  // A host that claims more than it was offered is held to the offer.
  *count = slot & 0xFFFF;
  if (*count > room) *count = room;
  if (controls != nullptr) {
    if (s->recordsTail == nullptr) {
      s->records = controls;
    } else {
      s->recordsTail->next = controls;
    }
    HostRecord* last = controls;
    while (last->next != nullptr) last = last->next;
    s->recordsTail = last;
  }
  return 0;
}

enum class Fill { kMore, kNothing, kSuspended, kFailed };

// Moves the match pointers so that the match starts at start (the bytes are
// moved there). A marker left from an earlier match means nothing and goes
// to the match start.
void Rebase(Scanner* s, uint8_t* start) {
  s->cur = start + (s->cur - s->tok);
  s->mar = s->mar >= s->tok ? start + (s->mar - s->tok) : start;
  s->tok = start;
}

// Refills the buffer behind the current match, which moves to its start.
// kNothing: no more bytes come for this match (end of input, a host that
// said end, or a match that fills the largest buffer); the automaton then
// settles on what it has.
Fill ReadMore(Scanner* s) {
  uint32_t keep = static_cast<uint32_t>(s->lim - s->tok);
  if (s->tok != s->bytes) {
    std::memmove(s->bytes, s->tok, keep);
    Rebase(s, s->bytes);
  }
  if (s->status == kBufferEndPending) {
    if (keep == 0) {
      FlushBuffer(s);
    } else {
      EndData(s, keep);
    }
    return Fill::kNothing;
  }
  uint32_t room = s->size - keep - 1;
  if (room == 0) {
    if (s->size >= kBufferLimit) {
      EndData(s, keep);
      return Fill::kNothing;
    }
    uint32_t size = s->size * 2;
    EndData(s, keep);
    size_t curAt = static_cast<size_t>(s->cur - s->bytes);
    size_t marAt = static_cast<size_t>(s->mar - s->bytes);
    auto* grown = static_cast<uint8_t*>(HostRealloc(s->heap, s->bytes, size + 2 + kCopySlack));
    if (grown == nullptr) return Fill::kFailed;
    std::memset(grown + s->size + 2 + kCopySlack, 0, size - s->size);
    s->bytes = s->tok = grown;
    s->cur = grown + curAt;
    s->mar = grown + marAt;
    s->size = size;
    room = size - keep - 1;
  }
  if (room > kPieceLimit) room = kPieceLimit;
  uint32_t count = 0;
  int result = ReadInput(s, s->bytes + keep, &count, room);
  // Ctrl-Z bytes at the end of every piece are end-of-file marks, not text.
  while (count > 0 && s->bytes[keep + count - 1] == 0x1A) --count;
  if (count > 0 && std::memchr(s->bytes + keep, 0, count) != nullptr) s->nulSeen = true;
  if (count == 0) {
    if (result == 1) {
      EndData(s, keep);
      return Fill::kSuspended;
    }
    if (keep == 0) {
      FlushBuffer(s);
    } else {
      EndData(s, keep);
      s->status = kBufferEndPending;
    }
    return Fill::kNothing;
  }
  s->status = kBufferNormal;
  EndData(s, keep + count);
  return Fill::kMore;
}

// Hands the bytes after the current match back to the host; they are no
// longer this scanner's, so the buffer is emptied.
void GiveBack(Scanner* s) {
  uint32_t count = static_cast<uint32_t>(s->lim - s->cur);
  if (s->input->unread != nullptr) s->input->unread(s->callbackContext, count, s->cur);
  FlushBuffer(s);
}

// ---- Unit bookkeeping -------------------------------------------------------------

// Host records that the current action places: those whose input position
// lies inside the match, or all of them when the input ends here.
uint32_t RecordsDue(const Scanner* s, bool all) {
  uint32_t n = 0;
  for (const HostRecord* r = s->records; r != nullptr; r = r->next) {
    if (!all && r->outPos >= s->inputPos + s->len) break;
    ++n;
  }
  return n;
}

// Merges the host records inside the match (all of them with all) and the
// held tokens into the target list in output order. With flag 1 the match
// was copied one to one, so a record keeps its offset inside the match.
void PlaceRecords(Scanner* s, int flag, bool all) {
  while (s->records != nullptr && (all || s->records->outPos < s->inputPos + s->len)) {
    HostRecord* record = s->records;
    s->records = record->next;
    if (s->records == nullptr) s->recordsTail = nullptr;
    record->next = nullptr;
    uint32_t at = record->outPos;
    s->mapSrc = record->srcPos;
    s->mapIn = at;
    uint32_t outPos = s->outputPos;
    // A record whose position was passed already stands at the match start.
    if (flag == 1 && !all && at > s->inputPos) outPos += at - s->inputPos;
    while (s->held.head != nullptr && s->held.head->outPos < outPos) {
      TokenRecord* t = s->held.head;
      s->held.head = t->next;
      if (s->held.head == nullptr) s->held.tail = nullptr;
      LinkToken(s->target, t);
    }
    LinkToken(s->target, MakeToken(s, TkHostRecord, record->srcPos, record->srcLen, outPos,
                                record->outLen, reinterpret_cast<uintptr_t>(record)));
  }
}

// Most matches come without a record: no call for them.
void PlaceTokens(Scanner* s, int flag, bool all = false) {
  if (s->records != nullptr) PlaceRecords(s, flag, all);
  MoveAll(&s->held, s->target);
}

TokenRecord* Hold(Scanner* s, uint32_t kind, uint32_t srcPos, uint32_t srcLen, uint32_t outPos,
                  uint32_t outLen, uintptr_t value) {
  TokenRecord* token = MakeToken(s, kind, srcPos, srcLen, outPos, outLen, value);
  LinkToken(&s->held, token);
  return token;
}

// A token of a control sequence: it spans the input from the escape byte to
// the end of the current match and takes no text.
TokenRecord* HoldControl(Scanner* s, uint32_t kind, uintptr_t value) {
  return Hold(s, kind, s->escInPos + s->mapSrc - s->mapIn, s->inputPos + s->len - s->escInPos,
              s->escOutPos, s->outputPos - s->escOutPos, value);
}

// Starts a unit unless one is under way: false when its tokens cannot be had.
bool BeginUnit(Scanner* s) {
  if (s->textLen > 0 || s->unit.head != nullptr) return true;
  if (!Reserve(s, kUnitHeadTokens)) return false;
  TokenList* unit = &s->unit;
  TokenList* next = &s->nextUnit;
  if (next->head == nullptr) {
    uint32_t p = SrcPos(s);
    uint32_t o = s->outputPos;
    LinkToken(unit, MakeToken(s, TkUnitStart, p, 0, o, 0, 0));
    // Most units start in plain running text, with no state to restate.
    if ((s->spellOn | (s->textMode & 1) | s->pronOn) != 0 || s->condition >= ScVerbatimPlus) {
      if (s->spellOn == 1) LinkToken(unit, MakeToken(s, TkSpell, p, 0, o, 0, 1));
      if ((s->textMode & 1) != 0) {
        LinkToken(unit, MakeToken(s, TkText, p, 0, o, 0, TxWesternRegion));
      } else if (s->condition == ScVerbatimPlus) {
        LinkToken(unit, MakeToken(s, TkText, p, 0, o, 0, TxVerbatimPlus));
      } else if (s->condition == ScVerbatimTilde) {
        LinkToken(unit, MakeToken(s, TkText, p, 0, o, 0, TxVerbatimTilde));
      }
      // A block that a unit end cut continues as a block.
      if (s->condition == ScVerbatimBlock) {
        LinkToken(unit, MakeToken(s, TkVerbatimBlock, p, 0, o, 0, 1));
      }
      if (s->pronOn != 0) LinkToken(unit, MakeToken(s, TkPronMode, p, 0, o, 0, s->pronOn));
    }
  } else {
    uint32_t p = next->head->srcPos;
    uint32_t o = next->head->outPos;
    LinkToken(unit, MakeToken(s, TkUnitStart, p, 0, o, 0, 0));
    // One walk finds the first spell and pronunciation tokens and the last
    // pronunciation value. Dropping a first pronunciation token of value 0
    // leaves that value as it is: the token is the last one of its kind, or
    // a later one gives the value.
    TokenRecord* spell = nullptr;
    TokenRecord* pron = nullptr;
    uintptr_t lastPron = 0;
    for (TokenRecord* t = next->head; t != nullptr; t = t->next) {
      if (t->kind == TkSpell) {
        if (spell == nullptr) spell = t;
      } else if (t->kind == TkPronMode) {
        if (pron == nullptr) pron = t;
        lastPron = t->value;
      }
    }
    if (spell == nullptr && s->spellOn != 0) {
      LinkToken(unit, MakeToken(s, TkSpell, p, 0, o, 0, s->spellOn));
    } else if (spell != nullptr && spell->value == 0) {
      Unlink(next, spell);
      RecycleToken(s->pool, spell, s->heap);
    }
    const TokenRecord* last = next->tail;
    bool lastIsText = last != nullptr && last->kind == TkText;
    if (((s->textMode & 1) != 0 && !lastIsText) ||
        ((s->textMode & 1) == 0 && lastIsText && last->value <= TxWesternRegion)) {
      LinkToken(unit, MakeToken(s, TkText, p, 0, o, 0, TxWesternRegion));
    }
    if (pron != nullptr && pron->value == 0) {
      Unlink(next, pron);
      RecycleToken(s->pool, pron, s->heap);
    }
    if (s->pronOn != 0 && s->pronOn != lastPron) {
      LinkToken(unit, MakeToken(s, TkPronMode, p, 0, o, 0, s->pronOn));
    }
    MoveAll(next, unit);
  }
  s->target = unit;
  s->spaceSeen = 1;
  s->mergeTok = nullptr;
  return true;
}

bool Silent(uint32_t kind) {
  return kind == TkExpansion || kind == TkText || kind == TkReadingMode || kind == TkSpell ||
         kind == TkPronMode;
}

// A unit without text whose tokens call for output gets one space of text,
// and its mere state tokens go.
void ClaimTextless(Scanner* s) {
  if (s->textLen > 0 || s->unit.head == nullptr) return;
  bool claims = false;
  for (const TokenRecord* t = s->unit.head->next; t != nullptr; t = t->next) {
    if (!Silent(t->kind)) claims = true;
  }
  if (!claims) return;
  TokenRecord* before = s->unit.head;
  while (before->next != nullptr) {
    TokenRecord* t = before->next;
    if (!Silent(t->kind)) {
      before = t;
      continue;
    }
    before->next = t->next;
    if (s->unit.tail == t) s->unit.tail = before;
    if (s->mergeTok == t) s->mergeTok = nullptr;
    if (s->tagToken == t) s->tagToken = nullptr;
    RecycleToken(s->pool, t, s->heap);
  }
  s->text[0] = ' ';
  s->text[1] = '\0';
  s->textLen = 1;
  s->outputPos += 1;
}

void MergeNextUnit(Scanner* s) {
  MoveAll(&s->nextUnit, &s->unit);
  s->target = &s->unit;
}

// Gives the unit's first token the lengths of the unit, up to the first
// token of the next unit when there is one.
void CloseUnitHead(Scanner* s, uint32_t srcEnd) {
  TokenRecord* head = s->unit.head;
  if (head == nullptr) return;
  const TokenRecord* next = s->nextUnit.head;
  head->srcLen = (next != nullptr ? next->srcPos : srcEnd) - head->srcPos;
  head->outLen = (next != nullptr ? next->outPos : s->outputPos) - head->outPos;
}

// CLOSE: the unit ends here with the given value; the Scan loop hands it
// over and returns result.
int32_t Close(Scanner* s, uint32_t value, int32_t result) {
  CloseUnitHead(s, SrcPos(s));
  if (s->unit.head != nullptr) s->unit.head->value = value;
  return result;
}

// Moves the closed unit to out: false when out's text cannot take it (the
// unit then stays closed, for the next call to hand over).
inline bool HandOver(Scanner* s, ScanOutput* out) {
  if (s->textLen > 0 &&
      AppendTextBlocks(out->text, s->text, static_cast<uint16_t>(s->textLen)) == 0) {
    return false;
  }
  *out->tokens = s->unit;
  InitTokenList(&s->unit);
  s->textLen = 0;
  s->text[0] = '\0';
  return true;
}

// ---- Rule action helpers --------------------------------------------------------------

void Advance(Scanner* s) { s->inputPos += s->len; }

void Select(Scanner* s, uint32_t condition) { s->condition = condition; }

// PUT-BACK: the match is scanned again from its first byte.
void PutBack(Scanner* s) {
  s->cur = s->tok;
  s->len = 0;
}

// An input NUL reads as 0x01 in copies (a NUL would end the text early).
void ReplaceNuls(char* dest, uint32_t n) {
  char* nul = static_cast<char*>(std::memchr(dest, 0, n));
  while (nul != nullptr) {
    *nul = 0x01;
    nul = static_cast<char*>(std::memchr(nul + 1, 0, n - static_cast<uint32_t>(nul + 1 - dest)));
  }
}

// A copy of n bytes as a NUL-terminated block (see ReplaceNuls). Only input
// that held a NUL needs the search.
inline void CopyBytes(const Scanner* s, char* dest, const uint8_t* from, uint32_t n) {
  std::memcpy(dest, from, n);
  dest[n] = '\0';
  if (s->nulSeen) ReplaceNuls(dest, n);
}

// CopyBytes of the match into the unit text. Matches are short: they go
// in blocks of 16 bytes, at least two (most matches fit them: no branch on
// the length), which may run into the kCopySlack bytes behind the
// buffer and the text, done before a copy of unknown length would start.
inline void CopyMatch(Scanner* s, const uint8_t* from, uint32_t n) {
  char* dest = s->text + s->textLen;
  std::memcpy(dest, from, 32);
  for (uint32_t at = 32; at < n; at += 16) std::memcpy(dest + at, from + at, 16);
  dest[n] = '\0';
  if (s->nulSeen) ReplaceNuls(dest, n);
}

// COPY: the match goes into the unit text one to one.
inline void Copy(Scanner* s, int flag) {
  CopyMatch(s, s->tok, s->len);
  s->textLen += s->len;
  PlaceTokens(s, flag);
  s->outputPos += s->len;
}

// CopyChinese and MergeText link a new text token into into: the held
// tokens, or, when nothing is held and no record is due, the target list
// itself, where PlaceTokens would move the token unchanged.
inline void CopyChinese(Scanner* s, TokenList* into) {
  LinkToken(into, MakeToken(s, TkText, SrcPos(s), s->len, s->outputPos, s->len, TxChinese));
  Copy(s, 1);
}

// MERGE-17 (and the bopomofo variant): adjacent single-byte pieces with
// nothing skipped between them form one token.
inline void MergeText(Scanner* s, uint32_t value, TokenList* into) {
  TokenRecord* m = s->mergeTok;
  if (s->singleByteLast == 1 && s->spaceSeen == 0 && m != nullptr && m->value == value) {
    m->srcLen = SrcPos(s) + s->len - m->srcPos;
    m->outLen = s->outputPos + s->len - m->outPos;
  } else {
    s->mergeTok = MakeToken(s, TkText, SrcPos(s), s->len, s->outputPos, s->len, value);
    LinkToken(into, s->mergeTok);
  }
}

void Stretch(Scanner* s) {
  TokenRecord* m = s->mergeTok;
  if (m == nullptr) return;
  m->srcLen = SrcPos(s) + s->len - m->srcPos;
  m->outLen = s->outputPos - m->outPos;
}

void SentenceEnd(Scanner* s) {
  Select(s, ScAfterSentence);
  s->target = &s->nextUnit;
}

bool InSet(uint8_t byte, const char* set) { return byte != 0 && std::strchr(set, byte) != nullptr; }

constexpr char kOpenWrap[] = "\"'()<>[]{}-`";
constexpr char kCloseWrap[] = "\"'()<>[]{}-`,";

// ADDRESS and ADDRESS-END: the wrapping punctuation goes to text tokens of
// its own around the address proper.
void Address(Scanner* s, uint32_t subtype, bool sentenceEnd) {
  const uint8_t* m = s->tok;
  uint32_t len = s->len;
  uint32_t lead = 0;
  while (lead < len && InSet(m[lead], kOpenWrap)) ++lead;
  uint32_t end = sentenceEnd ? len - 2 : len - 1;
  if (sentenceEnd) {
    while (end > 0 && InSet(m[end], ".?!")) --end;
  }
  while (end > 0 && InSet(m[end], kCloseWrap)) --end;
  uint32_t src = SrcPos(s);
  uint32_t out = s->outputPos;
  if (lead > 0) Hold(s, TkText, src, lead, out, lead, TxAlphanumeric);
  uint32_t core = end - lead + 1;
  s->mergeTok = Hold(s, TkText, src + lead, core, out + lead, core, subtype);
  if (sentenceEnd || end < len - 1) {
    uint32_t rest = len - 1 - end;
    s->mergeTok = Hold(s, TkText, src + end + 1, rest, out + end + 1, rest, TxAlphanumeric);
  }
  Copy(s, 1);
}

// The value of the digits from the first digit of the match on, saturated
// at 32 bits.
uint32_t MatchNumber(const Scanner* s) {
  const uint8_t* p = s->tok;
  const uint8_t* end = s->cur;
  while (p < end && (*p < '0' || *p > '9')) ++p;
  uint64_t n = 0;
  for (; p < end; ++p) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

uint32_t Clamp(uint32_t n, uint32_t low, uint32_t high) {
  return n < low ? low : (n > high ? high : n);
}

// A mark number must fit 32 bits as written: at most ten digits, and ten
// only up to 4294967295.
bool MarkFits(const Scanner* s) {
  const uint8_t* p = s->tok;
  while (*p < '0' || *p > '9') ++p;
  uint32_t digits = static_cast<uint32_t>(s->cur - p);
  return digits < 10 || (digits == 10 && std::memcmp(p, "4294967295", 10) <= 0);
}

// The unit has text and this match would take it past its limit.
bool UnitFull(const Scanner* s) {
  return s->textLen > 0 && s->textLen + s->len > kUnitTextLimit;
}

// Ends a full unit before the match, which then starts the next unit.
int32_t EndFullUnit(Scanner* s) {
  PutBack(s);
  MergeNextUnit(s);
  return Close(s, 0, 1);
}

// ---- Text rule actions -----------------------------------------------------------------

int32_t Finish(Scanner* s) {
  Select(s, ScText);
  PlaceTokens(s, 0, true);
  ClaimTextless(s);
  MergeNextUnit(s);
  return Close(s, 3, 0);
}

int32_t LineEnd(Scanner* s) {
  PlaceTokens(s, 0);
  Advance(s);
  if (s->textLen == 0) return kContinue;
  return Close(s, 2, 2);
}

// A boundary after a sentence end closes the unit. Without text (the
// sentence was dropped as too long, or a reset came in conditions 4 to 6)
// there is nothing to end: an empty unit would read as the end of the
// input downstream. The tokens met so far then stay with the unit.
int32_t CloseAfterSentence(Scanner* s, uint32_t condition) {
  Select(s, condition);
  if (s->textLen == 0) {
    MergeNextUnit(s);
    return kContinue;
  }
  return Close(s, 0, 1);
}

int32_t ControlAction(Scanner* s, int32_t rule);

// Actions of the text rules; the others are control sequence rules.
int32_t TextAction(Scanner* s, int32_t rule) {
  switch (rule) {
    case 4:
    case 5:
    case 7:
    case 104:
    case 105:
    case 106: {
      // Addresses and words; the rules below 100 end a sentence as well.
      // Over-long matches are consumed without text or token.
      bool endsSentence = rule < 100;
      if (s->len <= kAddressLimit) {
        if (UnitFull(s)) return EndFullUnit(s);
        if (rule == 7 || rule == 106) {
          MergeText(s, TxAlphanumeric, &s->held);
          Copy(s, 1);
        } else {
          Address(s, rule == 4 || rule == 104 ? TxEmail : TxWebAddress, endsSentence);
        }
      } else {
        PlaceTokens(s, 0);
      }
      s->spaceSeen = 0;
      s->singleByteLast = 1;
      if (endsSentence) SentenceEnd(s);
      break;
    }
    case 6:
      if (UnitFull(s)) return EndFullUnit(s);
      CopyChinese(s, &s->held);
      SentenceEnd(s);
      break;
    case 8:
      if (UnitFull(s)) return EndFullUnit(s);
      MergeText(s, TxAlphanumeric, &s->held);
      s->spaceSeen = 0;
      Copy(s, 1);
      SentenceEnd(s);
      break;
    case 9:
      PlaceTokens(s, 0);
      Advance(s);
      if (s->textLen == 0) return kContinue;
      return Close(s, 0, 2);
    case 10:
      if (UnitFull(s)) return EndFullUnit(s);
      Copy(s, 1);
      s->target = &s->nextUnit;
      Select(s, ScAfterWesternEnd);
      break;
    case 70:
      PlaceTokens(s, 0);
      Select(s, ScAfterWesternSpace);
      break;
    case 71:
    case 76:
    case 77:
    case 83:
    case 88:
    case 93:
    case 107:
    case 108:
      PlaceTokens(s, 0);
      if (rule == 83 || rule == 107 || rule == 108) s->spaceSeen = 1;
      break;
    case 75:
      PutBack(s);
      MergeNextUnit(s);
      Select(s, s->textMode);
      return kContinue;
    case 81:
      PutBack(s);
      return CloseAfterSentence(s, s->textMode);
    case 82:
      PlaceTokens(s, 0);
      MergeNextUnit(s);
      Advance(s);
      return CloseAfterSentence(s, s->textMode);
    case 87:
      PutBack(s);
      return CloseAfterSentence(s, s->textMode);
    case 89:
    case 109:
      return LineEnd(s);
    case 90:
    case 91:
    case 92:
      if (UnitFull(s)) return EndFullUnit(s);
      Copy(s, rule == 90 ? 0 : 1);
      break;
    case 100:
    case 101:
    case 102:
      if (UnitFull(s)) return EndFullUnit(s);
      s->singleByteLast = 0;
      s->spaceSeen = 0;
      CopyChinese(s, &s->held);
      break;
    case 103:
      if (UnitFull(s)) return EndFullUnit(s);
      MergeText(s, TxBopomofo, &s->held);
      s->singleByteLast = 1;
      s->spaceSeen = 0;
      Copy(s, 1);
      break;
    case 110:
      if (UnitFull(s)) return EndFullUnit(s);
      CopyChinese(s, &s->held);
      break;
    case 111:
      if (UnitFull(s)) return EndFullUnit(s);
      MergeText(s, TxAlphanumeric, &s->held);
      s->spaceSeen = 0;
      Copy(s, 1);
      break;
    case 112:
    case 113:
      PlaceTokens(s, 0);
      s->singleByteLast = 1;
      s->spaceSeen = 1;
      break;
    default:
      return ControlAction(s, rule);
  }
  Advance(s);
  return kContinue;
}

// ---- Control sequence actions ----------------------------------------------------------

void OpenEscape(Scanner* s, uint32_t resume, uint32_t condition) {
  s->resumeCondition = resume;
  Select(s, condition);
  s->escInPos = s->inputPos;
  s->escOutPos = s->outputPos;
  s->tagToken = nullptr;
}

void Resume(Scanner* s) {
  PlaceTokens(s, 0);
  Select(s, s->resumeCondition);
}

void TagDone(Scanner* s) {
  if (s->held.tail != nullptr) s->tagToken = s->held.tail;
  PlaceTokens(s, 0);
  Select(s, ScTagEnd);
}

// UNIT-BREAK-EARLY: a region or block opened after a sentence end starts the
// next unit.
int32_t UnitBreakEarly(Scanner* s) {
  Advance(s);
  if (!AfterSentence(s->resumeCondition)) return kContinue;
  if (s->textLen == 0) {
    MergeNextUnit(s);
    return kContinue;
  }
  CloseUnitHead(s, SrcPos(s) - s->len);
  s->unit.head->value = 0;
  return 1;
}

void ResetAll(Scanner* s) {
  if (s->spellOn != 0) {
    HoldControl(s, TkSpell, 0);
    s->spellOn = 0;
  }
  if (s->pronOn != 0) {
    HoldControl(s, TkPronMode, 0);
    s->pronOn = 0;
  }
  s->textMode &= ~2u;
  if (!AfterSentence(s->resumeCondition)) s->resumeCondition = s->textMode;
}

int32_t ReadingMode(Scanner* s) {
  uint32_t n = Clamp(MatchNumber(s), 1, 3);
  uint32_t value = n == 1 ? 3 : (n == 2 ? 1 : 4);
  if (n == 2) s->textMode &= ~2u;
  if (n == 3) s->textMode |= 2u;
  Select(s, s->textMode);
  HoldControl(s, TkReadingMode, value);
  PlaceTokens(s, 0);
  Advance(s);
  if (!AfterSentence(s->resumeCondition)) return kContinue;
  if (s->textLen == 0) {
    MergeNextUnit(s);
    return kContinue;
  }
  return Close(s, 0, 1);
}

int32_t WesternToggle(Scanner* s) {
  if ((s->textMode & 1) == 0) {
    s->mergeTok = Hold(s, TkText, s->escInPos + s->mapSrc - s->mapIn, 0, s->escOutPos, 0,
                       TxWesternRegion);
  } else {
    Stretch(s);
  }
  s->textMode ^= 1u;
  PlaceTokens(s, 0);
  Select(s, s->textMode);
  return UnitBreakEarly(s);
}

// SWITCH: the rest of the input belongs to another preprocessor.
int32_t Switch(Scanner* s, const uint8_t* name, char* copy) {
  uint32_t n = static_cast<uint32_t>(s->cur - name);
  CopyBytes(s, copy, name, n);
  HoldControl(s, TkSwitchPreprocessor, reinterpret_cast<uintptr_t>(copy));
  PlaceTokens(s, 0, true);
  ClaimTextless(s);
  MergeNextUnit(s);
  Advance(s);
  int32_t result = Close(s, 3, 0);
  GiveBack(s);
  Select(s, ScText);
  return result;
}

// The block for an owned copy of the match tail from name on.
char* NameBlock(Scanner* s, const uint8_t* name) {
  return static_cast<char*>(HostAlloc(s->heap, static_cast<uint32_t>(s->cur - name) + 1));
}

uint32_t EscapeValue(const Scanner* s, int32_t rule) {
  uint32_t n = MatchNumber(s);
  switch (rule) {
    case 24:
    case 27:
    case 28:
    case 43:
    case 45:
    case 46:
      return n > 9 ? 9 : n;
    case 33:
    case 51:
      return Clamp(n, 1, 10000000);
    default:
      return Clamp(n, 1, 9);
  }
}

uint32_t EscapeKind(int32_t rule) {
  switch (rule) {
    case 19: case 38: return TkRate;
    case 20: case 39: return TkPitch;
    case 21: case 40: return TkVolume;
    case 22: case 41: return TkParamS;
    case 24: case 43: return TkWait;
    case 26: return TkParamP;
    case 27: case 45: return TkBeep;
    case 28: case 46: return TkTone;
    default: return TkPause;
  }
}

int32_t ControlAction(Scanner* s, int32_t rule) {
  const uint8_t* m = s->tok;
  uint8_t last = s->cur[-1];
  switch (rule) {
    case 1:
    case 2:
      OpenEscape(s, s->textMode, rule == 1 ? ScEscape : ScTag);
      if (rule == 2) s->extendTag = 1;
      break;
    case 3:
    case 74:
    case 80:
    case 86: {
      char* copy = NameBlock(s, m);
      if (copy == nullptr) return kRetry;
      CopyBytes(s, copy, m, s->len);
      Hold(s, TkPronunciationTag, SrcPos(s), s->len, s->outputPos, 0,
           reinterpret_cast<uintptr_t>(copy));
      PlaceTokens(s, 0);
      break;
    }
    case 72:
    case 73:
    case 78:
    case 79:
    case 84:
    case 85: {
      uint32_t resume = rule < 76 ? ScAfterWesternEnd
                                  : (rule < 82 ? ScAfterWesternSpace : ScAfterSentence);
      bool tag = rule == 73 || rule == 79 || rule == 85;
      PlaceTokens(s, 0);
      OpenEscape(s, resume, tag ? ScTag : ScEscape);
      break;
    }
    case 11:
      PlaceTokens(s, 0);
      Advance(s);
      if (s->textLen == 0) {
        Select(s, s->textMode);
        return kContinue;
      }
      if (AfterSentence(s->resumeCondition)) MergeNextUnit(s);
      Select(s, s->textMode);
      return Close(s, 1, s->textMode <= 1 ? 1 : 2);
    case 12:
      PlaceTokens(s, 0);
      MergeNextUnit(s);
      Select(s, s->textMode);
      break;
    case 13:
      Select(s, ScVerbatimBlock);
      HoldControl(s, TkVerbatimBlock, 1);
      PlaceTokens(s, 0);
      return UnitBreakEarly(s);
    case 14: {
      bool tilde = last == '~';
      Select(s, tilde ? ScVerbatimTilde : ScVerbatimPlus);
      s->mergeTok = Hold(s, TkText, s->escInPos + s->mapSrc - s->mapIn, 0, s->escOutPos, 0,
                         tilde ? TxVerbatimTilde : TxVerbatimPlus);
      PlaceTokens(s, 0);
      return UnitBreakEarly(s);
    }
    case 15:
      return WesternToggle(s);
    case 16:
      HoldControl(s, TkQuote, 0);
      Resume(s);
      break;
    case 17:
      HoldControl(s, TkPartOfSpeech, last);
      Resume(s);
      break;
    case 18:
      return ReadingMode(s);
    case 23:
    case 42: {
      const uint8_t* p = s->cur - 1;
      while (*p >= '0' && *p <= '9') --p;
      uint32_t sex = (*p == 'F' || *p == 'f') ? 0x20000 : 0x10000;
      HoldControl(s, TkSpeaker, Clamp(MatchNumber(s), 1, 9) + sex);
      if (rule == 23) {
        Resume(s);
      } else {
        TagDone(s);
      }
      break;
    }
    case 25:
    case 44:
      ResetAll(s);
      HoldControl(s, TkReset, 0);
      if (rule == 25) {
        Resume(s);
      } else {
        TagDone(s);
      }
      break;
    case 29:
    case 30:
    case 47:
    case 48:
      HoldControl(s, TkTone, 10u + (last | 0x20u) - 'a');
      if (rule < 40) {
        Resume(s);
      } else {
        TagDone(s);
      }
      break;
    case 31:
    case 49:
      HoldControl(s, TkArt, last);
      if (rule == 31) {
        Resume(s);
      } else {
        TagDone(s);
      }
      break;
    case 32:
      if (!MarkFits(s)) {
        Select(s, s->resumeCondition);
        break;
      }
      HoldControl(s, TkMark, MatchNumber(s));
      Resume(s);
      break;
    case 19:
    case 20:
    case 21:
    case 22:
    case 24:
    case 26:
    case 27:
    case 28:
    case 33:
      HoldControl(s, EscapeKind(rule), EscapeValue(s, rule));
      Resume(s);
      break;
    case 34:
    case 52: {
      const uint8_t* name = m + 1;
      if (rule == 52) {
        name = static_cast<const uint8_t*>(std::memchr(m, '=', s->len)) + 1;
        while (!((*name | 0x20) >= 'a' && (*name | 0x20) <= 'z')) ++name;
      }
      char* copy = NameBlock(s, name);
      if (copy == nullptr) return kRetry;
      return Switch(s, name, copy);
    }
    case 35:
      PutBack(s);
      Select(s, s->resumeCondition);
      return kContinue;
    case 36:
      HoldControl(s, TkQuote, 0);
      TagDone(s);
      break;
    case 37:
      HoldControl(s, TkPartOfSpeech, last);
      TagDone(s);
      break;
    case 50:
      if (MarkFits(s)) {
        HoldControl(s, TkMark, MatchNumber(s));
        TagDone(s);
      } else {
        Select(s, ScTagEnd);
      }
      break;
    case 38:
    case 39:
    case 40:
    case 41:
    case 43:
    case 45:
    case 46:
    case 51:
      HoldControl(s, EscapeKind(rule), EscapeValue(s, rule));
      TagDone(s);
      break;
    case 53:
    case 54:
    case 55:
    case 56: {
      bool spell = rule <= 54;
      uint32_t value = (rule == 53 || rule == 55) ? 1 : 0;
      uint32_t* state = spell ? &s->spellOn : &s->pronOn;
      if (*state == value) {
        s->extendTag = 0;
      } else {
        HoldControl(s, spell ? TkSpell : TkPronMode, value);
        *state = value;
      }
      TagDone(s);
      break;
    }
    case 57: case 58: case 59: case 60: case 61: case 62: case 63: case 64: case 65: {
      static const uint8_t kCharacter[] = {1, 2, 3, 4, 5, 6, 0, 7, 8};
      HoldControl(s, TkVoiceCharacter, kCharacter[rule - 57]);
      TagDone(s);
      break;
    }
    case 66:
      PlaceTokens(s, 0);
      Select(s, s->resumeCondition);
      break;
    case 67:
      s->extendTag = 0;
      PlaceTokens(s, 0);
      Select(s, ScTagEnd);
      break;
    case 68:
      if (s->extendTag == 1 && s->tagToken != nullptr) {
        s->tagToken->srcLen = s->inputPos + s->len - s->escInPos;
        s->tagToken->outLen = s->outputPos - s->escOutPos;
      }
      PlaceTokens(s, 0);
      Select(s, s->resumeCondition);
      break;
    case 69:
      PlaceTokens(s, 0);
      break;
    case 94:
      Hold(s, TkVerbatimBlock, SrcPos(s), s->len, s->outputPos, 0, 0);
      PlaceTokens(s, 0);
      Select(s, s->textMode);
      break;
    case 95:
    case 97:
    case 99:
      if (UnitFull(s)) return EndFullUnit(s);
      Copy(s, 1);
      break;
    case 96:
    case 98:
      Stretch(s);
      PlaceTokens(s, 0);
      Select(s, s->textMode);
      break;
  }
  Advance(s);
  return kContinue;
}

int32_t EndOfInput(Scanner* s) {
  switch (s->condition) {
    case ScAfterSentence:
    case ScAfterWesternEnd:
    case ScAfterWesternSpace:
      PlaceTokens(s, 0, true);
      MergeNextUnit(s);
      Select(s, ScText);
      return Close(s, 0, 1);
    case ScVerbatimPlus:
    case ScVerbatimTilde:
      Stretch(s);
      PlaceTokens(s, 0, true);
      Select(s, ScText);
      ClaimTextless(s);
      return Close(s, 3, 0);
    default:
      return Finish(s);
  }
}

// ---- Actions run inside the automaton ----------------------------------------------
//
// Spaces, words, Chinese runs and sentence ends of running text make up
// most matches.
// With no host record due and the token reserve topped up, RunAction would
// do just what these do, so the automaton runs them and goes on matching
// from the end of the match. False leaves the match to RunAction: nothing
// was done, but for tokens the reserve may have gained.

// The reserve topped up for one action. When it cannot be had, RunAction
// takes the failure over as its own, without a second try.
inline bool QuickReserve(Scanner* s) {
  if (Reserve(s, kActionTokens)) return true;
  s->reserveFailed = true;
  return false;
}

inline void Span(Scanner* s, uint8_t* cur) {
  s->cur = cur;
  s->len = static_cast<uint32_t>(cur - s->tok);
}

// RunAction's preparation, when it cannot need more than the reserve.
// Nothing is held then either, so that new tokens may go to the target.
inline bool QuickReady(Scanner* s, uint8_t* cur) {
  if (s->records != nullptr || s->held.head != nullptr) return false;
  if (!QuickReserve(s)) return false;
  Span(s, cur);
  return true;
}

// The action is done; the next match starts where this one ended.
inline bool QuickDone(Scanner* s) {
  Advance(s);
  s->tok = s->cur;
  return true;
}

// The actions proper, ready as above: PlaceTokens would find nothing to do.
// The match is the len bytes at from (= s->tok; s->len = len).
inline void CopyReady(Scanner* s, const uint8_t* from, uint32_t len) {
  CopyMatch(s, from, len);
  s->textLen += len;
  s->outputPos += len;
}

inline void DoSpace(Scanner* s) { s->spaceSeen = 1; }

inline void DoWord(Scanner* s, const uint8_t* from, uint32_t len) {
  MergeText(s, TxAlphanumeric, s->target);
  CopyReady(s, from, len);
  s->spaceSeen = 0;
  s->singleByteLast = 1;
}

inline void DoChinese(Scanner* s, const uint8_t* from, uint32_t len) {
  s->singleByteLast = 0;
  s->spaceSeen = 0;
  LinkToken(s->target, MakeToken(s, TkText, SrcPos(s), len, s->outputPos, len, TxChinese));
  CopyReady(s, from, len);
}

// Rules 83, 107 and 108.
inline bool QuickSpace(Scanner* s, uint8_t* cur) {
  if (!QuickReady(s, cur)) return false;
  DoSpace(s);
  return QuickDone(s);
}

// Rule 106 within the address limit and the unit limit.
inline bool QuickWord(Scanner* s, uint8_t* cur) {
  if (!QuickReady(s, cur) || s->len > kAddressLimit || UnitFull(s)) return false;
  DoWord(s, s->tok, s->len);
  return QuickDone(s);
}

// Rules 100 and 102 within the unit limit.
inline bool QuickChinese(Scanner* s, uint8_t* cur) {
  if (!QuickReady(s, cur) || UnitFull(s)) return false;
  DoChinese(s, s->tok, s->len);
  return QuickDone(s);
}

// Rules 6 and 8 within the unit limit.
inline bool QuickSentenceEnd(Scanner* s, uint8_t* cur, int32_t rule) {
  if (!QuickReady(s, cur) || UnitFull(s)) return false;
  if (rule == 6) {
    CopyChinese(s, s->target);
  } else {
    MergeText(s, TxAlphanumeric, s->target);
    s->spaceSeen = 0;
    Copy(s, 1);
  }
  SentenceEnd(s);
  return QuickDone(s);
}

// ---- Running text matched by hand -------------------------------------------------
//
// Chinese runs, words, blanks, sentence ends and the blanks after them make
// up most of running text, and the automaton walks them a state per byte.
// Where the first bytes of a match leave one rule (or two whose longest
// match is plain to see), the loops below find the end of the match
// themselves, as long as the bytes that decide it are in the buffer;
// otherwise the automaton matches from the same start, as it does for
// everything else. The byte classes are those of rules.re.

constexpr bool InRange(uint8_t byte, uint8_t low, uint8_t high) {
  return static_cast<uint8_t>(byte - low) <= high - low;
}

// Byte classes of the loops, as bits of ByteClasses::of.
constexpr uint8_t kBlankStart = 1;   // [\x20\x09\x0D\x0A\xA1]: a blank may start here
constexpr uint8_t kTrail = 2;        // [\xA1-\xFE]
constexpr uint8_t kWordByte = 4;     // [\x21-\x7E] but '@' and ':'
constexpr uint8_t kSpaceByte = 8;    // [\x20\x09\x0D]
constexpr uint8_t kSymbolA1 = 16;    // second bytes of a GbSymbol after \xA1,
constexpr uint8_t kSymbolA2 = 32;    // \xA2
constexpr uint8_t kSymbolA3 = 64;    // and \xA3
constexpr uint8_t kLetterA3 = 128;   // second bytes of a FullwidthLetter

struct ByteClasses {
  uint8_t of[256];
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses classes{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    uint8_t c = 0;
    if (InRange(b, 0xA1, 0xFE)) c |= kTrail;
    if (InRange(b, 0x21, 0x7E) && b != '@' && b != ':') c |= kWordByte;
    if (b == ' ' || b == '\t' || b == '\r') c |= kSpaceByte | kBlankStart;
    if (b == '\n' || b == 0xA1) c |= kBlankStart;
    if (b == 0xA2 || InRange(b, 0xA5, 0xAC) || InRange(b, 0xAE, 0xFE)) c |= kSymbolA1;
    if (InRange(b, 0xB1, 0xE2) || InRange(b, 0xE5, 0xEE) || InRange(b, 0xF1, 0xFC)) c |= kSymbolA2;
    if (InRange(b, 0xA2, 0xAD) || InRange(b, 0xAF, 0xBE) || b == 0xC0 || InRange(b, 0xDB, 0xE0) ||
        InRange(b, 0xFB, 0xFE)) {
      c |= kSymbolA3;
    }
    if (InRange(b, 0xC1, 0xDA) || InRange(b, 0xE1, 0xFA)) c |= kLetterA3;
    classes.of[i] = c;
  }
  return classes;
}

// For each first byte of a GbText, the class of the second bytes that
// complete it; none for other bytes.
constexpr ByteClasses MakeGbTextSeconds() {
  ByteClasses seconds{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    if (InRange(b, 0xB0, 0xF7)) seconds.of[i] = kTrail;
    if (InRange(b, 0xA1, 0xA3)) seconds.of[i] = static_cast<uint8_t>(kSymbolA1 << (b - 0xA1));
  }
  return seconds;
}

// For the first bytes of a Numeral, its second byte (0xE3 for the second
// Numeral after 0xC1, the first of a range after 0xA3); 0 for others.
constexpr ByteClasses MakeNumeralFirsts() {
  ByteClasses firsts{};
  firsts.of[0xA3] = 0xB0;
  firsts.of[0xD2] = 0xBB;
  firsts.of[0xB6] = 0xFE;
  firsts.of[0xC8] = 0xFD;
  firsts.of[0xCB] = 0xC4;
  firsts.of[0xCE] = 0xE5;
  firsts.of[0xC1] = 0xF9;
  firsts.of[0xC6] = 0xDF;
  firsts.of[0xB0] = 0xCB;
  firsts.of[0xBE] = 0xC5;
  firsts.of[0xCA] = 0xAE;
  return firsts;
}

// The bytes after a run of word bytes that may not end it: the NUL that may
// be the sentinel, '@' and ':', and the lead bytes of GbWordChar pairs.
constexpr ByteClasses MakeWordRunStops() {
  ByteClasses stops{};
  stops.of[0] = 1;
  stops.of[static_cast<uint8_t>('@')] = 1;
  stops.of[static_cast<uint8_t>(':')] = 1;
  for (int b = 0xA1; b <= 0xA3; ++b) stops.of[b] = 1;
  return stops;
}

// What the first byte of a match in running text leads the loops to try.
enum FirstByte : uint8_t {
  kFirstOther,
  kFirstWord,         // WordCharNoEnd of one byte
  kFirstHanzi,        // [\xB0-\xF7] but the first bytes of a Numeral
  kFirstNumeralLead,  // the others; with kFirstHanzi but for bit 0
  kFirstSpace,        // [\x20\x09\x0D]
  kFirstLineFeed,
  kFirstSentenceEnd,  // SentenceEnd
};

static_assert((kFirstHanzi & 1) == 0 && kFirstNumeralLead == (kFirstHanzi | 1),
              "the two classes of Hanzi first bytes differ in bit 0 alone");

constexpr ByteClasses MakeFirstBytes() {
  ByteClasses firsts{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    uint8_t c = kFirstOther;
    if (InRange(b, 0xB0, 0xF7)) c = MakeNumeralFirsts().of[b] != 0 ? kFirstNumeralLead : kFirstHanzi;
    if (InRange(b, 0x22, 0x7E) && b != '.' && b != '?') c = kFirstWord;
    if (b == '.' || b == '!' || b == '?') c = kFirstSentenceEnd;
    if (b == ' ' || b == '\t' || b == '\r') c = kFirstSpace;
    if (b == '\n') c = kFirstLineFeed;
    firsts.of[i] = c;
  }
  return firsts;
}

// The loops' tables side by side: one base address serves them all (in
// position-independent code each address of its own would take a register).
struct LoopTables {
  ByteClasses classes;
  ByteClasses gbTextSeconds;
  ByteClasses numeralFirsts;
  ByteClasses wordRunStops;
  ByteClasses firstBytes;
};

constexpr LoopTables kLoopTables = {MakeByteClasses(), MakeGbTextSeconds(), MakeNumeralFirsts(),
                                    MakeWordRunStops(), MakeFirstBytes()};
constexpr const ByteClasses& kByteClasses = kLoopTables.classes;
constexpr const ByteClasses& kGbTextSeconds = kLoopTables.gbTextSeconds;
constexpr const ByteClasses& kNumeralFirsts = kLoopTables.numeralFirsts;
constexpr const ByteClasses& kWordRunStops = kLoopTables.wordRunStops;
constexpr const ByteClasses& kFirstBytes = kLoopTables.firstBytes;

inline bool Is(uint8_t byte, uint8_t classes) { return (kByteClasses.of[byte] & classes) != 0; }

inline bool IsGbSymbol(uint8_t lead, uint8_t trail) {
  return InRange(lead, 0xA1, 0xA3) && Is(trail, static_cast<uint8_t>(kSymbolA1 << (lead - 0xA1)));
}

inline bool IsGbText(uint8_t lead, uint8_t trail) {
  return (kByteClasses.of[trail] & kGbTextSeconds.of[lead]) != 0;
}

// The two-byte word characters: FullwidthLetter and GbSymbol.
inline bool IsGbWordChar(uint8_t lead, uint8_t trail) {
  return IsGbSymbol(lead, trail) || (lead == 0xA3 && Is(trail, kLetterA3));
}

inline bool IsNumeral(uint8_t lead, uint8_t trail) {
  uint8_t second = kNumeralFirsts.of[lead];
  if (second == 0) return false;
  if (lead == 0xA3) return InRange(trail, 0xB0, 0xB9);
  return trail == second || (lead == 0xC1 && trail == 0xE3);
}

bool IsNumeralDot(uint8_t lead, uint8_t trail) {
  return (lead == 0xA1 && trail == 0xA4) || (lead == 0xA3 && trail == 0xAE);
}

// [.!?]: the loops' class of first bytes has them apart.
inline bool IsSentenceEnd(uint8_t byte) { return kFirstBytes.of[byte] == kFirstSentenceEnd; }

inline bool IsGbSentenceEnd(uint8_t lead, uint8_t trail) {
  return (lead == 0xA1 && (trail == 0xA3 || trail == 0xA4 || trail == 0xAD)) ||
         (lead == 0xA3 && (trail == 0xA1 || trail == 0xAE || trail == 0xBF));
}


// Long runs of Hanzi and of word bytes are checked 16 bytes at a time where
// SSE2 is at hand. The blocks may reach past the data into the sentinels and
// the slack behind them: the first sentinel NUL is of neither class, so no
// count goes past the data. A count must be exact for word bytes (the loop
// after it looks only at the bytes that are none) and may fall short for
// Hanzi (the loop after it takes any GbText pair).
#if defined(__SSE2__) && defined(__GNUC__)

static_assert(kCopySlack + 2 >= 16, "a block from the end of the data stays in the buffer");

// The number of bytes from p, up to 16, that are whole Hanzi pairs
// ([\xB0-\xF7] [\xA1-\xFE]).
inline uint32_t HanziPrefix16(const uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Shifted to start at -128 as signed bytes, each range ends below a bound:
  // one add and one compare, with the lead's shift and bound in the even
  // bytes and the trail's in the odd ones ([\xB0-\xF7] + 0xD0 ends at -57,
  // [\xA1-\xFE] + 0xDF at -35).
  const __m128i shift = _mm_set1_epi16(static_cast<int16_t>(0xDFD0));
  const __m128i bound = _mm_set1_epi16(static_cast<int16_t>(0xDEC8));
  __m128i in = _mm_cmpgt_epi8(bound, _mm_add_epi8(v, shift));
  uint32_t bad = ~static_cast<uint32_t>(_mm_movemask_epi8(in)) & 0xFFFFu;
  return bad == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(bad)) & ~1u;
}

// The number of bytes from p, up to 16, of the class kWordByte.
inline uint32_t WordPrefix16(const uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Shifted by 0x5F, [\x21-\x7E] is the signed range from -128 to -35: one
  // compare.
  __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(0x5F));
  __m128i in = _mm_cmpgt_epi8(_mm_set1_epi8(-34), shifted);
  __m128i out = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('@')),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
  uint32_t bad = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(out, in))) & 0xFFFFu;
  return bad == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(bad));
}

#endif

// The end of the GbText pairs from p.
inline uint8_t* GbTextEnd(uint8_t* p) {
#if defined(__SSE2__) && defined(__GNUC__)
  for (;;) {
    uint32_t n = HanziPrefix16(p);
    p += n;
    if (n == 16) continue;
    // A GbSymbol, or the end of the pairs.
    if (!IsGbText(p[0], p[1])) return p;
    p += 2;
  }
#else
  // The NUL after the data ends the pairs (as does one in the data). After
  // a GbText pair the next two bytes are in the buffer or its sentinels.
  while (IsGbText(p[0], p[1]) && IsGbText(p[2], p[3])) p += 4;
  if (IsGbText(p[0], p[1])) p += 2;
  return p;
#endif
}

// Whether the byte may go on a Chinese run in the automaton: a lead byte of
// a GbText, or a byte that may start a joining space or line break.
template <bool kLine>
inline bool MayGoOnRun(uint8_t byte) {
  return InRange(byte, 0xA1, 0xA3) || InRange(byte, 0xB0, 0xF7) || byte == ' ' ||
         (!kLine && (byte == '\n' || byte == '\r'));
}

// The end of a Chinese run (rules 100 and 102) from p, which starts or
// follows a GbText of the run (p when it does neither); lim when the run
// goes on up to the end of the data, so that the automaton would ask for
// more before it ends the match. In ScText a line break joins runs as a
// space does.
template <bool kLine>
inline uint8_t* ChineseRunEnd(uint8_t* p, uint8_t* lim) {
  for (;;) {
    p = GbTextEnd(p);
    if (lim - p < 2) return p == lim || MayGoOnRun<kLine>(p[0]) ? lim : p;
    uint8_t* after;  // after a joining space or line break
    if (p[0] == ' ' || (p[0] == '\n' && !kLine)) {
      after = p + 1;
    } else if (p[0] == '\r' && p[1] == '\n' && !kLine) {
      after = p + 2;
    } else {
      return p;
    }
    if (lim - after < 2) {
      return after == lim || InRange(after[0], 0xA1, 0xA3) || InRange(after[0], 0xB0, 0xF7) ? lim : p;
    }
    if (!IsGbText(after[0], after[1])) return p;
    p = after + 2;
  }
}

// Whether a URL may start at start, where the run of word characters from
// start meets its first ':' at colon: only OpenWrap* Scheme "://" starts
// one (true too when the bytes that decide it are not all in the buffer).
bool MayStartUrl(const uint8_t* start, const uint8_t* colon, const uint8_t* lim) {
  while (start < colon && std::memchr(kOpenWrap, *start, sizeof kOpenWrap - 1) != nullptr) ++start;
  static const char* const kSchemes[] = {"ftp", "http", "gopher", "telnet", "file"};
  size_t n = static_cast<size_t>(colon - start);
  for (const char* scheme : kSchemes) {
    if (std::strlen(scheme) != n || std::memcmp(start, scheme, n) != 0) continue;
    return lim - colon < 3 || (colon[1] == '/' && colon[2] == '/');
  }
  return false;
}

// The end of a run of word characters from start; lim when the run goes on
// up to the end of the data (the automaton would ask for more), null at an
// '@', with which the run may be an address, and at a ':' that may start a
// URL.
inline uint8_t* WordRunEnd(uint8_t* start, uint8_t* lim) {
  uint8_t* p = start;
  bool colonSeen = false;
  for (;;) {
#if defined(__SSE2__) && defined(__GNUC__)
    uint32_t n = WordPrefix16(p);
    p += n;
    if (n == 16) continue;
#else
    while (Is(p[0], kWordByte) && Is(p[1], kWordByte)) p += 2;
    if (Is(*p, kWordByte)) ++p;
#endif
    // Most runs end at a byte that needs no second look.
    if (kWordRunStops.of[*p] == 0) return p;
    if (p >= lim) return lim;
    if (*p == '@') return nullptr;
    if (*p == ':') {
      if (!colonSeen && MayStartUrl(start, p, lim)) return nullptr;
      colonSeen = true;
      ++p;
      continue;
    }
    if (!InRange(*p, 0xA1, 0xA3)) return p;
    if (lim - p < 2) return lim;
    if (!IsGbWordChar(p[0], p[1])) return p;
    p += 2;
  }
}

// A stretch of blanks: HSpace and, outside line mode, line feeds.
struct Blanks {
  uint8_t* end;       // the first byte after the stretch
  uint8_t* lastFeed;  // the last line feed in it
  uint32_t feeds;     // line feeds in it
};

// The blanks from p; false when the buffer ends before the stretch does.
// Outside line mode a stretch with two line feeds is a paragraph break from
// p to its last line feed (the longest match there); with fewer its pieces
// are spaces and line breaks, matches that make no token.
template <bool kLine>
inline bool BlankStretch(uint8_t* p, const uint8_t* lim, Blanks* b) {
  b->feeds = 0;
  b->lastFeed = nullptr;
  for (;;) {
    // The NUL after the data ends the stretch.
    while (Is(*p, kSpaceByte)) ++p;
    if (!Is(*p, kBlankStart)) break;
    if (*p == '\n') {
      if (kLine) break;
      b->lastFeed = p++;
      ++b->feeds;
      continue;
    }
    if (lim - p < 2) return false;
    if (p[1] != 0xA1) break;
    p += 2;
  }
  b->end = p;
  return p < lim;
}

// The state that the loops below change match after match lives in locals
// while they run: every token and text store could alias the scanner's
// fields, so the compiler would reload them after each. Positions follow
// from the pointers and the text length: the byte at p comes from source
// position srcDelta + p, and the unit text ends at output position
// outShift + textLen. Keep writes it all back when the loops stop.
struct RunState {
  uint32_t srcDelta;   // modulo 2^32, with the address of p
  uint32_t outShift;
  uint32_t textLen;
  TokenRecord** link;  // where the next token is linked
  // While the scanner has no blank tokens of its own, the pool's are taken
  // here; pool null: TakeToken's way.
  TokenPool* pool;
  TokenRecord* free;   // the pool's first blank token
  uint32_t blanks;     // its blank tokens left
};

inline uint32_t Low32(const uint8_t* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

inline RunState Take(const Scanner* s) {
  RunState r;
  r.srcDelta = s->inputPos + s->mapSrc - s->mapIn - Low32(s->tok);
  r.outShift = s->outputPos - s->textLen;
  r.textLen = s->textLen;
  TokenRecord* tail = s->target->tail;
  r.link = tail != nullptr ? &tail->next : &s->target->head;
  r.pool = s->spare == nullptr ? s->pool : nullptr;
  r.free = r.pool != nullptr ? r.pool->free : nullptr;
  r.blanks = r.pool != nullptr ? r.pool->count : 0;
  return r;
}

// Gives the pool back its blank tokens.
inline void KeepPool(const RunState& r) {
  if (r.pool == nullptr) return;
  r.pool->free = r.free;
  r.pool->count = r.blanks;
}

// Writes the state back with the next match starting at p. A token linked
// last still points into the reserve: its link is cleared here.
inline void Keep(Scanner* s, const RunState& r, uint8_t* p) {
  s->inputPos += static_cast<uint32_t>(p - s->tok);
  s->tok = p;
  s->outputPos = r.outShift + r.textLen;
  s->textLen = r.textLen;
  s->text[r.textLen] = '\0';
  *r.link = nullptr;
  // The list's last token is the one whose next field link is (none when
  // link is still the head): no store per token for the tail.
  if (r.link != &s->target->head) {
    s->target->tail = reinterpret_cast<TokenRecord*>(reinterpret_cast<char*>(r.link) -
                                                     offsetof(TokenRecord, next));
  }
  KeepPool(r);
}

// A token for the next match: false when the reserve is empty and cannot be
// topped up (QuickReserve then leaves the failure to RunAction). When the
// pool runs dry, TakeToken's way takes over.
inline bool HaveToken(Scanner* s, RunState* r) {
  if (r->blanks > 0) return true;
  KeepPool(*r);
  r->pool = nullptr;
  return Available(s) > 0 || QuickReserve(s);
}

// A text token for the match of len bytes at p, linked last to the target
// (HaveToken came first).
inline TokenRecord* RunToken(Scanner* s, RunState* r, const uint8_t* p, uint32_t len,
                             uint32_t value) {
  TokenRecord* token;
  if (r->blanks > 0) {
    token = r->free;
    r->free = token->next;
    --r->blanks;
  } else {
    token = TakeToken(s);
  }
  token->kind = TkText;
  token->srcPos = r->srcDelta + Low32(p);
  token->srcLen = len;
  token->outPos = r->outShift + r->textLen;
  token->outLen = len;
  token->value = value;
  *r->link = token;
  r->link = &token->next;
  return token;
}

// MergeText for a TxAlphanumeric match of len bytes at p.
inline void RunMergeText(Scanner* s, RunState* r, const uint8_t* p, uint32_t len) {
  TokenRecord* m = s->mergeTok;
  if (s->singleByteLast == 1 && s->spaceSeen == 0 && m != nullptr && m->value == TxAlphanumeric) {
    m->srcLen = r->srcDelta + Low32(p) + len - m->srcPos;
    m->outLen = r->outShift + r->textLen + len - m->outPos;
  } else {
    s->mergeTok = RunToken(s, r, p, len, TxAlphanumeric);
  }
}

// CopyMatch of the len bytes at p into the unit text, whose NUL Keep
// writes. No match of the loops holds a NUL (their byte classes have none),
// so none is replaced.
inline void RunCopy(Scanner* s, RunState* r, const uint8_t* p, uint32_t len) {
  char* dest = s->text + r->textLen;
  std::memcpy(dest, p, 32);
  for (uint32_t at = 32; at < len; at += 16) std::memcpy(dest + at, p + at, 16);
  r->textLen += len;
}

// UnitFull for a match of len bytes: a match alone never overfills a unit.
inline bool Overfills(const RunState& r, uint32_t len) { return r.textLen + len > kUnitTextLimit; }

// A single space after a match, the commonest match of all, when the byte
// after it starts no blank: the stretch of blanks is that space alone.
inline uint8_t* SkipSingleSpace(Scanner* s, uint8_t* p, const uint8_t* lim) {
  if (p[0] != ' ' || Is(p[1], kBlankStart) || lim - p < 2) return p;
  s->spaceSeen = 1;
  return p + 1;
}

// A match of the rule from s->tok to end, left to RunAction.
inline int32_t LeaveMatch(Scanner* s, uint8_t* end, int32_t rule) {
  s->cur = end;
  s->len = static_cast<uint32_t>(end - s->tok);
  return rule;
}

// Whether the action of a rule that closes the unit may run in the loops:
// the unit has text to close (an empty one goes on instead), and the
// reserve holds what RunAction would top it up to first. The loops hold no
// tokens and no host record is due (see Shortcut): PlaceTokens would do
// nothing.
inline bool CloseAtHand(const Scanner* s) {
  return s->textLen > 0 && !s->reserveFailed && Available(s) >= kActionTokens;
}

// Rule 9's action (a paragraph break) for the match from s->tok to end.
inline int32_t CloseAtParagraph(Scanner* s, uint8_t* end) {
  LeaveMatch(s, end, 9);
  if (!CloseAtHand(s)) return 9;
  Advance(s);
  Close(s, 0, 2);
  return kClosedWith2;
}

// Blanks after a sentence end (ScAfterSentence), and the byte after them,
// which closes the unit (rule 87). Returns as Shortcut does.
int32_t AfterSentenceEnd(Scanner* s) {
  uint8_t* p = s->tok;
  s->cur = p;
  Blanks b;
  if (!BlankStretch<false>(p, s->lim, &b)) return 0;
  if (b.feeds >= 2) {
    // Rule 82's action.
    LeaveMatch(s, b.lastFeed + 1, 82);
    if (!CloseAtHand(s)) return 82;
    MergeNextUnit(s);
    Advance(s);
    Select(s, s->textMode);
    Close(s, 0, 1);
    return kClosedWith1;
  }
  // Rule 83's matches, as the automaton runs them itself.
  if (b.end != p) {
    s->spaceSeen = 1;
    s->inputPos += static_cast<uint32_t>(b.end - p);
    s->tok = s->cur = b.end;
  }
  // An escape is the automaton's; any other byte is rule 87's, whose action
  // puts it back and closes the unit. It runs here as RunAction would run
  // it when the unit has text and the reserve holds what RunAction tops up.
  if (*b.end == 0x1B) return 0;
  if (!CloseAtHand(s)) return 87;
  s->len = 0;
  Select(s, s->textMode);
  Close(s, 0, 1);
  return kClosedWith1;
}

// Whether a refill may bring more bytes for the match from s->tok: the host
// has not said end, and the match does not fill the largest buffer. Only
// then may the loops ask for input themselves (after that the automaton
// settles the match on what it has).
inline bool MoreMayCome(const Scanner* s) {
  return s->status == kBufferNormal &&
         (s->size < kBufferLimit || static_cast<uint32_t>(s->lim - s->tok) < s->size - 1);
}

// Shortcut in ScText (kLine false) or ScLineText.
template <bool kLine>
int32_t RunningText(Scanner* s) {
  uint8_t* lim = s->lim;
  RunState r = Take(s);
  uint8_t* p = s->tok;  // start of the next match
  uint8_t* const start = p;
  uint8_t* end;         // end of a match left to RunAction
  int32_t rule;
  // A match starts only where two bytes are left (lim - p >= 2).
  const uintptr_t lastStart = reinterpret_cast<uintptr_t>(lim) - 2;
  for (;;) {
    if (reinterpret_cast<uintptr_t>(p) > lastStart) break;
    uint8_t c = p[0];
    uint8_t first = kFirstBytes.of[c];
    if (first == kFirstWord) {
      // Without an address only rule 7 (not in ScLineText) and rule 106
      // match: 7 on a run that ends in a sentence end, 106 up to the last
      // character that is none.
      uint8_t* runEnd = WordRunEnd(p, lim);
      if (runEnd == lim) goto needInput;
      if (runEnd == nullptr) break;
      // Sentence ends are single bytes, and no byte of a pair is one.
      uint8_t* noEnd = runEnd;
      while (IsSentenceEnd(noEnd[-1])) --noEnd;
      bool endsSentence = !kLine && runEnd != noEnd;
      end = endsSentence ? runEnd : noEnd;
      uint32_t len = static_cast<uint32_t>(end - p);
      rule = endsSentence ? 7 : 106;
      if (len > kAddressLimit || Overfills(r, len) || !HaveToken(s, &r)) goto leave;
      // Only the first match here may extend a token: after a word of the
      // loops comes a byte that starts no word, or a blank; after a Chinese
      // run singleByteLast is 0, and after a run of sentence ends no word
      // character follows. The flags are not looked at for the others
      // (loaded together right after one was stored, they would stall).
      if (p == start) {
        RunMergeText(s, &r, p, len);
      } else {
        s->mergeTok = RunToken(s, &r, p, len, TxAlphanumeric);
      }
      RunCopy(s, &r, p, len);
      s->spaceSeen = 0;
      s->singleByteLast = 1;
      p = end;
      if (endsSentence) goto sentenceEnd;
      p = SkipSingleSpace(s, p, lim);
    } else if (first == kFirstHanzi || (first == kFirstNumeralLead && Is(p[1], kTrail))) {
      // Rule 101 lives on over leading numerals, up to a numeral dot. The
      // pair at p is tested without a branch per lead byte, since many
      // common Hanzi share a lead with a Numeral; most share none, and the
      // run's end tells whether their pair is a GbText.
      uint8_t* q = p;
      if (first == kFirstNumeralLead &&
          ((p[1] == kNumeralFirsts.of[c]) | ((c == 0xC1) & (p[1] == 0xE3)))) {
        q = p + 2;
        while (lim - q >= 2 && IsNumeral(q[0], q[1])) q += 2;
        if (q == lim || (lim - q == 1 && MayGoOnRun<kLine>(q[0]))) goto needInput;
        if (lim - q < 2 || IsNumeralDot(q[0], q[1])) break;
      }
      end = ChineseRunEnd<kLine>(q, lim);
      if (end == p) break;
      if (end == lim) goto needInput;
      uint32_t len = static_cast<uint32_t>(end - p);
      rule = kLine ? 102 : 100;
      if (Overfills(r, len) || !HaveToken(s, &r)) goto leave;
      s->singleByteLast = 0;
      s->spaceSeen = 0;
      RunToken(s, &r, p, len, TxChinese);
      RunCopy(s, &r, p, len);
      p = SkipSingleSpace(s, end, lim);
    } else if (first == kFirstSpace || first == kFirstLineFeed || (c == 0xA1 && p[1] == 0xA1)) {
      Blanks b;
      if (!BlankStretch<kLine>(p, lim, &b)) break;
      if (b.feeds >= 2) {
        Keep(s, r, p);
        return CloseAtParagraph(s, b.lastFeed + 1);
      }
      // A line feed in line mode is the automaton's.
      if (b.end == p) break;
      s->spaceSeen = 1;
      p = b.end;
    } else if (first == kFirstSentenceEnd) {
      // A run of sentence ends is rule 8's (111's in ScLineText) unless a
      // word character follows, which may make it part of a word (rule 7)
      // or, after a '!', of an address.
      uint8_t* q = p + 1;
      while (IsSentenceEnd(*q)) ++q;
      if (q >= lim || InRange(*q, 0x21, 0x7E)) break;
      if (InRange(*q, 0xA1, 0xA3) && (lim - q < 2 || IsGbWordChar(q[0], q[1]))) break;
      end = q;
      uint32_t len = static_cast<uint32_t>(end - p);
      rule = kLine ? 111 : 8;
      if (Overfills(r, len) || !HaveToken(s, &r)) goto leave;
      RunMergeText(s, &r, p, len);
      RunCopy(s, &r, p, len);
      s->spaceSeen = 0;
      p = end;
      if (!kLine) goto sentenceEnd;
    } else if (!kLine && IsGbSentenceEnd(c, p[1]) && !IsNumeralDot(c, p[1])) {
      // Rule 6 as the automaton runs it: a run of sentence ends. (A numeral
      // dot may start a longer match of rule 101; the automaton decides.)
      uint8_t* q = p + 2;
      while (lim - q >= 2 && IsGbSentenceEnd(q[0], q[1])) q += 2;
      if (lim - q < 2) break;
      end = q;
      uint32_t len = static_cast<uint32_t>(end - p);
      rule = 6;
      if (Overfills(r, len) || !HaveToken(s, &r)) goto leave;
      RunToken(s, &r, p, len, TxChinese);
      RunCopy(s, &r, p, len);
      p = end;
      goto sentenceEnd;
    } else {
      break;
    }
  }
  // The automaton matches from p.
  Keep(s, r, p);
  s->cur = p;
  return 0;
leave:
  Keep(s, r, p);
  return LeaveMatch(s, end, rule);
sentenceEnd:
  // The automaton would go on in ScAfterSentence after the match.
  Keep(s, r, p);
  SentenceEnd(s);
  return AfterSentenceEnd(s);
needInput:
  // The automaton would walk the match from p up to the end of the data and
  // ask for more there: the refill comes at once.
  Keep(s, r, p);
  s->cur = p;
  return MoreMayCome(s) ? kNeedInput : 0;
}

// Matches running text of ScText or ScLineText from s->tok by hand and
// runs the actions that the automaton would run itself (and those of rules
// 7 and 111), match after match, and after a sentence end the blanks of
// ScAfterSentence.
// Returns the rule of a match (s->tok to s->cur) whose action is left to
// RunAction, 0 when the automaton is to match from s->tok (= s->cur) in
// s->condition, kNeedInput when that match would run into the end of the
// data before it is decided (the caller refills and calls again), or
// kClosedWith1 or kClosedWith2.
int32_t Shortcut(Scanner* s) {
  // What QuickReady asks but the reserve holds for all the matches here.
  if (s->records != nullptr || s->held.head != nullptr) return 0;
  if (s->condition == ScAfterSentence) return AfterSentenceEnd(s);
  return s->condition == ScLineText ? RunningText<true>(s) : RunningText<false>(s);
}

// Runs the action of a matched rule. kRetry leaves everything as it was.
int32_t RunAction(Scanner* s, int32_t rule) {
  s->len = static_cast<uint32_t>(s->cur - s->tok);
  bool all = rule == kRuleEndOfInput || rule == 34 || rule == 52;
  bool reserved = !s->reserveFailed && Reserve(s, kActionTokens + RecordsDue(s, all));
  s->reserveFailed = false;
  if (!reserved) return kRetry;
  if (rule == kRuleEndOfInput) return EndOfInput(s);
  if (rule == 114) {
    // No rule claims these bytes: they go to the echo sink. They are
    // consumed all the same, so the input position counts them (positions
    // after them would point before their bytes otherwise).
    if (s->echo != nullptr) {
      for (const uint8_t* p = s->tok; p < s->cur; ++p) s->echo(s->echoContext, *p);
    }
    Advance(s);
    return kContinue;
  }
  return TextAction(s, rule);
}

}  // namespace

// ---- Public operations --------------------------------------------------------------

Scanner* CreateScanner(HostHeap heap, const InputDescriptor* input, uintptr_t callbackContext) {
  if (heap == nullptr || input == nullptr || (input->mode != 0 && input->mode != 1) ||
      input->read.mode0 == nullptr) {
    return nullptr;
  }
  auto* s = static_cast<Scanner*>(HostAlloc(heap, sizeof(Scanner)));
  if (s == nullptr) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->extendTag = 1;
  s->lexState = -1;
  s->heap = heap;
  s->input = input;
  s->callbackContext = callbackContext;
  return s;
}

void DestroyScanner(Scanner** ps) {
  if (ps == nullptr || *ps == nullptr) return;
  Scanner* s = *ps;
  HostHeap heap = s->heap;
  FreeTokenList(&s->unit, heap);
  FreeTokenList(&s->nextUnit, heap);
  FreeTokenList(&s->held, heap);
  FreeTokenChain(s->spare, heap);
  FreeRecords(s);
  HostFree(heap, s->text);
  HostFree(heap, s->bytes);
  HostFree(heap, s);
  *ps = nullptr;
}

void SetScannerTokenPool(Scanner* s, TokenPool* pool) { s->pool = pool; }

void ResetScanner(Scanner* s) {
  // Line reading mode lives on in the start condition; a control sequence,
  // a Western or a verbatim region that the dropped input left open does
  // not, or it would swallow or misread the next input.
  uint32_t condition = s->condition > ScAfterWesternSpace ? s->resumeCondition : s->condition;
  if (condition <= ScLineWestern) condition &= ~1u;  // bit 0: the Western region
  Select(s, condition);
  s->fillPending = false;
  s->nulSeen = false;
  s->lexState = -1;
  s->pendingRule = 0;
  s->reserveFailed = false;
  s->handOverPending = false;
  if (s->bytes != nullptr) FlushBuffer(s);
  FreeRecords(s);
  s->inputPos = s->escInPos = s->outputPos = s->escOutPos = 0;
  s->mapSrc = s->mapIn = 0;
  s->textMode = 0;
  s->spellOn = s->pronOn = 0;
  s->mergeTok = nullptr;
  s->tagToken = nullptr;
  s->spaceSeen = 1;
  FreeTokenList(&s->nextUnit, s->heap);
  FreeTokenList(&s->unit, s->heap);
  FreeTokenList(&s->held, s->heap);
  s->target = nullptr;
  s->textLen = 0;
  if (s->text != nullptr) s->text[0] = '\0';
}

void SwitchReadingMode(Scanner* s, int16_t value) {
  uint32_t mode = s->textMode;
  if (value == 4 && (mode & 2) == 0) {
    mode |= 2;
  } else if (value < 4 && (mode & 2) != 0) {
    mode &= ~2u;
  } else {
    return;
  }
  s->textMode = mode;
  // Inside a control sequence, a verbatim region or after a sentence end
  // the new mode waits until the scanner is back in running text.
  if (s->condition <= ScLineWestern) {
    Select(s, mode);
  } else if (s->resumeCondition <= ScLineWestern) {
    s->resumeCondition = mode;
  }
}

void SetScannerShortcuts(Scanner* s, bool on) { s->shortcutsOff = !on; }

void SetEchoSink(Scanner* s, EchoSink sink, void* context) {
  s->echo = sink;
  s->echoContext = context;
}

int32_t Scan(Scanner* s, ScanOutput* out) {
  if (s->handOverPending) {
    if (!HandOver(s, out)) return kScanFailed;
    s->handOverPending = false;
    return s->handOverResult;
  }
  if (s->text == nullptr) {
    s->text = static_cast<char*>(HostAlloc(s->heap, kUnitTextLimit + 1 + kCopySlack));
    if (s->text == nullptr) return kScanFailed;
    s->text[0] = '\0';
    s->textLen = 0;
  }
  if (s->bytes == nullptr) {
    s->bytes = static_cast<uint8_t*>(HostAlloc(s->heap, kFirstBufferSize + 2 + kCopySlack));
    if (s->bytes == nullptr) return kScanFailed;
    std::memset(s->bytes, 0, kFirstBufferSize + 2 + kCopySlack);
    s->size = kFirstBufferSize;
    FlushBuffer(s);
  }
  if (!BeginUnit(s)) return kScanFailed;
  for (;;) {
    int32_t rule = s->pendingRule;
    s->pendingRule = 0;
    if (rule == 0) {
      if (s->fillPending) {
        Fill fill = ReadMore(s);
        if (fill == Fill::kSuspended) return kScanSuspended;
        if (fill == Fill::kFailed) return kScanFailed;
        s->fillPending = false;
      }
      // Most matches end in the hand-written loops: the automaton's entry
      // is left out for them.
      bool tried = s->lexState < 0 && ShortcutApplies(s);
      rule = 0;
      if (tried) {
        s->tok = s->cur;
        rule = Shortcut(s);
      }
      if (rule == 0) rule = MatchRule(s, tried);
      if (rule == kNeedInput) {
        s->fillPending = true;
        continue;
      }
    }
    int32_t result = rule == kClosedWith1 ? 1 : (rule == kClosedWith2 ? 2 : RunAction(s, rule));
    if (result == kRetry) {
      s->pendingRule = rule;
      return kScanFailed;
    }
    if (result == kContinue) continue;
    if (!HandOver(s, out)) {
      s->handOverPending = true;
      s->handOverResult = result;
      return kScanFailed;
    }
    return result;
  }
}

}  // namespace zhg
