// The endpoint file: see endpoint_file.h.
#include "broker/endpoint_file.h"

#include <exception>
#include <string>
#include <system_error>

#include "broker/protocol/http.h"
#include "platform/file.h"
#include "platform/system.h"

namespace corventide {

namespace {

namespace fs = std::filesystem;

fs::path inDataDirectory(const char* name) {
  const fs::path directory = dataDirectory();
  // Without a data directory the bare name resolves against the current
  // directory.
  return directory.empty() ? fs::path(name) : directory / name;
}

// What a "port=" line says.
enum class PortLine { Port, Skip, Stop };

PortLine readPortLine(std::string_view line, std::int32_t& port) {
  constexpr std::string_view kPrefix = "port=";
  if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) return PortLine::Skip;
  const std::optional<std::int32_t> value = convertDecimalInt32(line.substr(kPrefix.size()));
  if (!value) return PortLine::Stop;
  if (*value < 1 || *value > 65535) return PortLine::Skip;
  port = *value;
  return PortLine::Port;
}

// The file as this process publishes it for `port`.
std::string endpointContent(std::int32_t port) {
  return "protocol=1\r\nport=" + std::to_string(port) + "\r\npid=" +
         std::to_string(platform::currentProcessId()) + "\r\n";
}

}  // namespace

void writeEndpointFile(std::int32_t port) {
  const fs::path directory = dataDirectory();
  if (directory.empty()) {
    throw fs::filesystem_error("cannot create the data directory: LOCALAPPDATA is not set",
                               directory, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::create_directories(directory);

  const std::string content = endpointContent(port);
  const fs::path temporary = directory / kEndpointTemporaryFileName;
  {
    // A temporary file left by an earlier failed write is emptied, not added
    // to.
    platform::FileHandle file = platform::openForWriting(temporary);
    // Only a completely written file is moved into place, in one step: a
    // partial one would publish a wrong port.
    if (!file.valid() || !platform::writeAll(file, content)) return;
  }
  platform::replaceFile(temporary, directory / kEndpointFileName);
}

std::optional<std::int32_t> readEndpointPort() {
  try {
    std::string content;
    if (!platform::readWholeFile(inDataDirectory(kEndpointFileName), content)) return std::nullopt;
    std::string_view rest(content);
    while (!rest.empty()) {
      // A line ends at LF; a CR right before that LF belongs to the line end.
      const std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      std::int32_t port = 0;
      switch (readPortLine(line, port)) {
        case PortLine::Port:
          return port;
        case PortLine::Stop:
          return std::nullopt;
        case PortLine::Skip:
          break;
      }
    }
  } catch (const std::exception&) {
    // An unreadable file gives no port, whatever went wrong.
  }
  return std::nullopt;
}

void deleteEndpointFile() {
  std::error_code ignored;
  fs::remove(inDataDirectory(kEndpointFileName), ignored);
}

void deleteOwnEndpointFile(std::int32_t port) {
  try {
    // The file names this broker only as it was written: this port and this
    // process's id, in exactly these bytes. The check and the removal are two
    // steps: a file that another broker publishes between them goes as well.
    std::string content;
    if (!platform::readWholeFile(inDataDirectory(kEndpointFileName), content)) return;
    if (content != endpointContent(port)) return;
  } catch (const std::exception&) {
    return;  // a file that cannot be read is left as it is
  }
  deleteEndpointFile();
}

}  // namespace corventide
