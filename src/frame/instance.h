// The preprocessor instance, its settings, and the lifecycle and parameter
// operations of the interface table.
#ifndef ZHG_FRAME_INSTANCE_H
#define ZHG_FRAME_INSTANCE_H

#include <cstdint>

#include "lexicon/lexicon.h"
#include "pipeline/text_tokens.h"
#include "scanner/scanner.h"
#include "zhg_nrmpp.h"

namespace zhg {

enum InstanceState : uint32_t {
  StateReady = 2,
  StateWorking = 4,
  StateFinishing = 6,
};

struct Settings {
  uint32_t carriedSubtype;  // segment selection: subtype of the last text token seen
  uint32_t carriedSpell;    // segment selection: last spell-mode switch seen
  uint32_t carriedPron;     // segment selection: last pronunciation switch seen
  int16_t readingMode;      // parameter 135, 1 to 4
  uint16_t recordMask;      // parameter 129 as record kind bits
  HostHeap heap;
  TokenPool* pool;          // where the tokens the selection inserts come from; null for the heap
};

constexpr uint16_t kDefaultRecordMask = 0xFFF9;
constexpr uint16_t kAllRecordsMask = 0xFFFB;
// Marks a live instance; every operation refuses a pointer without it.
constexpr uint32_t kInstanceMagic = 0x5A484749;  // "ZHGI"

}  // namespace zhg

struct PreprocessorInstance {
  uint32_t state;
  char* expandedText;        // expanded text + NUL; null when none
  char* annotationText;      // annotation text + NUL, as long as the expanded text
  char* annotationBlock;     // the annotation's own block; null when it stands behind the
                             // expanded text's NUL (as the spell-out pass leaves it)
  uint32_t expandedLength;   // bytes of the expanded text before its NUL
  uint16_t textsInScratch;   // nonzero while both texts are the blocks of scratch texts 1
                             // and 2, which own them
  uint16_t emitPos;          // bytes of both texts already emitted
  zhg::TokenList tokens;     // tokens of the chunk not yet emitted
  zhg::TokenPool tokenPool;  // blank tokens for the scanner, expanders and pipeline
  zhg::ExpansionTokens expansionsApart;  // the chunk's expansion tokens kept out of tokens
  zhg::Scanner* scanner;
  zhg::Settings* settings;
  zhg::Lexicon* lexicon;
  HostHeap heap;
  InputDescriptor input;     // copy of the host's description
  uintptr_t callbackContext;
  int16_t tagShift;          // tag bytes inserted since the last drop of pending work
  zhg::GrowText* scratch[3]; // scanned, expanded and annotation texts, kept between chunks
  HostRecord header;         // the header record of the segment in hand, never from the heap
  uint32_t magic;            // kInstanceMagic from Open until Close
};

namespace zhg {

uint32_t Open(HostHeap heap, uint32_t ignored, const InputDescriptor* input,
              uintptr_t callbackContext, PreprocessorInstance** out);
uint32_t Close(PreprocessorInstance* instance);
uint32_t GetParam(PreprocessorInstance* instance, ParamValue* param);
uint32_t SetParam(PreprocessorInstance* instance, ParamValue* param);
uint32_t ResetParam(PreprocessorInstance* instance, uint32_t id);
uint32_t ResetMode(PreprocessorInstance* instance);
uint32_t Reset(PreprocessorInstance* instance, uint32_t flag);
// True for a non-null instance that Open made and Close has not yet released.
inline bool IsLiveInstance(const PreprocessorInstance* instance) {
  return instance != nullptr && instance->magic == kInstanceMagic;
}
// Releases the pending text and tokens, clears tagShift, resets the scanner.
void DropPendingWork(PreprocessorInstance* instance);
// Releases the chunk's expanded and annotation texts.
void ReleaseChunkTexts(PreprocessorInstance* instance);
// The instance's scratch text `which` (0 to 2), emptied, made on first use;
// null when it cannot be made.
GrowText* ScratchText(PreprocessorInstance* instance, uint32_t which);
// ScratchText without the call for a text already made, as each chunk
// needs it.
inline GrowText* EmptyScratch(PreprocessorInstance* instance, uint32_t which) {
  GrowText* text = instance->scratch[which];
  if (text == nullptr) return ScratchText(instance, which);
  text->readPos = 0;
  text->length = 0;
  if (text->chars != nullptr) text->chars[0] = '\0';
  return text;
}
// Leaves the instance without the emitted chunk's texts. Blocks that the
// scratch texts own stay with them for the next chunk; a block of its own
// (from the spell-out pass) is released.
inline void KeepChunkTexts(PreprocessorInstance* instance) {
  if (instance->textsInScratch == 0) {
    ReleaseChunkTexts(instance);
    return;
  }
  instance->textsInScratch = 0;
  instance->expandedText = nullptr;
  instance->annotationText = nullptr;
  instance->expandedLength = 0;
}

}  // namespace zhg

#endif  // ZHG_FRAME_INSTANCE_H
