// Files as the session logs need them from the operating system: the
// ".active" marker of a session with its two kinds of opens, appending to an
// output file, and what stat(2) tells about a path. Every descriptor is
// created close-on-exec, so a child process started by another thread at the
// same moment can never inherit it (and never keep a session looking alive).
//
// Threads: the functions keep no state and may be called from any thread; a
// returned FileHandle belongs to its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/handle.h"

namespace corventide::platform {

// Opens `marker` for its owner: created when missing, truncated otherwise, and
// locked shared for as long as the handle stays open (the system drops the
// lock when the process ends, however it ends). Invalid on any failure,
// a cleaner holding the marker included.
FileHandle openMarkerAsOwner(const std::filesystem::path& marker);

// Opens an existing `marker` for a cleaner, locked exclusively, without
// creating it and without waiting. Valid only when the marker exists and no
// other handle holds it locked: its owner has ended and no other cleaner is
// at work. Any failure gives an invalid handle, meaning "leave this session
// alone".
FileHandle openMarkerAsCleaner(const std::filesystem::path& marker);

// Opens `file` for writing at its end (created when missing). Invalid on
// failure.
FileHandle openForAppend(const std::filesystem::path& file);

// Writes every byte of `data` to `file`, resuming after short writes and
// interruptions. False on failure; part of the data may have been written.
bool writeAll(const FileHandle& file, std::string_view data);

enum class FileKind { NotFound, Regular, Directory, Other };

struct FileFacts {
  FileKind kind = FileKind::NotFound;
  std::uint64_t size = 0;           // bytes
  std::int64_t lastWrite100ns = 0;  // last write time, 100 ns units since 1970-01-01 UTC
};

// What the system knows about `path`, symbolic links followed. A path that
// does not exist, or a link that points nowhere, gives kind NotFound and no
// error; any other failure sets `error` (and kind NotFound). On success
// `error` is cleared.
FileFacts fileFacts(const std::filesystem::path& path, std::error_code& error);

}  // namespace corventide::platform
