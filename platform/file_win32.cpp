// Windows files for the session logs and the endpoint file: CreateFileW with
// the share modes of the marker protocol, ReadFile and WriteFile, MoveFileExW
// and GetFileInformationByHandle.
//
// No handle is inheritable: every CreateFileW gets no security attributes, so
// no child started by another thread can keep a marker looking held.
#include "platform/file.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corventide::platform {
namespace {

// FILETIME counts 100 ns units since 1601-01-01 UTC; this many of them lie
// before 1970-01-01.
constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxTransfer = 1 << 30;

FileHandle fromWindows(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return FileHandle();
  return FileHandle(reinterpret_cast<FileHandle::Native>(handle));
}

HANDLE toWindows(const FileHandle& handle) { return reinterpret_cast<HANDLE>(handle.native()); }

FileHandle openFile(const std::filesystem::path& path, DWORD access, DWORD share,
                    DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return fromWindows(::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

std::int64_t to100nsSince1970(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // A FILETIME holds at most 2^63 - 1 in practice; wrapping the difference
  // into the signed range gives the times before 1970 as negative numbers.
  return static_cast<std::int64_t>(ticks - kFileTimeAt1970);
}

}  // namespace

FileHandle openMarkerAsOwner(const std::filesystem::path& marker) {
  return openFile(marker, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
}

FileHandle openMarkerAsCleaner(const std::filesystem::path& marker) {
  return openFile(marker, GENERIC_WRITE, 0, OPEN_EXISTING);
}

FileHandle openForAppend(const std::filesystem::path& file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, also when another opener has written meanwhile.
  return openFile(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
}

FileHandle openForWriting(const std::filesystem::path& file) {
  return openFile(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  CREATE_ALWAYS);
}

bool readWholeFile(const std::filesystem::path& file, std::string& content) {
  content.clear();
  const FileHandle handle = openFile(file, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     OPEN_EXISTING);
  if (!handle.valid()) return false;
  // Only a file on disk: a device or a pipe in the file's place could make a
  // read wait for ever.
  if (::GetFileType(toWindows(handle)) != FILE_TYPE_DISK) return false;
  char buffer[4096];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(toWindows(handle), buffer, sizeof buffer, &count, nullptr)) return false;
    if (count == 0) return true;
    content.append(buffer, count);
  }
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool writeAll(const FileHandle& file, std::string_view data) {
  if (!file.valid()) return false;
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(toWindows(file), data.data(), chunk, &written, nullptr)) return false;
    if (written == 0) return false;  // a disk file never takes nothing: give up
    data.remove_prefix(written);
  }
  return true;
}

FileFacts fileFacts(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  FileFacts facts;
  // No access rights asked for, every kind of sharing granted: the open
  // succeeds also on a file that another handle holds with share mode 0 (a
  // marker in a cleaner's hands). FILE_FLAG_BACKUP_SEMANTICS opens
  // directories too; symbolic links are followed.
  const FileHandle handle = openFile(path, 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      error.assign(static_cast<int>(code), std::system_category());
    }
    return facts;
  }
  // A device or a pipe in the path's place has no file information.
  if (::GetFileType(toWindows(handle)) != FILE_TYPE_DISK) {
    facts.kind = FileKind::Other;
    return facts;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(toWindows(handle), &information)) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return facts;
  }
  facts.kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                                                                             : FileKind::Regular;
  facts.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
               information.nFileSizeLow;
  facts.lastWrite100ns = to100nsSince1970(information.ftLastWriteTime);
  return facts;
}

}  // namespace corventide::platform
