// Stand-ins for a misbehaving module, one per ZHGPP_FAKE value, so that the
// host's handling of module failures can be seen: an Open that fails, a
// Process that fails, a module that leaves a block in its heap, one that
// reports the end of the input without reading it.
#include <cstring>

#include "zhg_nrmpp.h"

namespace {

#define FAKE_FAILING_OPEN 1
#define FAKE_FAILING_PROCESS 2
#define FAKE_LEAKING 3
#define FAKE_ENDING_EARLY 4

struct Fake {
  HostHeap heap;
  InputDescriptor input;
  uintptr_t context;
};

uint32_t Open(HostHeap heap, uint32_t, const InputDescriptor* input, uintptr_t context,
              PreprocessorInstance** out) {
  *out = nullptr;
  if (ZHGPP_FAKE == FAKE_FAILING_OPEN) return ZHG_E_FAILED;
  Fake* fake = static_cast<Fake*>(HostAlloc(heap, sizeof(Fake)));
  if (fake == nullptr) return ZHG_E_FAILED;
  fake->heap = heap;
  fake->input = *input;
  fake->context = context;
  if (ZHGPP_FAKE == FAKE_LEAKING) HostAlloc(heap, 40);
  *out = reinterpret_cast<PreprocessorInstance*>(fake);
  return ZHG_OK;
}

uint32_t Close(PreprocessorInstance* instance) {
  if (instance == nullptr) return ZHG_E_NO_INSTANCE;
  Fake* fake = reinterpret_cast<Fake*>(instance);
  HostFree(fake->heap, fake);
  return ZHG_OK;
}

uint32_t SetParam(PreprocessorInstance*, ParamValue*) { return ZHG_OK; }

// Reads the whole input and delivers no segment.
uint32_t Process(PreprocessorInstance* instance, BufferSet*) {
  if (ZHGPP_FAKE == FAKE_FAILING_PROCESS) return ZHG_E_FAILED;
  if (ZHGPP_FAKE == FAKE_ENDING_EARLY) return ZHG_S_INPUT_END;
  Fake* fake = reinterpret_cast<Fake*>(instance);
  for (;;) {
    uint8_t piece[1024];
    uint32_t slot = sizeof piece;
    uint32_t result = fake->input.read.mode0(fake->context, &slot, piece) & 0x7F;
    if (result == 0x71) return ZHG_S_NO_INPUT;
    if (result != 0 || slot == 0) return ZHG_S_INPUT_END;
  }
}

const InterfaceTable kTable = {nullptr, nullptr,  nullptr,  nullptr, Open,    Close,   nullptr,
                               nullptr, nullptr,  SetParam, nullptr, nullptr, Process, nullptr};

}  // namespace

extern "C" ZHG_EXPORT void mif_getModInfo(ModuleInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->version = 1;
  std::strcpy(info->interfaceName, "nrmpp_GetInterface");
  std::strcpy(info->description, "Fake module for the tests of zhgpp");
  std::strcpy(info->modulePath, "pp/nrm/zhg");
}

extern "C" ZHG_EXPORT uint32_t nrmpp_GetInterface(uint32_t version, const InterfaceTable** table) {
  if ((version & 0xFF) > 1) return ZHG_E_UNSUPPORTED;
  *table = &kTable;
  return ZHG_OK;
}
