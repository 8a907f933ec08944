// The status document of GET "/broker/status": the broker's port and one
// object per slot, written by hand without whitespace, members in fixed order.
#include <cstddef>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/protocol/json.h"
#include "platform/unicode.h"

namespace corventide {

namespace {

void writeString(std::ostream& out, std::string_view value) {
  out << '"' << jsonEscape(value) << '"';
}

// `rawValue` goes out as it stands: true, false, or a number from to_string,
// which no stream locale can group.
void writeMember(std::ostream& out, std::string_view key, std::string_view rawValue, bool first) {
  if (!first) out << ',';
  out << '"' << key << "\":" << rawValue;
}

void writeStringMember(std::ostream& out, std::string_view key, std::string_view value) {
  out << ",\"" << key << "\":";
  writeString(out, value);
}

}  // namespace

void LlamaSlot::writeStatusJson(std::ostream& out) {
  out << '{';
  writeMember(out, "configured", configured ? "true" : "false", true);
  writeMember(out, "alive", running() ? "true" : "false", false);
  writeMember(out, "port", std::to_string(port), false);
  writeStringMember(out, "modelId", config.modelId);
  writeStringMember(out, "modelPath", config.modelPath);
  writeStringMember(out, "backend", config.backend);
  writeStringMember(out, "executable", config.executable);
  writeStringMember(out, "workingDirectory", config.workingDirectory);
  out << ",\"arguments\":[";
  for (std::size_t i = 0; i < config.arguments.size(); ++i) {
    if (i > 0) out << ',';
    // The value of "--api-key" is shown masked, as in the log's start line.
    writeString(out, shownArgument(config.arguments, i));
  }
  out << ']';
  // The device name comes from the child's console output, unchecked: an
  // ill-formed byte in it must not make the document unreadable as JSON.
  writeStringMember(out, "gpuDevice", platform::replaceInvalidUtf8(gpuDevice));
  writeMember(out, "gpuOffloadedLayers", std::to_string(gpuOffloadedLayers), false);
  writeMember(out, "gpuTotalLayers", std::to_string(gpuTotalLayers), false);
  out << '}';
}

std::string Broker::statusJson() {
  std::ostringstream out;
  out << "{\"port\":" << std::to_string(port) << ",\"text\":";
  {
    std::lock_guard<std::mutex> lock(textSlot.mutex);
    textSlot.parseGpuInfo();
    textSlot.writeStatusJson(out);
  }
  out << ",\"embedding\":";
  {
    std::lock_guard<std::mutex> lock(embeddingSlot.mutex);
    embeddingSlot.parseGpuInfo();
    embeddingSlot.writeStatusJson(out);
  }
  out << '}';
  return out.str();
}

}  // namespace corventide
