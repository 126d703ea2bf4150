#include "pipeline/segment_selection.h"

#include <cstring>
#include <initializer_list>
#include <string.h>  // strnlen

#include "expand/expanders.h"
#include "pipeline/output_assembly.h"
#include "pipeline/process_step.h"

namespace zhg {
namespace {

// A segment's text, every tag the output assembly can insert into it and the
// NUL behind them fit the step's text buffers.
constexpr uint32_t kSegmentRoom = kTextBufferCapacity - 1 - kEndTagBytes;
// The weighted and the plain rule cut a run that passes kSegHighLimit at or
// before it (each weight is at least 1), so text and tokens from here on
// never change a segment; only whether more text follows matters.
constexpr uint32_t kTextReach = kSegHighLimit + 1u;

uint32_t OffsetOf(const TokenRecord* token, const TokenRecord* head) {
  return static_cast<uint16_t>(token->outPos - head->outPos);
}

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Token kinds as bit sets, so that a kind is classed by one test.
constexpr uint32_t KindBit(uint32_t kind) { return kind < 32 ? 1u << kind : 0; }
constexpr uint32_t KindBits(std::initializer_list<uint32_t> kinds) {
  uint32_t bits = 0;
  for (uint32_t kind : kinds) bits |= KindBit(kind);
  return bits;
}

constexpr uint32_t kStandaloneKinds = KindBits({TkSwitchPreprocessor, TkReset, TkArt, TkBeep, TkTone});
constexpr uint32_t kBoundaryKinds =
    kStandaloneKinds | KindBits({TkReadingMode, TkParamS, TkSpeaker, TkWait, TkVoiceCharacter});
// Kinds that never end a standalone segment. The state kinds count among
// them: the state tokens in front of a standalone control are carried past
// it, not emitted in a segment of their own (where their state would be lost).
constexpr uint32_t kSilentKinds =
    KindBits({TkUnitStart, TkExpansion, TkText, TkPronunciationTag, TkSpell, TkPronMode});
// Kinds whose tokens carry state past the end of a segment (see TakeState).
constexpr uint32_t kStateKinds = KindBits({TkText, TkSpell, TkPronMode});

bool IsStandalone(uint32_t kind) { return (KindBit(kind) & kStandaloneKinds) != 0; }
bool IsSilent(uint32_t kind) { return (KindBit(kind) & kSilentKinds) != 0; }

bool IsRunToken(const TokenRecord* t) { return t->kind == TkText || t->kind == TkVerbatimBlock; }

// Weight per byte of the weighted rule; 0 for the plain rule.
constexpr int32_t WeightOf(uint32_t subtype) {
  if (subtype == TxLookedUp) return 1;
  if (subtype == TxAlphanumeric) return 10;
  if (subtype == TxDigits || subtype == TxSymbols) return 25;
  if (subtype > TxLookedUp) return 0;
  return 2;
}

TokenRecord* ModeToken(TokenList* tokens, uint32_t limit) {
  TokenRecord* found = nullptr;
  for (TokenRecord* t = tokens->head; t != nullptr; t = t->next) {
    if (OffsetOf(t, tokens->head) >= limit) break;
    if (t->kind == TkReadingMode || t->kind == TkReset) found = t;
  }
  return found;
}

uint32_t SpellValue(TokenList* tokens, uint32_t limit) {
  uint32_t value = 0;
  for (TokenRecord* t = tokens->head; t != nullptr; t = t->next) {
    if (OffsetOf(t, tokens->head) >= limit) break;
    if (t->kind == TkSpell) value = static_cast<uint32_t>(t->value);
  }
  return value;
}

// The fields a walk over tokens changes, copied one by one where some were
// just stored: a block copy of the whole record would wait for those stores
// to reach memory, as a wide load cannot take narrow stores from the store
// buffer.
void TakeCarried(Settings* to, const Settings& from) {
  to->carriedSubtype = from.carriedSubtype;
  to->carriedSpell = from.carriedSpell;
  to->carriedPron = from.carriedPron;
}

// The same with the reading mode: all a selection changes in the settings.
void StoreSelected(Settings* to, const Settings& from) {
  TakeCarried(to, from);
  to->readingMode = from.readingMode;
}

// The state a walk over tokens leaves.
void TakeState(const TokenRecord* t, Settings* st) {
  if (t->kind == TkText && t->value != TxSymbols) st->carriedSubtype = static_cast<uint32_t>(t->value);
  if (t->kind == TkSpell) st->carriedSpell = static_cast<uint32_t>(t->value);
  if (t->kind == TkPronMode) st->carriedPron = static_cast<uint32_t>(t->value);
}

// A bound on the weighted length of the runs up to a candidate, kept by the
// walk for boundary controls. A byte weighs what the run token before it
// gives (a byte the plain rule reads, 1), a verbatim block the most of any
// text token seen and at least 2; bytes before the first run token weigh
// the most any byte can. A bound that leaves the low limit out of reach
// shows that MeasureRuns takes the whole candidate.
struct RunBound {
  uint32_t total;     // weight of the bytes before lastRun
  uint32_t lastRun;   // offset of the last run token seen, 0 when none
  uint32_t weight;    // weight per byte from lastRun on
  uint32_t heaviest;  // most per byte of any text token seen
};

constexpr uint32_t kHeaviestByte = 25;

struct RunWeights {
  uint8_t of[64];
};
constexpr RunWeights MakeRunWeights() {
  RunWeights w{};
  for (uint32_t v = 0; v < 64; ++v) {
    const int32_t g = WeightOf(v);
    w.of[v] = static_cast<uint8_t>(g > 1 ? g : 1);
  }
  return w;
}
constexpr RunWeights kRunWeights = MakeRunWeights();

void StartRunBound(RunBound* b) {
  b->total = 0;
  b->lastRun = 0;
  b->weight = kHeaviestByte;
  b->heaviest = 2;
}

// Takes in a run token at that offset.
inline void NoteRun(RunBound* b, const TokenRecord* t, uint32_t offset) {
  uint32_t w;
  if (t->kind == TkText) {
    w = t->value < 64 ? kRunWeights.of[t->value] : 2;
    if (w > b->heaviest) b->heaviest = w;
  } else {
    w = b->heaviest;
  }
  b->total += b->weight * (offset - b->lastRun);
  b->lastRun = offset;
  b->weight = w;
}

// Whether every run up to candidate stays so far below kSegLowLimit that
// the weighted rule (each weight at most kHeaviestByte) and the plain rule
// cut nothing.
bool RunsClearOfLowLimit(const RunBound& b, uint32_t candidate) {
  const uint32_t bound = b.total + b.weight * (candidate - b.lastRun);
  return bound + kHeaviestByte <= kSegLowLimit;
}

// What one walk over the tokens below a segment length finds: the state at
// the end of the segment and what the tag-room and verbatim-block steps need
// to know that they leave the length as it is.
struct TokenScan {
  TokenRecord* last;      // the last token below the length; the head when none
  TokenRecord* verbatim;  // the last TkVerbatimBlock past the head's position, or null
  uint32_t count;         // tokens below the length, the head left out
};

// Kinds the walk looks at more closely.
constexpr uint32_t kNotedKinds = kStateKinds | KindBit(TkVerbatimBlock);

// Starts a walk at the head; *state gets the state it leaves.
void StartScan(TokenRecord* head, Settings* state, TokenScan* scan) {
  state->carriedSubtype = 0;
  state->carriedSpell = 0;
  state->carriedPron = 0;
  TakeState(head, state);
  scan->last = head;
  scan->verbatim = nullptr;
  scan->count = 0;
}

// Takes in the next token, at that offset below the length.
inline void ScanToken(TokenRecord* t, uint32_t offset, Settings* state, TokenScan* scan) {
  scan->last = t;
  ++scan->count;
  if (KindBit(t->kind) & kNotedKinds) {
    TakeState(t, state);
    if (t->kind == TkVerbatimBlock && offset > 0) scan->verbatim = t;
  }
}

// Takes the state of the head and of every token below n into *st.
void ScanTokens(TokenRecord* head, uint32_t n, Settings* st, TokenScan* out) {
  Settings state{};
  TokenScan scan;
  StartScan(head, &state, &scan);
  const uint32_t base = head->outPos;
  for (TokenRecord* t = head->next; t != nullptr; t = t->next) {
    const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
    if (offset >= n) break;
    ScanToken(t, offset, &state, &scan);
  }
  TakeCarried(st, state);
  *out = scan;
}

// Where the tokens of the list with the records of apart put back among
// them (MergeExpansionTokens) are cut at n, found without putting them back.
struct RecordCut {
  const TokenRecord* last;       // the last token or record below n, or the head
  const TokenRecord* following;  // the first at or beyond n, or null
  uint32_t taken;                // index of the first record not below n
};

// ScanTokens over the list as if the records of apart were put back: each
// behind its token, in their order. The state and *out come from the
// tokens of the list alone (records carry none), but the walk stops where
// the list with the records would stop it; *cut tells where that is.
void ScanTokensWithRecords(TokenRecord* head, uint32_t n, Settings* st, TokenScan* out,
                           const ExpansionTokens* apart, RecordCut* cut) {
  Settings state{};
  TokenScan scan;
  StartScan(head, &state, &scan);
  const uint32_t base = head->outPos;
  const TokenRecord* const records = apart->records;
  uint32_t j = apart->start;
  const uint32_t end = apart->count;
  cut->last = head;
  cut->following = nullptr;
  // The records behind token t; true when one of them is not below n.
  auto behind = [&](const TokenRecord* t) {
    for (; j < end && records[j].value == reinterpret_cast<uintptr_t>(t); ++j) {
      const TokenRecord* r = &records[j];
      if (static_cast<uint16_t>(r->outPos - base) >= n) {
        cut->following = r;
        return true;
      }
      cut->last = r;
      ++scan.count;
    }
    return false;
  };
  if (!behind(head)) {
    for (TokenRecord* t = head->next; t != nullptr; t = t->next) {
      const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
      if (offset >= n) {
        cut->following = t;
        break;
      }
      ScanToken(t, offset, &state, &scan);
      cut->last = t;
      if (behind(t)) break;
    }
  }
  cut->taken = j;
  TakeCarried(st, state);
  *out = scan;
}

// ScanToken, and NoteRun for a run token (run kinds are noted kinds).
inline void ScanAndBound(TokenRecord* t, uint32_t offset, Settings* state, TokenScan* scan,
                         RunBound* bound) {
  static_assert((KindBits({TkText, TkVerbatimBlock}) & ~kNotedKinds) == 0, "runs are noted");
  scan->last = t;
  ++scan->count;
  if (KindBit(t->kind) & kNotedKinds) {
    if (IsRunToken(t)) NoteRun(bound, t, offset);
    TakeState(t, state);
    if (t->kind == TkVerbatimBlock && offset > 0) scan->verbatim = t;
  }
}

// What ControlBreak's walk finds over the head and the tokens at its
// position, kept by the walk for a leading break, which sees them first.
struct HeadGroup {
  Settings state;
  TokenScan scan;
  RunBound bound;
  TokenRecord* before;  // the last of those tokens, or the head
};

inline void StartHeadGroup(TokenRecord* head, HeadGroup* g) {
  g->state = Settings{};
  StartScan(head, &g->state, &g->scan);
  StartRunBound(&g->bound);
  g->before = head;
}

// Takes in the next token at the head's position.
inline void AddToHeadGroup(TokenRecord* t, HeadGroup* g) {
  ScanAndBound(t, 0, &g->state, &g->scan, &g->bound);
  g->before = t;
}

void WalkHeadGroup(TokenRecord* head, HeadGroup* g) {
  StartHeadGroup(head, g);
  for (TokenRecord* t = head->next; t != nullptr && t->outPos == head->outPos; t = t->next) {
    AddToHeadGroup(t, g);
  }
}

// The token before the first group of tokens (past the head's position and
// below limit) that holds a boundary control, or null. Without one, the walk
// has seen every token below limit: *st and *out then hold what
// ScanTokens(limit) finds, when limit is not 0. g holds the walk over the
// head's position.
inline TokenRecord* ControlBreak(TokenList* tokens, uint32_t limit, Settings* st, TokenScan* out,
                          RunBound* runBound, const HeadGroup& g) {
  TokenRecord* head = tokens->head;
  Settings state{};
  TakeCarried(&state, g.state);
  TokenScan scan = g.scan;
  // The bound is kept here, out of memory the caller can see, and handed
  // out at the end.
  RunBound b = g.bound;
  RunBound* const bound = &b;
  TokenRecord* before = g.before;
  TokenRecord* t = before->next;
  uint32_t offset = t == nullptr ? 0 : OffsetOf(t, head);
  if (t != nullptr && offset < limit) {
    // One pass over the groups of tokens that share a position.
    uint32_t pos = t->outPos;
    TokenRecord* groupBefore = before;
    for (; t != nullptr; before = t, t = t->next) {
      if (t->outPos != pos) {
        offset = OffsetOf(t, head);
        if (offset >= limit) break;
        pos = t->outPos;
        groupBefore = before;
      }
      // Most tokens are of neither kind: one test lets them pass.
      const uint32_t bit = KindBit(t->kind);
      if ((bit & (kBoundaryKinds | kNotedKinds)) == 0) {
        scan.last = t;
        ++scan.count;
        continue;
      }
      if (bit & kBoundaryKinds) {
        *runBound = b;
        return groupBefore;
      }
      ScanAndBound(t, offset, &state, &scan, bound);
    }
  }
  *runBound = b;
  TakeCarried(st, state);
  *out = scan;
  return nullptr;
}

// ---- Weighted length -------------------------------------------------------------

struct Measure {
  const char* text;
  uint32_t s, e;  // the run: offsets [s, e)
  int32_t total;  // weighted length of the runs before it
  int phase;      // carries over from run to run
  uint32_t pos;   // scan position; a run entered in a later phase scans from s
};

// Offset in the run at which the weighted total reaches limit.
uint32_t Reach(const Measure* m, int32_t limit, int32_t g) {
  int32_t room = limit - m->total;
  return m->s + static_cast<uint32_t>(room < 0 ? 0 : room / g);
}

// The plain rule's limit offsets: the byte before the one that reaches limit.
uint32_t PlainReach(const Measure* m, int32_t limit) {
  int32_t room = limit - m->total - 1;
  return m->s + static_cast<uint32_t>(room < 0 ? 0 : room);
}

uint32_t BackToMark(const Measure* m, uint32_t from) {
  for (uint32_t q = from; q > m->s; --q) {
    if (m->text[q] == kUnitOpenMark) return q;
  }
  return 0;
}

// Clause punctuation at p: cut at the next unit start, but no further than
// the high limit; without one there, cut at a unit start before it or right
// after the punctuation.
uint32_t ClauseCut(const Measure* m, uint32_t p, int32_t g) {
  const uint32_t h = Reach(m, kSegHighLimit, g);
  uint32_t q = p + 1;
  for (; q < m->e && q < h; ++q) {
    if (m->text[q] == kUnitOpenMark) return q;
  }
  if (q >= m->e) return m->e;
  uint32_t back = h > 0 ? BackToMark(m, h - 1) : 0;
  return back != 0 ? back : p + 1;
}

// One run of the weighted rule; returns the cut, or 0 to go on.
uint32_t MeasureWeighted(Measure* m, int32_t g) {
  const char* text = m->text;
  const int32_t whole = g * static_cast<int32_t>(m->e - m->s);
  if (m->phase == 0) {
    // The run ends before Reach(kSegLowLimit), s + room / g, exactly when
    // one byte more still fits the room: most runs are told so without a
    // division.
    if (whole + g <= kSegLowLimit - m->total) {
      m->total += whole;
      return 0;
    }
    m->phase = 1;
    m->pos = Reach(m, kSegLowLimit, g);
  } else {
    m->pos = m->s;
  }
  if (m->phase == 1) {
    const uint32_t b = Reach(m, kSegClauseLimit, g);
    for (; m->pos < m->e && m->pos < b; ++m->pos) {
      const char c = text[m->pos];
      if (c == ';' || c == ':' || c == ',') return ClauseCut(m, m->pos, g);
    }
    if (b >= m->e) {
      m->total += whole;
      return 0;
    }
    m->phase = 2;
  }
  const uint32_t h = Reach(m, kSegHighLimit, g);
  if (m->phase == 2) {
    for (; m->pos < m->e && m->pos < h; ++m->pos) {
      if (text[m->pos] == kUnitOpenMark) return m->pos;
    }
    if (h >= m->e) {
      m->total += whole;
      return 0;
    }
    m->phase = 3;
  }
  const uint32_t back = h > 0 ? BackToMark(m, h - 1) : 0;
  return back != 0 ? back : h;
}

// One run of the plain rule (text read verbatim); returns the cut, or 0.
uint32_t MeasurePlain(Measure* m) {
  const char* text = m->text;
  const int32_t whole = static_cast<int32_t>(m->e - m->s);
  if (m->phase == 0) {
    if (m->total + whole < kSegLowLimit) {
      m->total += whole;
      return 0;
    }
    m->phase = 1;
    m->pos = PlainReach(m, kSegLowLimit);
  } else {
    m->pos = m->s;
  }
  if (m->phase == 1) {
    const uint32_t b = PlainReach(m, kSegClauseLimit);
    for (; m->pos < b && m->pos + 1 < m->e; ++m->pos) {
      const char c = text[m->pos];
      if ((c == ',' || c == ':') && IsWhitespace(text[m->pos + 1])) return m->pos + 2;
    }
    if (m->pos < b) {
      m->total += whole;
      return 0;
    }
    m->phase = 2;
  }
  const uint32_t h = PlainReach(m, kSegHighLimit);
  if (m->phase == 2) {
    for (; m->pos < h && m->pos < m->e; ++m->pos) {
      if (IsWhitespace(text[m->pos])) return m->pos + 1;
    }
    if (m->pos < h) {
      m->total += whole;
      return 0;
    }
    m->phase = 3;
  }
  // The backward searches stay inside the run.
  const uint32_t top = h < m->e ? h : m->e - 1;
  for (uint32_t q = top; q > m->s; --q) {
    if (IsWhitespace(text[q])) return q + 1;
  }
  for (uint32_t q = top; q > m->s; --q) {
    if (text[q] == ']') return q + 1;
    if (text[q] == '[') return q > 1 ? q - 1 : 1;
  }
  return PlainReach(m, kSegHighLimit) + 1;
}

// The next TkText or TkVerbatimBlock from t on; null when a token of another
// kind at or beyond stop comes first.
TokenRecord* NextRun(TokenRecord* t, const TokenRecord* head, uint32_t stop) {
  for (; t != nullptr; t = t->next) {
    if (IsRunToken(t)) return t;
    if (OffsetOf(t, head) >= stop) return nullptr;
  }
  return nullptr;
}

// A run ends at the token that ends it, but never beyond the candidate (so
// that no scan passes the end of the text).
uint32_t RunEnd(const TokenRecord* ender, const TokenRecord* head, uint32_t s, uint32_t candidate) {
  if (ender == nullptr) return candidate;
  uint32_t e = OffsetOf(ender, head);
  if (e < s) return s;
  return e < candidate ? e : candidate;
}

// Steps 3 and 4 of path B: the runs of text up to the candidate, measured.
uint32_t MeasureRuns(const char* text, TokenList* tokens, uint32_t candidate) {
  TokenRecord* head = tokens->head;
  TokenRecord* first = head;
  while (first != nullptr && !IsRunToken(first) && OffsetOf(first, head) == 0) first = first->next;
  uint32_t subtype = first != nullptr && first->kind == TkText ? static_cast<uint32_t>(first->value) : 0;
  uint32_t saved = 0;
  TokenRecord* ender = NextRun(first != nullptr ? first->next : nullptr, head, candidate);
  Measure m{text, 0, RunEnd(ender, head, 0, candidate), 0, 0, 0};
  for (;;) {
    const int32_t g = WeightOf(subtype);
    uint32_t cut = g != 0 ? MeasureWeighted(&m, g) : MeasurePlain(&m);
    if (cut != 0) {
      // A cut lies inside the run that made it, and never at the start.
      if (cut > m.e) cut = m.e;
      return cut;
    }
    m.s = m.e;
    if (m.s >= candidate || ender == nullptr) return candidate;
    if (ender->kind == TkText) {
      subtype = static_cast<uint32_t>(ender->value);
    } else if (ender->value == 1) {
      saved = subtype;
      subtype = TxWesternRegion;
    } else {
      subtype = saved;
    }
    ender = NextRun(ender->next, head, candidate + 1);
    m.e = RunEnd(ender, head, m.s, candidate);
  }
}

// Weight per byte of the weighted rule by text class below 64 (WeightOf).
struct RuleWeights {
  uint8_t of[64];
};
constexpr RuleWeights MakeRuleWeights() {
  RuleWeights w{};
  for (uint32_t v = 0; v < 64; ++v) w.of[v] = static_cast<uint8_t>(WeightOf(v));
  return w;
}
constexpr RuleWeights kRuleWeights = MakeRuleWeights();
static_assert(WeightOf(64) == 0 && WeightOf(0xFFFFFFFF) == 0, "classes from 64 on read plain");

// MeasureRuns for a list whose tokens below candidate are TkText tokens, at
// least one: every token is then a run of its own, and the runs that stay
// below the low limit (all but the last few) are added up in a short loop
// before the rules measure the rest.
uint32_t MeasureTextRuns(const char* text, const TokenRecord* head, uint32_t candidate) {
  const TokenRecord* t = head->next;  // the token whose class the run takes
  uint32_t s = 0;
  int32_t total = 0;
  const TokenRecord* ender;
  uint32_t e;
  int32_t g;
  for (;;) {
    ender = t->next;
    e = RunEnd(ender, head, s, candidate);
    const uint32_t subtype = static_cast<uint32_t>(t->value);
    g = subtype < 64 ? kRuleWeights.of[subtype] : 0;
    // What MeasureWeighted and MeasurePlain find in their first phase.
    const int32_t length = static_cast<int32_t>(e - s);
    const bool below = g != 0 ? g * length + g <= kSegLowLimit - total
                              : total + length < kSegLowLimit;
    if (!below) break;
    total += g != 0 ? g * length : length;
    if (e >= candidate || ender == nullptr) return candidate;
    s = e;
    t = ender;
  }
  Measure m{text, s, e, total, 0, 0};
  for (;;) {
    uint32_t cut = g != 0 ? MeasureWeighted(&m, g) : MeasurePlain(&m);
    if (cut != 0) return cut > m.e ? m.e : cut;
    m.s = m.e;
    if (m.s >= candidate || ender == nullptr) return candidate;
    t = ender;
    ender = t->next;
    m.e = RunEnd(ender, head, m.s, candidate);
    const uint32_t subtype = static_cast<uint32_t>(t->value);
    g = subtype < 64 ? kRuleWeights.of[subtype] : 0;
  }
}

// The longest length up to n whose text and tags fit kSegmentRoom, cut at a
// unit start where one is; 1 when the tags at the segment's first byte
// alone do not fit (the tag walk then leaves the surplus out).
uint32_t FitLength(const char* text, const TokenRecord* head, uint32_t n) {
  TagWalk walk;
  StartTagWalk(&walk);
  uint32_t tags = 0;  // tag bytes of the tokens before offset lo
  uint32_t lo = 1;    // lengths from lo up to the next token's offset carry `tags`
  bool shortened = false;
  for (const TokenRecord* t = head->next; t != nullptr && OffsetOf(t, head) < n;) {
    const uint32_t at = OffsetOf(t, head);
    uint32_t bytes = 0;
    for (; t != nullptr && OffsetOf(t, head) == at; t = t->next) {
      TagWalk after;
      bytes += TagForToken(&walk, t, &after, nullptr);
      walk = after;
    }
    if (bytes == 0) continue;
    if (at >= lo && at + tags > kSegmentRoom) {
      shortened = true;
      break;
    }
    tags += bytes;
    if (at + 1 > lo) lo = at + 1;
  }
  if (!shortened && n + tags <= kSegmentRoom) return n;
  // Lengths from lo on carry `tags`; lo - 1, where the last tags stand, fits.
  uint32_t fit;
  if (kSegmentRoom >= tags && kSegmentRoom - tags >= lo) {
    fit = kSegmentRoom - tags;
  } else {
    fit = lo > 1 ? lo - 1 : 1;
  }
  for (uint32_t q = fit; q > 0; --q) {
    if (text[q] == kUnitOpenMark) return q;
  }
  return fit;
}

// A verbatim block that opens inside the segment starts the next one.
uint32_t VerbatimCut(const TokenRecord* head, uint32_t n) {
  const TokenRecord* last = nullptr;
  for (const TokenRecord* t = head->next; t != nullptr && OffsetOf(t, head) < n; t = t->next) {
    if (t->kind == TkVerbatimBlock && OffsetOf(t, head) > 0) last = t;
  }
  return last != nullptr && last->value == 1 ? OffsetOf(last, head) : n;
}

void InsertAfterHead(TokenList* tokens, const Settings* st, uint32_t kind, uint32_t value) {
  TokenRecord* head = tokens->head;
  TokenRecord* t = NewPoolToken(st->pool, st->heap);
  if (t == nullptr) return;  // the state is missing from the rest; the others are still tried
  t->kind = kind;
  t->srcPos = head->srcPos;
  t->outPos = head->outPos;
  t->value = value;
  t->next = head->next;
  head->next = t;
  if (tokens->tail == head) tokens->tail = t;
}

// The state tokens the rest of the text carries, directly behind the head in
// the order TkPronMode, TkSpell, TkText.
void ReinsertState(TokenList* tokens, const Settings* st, bool textRemains) {
  TokenRecord* head = tokens->head;
  if (st->carriedSubtype != 0) {
    bool textHere = false;
    bool later = false;
    for (TokenRecord* t = head->next; t != nullptr; t = t->next) {
      if (t->outPos != head->outPos) {
        later = true;
        break;
      }
      if (t->kind == TkText) {
        textHere = true;
        break;
      }
    }
    // Text that goes on without further tokens keeps its class too.
    if (!textHere && (later || textRemains)) {
      InsertAfterHead(tokens, st, TkText, st->carriedSubtype);
    }
  }
  if (st->carriedSpell != 0) InsertAfterHead(tokens, st, TkSpell, st->carriedSpell);
  if (st->carriedPron != 0) InsertAfterHead(tokens, st, TkPronMode, st->carriedPron);
}

TokenRecord* NewUnitStart(const Settings* st, const TokenRecord* head) {
  TokenRecord* unit = NewPoolToken(st->pool, st->heap);
  if (unit == nullptr) return nullptr;
  unit->kind = TkUnitStart;
  unit->srcPos = head->srcPos;
  unit->outPos = head->outPos;
  unit->value = head->value;
  return unit;
}

// What the walk of LeadingBreak finds besides the break, for the reading
// mode: the last TkReadingMode or TkReset and the last TkSpell value among
// the head and the tokens at its position, and the first token past them.
struct LeadingScan {
  TokenRecord* mode;
  uint32_t spell;
  TokenRecord* rest;
};

inline void NoteModeAndSpell(TokenRecord* t, LeadingScan* lead) {
  if (t->kind == TkReadingMode || t->kind == TkReset) lead->mode = t;
  if (t->kind == TkSpell) lead->spell = static_cast<uint32_t>(t->value);
}

// FindLeadingBreak for a list with a head; when it finds no break, *lead
// and *group hold what the walk saw (otherwise they are incomplete).
inline TokenRecord* LeadingBreak(TokenList* tokens, LeadingScan* lead, HeadGroup* group) {
  TokenRecord* head = tokens->head;
  lead->mode = nullptr;
  lead->spell = 0;
  NoteModeAndSpell(head, lead);
  StartHeadGroup(head, group);
  TokenRecord* lastLoud = nullptr;
  TokenRecord* t = head->next;
  for (; t != nullptr && t->outPos == head->outPos; t = t->next) {
    if (IsStandalone(t->kind)) {
      if (t == head->next || lastLoud == nullptr) return t;
      return lastLoud;
    }
    if (!IsSilent(t->kind)) lastLoud = t;
    NoteModeAndSpell(t, lead);
    AddToHeadGroup(t, group);
  }
  lead->rest = t;
  return nullptr;
}

// Path A: the controls at the emit position up to a standalone one.
int SelectStandalone(Settings* settings, TokenRecord** chain, uint32_t textLength,
                     TokenList* tokens, TokenRecord* t) {
  TokenRecord* head = tokens->head;
  Settings st = *settings;
  st.carriedSubtype = 0;
  st.carriedSpell = 0;
  st.carriedPron = 0;
  // The walk takes in t itself: a reading-mode control right before a
  // standalone one still sets the mode.
  for (TokenRecord* w = head;; w = w->next) {
    TakeState(w, &st);
    if (w->kind == TkReadingMode) st.readingMode = static_cast<int16_t>(w->value);
    if (w == t) break;
  }
  if (t->kind == TkReset) st.readingMode = 1;
  TokenRecord* unit = nullptr;
  if (!IsStandalone(t->kind)) {
    unit = NewUnitStart(&st, head);
    if (unit == nullptr) return -1;
  }
  TokenRecord* first = head->next;
  head->next = t->next;
  if (tokens->tail == t) tokens->tail = head;
  t->next = nullptr;
  // Source position past t; the head stays at the emit position, as no text
  // goes with this segment.
  head->srcLen += head->srcPos - t->srcPos - t->srcLen;
  head->srcPos = t->srcPos + t->srcLen;
  if (unit != nullptr) {
    unit->srcPos = head->srcPos;
    unit->outPos = head->outPos;
    unit->next = first;
    first = unit;
  }
  *chain = first;
  StoreSelected(settings, st);
  ReinsertState(tokens, settings, textLength > 0);
  return 0;
}

// The usual segment, found without the steps of the rules: a text of at
// most kSegHighLimit bytes, read in any mode but 3, whose tokens are a
// TkUnitStart head and TkText tokens and which the rules take whole. With
// no other kind there is no control to stop at, no mode or spell to take
// in, no verbatim block to cut at, and the state is the last text class.
// True when the text is such a segment: the list is then detached as the
// rules detach it; false, with nothing changed, for any other. A text that
// qualifies but for the weighted or plain rule cutting it leaves that cut in
// *measured, which the rules then take instead of measuring again (they
// measure the whole text of such a list too); *measured is 0 otherwise.
// *plain tells, with either, whether every token of the list lies below the
// length; it is left as it is otherwise.
inline bool TakeWholeText(Settings* settings, uint16_t* length, TokenRecord** chain,
                          const char* text, uint32_t fullLength, TokenList* tokens,
                          uint32_t* measured, bool* plain) {
  *measured = 0;
  TokenRecord* const head = tokens->head;
  if (fullLength == 0 || fullLength > kSegHighLimit || head->kind != TkUnitStart ||
      settings->readingMode == 3) {
    return false;
  }
  RunBound bound;
  StartRunBound(&bound);
  uint32_t subtype[2] = {0, 0};  // the last class other than symbols, and a slot for symbols
  uint32_t count = 0;  // tokens below the length, the head left out
  const uint32_t base = head->outPos;
  bool below = true;
  for (const TokenRecord* t = head->next; t != nullptr; t = t->next) {
    // The walk for controls stops at the first token at or past the end.
    const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
    if (offset >= fullLength) {
      below = false;
      break;
    }
    if (t->kind != TkText) return false;
    NoteRun(&bound, t, offset);
    // Symbols keep the class before them: they go to the slot that is not
    // read, without a branch (symbols and other text alternate as the text
    // does).
    subtype[t->value == TxSymbols] = static_cast<uint32_t>(t->value);
    ++count;
  }
  // Tags that might not fit are counted by the rules.
  if (fullLength + kMaxTagBytes * count > kSegmentRoom) return false;
  *plain = below;
  if (!RunsClearOfLowLimit(bound, fullLength)) {
    const uint32_t cut =
        count != 0 ? MeasureTextRuns(text, head, fullLength) : MeasureRuns(text, tokens, fullLength);
    if (cut != fullLength) {
      *measured = cut;
      return false;
    }
  }
  *chain = head;
  InitTokenList(tokens);
  *length = static_cast<uint16_t>(fullLength);
  settings->carriedSubtype = subtype[0];
  settings->carriedSpell = 0;
  settings->carriedPron = 0;
  return true;
}

}  // namespace

TokenRecord* FindLeadingBreak(TokenList* tokens) {
  if (tokens->head == nullptr) return nullptr;
  LeadingScan lead;
  HeadGroup group;
  return LeadingBreak(tokens, &lead, &group);
}

TokenRecord* FindControlBreak(TokenList* tokens, uint16_t limit) {
  Settings state{};
  TokenScan scan;
  RunBound bound;
  if (tokens->head == nullptr) return nullptr;
  HeadGroup group;
  WalkHeadGroup(tokens->head, &group);
  return ControlBreak(tokens, limit, &state, &scan, &bound, group);
}

uint32_t MeasureSegmentRuns(const char* text, TokenList* tokens, uint16_t candidate) {
  return MeasureRuns(text, tokens, candidate);
}

uint32_t MeasureSegmentTextRuns(const char* text, TokenList* tokens, uint16_t candidate) {
  return MeasureTextRuns(text, tokens->head, candidate);
}

bool RunsNeedNoMeasure(TokenList* tokens, uint16_t candidate) {
  TokenRecord* head = tokens->head;
  RunBound bound;
  StartRunBound(&bound);
  for (TokenRecord* t = head->next; t != nullptr && OffsetOf(t, head) < candidate; t = t->next) {
    if (IsRunToken(t)) NoteRun(&bound, t, OffsetOf(t, head));
  }
  return RunsClearOfLowLimit(bound, candidate);
}

TokenRecord* FindModeToken(TokenList* tokens, uint16_t limit) { return ModeToken(tokens, limit); }

uint32_t FindSpellValue(TokenList* tokens, uint16_t limit) { return SpellValue(tokens, limit); }

int SelectSegment(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  TokenList* tokens) {
  return SelectSegment(settings, length, chain, text,
                       static_cast<uint32_t>(strnlen(text, kTextReach)), tokens);
}

void MergeExpansionTokens(TokenList* tokens, ExpansionTokens* apart) {
  const TokenRecord* behind = nullptr;  // where the last one was appended
  TokenRecord* last = nullptr;          // the last one put back
  for (uint32_t i = apart->start, n = apart->count; i < n; ++i) {
    const TokenRecord& r = apart->records[i];
    const auto* after = reinterpret_cast<const TokenRecord*>(r.value);
    // A token that cannot be had is left out, as one the expander could not
    // have appended.
    TokenRecord* e = TakePoolToken(apart->pool, apart->heap);
    if (e == nullptr) continue;
    TokenRecord* at = after == behind ? last : const_cast<TokenRecord*>(after);
    SetToken(e, TkExpansion, r.srcPos, r.srcLen, r.outPos, r.outLen, 0);
    e->next = at->next;
    at->next = e;
    if (tokens->tail == at) tokens->tail = e;
    behind = after;
    last = e;
  }
  apart->start = 0;
  apart->count = 0;
}

namespace {

// The steps of the rules; measured, when not 0, is what MeasureRuns gives
// for the whole text of the list. plainCut says that TakeWholeText found
// the list plain but for that cut, which is then taken at once.
int SelectByRules(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  uint32_t fullLength, TokenList* tokens, ExpansionTokens* apart,
                  uint32_t measured, bool plainCut);

}  // namespace

int SelectSegment(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  uint32_t fullLength, TokenList* tokens, ExpansionTokens* apart, bool* plain) {
  uint32_t measured = 0;
  bool textTokensOnly = false;
  if (tokens->head != nullptr && TakeWholeText(settings, length, chain, text, fullLength, tokens,
                                               &measured, &textTokensOnly)) {
    if (plain != nullptr) *plain = textTokensOnly;
    return 0;
  }
  if (plain != nullptr) *plain = false;
  return SelectByRules(settings, length, chain, text, fullLength, tokens, apart, measured,
                       measured != 0 && textTokensOnly);
}

int SelectSegmentByRules(Settings* settings, uint16_t* length, TokenRecord** chain,
                         const char* text, uint32_t fullLength, TokenList* tokens,
                         ExpansionTokens* apart) {
  return SelectByRules(settings, length, chain, text, fullLength, tokens, apart, 0, false);
}

namespace {

int SelectByRules(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  uint32_t fullLength, TokenList* tokens, ExpansionTokens* apart,
                  uint32_t measured, bool plainCut) {
  bool hasApart = apart != nullptr && HasExpansionRecords(apart);
  *length = 0;
  *chain = nullptr;
  // A segment never takes more than kSegHighLimit bytes, and every step
  // below gives the same result for any text length (or candidate) beyond
  // kTextReach: the text is measured no further, and the controls are looked
  // for no further, so that a long unit is not walked to its end for every
  // segment it gives.
  const uint32_t textLength = fullLength < kTextReach ? fullLength : kTextReach;
  TokenRecord* head = tokens->head;
  if (head == nullptr) {
    // Nothing to detach: the text goes out plain.
    *length = static_cast<uint16_t>(textLength < kSegHighLimit ? textLength : kSegHighLimit);
    return 0;
  }
  Settings st = *settings;
  TokenScan scan;
  TokenRecord* before = nullptr;  // the token before a boundary control, when one cuts
  uint32_t limit = textLength;    // how far the walk for controls went
  uint32_t n = measured;
  if (plainCut) {
    // TakeWholeText has seen every token of the list: text tokens below
    // the end, so that steps 1 and 2 find no control, mode, spell or
    // verbatim block, and it measured the cut.
    st.carriedSpell = 0;
  } else {
    LeadingScan lead;
    HeadGroup group;
    TokenRecord* leading = LeadingBreak(tokens, &lead, &group);
    if (leading != nullptr && hasApart) {
      // The tokens at the emit position go with the control.
      MergeExpansionTokens(tokens, apart);
      hasApart = false;
      leading = LeadingBreak(tokens, &lead, &group);
    }
    if (leading != nullptr) return SelectStandalone(settings, chain, textLength, tokens, leading);

    // 1. Candidate by reading mode. Mode 2 has no rule of its own and reads
    // like mode 1 (the whole text), so that every segment takes text.
    uint32_t w = 0;
    while (IsWhitespace(text[w])) ++w;  // ends at the NUL
    // What ModeToken and SpellValue find below w + 1, in one walk: the walk
    // for the break has seen the tokens at offset 0.
    for (TokenRecord* t = lead.rest; t != nullptr && OffsetOf(t, head) < w + 1; t = t->next) {
      NoteModeAndSpell(t, &lead);
    }
    TokenRecord* const mode = lead.mode;
    const uint32_t spell = lead.spell;
    if (mode != nullptr) {
      st.readingMode = mode->kind == TkReset ? 1 : static_cast<int16_t>(mode->value);
    }
    st.carriedSpell = spell;
    uint32_t candidate = textLength;
    if (st.readingMode == 3 && st.carriedSpell == 0) {
      const void* close = std::memchr(text, kUnitCloseMark, textLength);
      if (close != nullptr) candidate = static_cast<uint32_t>(static_cast<const char*>(close) - text) + 1;
    } else if (st.readingMode == 3) {
      // The cut goes by the units' tokens.
      if (hasApart) {
        MergeExpansionTokens(tokens, apart);
        hasApart = false;
        WalkHeadGroup(head, &group);
      }
      TokenRecord* t = head;
      while (t != nullptr && t->kind != TkExpansion) t = t->next;
      // The second unit must lie past the emit position, or nothing would go.
      if (t != nullptr) t = t->next;
      while (t != nullptr && (t->kind != TkExpansion || OffsetOf(t, head) == 0)) t = t->next;
      if (t != nullptr && OffsetOf(t, head) < candidate) candidate = OffsetOf(t, head);
    }
    // 2. Controls that need a boundary. The walk also scans the tokens for
    // step 6, which mostly takes them all.
    limit = candidate < kTextReach ? candidate : kTextReach;
    // The walk leaves its state in st: the state at the end of the segment
    // when it has seen every token of it, and otherwise ScanTokens finds it
    // below.
    RunBound bound;
    before = ControlBreak(tokens, limit, &st, &scan, &bound, group);
    if (before != nullptr && before->next != nullptr) candidate = OffsetOf(before->next, head);
    // 3-5. Weighted length, room for the tags, verbatim blocks.
    // 6. The state at the end of the segment, found by the scan that shows
    // whether steps 4 and 5 shorten it: tags that cannot fill the room even at
    // kMaxTagBytes for every token need no closer count, and only a verbatim
    // block that opens inside the segment cuts it.
    // Runs that stay clear of the low limit are not measured: no rule cuts them.
    n = candidate == 0                           ? 0
        : RunsClearOfLowLimit(bound, candidate) ? candidate
        : measured != 0 && candidate == fullLength ? measured
                                                : MeasureRuns(text, tokens, candidate);
  }
  bool rescan = before != nullptr || n != limit || n == 0;
  // The cut's source span goes by the tokens around it, expansion tokens
  // included: a cut with records apart is found as if they were put back,
  // and the scan that missed them is made again. They change neither the
  // length nor the state, only where the walk stops and its count.
  const bool withRecords = hasApart && n < textLength;
  RecordCut recordCut{nullptr, nullptr, 0};
  auto rescanAt = [&](uint32_t at) {
    if (withRecords) {
      ScanTokensWithRecords(head, at, &st, &scan, apart, &recordCut);
    } else {
      ScanTokens(head, at, &st, &scan);
    }
  };
  if (rescan || withRecords) rescanAt(n);
  if (n != 0) {
    uint32_t cut;
    if (n + kMaxTagBytes * scan.count <= kSegmentRoom) {
      cut = scan.verbatim != nullptr && scan.verbatim->value == 1 ? OffsetOf(scan.verbatim, head) : n;
    } else {
      cut = VerbatimCut(head, FitLength(text, head, n));
    }
    if (cut != n) {
      n = cut;
      rescanAt(n);
    }
  }
  if (hasApart && !withRecords && n < textLength) {
    // Cut by the room for the tags or by a verbatim block.
    ScanTokensWithRecords(head, n, &st, &scan, apart, &recordCut);
  }
  const bool recordsCut = hasApart && n < textLength;
  TokenRecord* last = scan.last;
  TokenRecord* following = last->next;

  // 7. Detach. A segment that reaches the end of the text takes every token
  // left, even one lying at its very end.
  if (n >= textLength) {
    *chain = head;
    InitTokenList(tokens);
    *length = static_cast<uint16_t>(n);
    StoreSelected(settings, st);
    return 0;
  }
  TokenRecord* unit = NewUnitStart(&st, head);
  if (unit == nullptr) return -1;
  if (last != head) {
    unit->next = head->next;
    last->next = nullptr;
  }
  head->next = following;
  if (following == nullptr) tokens->tail = head;
  // The tokens around the cut, records apart among them.
  const TokenRecord* below = recordsCut ? recordCut.last : last;
  const TokenRecord* above = recordsCut ? recordCut.following : following;
  if (above != nullptr && OffsetOf(above, head) == n) {
    unit->srcLen = above->srcPos - head->srcPos;
  } else if (st.carriedSpell == 0) {
    const uint32_t into = n - OffsetOf(below, head);
    unit->srcLen = below->srcPos + (below->kind > TkExpansion ? below->srcLen : 0) + into - head->srcPos;
  } else {
    uint32_t spaces = 0;
    for (uint32_t i = OffsetOf(below, head); i < n; ++i) spaces += text[i] == ' ';
    unit->srcLen = below->srcPos - head->srcPos + spaces;
  }
  unit->outLen = n;
  head->srcPos += unit->srcLen;
  head->srcLen -= unit->srcLen;
  head->outPos += n;
  head->outLen -= n;
  *chain = unit;
  *length = static_cast<uint16_t>(n);
  StoreSelected(settings, st);
  // Records stand in text order among the tokens, as the expanders append
  // them: those past the cut change nothing of what this finds at the
  // rest's start.
  ReinsertState(tokens, settings, true);
  if (!recordsCut) return 0;
  // The records below the cut went out with the segment. Those that stood
  // behind the same token as the first one past it (a token of the segment,
  // or the head) come first in the rest, right behind the state tokens: they
  // are put behind the last of those.
  apart->start = recordCut.taken;
  TokenRecord* records = apart->records;
  uint32_t firstEnd = apart->start;
  if (above != nullptr && above == &records[firstEnd]) {
    const uintptr_t anchor = records[firstEnd].value;
    while (firstEnd < apart->count && records[firstEnd].value == anchor) ++firstEnd;
  }
  TokenRecord* stateEnd = head;
  while (stateEnd->next != following) stateEnd = stateEnd->next;
  for (uint32_t i = apart->start; i < firstEnd; ++i) {
    records[i].value = reinterpret_cast<uintptr_t>(stateEnd);
  }
  return 0;
}

}  // namespace

}  // namespace zhg
