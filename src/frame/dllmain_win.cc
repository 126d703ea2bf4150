// Entry point of zhg_nrmpp.dll. Loading sets nothing up: all state lives in
// the instances. Thread notifications are switched off because the module
// has no use for them.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
