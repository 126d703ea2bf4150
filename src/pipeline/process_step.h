// Process: one segment per call into buffer types 6, 10, 12 and 18.
#ifndef ZHG_PIPELINE_PROCESS_STEP_H
#define ZHG_PIPELINE_PROCESS_STEP_H

#include <cstdint>

#include "frame/instance.h"
#include "pipeline/output_assembly.h"
#include "pipeline/text_tokens.h"

namespace zhg {

constexpr uint16_t kTextBufferCapacity = 1280;

uint32_t Process(PreprocessorInstance* instance, BufferSet* buffers);
// 0 segment copied, 2 suspended, 3 records only at end, -3 input exhausted,
// -1 failure. The records' header is the instance's own node: the list is
// released with ClearStepRecords.
int ProcessStep(PreprocessorInstance* instance, OutputTarget* target, RecordList* records);
void ClearStepRecords(PreprocessorInstance* instance, RecordList* records);

// The guard of the segment copy, for a selected length that would not fit
// the text buffers. ForcedCut: a cut of at most kTextBufferCapacity - 256
// bytes into text, at its last unit opening mark or else at a character
// boundary. ShortenSegment: the segment chain keeps the tokens before cut;
// the others go back to the instance's list, whose head moves back to cut,
// so that the rest of the text goes out with the next segment. -1 (the
// whole segment back in the list, *chain null) when a new head cannot be had.
uint16_t ForcedCut(const char* text, uint16_t len);
int ShortenSegment(PreprocessorInstance* instance, TokenRecord** chain, uint16_t len,
                   uint16_t cut);

}  // namespace zhg

#endif  // ZHG_PIPELINE_PROCESS_STEP_H
