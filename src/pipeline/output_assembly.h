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
int InsertControlTags(OutputTarget* target, TokenRecord* chain, int16_t* tagShift);
// Appends the chain's records (header first) to the list. 0, or -1.
int BuildRecords(TokenRecord* chain, RecordList* records);

}  // namespace zhg

#endif  // ZHG_PIPELINE_OUTPUT_ASSEMBLY_H
