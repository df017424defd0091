// The DLL's entry point. It starts nothing (the host starts Winsock before
// its first call); it only turns off the per-thread attach and detach
// calls, which the library has no use for.
#include "os/win_io.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
