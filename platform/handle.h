// An owned operating-system file handle (a descriptor on POSIX, a HANDLE on
// Windows), closed when its owner goes. Every handle the program opens is
// created close-on-exec / not inheritable.
//
// Threads: a FileHandle belongs to one owner; it is not shared without a lock.
#pragma once

#include <cstdint>

namespace corventide::platform {

class FileHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  FileHandle() = default;
  explicit FileHandle(Native native) : native_(native) {}
  ~FileHandle() { close(); }

  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return native_ != kInvalid; }
  Native native() const { return native_; }
  Native release() {
    Native n = native_;
    native_ = kInvalid;
    return n;
  }
  // Closes the handle if it is open; the handle is invalid afterwards.
  void close();

 private:
  Native native_ = kInvalid;
};

}  // namespace corventide::platform
