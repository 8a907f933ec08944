// Descriptor checks for POSIX-only tests, read from Linux's /proc: what a
// process holds open, and which of this process's close-on-exec descriptors
// reached a child anyway.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace corventide::testing {

// The targets of a process's open descriptors, by number ("self" for this one).
inline std::map<int, std::string> openDescriptors(const std::string& pid) {
  std::map<int, std::string> targets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError) targets[std::atoi(entry.path().filename().c_str())] = target.string();
  }
  return targets;
}

// The descriptors of `pid` above its standard streams that this process holds
// close-on-exec too: none may have reached a child. What the child holds
// without this process having it (its own sockets) or that this process
// itself inherited without close-on-exec is not counted.
inline std::vector<std::string> leakedDescriptors(int pid) {
  const std::map<int, std::string> child = openDescriptors(std::to_string(pid));
  const std::map<int, std::string> own = openDescriptors("self");
  std::vector<std::string> leaked;
  for (const auto& [number, target] : child) {
    if (number <= 2) continue;
    for (const auto& [ownNumber, ownTarget] : own) {
      if (ownTarget != target) continue;
      const int flags = ::fcntl(ownNumber, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) != 0) {
        leaked.push_back(std::to_string(number) + " -> " + target);
      }
    }
  }
  return leaked;
}

}  // namespace corventide::testing
