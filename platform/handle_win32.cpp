// FileHandle on Windows: the handle is a HANDLE kept as an integer, and
// kInvalid (-1) is INVALID_HANDLE_VALUE.
#include "platform/handle.h"

#include <winsock2.h>
#include <windows.h>

namespace corventide::platform {

void FileHandle::close() {
  if (!valid()) return;
  // A failed CloseHandle leaves nothing to retry: the handle is given up
  // either way.
  ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kInvalid;
}

}  // namespace corventide::platform
