/* Forced into every C file of the Windows llama-server build (gcc -include) by
 * scripts/build-llama-server.sh. ggml's CPU backend asks Windows not to slow
 * its worker threads down through SetThreadInformation with a power-throttling
 * state; the MinGW-w64 headers of Debian 12 declare neither that structure nor
 * its two constants. They are declared here only when the headers lack them,
 * so a newer MinGW-w64 keeps its own declarations. */
#ifndef CORVENTIDE_MINGW_POWER_THROTTLING_H
#define CORVENTIDE_MINGW_POWER_THROTTLING_H

#include <windows.h>

#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
typedef struct {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif

#endif
