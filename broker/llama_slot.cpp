// The llama-server slot record: the running test, reset, the output reader
// thread that copies a child's console output into its slot's log and keeps
// the GPU lines, and the GPU fields read from those lines.
#include "broker/llama_slot.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <utility>

#include "broker/broker.h"
#include "broker/protocol/http.h"
#include "logs/session_log.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace corventide {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kMaxGpuLinesBytes = 16384;
constexpr std::size_t kMaxPendingBytes = 16384;
constexpr std::string_view kDeviceMarker = "- Vulkan";
constexpr std::string_view kLayersMarker = "offloaded ";
constexpr std::string_view kLayersEnd = " layers to GPU";

// The two output logs of the process, created together by the first reader
// thread, "llama-text" first; they live until the process exits.
struct OutputLogs {
  SessionLog text{"llama-text", 2};
  SessionLog embedding{"llama-embedding", 2};
};

OutputLogs& outputLogs() {
  static OutputLogs logs;
  return logs;
}

bool isGpuLine(std::string_view line) {
  return line.find(kDeviceMarker) != std::string_view::npos ||
         line.find(kLayersMarker) != std::string_view::npos;
}

}  // namespace

struct OutputReaderState {
  explicit OutputReaderState(std::unique_ptr<platform::PipeReader> pipe) : pipe(std::move(pipe)) {}

  // Waits up to `milliseconds` for the reader to finish; true when it has.
  bool waitFinished(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return finished; });
  }

  void markFinished() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }

  const std::unique_ptr<platform::PipeReader> pipe;
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};

namespace {

// The reader thread's body: every byte read goes to the slot kind's log, and
// the lines of the output are scanned for the GPU lines, until the pipe ends
// or the reader is woken.
void pumpLlamaOutput(const std::shared_ptr<OutputReaderState>& state, LlamaSlot& slot,
                     const std::string& slotName) {
  OutputLogs& logs = outputLogs();
  SessionLog& log = slotName == "text" ? logs.text : logs.embedding;
  std::string pending;
  char buffer[kReadBufferBytes];
  for (;;) {
    const std::int64_t count = state->pipe->read(buffer, sizeof buffer);
    if (count <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(count));
    log.append(chunk);
    slot.captureOutput(pending, chunk);
  }
  state->markFinished();
}

}  // namespace

LlamaSlot::LlamaSlot() = default;

LlamaSlot::~LlamaSlot() {
  // Only an abnormal end of the run gets here with a reader: it must not
  // outlive the record it writes into. The child itself is left to the job.
  if (outputReader.joinable()) joinOutputReader();
}

bool LlamaSlot::running() { return process != nullptr && process->running(); }

void LlamaSlot::reset() {
  if (process) {
    if (process->running()) {
      process->terminate();
      process->waitForExit(limits::kStopWaitMs);
    }
    process.reset();
  }
  joinOutputReader();
  port = 0;
  configured = false;
  config = ModelConfig{};
  gpuLines.clear();  // the reader has been joined: nobody else touches it
  gpuDevice.clear();
  gpuOffloadedLayers = 0;
  gpuTotalLayers = 0;
  if (releasePort) {
    std::function<void()> release = std::move(releasePort);
    releasePort = nullptr;
    release();
  }
}

void LlamaSlot::joinOutputReader() {
  if (outputReader.joinable()) {
    if (readerState && !readerState->waitFinished(limits::kReaderWakeWaitMs)) {
      readerState->pipe->wake();
    }
    outputReader.join();
  }
  readerState.reset();
}

platform::FileHandle LlamaSlot::startOutputReader(const char* slotName) {
  platform::FileHandle writeEnd;
  std::unique_ptr<platform::PipeReader> pipe = platform::PipeReader::create(writeEnd);
  if (!pipe) return writeEnd;
  auto state = std::make_shared<OutputReaderState>(std::move(pipe));
  try {
    outputReader = startReaderThread([state, this, name = std::string(slotName)] {
      pumpLlamaOutput(state, *this, name);
    });
  } catch (const std::system_error&) {
    // No reader: the child starts without captured output. The write end
    // closes here and the read end with `state`.
    return platform::FileHandle();
  }
  if (!outputReader.joinable()) return platform::FileHandle();
  readerState = std::move(state);
  return writeEnd;
}

void LlamaSlot::captureOutput(std::string& pending, std::string_view chunk) {
  // `pending` holds no line feed on entry: search only the new bytes.
  std::size_t search = pending.size();
  pending.append(chunk);
  std::size_t lineStart = 0;
  for (std::size_t feed; (feed = pending.find('\n', search)) != std::string::npos;
       search = lineStart = feed + 1) {
    const std::string_view line(pending.data() + lineStart, feed - lineStart);
    if (!isGpuLine(line)) continue;
    std::lock_guard<std::mutex> lock(gpuLinesMutex);
    gpuLines.append(line);
    gpuLines += '\n';
    while (gpuLines.size() > kMaxGpuLinesBytes) {
      gpuLines.erase(0, gpuLines.find('\n') + 1);
    }
  }
  pending.erase(0, lineStart);
  if (pending.size() > kMaxPendingBytes) pending.clear();
}

void LlamaSlot::parseGpuInfo() {
  gpuDevice.clear();
  gpuOffloadedLayers = 0;
  gpuTotalLayers = 0;
  std::lock_guard<std::mutex> lock(gpuLinesMutex);
  const std::string_view lines(gpuLines);
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t feed = lines.find('\n', start);
    if (feed == std::string_view::npos) feed = lines.size();
    const std::string_view line = lines.substr(start, feed - start);
    start = feed + 1;

    const std::size_t device = line.find(kDeviceMarker);
    if (device != std::string_view::npos) {
      const std::size_t colon = line.find(':', device);
      const std::size_t name =
          colon == std::string_view::npos ? colon : line.find_first_not_of(' ', colon + 1);
      if (name != std::string_view::npos) {
        const std::size_t end = line.find(" (", name);
        gpuDevice = std::string(line.substr(name, end == std::string_view::npos ? end : end - name));
      }
    }

    const std::size_t layers = line.find(kLayersMarker);
    if (layers == std::string_view::npos) continue;
    const std::size_t first = layers + kLayersMarker.size();
    const std::size_t slash = line.find('/', first);
    if (slash == std::string_view::npos) continue;
    const std::size_t end = line.find(kLayersEnd, slash);
    if (end == std::string_view::npos) continue;
    const std::optional<std::int32_t> offloaded = convertDecimalInt32(line.substr(first, slash - first));
    if (!offloaded) continue;
    gpuOffloadedLayers = *offloaded;
    const std::optional<std::int32_t> total = convertDecimalInt32(line.substr(slash + 1, end - slash - 1));
    if (total) gpuTotalLayers = *total;
  }
}

}  // namespace corventide
