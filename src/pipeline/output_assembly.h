// Output assembly: control tags inside the segment text, and output records.
#ifndef ZHG_PIPELINE_OUTPUT_ASSEMBLY_H
#define ZHG_PIPELINE_OUTPUT_ASSEMBLY_H

#include <cstdint>

#include "pipeline/text_tokens.h"

namespace zhg {

// The three text storages of one Process call: type 6, 10 and 12.
struct OutputTarget {
  uint8_t* storage[3];
  uint32_t count;     // 3
  uint16_t capacity;  // 1280
  uint16_t length;    // current text length
};

// Inserts the chain's control tags into the three storages; adjusts length,
// *tagShift and the tokens' outPos. 0, or -1 when a tag does not fit.
// The text is never cut: room for the closing tag and the spell end tag
// (kEndTagBytes) is always kept, and a tag that would take that room is left
// out (its token then leaves the walk state as it was).
int InsertControlTags(OutputTarget* target, TokenRecord* chain, int16_t* tagShift);
// Appends the chain's records (header first) to the list. 0, or -1.
// A TkHostRecord's record is linked in and the token's value cleared.
int BuildRecords(TokenRecord* chain, RecordList* records);
// InsertControlTags and then BuildRecords in one walk over the chain; 0, or
// -1 when either would fail. The records take the positions the tags move
// them to, but the tokens that give none keep theirs: the chain is left for
// release only. A header node, when given, takes the header in place of a
// node from the heap; the caller unlinks it before the list is cleared.
int AssembleSegment(OutputTarget* target, TokenRecord* chain, int16_t* tagShift,
                    RecordList* records, HostRecord* header = nullptr);
// What the release of a chain needs to know: its last token and length, and
// whether any token of it may own a block (kinds 1, 2 and 28).
struct ChainEnd {
  TokenRecord* last;
  uint32_t length;
  bool owning;
};

// AssembleSegment for a segment of target->length bytes of text and
// annotation that are not yet in the storages: the same as copying them
// there (each with a NUL behind it) first, but each byte is written once,
// between the tags. The type-12 storage must be null: its text is not
// copied from anywhere. *end, when given, describes the chain as the walk
// found it. plain says that the chain is a TkUnitStart followed by TkText
// tokens alone, each below target->length (as SelectSegment reports it):
// the walk then tests the tokens for nothing else.
int AssembleSegmentFrom(OutputTarget* target, const char* text, const char* annotation,
                        TokenRecord* chain, int16_t* tagShift, RecordList* records,
                        HostRecord* header = nullptr, ChainEnd* end = nullptr,
                        bool plain = false);

// ---- Tag walk, shared with segment selection so that it can size a segment's tags

constexpr uint16_t kMaxTagBytes = 6;  // longest tag one token yields
constexpr uint16_t kEndTagBytes = 7;  // longest closing tag (3) plus the spell end tag (4)

// State of one tag walk; it starts afresh for every segment.
struct TagWalk {
  uint32_t openClass;  // subtype whose opening tag was written last, 0 for none
  bool spellOn;        // the last TkSpell had value 1
  bool afterLookedUp;  // the last TkText had subtype TxLookedUp
};

void StartTagWalk(TagWalk* walk);
// The tag token yields in state *walk: stores the state after it in *after and
// its bytes in tag (kMaxTagBytes of room; may be null) and returns its length.
uint16_t TagForToken(const TagWalk* walk, const TokenRecord* token, TagWalk* after,
                     uint8_t* tag);

}  // namespace zhg

#endif  // ZHG_PIPELINE_OUTPUT_ASSEMBLY_H
