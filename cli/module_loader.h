// Loading the preprocessor module the way an engine host does: dlopen, the
// module information, the interface table.
#ifndef ZHG_CLI_MODULE_LOADER_H
#define ZHG_CLI_MODULE_LOADER_H

#include <string>

#include "zhg_nrmpp.h"

namespace zhgpp {

struct LoadedModule {
  void* handle = nullptr;
  std::string path;
  ModuleInfo info;
  const InterfaceTable* table = nullptr;
};

// Loads the module from path, or when path is empty from zhg_nrmpp.so beside
// the program and then from the build tree. False with a one-line message.
bool LoadModule(const std::string& path, LoadedModule* module, std::string* error);
void UnloadModule(LoadedModule* module);

}  // namespace zhgpp

#endif  // ZHG_CLI_MODULE_LOADER_H
