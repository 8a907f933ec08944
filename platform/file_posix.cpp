// POSIX files for the session logs and the endpoint file: open(2) with
// O_CLOEXEC, flock(2) for the marker protocol, read(2), write(2), rename(2)
// and stat(2).
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace corventide::platform {
namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the umask, as for any new file

// open(2), retried when a signal interrupts it.
int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes a non-blocking flock of `operation` on `fd`; closes `fd` when the lock
// is refused, so that the caller gets an invalid handle.
FileHandle lockedOrInvalid(int fd, int operation) {
  if (fd < 0) return FileHandle();
  FileHandle handle(fd);
  int result;
  do {
    result = ::flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) handle.close();
  return handle;
}

// Seconds and nanoseconds to 100 ns units, rounded down and clamped to the
// range of the result.
std::int64_t to100ns(const struct timespec& time) {
  constexpr std::int64_t kPerSecond = 10'000'000;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kPerSecond - 1;
  if (time.tv_sec > kMaxSeconds) return std::numeric_limits<std::int64_t>::max();
  if (time.tv_sec < -kMaxSeconds) return std::numeric_limits<std::int64_t>::min();
  // tv_nsec lies in [0, 1e9), so this is the floor also before 1970.
  return static_cast<std::int64_t>(time.tv_sec) * kPerSecond + time.tv_nsec / 100;
}

}  // namespace

FileHandle openMarkerAsOwner(const std::filesystem::path& marker) {
  return lockedOrInvalid(openRetrying(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC),
                         LOCK_SH);
}

FileHandle openMarkerAsCleaner(const std::filesystem::path& marker) {
  // O_NONBLOCK: a cleaner never waits, not even on a FIFO that someone put in
  // the marker's place (opening one for writing would block until a reader
  // came); on a regular file it changes nothing.
  return lockedOrInvalid(openRetrying(marker.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK), LOCK_EX);
}

FileHandle openForAppend(const std::filesystem::path& file) {
  const int fd = openRetrying(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  return fd < 0 ? FileHandle() : FileHandle(fd);
}

FileHandle openForWriting(const std::filesystem::path& file) {
  const int fd = openRetrying(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  return fd < 0 ? FileHandle() : FileHandle(fd);
}

bool readWholeFile(const std::filesystem::path& file, std::string& content) {
  content.clear();
  // O_NONBLOCK: a FIFO in the file's place gives no content instead of a read
  // that waits for a writer.
  const int fd = openRetrying(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const FileHandle handle(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool writeAll(const FileHandle& file, std::string_view data) {
  if (!file.valid()) return false;
  const int fd = static_cast<int>(file.native());
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

FileFacts fileFacts(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  FileFacts facts;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    const int code = errno;
    if (code != ENOENT && code != ENOTDIR) error.assign(code, std::generic_category());
    return facts;
  }
  if (S_ISREG(status.st_mode)) {
    facts.kind = FileKind::Regular;
  } else if (S_ISDIR(status.st_mode)) {
    facts.kind = FileKind::Directory;
  } else {
    facts.kind = FileKind::Other;
  }
  facts.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  facts.lastWrite100ns = to100ns(status.st_mtim);
  return facts;
}

}  // namespace corventide::platform
