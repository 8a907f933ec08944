/*
 * Builds the data directory's path anew from LOCALAPPDATA, giving an empty path rather than a
 * relative one.
 */
#include "logs/data_directory.h"

#include <string>

#include "platform/path.h"
#include "platform/system.h"

namespace corventide {

std::filesystem::path dataDirectory() {
  const std::string value = platform::environmentValue("LOCALAPPDATA");
  if (value.empty()) return {};
  return platform::pathFromUtf8(value) / "CORVENTIDE";
}

}  // namespace corventide
