// Windows threads for platform/thread.h: _beginthreadex with a stack
// reservation of the chosen size (STACK_SIZE_PARAM_IS_A_RESERVATION), the
// thread handle closed at once so that the thread runs detached.
#include "platform/thread.h"

#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <climits>
#include <memory>
#include <new>

namespace corventide::platform {

namespace {

// The system reserves stacks in units of its allocation granularity (64 KiB);
// a smaller request is raised to that.
constexpr std::size_t kMinimumStackBytes = 64 * 1024;

void runBody(std::function<void()>* raw) noexcept {
  // noexcept: an exception that leaves the body ends the program, as on any
  // other thread.
  std::unique_ptr<std::function<void()>> body(raw);
  (*body)();
}

unsigned __stdcall threadEntry(void* argument) {
  runBody(static_cast<std::function<void()>*>(argument));
  return 0;
}

}  // namespace

bool startDetachedThread(std::function<void()> body, std::size_t stackBytes) {
  if (!body) return false;
  if (stackBytes < kMinimumStackBytes) stackBytes = kMinimumStackBytes;
  // _beginthreadex takes the size as an unsigned int: a larger stack cannot
  // even be asked for.
  if (stackBytes > UINT_MAX) return false;

  std::unique_ptr<std::function<void()>> owned(new (std::nothrow)
                                                   std::function<void()>(std::move(body)));
  if (!owned) return false;
  const std::uintptr_t thread =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadEntry, owned.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return false;
  // The thread owns the body from here on; nobody waits for it.
  owned.release();
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace corventide::platform
