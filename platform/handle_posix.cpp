// FileHandle on POSIX: the handle is a file descriptor.
#include "platform/handle.h"

#include <unistd.h>

namespace corventide::platform {

void FileHandle::close() {
  if (!valid()) return;
  // No retry on EINTR: Linux has released the descriptor even then, and a
  // second close could hit a descriptor that another thread just opened.
  ::close(static_cast<int>(native_));
  native_ = kInvalid;
}

}  // namespace corventide::platform
