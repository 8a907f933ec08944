// The endpoint file that tells local clients where a running broker listens:
// "corventide-llm.endpoint" in the data directory ($LOCALAPPDATA/CORVENTIDE),
// three lines each ended by CR LF:
//   protocol=1
//   port=<listening port>
//   pid=<process id>
// It is written through "corventide-llm.endpoint.tmp" and a replacing move,
// so a reader in another process finds the old file, the new one or none,
// never a part of either. The data directory is dataDirectory().
//
// Threads: the broker writes and deletes the file on its main thread only;
// each function derives the data directory anew and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "logs/data_directory.h"

namespace corventide {

inline constexpr const char* kEndpointFileName = "corventide-llm.endpoint";
inline constexpr const char* kEndpointTemporaryFileName = "corventide-llm.endpoint.tmp";

// Creates the data directory (and its parents) and publishes `port` (1 to
// 65535) with this process's id. Throws std::filesystem::filesystem_error
// when there is no data directory or it cannot be created; a failure to write
// or rename the file itself is not reported, and then no partial file is ever
// published.
void writeEndpointFile(std::int32_t port);

// The port of the first acceptable "port=" line; none when the file is
// missing or unreadable, when a "port=" value has no digit or leaves the
// 32-bit range, or when no line holds a port from 1 to 65535. Never throws.
std::optional<std::int32_t> readEndpointPort();

// Removes the endpoint file (a file, or an empty directory of that name);
// every outcome is ignored. For a file whose broker no longer listens.
void deleteEndpointFile();

// Removes the endpoint file only while it is the one this process published
// for `port`: a second broker on the same data directory may have replaced
// it since, and its file stays. Every outcome is ignored. For a broker's own
// stop.
void deleteOwnEndpointFile(std::int32_t port);

}  // namespace corventide
