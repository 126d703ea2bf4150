// Expansion pass: hands every text-bearing token of a scanned chunk to its
// expander and leaves the expanded and annotation texts in the instance.
#ifndef ZHG_PIPELINE_EXPANSION_PASS_H
#define ZHG_PIPELINE_EXPANSION_PASS_H

#include "frame/instance.h"
#include "pipeline/text_tokens.h"

namespace zhg {

// 0, or -1 when memory runs out.
int ExpandChunk(PreprocessorInstance* instance, GrowText* scanned);

// ExpandChunk with every span taken the plain, obvious way: the same result
// (texts, tokens, status), more slowly.
int ExpandChunkPlain(PreprocessorInstance* instance, GrowText* scanned);

}  // namespace zhg

#endif  // ZHG_PIPELINE_EXPANSION_PASS_H
