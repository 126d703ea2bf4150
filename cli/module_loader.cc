/*
 * Finds, opens and checks the preprocessor module. LoadModule either takes the given path alone or
 * tries its candidates in order, and TryLoad accepts a library only when both entry points and the
 * four needed table functions are there. UnloadModule closes what was accepted, after which the
 * table must not be used.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace zhgpp {

namespace {

constexpr char kModuleFile[] = "zhg_nrmpp.so";

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is held back for it. The link names the
  // running executable itself, whatever the working directory.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return std::string();
  *slash = '\0';
  return path;
}

bool TryLoad(const std::string& path, LoadedModule* module, std::string* error) {
  // dlopen searches the library path for a bare name; a file name given by
  // the person means that file.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves the module's functions here, so a missing one fails the load instead of a
  // later call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = std::string("cannot load the module: ") + (reason != nullptr ? reason : file.c_str());
    return false;
  }
  auto getInfo = reinterpret_cast<GetModInfoFn>(dlsym(handle, "mif_getModInfo"));
  auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(handle, "nrmpp_GetInterface"));
  if (getInfo == nullptr || getInterface == nullptr) {
    *error = file + ": not a preprocessor module (mif_getModInfo or nrmpp_GetInterface missing)";
    dlclose(handle);
    return false;
  }
  std::memset(&module->info, 0, sizeof module->info);
  getInfo(&module->info);
  const InterfaceTable* table = nullptr;
  uint32_t status = getInterface(1, &table);
  if (status != ZHG_OK || table == nullptr || table->Open == nullptr || table->Close == nullptr ||
      table->Process == nullptr || table->SetParam == nullptr) {
    *error = file + ": the module offers no usable interface table (version 1)";
    dlclose(handle);
    return false;
  }
  // handle and table are set only after every check, so a failed attempt leaves nothing for
  // UnloadModule to close.
  module->handle = handle;
  module->path = file;
  module->table = table;
  return true;
}

}  // namespace

bool LoadModule(const std::string& path, LoadedModule* module, std::string* error) {
  if (!path.empty()) return TryLoad(path, module, error);
  std::vector<std::string> candidates;
  std::string directory = ProgramDirectory();
  if (!directory.empty()) candidates.push_back(directory + "/" + kModuleFile);
#ifdef ZHG_BUILD_TREE_MODULE
  candidates.push_back(ZHG_BUILD_TREE_MODULE);
#endif
  std::string first;
  for (const std::string& candidate : candidates) {
    // An absent candidate is passed over without an error; one that exists but fails to load is
    // reported with its own reason.
    if (access(candidate.c_str(), F_OK) != 0) continue;
    if (TryLoad(candidate, module, error)) return true;
    // The first failure is kept, so a broken module beside the program is not hidden by a later
    // candidate's message.
    if (first.empty()) first = *error;
  }
  if (first.empty()) {
    *error = std::string("cannot find ") + kModuleFile + " beside the program";
#ifdef ZHG_BUILD_TREE_MODULE
    *error += " or in the build tree";
#endif
    *error += " (give its path with --module)";
  } else {
    *error = first;
  }
  return false;
}

void UnloadModule(LoadedModule* module) {
  if (module->handle != nullptr) dlclose(module->handle);
  // Clearing the handle makes a second call do nothing.
  module->handle = nullptr;
  module->table = nullptr;
}

}  // namespace zhgpp
