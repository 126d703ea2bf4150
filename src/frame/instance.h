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
  uint16_t textCapacity[2];  // sizes of the two blocks while the annotation has its own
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
// Leaves the instance without the emitted chunk's texts. Their two blocks
// go back to the scratch texts they were written in, which the expansion
// left without storage, so that the next chunk is written there again; a
// single block (from the spell-out pass) is released.
inline void KeepChunkTexts(PreprocessorInstance* instance) {
  GrowText* const expanded = instance->scratch[1];
  GrowText* const annotation = instance->scratch[2];
  if (instance->annotationBlock == nullptr || expanded == nullptr || annotation == nullptr ||
      expanded->chars != nullptr || annotation->chars != nullptr) {
    ReleaseChunkTexts(instance);
    return;
  }
  // The expansion left both texts empty, with nothing taken out.
  expanded->chars = instance->expandedText;
  expanded->capacity = instance->textCapacity[0];
  expanded->chars[0] = '\0';
  annotation->chars = instance->annotationBlock;
  annotation->capacity = instance->textCapacity[1];
  annotation->chars[0] = '\0';
  instance->expandedText = nullptr;
  instance->annotationText = nullptr;
  instance->annotationBlock = nullptr;
  instance->expandedLength = 0;
}

}  // namespace zhg

#endif  // ZHG_FRAME_INSTANCE_H
