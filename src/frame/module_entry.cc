// The module's face towards the host: the two exported functions and the one
// constant interface table.
#include <cstring>

#include "frame/instance.h"
#include "pipeline/process_step.h"
#include "zhg_nrmpp.h"

namespace {

// Writes the characters and the NUL only; the rest of the field is the host's.
template <size_t N, size_t M>
void PutString(char (&field)[N], const char (&text)[M]) {
  static_assert(M <= N, "text longer than its field");
  std::memcpy(field, text, M);
}

template <size_t M, size_t K>
void PutAttribute(ModuleAttribute* attribute, uint16_t id, const char (&name)[M],
                  const char (&code)[K]) {
  attribute->id = id;
  PutString(attribute->name, name);
  PutString(attribute->code, code);
}

// Entry of one table operation: any C++ exception (a host allocator that
// throws, say) becomes a failure status, so none crosses into the host.
template <auto Operation>
struct Guarded;
template <typename... Args, uint32_t (*Operation)(Args...)>
struct Guarded<Operation> {
  static uint32_t Call(Args... args) {
    try {
      return Operation(args...);
    } catch (...) {
      return ZHG_E_FAILED;
    }
  }
};

// Shared by every caller and every instance; never changed.
const InterfaceTable kInterfaceTable = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &Guarded<&zhg::Open>::Call,
    &Guarded<&zhg::Close>::Call,
    &Guarded<&zhg::GetParam>::Call,
    nullptr,
    nullptr,
    &Guarded<&zhg::SetParam>::Call,
    &Guarded<&zhg::ResetParam>::Call,
    &Guarded<&zhg::ResetMode>::Call,
    &Guarded<&zhg::Process>::Call,
    &Guarded<&zhg::Reset>::Call,
};

}  // namespace

extern "C" {

void mif_getModInfo(ModuleInfo* info) {
  if (info == nullptr) return;
  info->version = 1;
  info->version2 = 0;
  PutString(info->interfaceName, "nrmpp_GetInterface");
  PutString(info->description, "Mandarin Chinese GB Standard Preprocessor");
  PutString(info->modulePath, "pp/nrm/zhg");
  PutString(info->languageName, "Mandaris Chinese GB");  // spelled so on purpose
  PutString(info->languageCode, "zhg");
  PutAttribute(&info->attributes[0], 17, "Preprocessor", "pp");
  PutAttribute(&info->attributes[1], 1, "Standard", "nrm");
  PutAttribute(&info->attributes[2], 0, "", "");
  info->attributeEnd = 0xFFFF;
}

uint32_t nrmpp_GetInterface(uint32_t version, const InterfaceTable** table) {
  if ((version & 0xFF) > 1) return ZHG_E_UNSUPPORTED;
  if (table == nullptr) return ZHG_E_INVALID_ARG;
  *table = &kInterfaceTable;
  return ZHG_OK;
}

}  // extern "C"
