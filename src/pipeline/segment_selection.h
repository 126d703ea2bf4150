// Segment selection: how much of the pending expanded text the next segment
// takes, and which tokens go with it.
#ifndef ZHG_PIPELINE_SEGMENT_SELECTION_H
#define ZHG_PIPELINE_SEGMENT_SELECTION_H

#include <cstdint>

#include "frame/instance.h"
#include "pipeline/text_tokens.h"

namespace zhg {

constexpr uint16_t kSegLowLimit = 768;
constexpr uint16_t kSegClauseLimit = 832;
constexpr uint16_t kSegHighLimit = 896;

// text is the pending expanded text from the emit position (NUL-terminated);
// tokens the instance's list headed by a TkUnitStart at that position, in
// text order. Stores the segment length and the detached chain (in list
// order) and advances the head past them.
//  - The length is at most kSegHighLimit and at most the text's length, and
//    the length plus every tag InsertControlTags can insert for the chain
//    plus kEndTagBytes stays at most 1279 (kTextBufferCapacity - 1), so text,
//    tags and NUL fit the text buffers and no tag is ever left out, except
//    when the tokens of one text position alone need more room; the segment is
//    then one byte long and the tag walk leaves their surplus tags out.
//  - Every call takes text or tokens: a segment without text detaches at
//    least one control, and a segment that reaches the end of the text takes
//    every token left.
// 0, or -1 when the segment's new TkUnitStart cannot be allocated; then
// nothing has changed (list, settings; *chain null, *length 0) and the call
// may be repeated. A state token that cannot be re-inserted is left out and
// the call still succeeds: the segment has been detached and must go out.
int SelectSegment(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  TokenList* tokens);
// The same for a text whose length up to its NUL is known. apart, when
// given, holds the records of the chunk's TkExpansion tokens not yet gone
// out, kept out of tokens by the expanders and standing in text order
// among them; with records of expansions masked out, as the caller makes
// sure, they change nothing of a segment but where its cut takes its
// source span from. A segment that takes the whole text leaves them all; a
// cut takes those below it (they move past apart->start) and puts those
// left behind a token that went into the rest; a standalone control or
// reading mode 3 puts them back into tokens. The selection goes as with
// them in place. *plain, when given, tells whether the chain is a
// TkUnitStart followed by TkText tokens alone, each below the length (the
// usual segment, which AssembleSegmentFrom then need not test).
int SelectSegment(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  uint32_t textLength, TokenList* tokens, ExpansionTokens* apart = nullptr,
                  bool* plain = nullptr);
// SelectSegment by the steps of the rules alone, without the shortcut for
// the usual segment that the rules take whole: the same results, slower.
int SelectSegmentByRules(Settings* settings, uint16_t* length, TokenRecord** chain,
                         const char* text, uint32_t textLength, TokenList* tokens,
                         ExpansionTokens* apart);
// Puts the records of apart from apart->start on back into tokens as
// tokens from its pool, each behind the token it stands behind (and behind
// those put back there before it), and empties apart; a token that cannot
// be had is left out. Every token a record stands behind must be in tokens
// (SelectSegment keeps it so).
void MergeExpansionTokens(TokenList* tokens, ExpansionTokens* apart);

// Among the tokens at the head's position, the first standalone control, or
// the last non-silent token before it. TkSpell and TkPronMode count as
// silent: they stay in the list and carry their state past the control.
TokenRecord* FindLeadingBreak(TokenList* tokens);
// The token just before the first group of tokens (past the head's position
// and below limit) that holds a boundary control; null when there is none.
TokenRecord* FindControlBreak(TokenList* tokens, uint16_t limit);
// The last TkReadingMode or TkReset below limit.
TokenRecord* FindModeToken(TokenList* tokens, uint16_t limit);
// The value of the last TkSpell below limit; 0 when there is none.
uint32_t FindSpellValue(TokenList* tokens, uint16_t limit);
// The weighted and the plain rule alone: where they cut the text up to
// candidate, or candidate.
uint32_t MeasureSegmentRuns(const char* text, TokenList* tokens, uint16_t candidate);
// MeasureSegmentRuns for a list whose tokens below candidate are TkText
// tokens, at least one, by the shorter walk the whole-text shortcut takes.
uint32_t MeasureSegmentTextRuns(const char* text, TokenList* tokens, uint16_t candidate);
// Whether the bound selection keeps on the runs up to candidate shows that
// the rules cut nothing there, so that they need not be applied.
bool RunsNeedNoMeasure(TokenList* tokens, uint16_t candidate);

}  // namespace zhg

#endif  // ZHG_PIPELINE_SEGMENT_SELECTION_H
