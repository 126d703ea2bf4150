#include "frame/instance.h"

#include <cstring>

namespace zhg {

namespace {

Settings* CreateSettings(HostHeap heap) {
  if (heap == nullptr) return nullptr;
  auto* settings = static_cast<Settings*>(HostAlloc(heap, sizeof(Settings)));
  if (settings == nullptr) return nullptr;
  settings->carriedSubtype = 0;
  settings->carriedSpell = 0;
  settings->carriedPron = 0;
  settings->readingMode = 1;
  settings->recordMask = kDefaultRecordMask;
  settings->heap = heap;
  settings->pool = nullptr;
  return settings;
}

void DestroySettings(Settings** settings) {
  // Accepts a null pointer so that DestroyInstance can run on an instance whose settings were
  // never created.
  if (settings == nullptr || *settings == nullptr) return;
  HostFree((*settings)->heap, *settings);
  *settings = nullptr;
}

// Releases everything the instance owns and the instance block itself.
void DestroyInstance(PreprocessorInstance* instance) {
  HostHeap heap = instance->heap;
  ReleaseChunkTexts(instance);
  FreeTokenList(&instance->tokens, heap);
  DestroyScanner(&instance->scanner);
  DestroySettings(&instance->settings);
  DestroyLexicon(&instance->lexicon);
  ReleaseExpansionTokens(&instance->expansionsApart);
  ReleaseTokenPool(&instance->tokenPool);
  for (GrowText*& text : instance->scratch) FreeText(&text);
  // A stale pointer kept by the host must not pass the liveness test while
  // the block still holds the old bytes.
  instance->magic = 0;
  HostFree(heap, instance);
}

}  // namespace

// Each slot has one text that is reused, so asking for the same slot again empties the text an
// earlier caller may still hold. If creation fails the slot stays null and the next call tries
// again.
GrowText* ScratchText(PreprocessorInstance* instance, uint32_t which) {
  GrowText*& text = instance->scratch[which];
  if (text == nullptr) {
    text = NewText(instance->heap);
  } else {
    ClearText(text);
  }
  return text;
}

void ReleaseChunkTexts(PreprocessorInstance* instance) {
  // Blocks of the scratch texts go with them (DestroyInstance frees those).
  if (instance->textsInScratch == 0) {
    if (instance->expandedText != nullptr) HostFree(instance->heap, instance->expandedText);
    if (instance->annotationBlock != nullptr) HostFree(instance->heap, instance->annotationBlock);
  }
  instance->textsInScratch = 0;
  instance->expandedText = nullptr;
  instance->annotationText = nullptr;
  instance->annotationBlock = nullptr;
  instance->expandedLength = 0;
}

void DropPendingWork(PreprocessorInstance* instance) {
  ReleaseChunkTexts(instance);
  instance->emitPos = 0;
  FreeTokenList(&instance->tokens, instance->heap);
  ClearExpansionTokens(&instance->expansionsApart);
  instance->tagShift = 0;
  if (instance->scanner != nullptr) ResetScanner(instance->scanner);
}

uint32_t Open(HostHeap heap, uint32_t /*ignored*/, const InputDescriptor* input,
              uintptr_t callbackContext, PreprocessorInstance** out) {
  if (out == nullptr) return ZHG_E_INVALID_ARG;
  *out = nullptr;
  if (input == nullptr || (input->mode != 0 && input->mode != 1) ||
      input->read.mode0 == nullptr) {
    return ZHG_E_INVALID_ARG;
  }
  // Without a heap nothing can be created; the host services are not asked.
  if (heap == nullptr) return ZHG_E_FAILED;
  auto* instance =
      static_cast<PreprocessorInstance*>(HostAlloc(heap, sizeof(PreprocessorInstance)));
  if (instance == nullptr) return ZHG_E_FAILED;
  std::memset(instance, 0, sizeof *instance);
  instance->state = StateReady;
  InitTokenList(&instance->tokens);
  InitTokenPool(&instance->tokenPool, heap);
  InitExpansionTokens(&instance->expansionsApart, &instance->tokenPool, heap);
  instance->heap = heap;
  instance->input = *input;
  instance->callbackContext = callbackContext;
  instance->magic = kInstanceMagic;

  instance->scanner = CreateScanner(heap, &instance->input, callbackContext);
  instance->settings = CreateSettings(heap);
  instance->lexicon = CreateLexicon(heap, &instance->input, callbackContext);
  if (instance->scanner == nullptr || instance->settings == nullptr ||
      instance->lexicon == nullptr) {
    DestroyInstance(instance);
    return ZHG_E_FAILED;
  }
  SetScannerTokenPool(instance->scanner, &instance->tokenPool);
  instance->lexicon->tokenPool = &instance->tokenPool;
  instance->settings->pool = &instance->tokenPool;
  DropPendingWork(instance);
  *out = instance;
  return ZHG_OK;
}

uint32_t Close(PreprocessorInstance* instance) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  if (instance->state == StateWorking || instance->state == StateFinishing) {
    DropPendingWork(instance);
  }
  DestroyInstance(instance);
  return ZHG_OK;
}

uint32_t GetParam(PreprocessorInstance* instance, ParamValue* param) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  if (param == nullptr) return ZHG_E_INVALID_ARG;
  switch (param->id) {
    case ZHG_PARAM_RECORD_FILTER:
      param->value = instance->settings->recordMask;
      return ZHG_OK;
    case ZHG_PARAM_READING_MODE:
      // The value field is written only for a known id; an unsupported id leaves it as the caller
      // passed it.
      param->value = static_cast<uint16_t>(instance->settings->readingMode);
      return ZHG_OK;
    default:
      return ZHG_E_UNSUPPORTED;
  }
}

uint32_t SetParam(PreprocessorInstance* instance, ParamValue* param) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  if (param == nullptr) return ZHG_E_INVALID_ARG;
  switch (param->id) {
    case ZHG_PARAM_RECORD_FILTER:
      // Only bit 1 (expansion records) can be chosen; the rest of the mask is fixed.
      instance->settings->recordMask = (param->value & 2) != 0 ? kAllRecordsMask
                                                                : kDefaultRecordMask;
      return ZHG_OK;
    case ZHG_PARAM_READING_MODE: {
      // Read as signed, so 0xFFFF becomes -1 and fails the range check. A refused mode changes
      // neither the settings nor the scanner.
      auto mode = static_cast<int16_t>(param->value);
      if (mode < 1 || mode > 4) return ZHG_E_INVALID_ARG;
      instance->settings->readingMode = mode;
      SwitchReadingMode(instance->scanner, mode);
      return ZHG_OK;
    }
    default:
      return ZHG_E_UNSUPPORTED;
  }
}

uint32_t ResetParam(PreprocessorInstance* instance, uint32_t id) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  switch (id) {
    case ZHG_PARAM_RECORD_FILTER:
      instance->settings->recordMask = kDefaultRecordMask;
      return ZHG_OK;
    case ZHG_PARAM_READING_MODE:
      instance->settings->readingMode = 1;
      SwitchReadingMode(instance->scanner, 1);
      return ZHG_OK;
    default:
      return ZHG_E_UNSUPPORTED;
  }
}

uint32_t ResetMode(PreprocessorInstance* instance) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  instance->settings->readingMode = 1;
  return ZHG_OK;
}

uint32_t Reset(PreprocessorInstance* instance, uint32_t flag) {
  if (!IsLiveInstance(instance)) return ZHG_E_NO_INSTANCE;
  // In any other state the call succeeds without doing anything, and flag is ignored too. With
  // flag 0 the chosen reading mode survives the reset.
  if (instance->state == StateWorking || instance->state == StateFinishing) {
    DropPendingWork(instance);
    instance->state = StateReady;
    if (flag != 0) ResetMode(instance);
  }
  return ZHG_OK;
}

}  // namespace zhg
