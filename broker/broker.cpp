// The Broker record and its debug log line.
#include "broker/broker.h"

#include <string>

#include "logs/session_log.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide {

namespace {

void appendPadded(std::string& out, int value, std::size_t width) {
  const std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

Broker::Broker(std::int32_t port, bool debug)
    : port(port), lastActivity(platform::steadyNowNanoseconds()), debug(debug) {}

// The job is closed (its members killed) before the slots go; a slot that
// still has a reader joins it in its own destructor.
Broker::~Broker() = default;

std::string formatDebugLine(const platform::UtcTime& time, std::uint32_t processId,
                            std::string_view message) {
  // The year in as many digits as it has, every other field zero-padded.
  struct Field {
    char separator;
    int value;
    std::size_t width;
  };
  const Field fields[] = {{'-', time.month, 2},  {'-', time.day, 2},    {'T', time.hour, 2},
                          {':', time.minute, 2}, {':', time.second, 2}, {'.', time.millisecond, 3}};
  std::string line = std::to_string(time.year);
  for (const Field& field : fields) {
    line += field.separator;
    appendPadded(line, field.value, field.width);
  }
  line += "Z llm-broker pid=";
  line += std::to_string(processId);
  line += " DEBUG ";
  line += message;
  line += '\n';
  return line;
}

void Broker::logDebug(const std::string& message) {
  if (!debug.load()) return;
  std::lock_guard<std::mutex> lock(logMutex);
  // One log for the whole process, created by its first line.
  static SessionLog log("llm-broker", 8);
  log.append(formatDebugLine(platform::currentUtcTime(), platform::currentProcessId(), message));
}

}  // namespace corventide
