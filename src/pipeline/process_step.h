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
// -1 failure.
int ProcessStep(PreprocessorInstance* instance, OutputTarget* target, RecordList* records);

}  // namespace zhg

#endif  // ZHG_PIPELINE_PROCESS_STEP_H
