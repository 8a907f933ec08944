// Files as the session logs and the endpoint file need them from the
// operating system: the ".active" marker of a session with its two kinds of
// opens, appending to an output file, writing a new file, reading a small
// file without hindering a replace, replacing a file in one step, and what
// the system tells about a path. No handle ever reaches a child process
// (POSIX: created close-on-exec; Windows: not inheritable), so a child started
// by another thread at the same moment can never keep a session looking
// alive.
//
// Marker protocol. The owner's open (Windows: GENERIC_WRITE, FILE_SHARE_READ,
// CREATE_ALWAYS; POSIX: a shared flock) lets no cleaner in while it is held.
// A cleaner's open (Windows: GENERIC_WRITE, share mode 0, OPEN_EXISTING;
// POSIX: an exclusive non-blocking flock) succeeds only when the marker
// exists and nobody else holds it, so it shows that the owner has ended,
// however it ended, and keeps other cleaners out.
//
// Threads: the functions keep no state and may be called from any thread; a
// returned FileHandle belongs to its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// Opens `file` for writing at its end (created when missing), sharing reading
// and writing with other openers. Invalid on failure.
FileHandle openForAppend(const std::filesystem::path& file);

// Opens `file` for writing from its start: created when missing, emptied
// otherwise. Invalid on failure.
FileHandle openForWriting(const std::filesystem::path& file);

// The whole content of a regular `file`, read through a handle that shares
// reading, writing and deletion with everyone (so, where the system allows
// it, a replace of the file is not hindered meanwhile). False when it cannot
// be opened or read.
bool readWholeFile(const std::filesystem::path& file, std::string& content);

// Moves `from` onto `to` in one step, replacing a file that is there
// (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING; POSIX: rename), so a
// reader finds the old file or the new one, never a part of either. False on
// failure; `to` is then unchanged.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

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
