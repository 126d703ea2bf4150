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
// tokens the instance's list headed by a TkUnitStart at that position.
// Stores the segment length and the detached chain. 0, or -1 when a token
// cannot be allocated (the list stays well formed).
int SelectSegment(Settings* settings, uint16_t* length, TokenRecord** chain, const char* text,
                  TokenList* tokens);

TokenRecord* FindLeadingBreak(TokenList* tokens);
TokenRecord* FindControlBreak(TokenList* tokens, uint16_t limit);
TokenRecord* FindModeToken(TokenList* tokens, uint16_t limit);
uint32_t FindSpellValue(TokenList* tokens, uint16_t limit);

}  // namespace zhg

#endif  // ZHG_PIPELINE_SEGMENT_SELECTION_H
