// One supervised llama-server child: its process, private port, configuration,
// output reader thread and the GPU information read from its output.
//
// Threads: `mutex` guards every field but `gpuLines`, which `gpuLinesMutex`
// guards. Lock order: `mutex`, then `gpuLinesMutex`. The output reader thread
// takes only `gpuLinesMutex` and its own log, never `mutex`, so reset() may
// join it while holding `mutex`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "scheduler/model_config.h"

namespace corventide {

namespace platform {
class ChildProcess;
class FileHandle;
}  // namespace platform

// What the slot and its output reader thread share: the read end of the
// child's pipe (so that reset() can wake a read that would never end) and the
// reader's end-of-work flag. Defined in llama_slot.cpp.
struct OutputReaderState;

class LlamaSlot {
 public:
  LlamaSlot();
  // Releases the record. The orderly stop resets the slot first; a slot that
  // still has a reader (an abnormal end of the run) must not crash the
  // program nor leave a thread touching the freed slot.
  ~LlamaSlot();
  LlamaSlot(const LlamaSlot&) = delete;
  LlamaSlot& operator=(const LlamaSlot&) = delete;

  // The one running test: the slot holds a process and it has not ended.
  // Caller holds `mutex`.
  bool running();

  // Ends the child and what it started (POSIX: its process group; Windows:
  // its own job) if it runs (waits up to 5000 ms), joins the output reader
  // and empties the slot; then hands the slot's port back through
  // releasePort. Caller holds `mutex`, or no other thread can
  // reach the slot. Never called on the slot's own reader thread.
  void reset();

  // Joins the output reader, if there is one: it gets up to 2000 ms to reach
  // the end of its pipe, and is then woken (output still to come is lost), so
  // that a process outside the child's reach that keeps the pipe open cannot
  // hold the caller. Caller holds `mutex`.
  void joinOutputReader();

  // Creates the output pipe and starts the reader thread for slot `slotName`.
  // Returns the write end for the child, or an invalid handle when no pipe
  // could be made or no thread started (then no reader runs).
  platform::FileHandle startOutputReader(const char* slotName);

  // The reader's line rule for one chunk of output: completes the lines that
  // `pending` (the bytes after the last line feed so far) began, keeps those
  // that name the GPU device or the offloaded layers in gpuLines (at most
  // 16384 bytes, oldest lines dropped first) and leaves the unfinished rest
  // in `pending`, dropped once it exceeds 16384 bytes. Takes gpuLinesMutex.
  void captureOutput(std::string& pending, std::string_view chunk);

  // Recomputes gpuDevice and the two layer counts from gpuLines.
  // Caller holds `mutex`.
  void parseGpuInfo();

  // Writes the slot's status object. Caller holds `mutex` and has just called
  // parseGpuInfo().
  void writeStatusJson(std::ostream& out);

  std::mutex mutex;
  std::unique_ptr<platform::ChildProcess> process;  // null while none
  std::int32_t port = 0;
  bool configured = false;
  ModelConfig config;
  std::thread outputReader;

  std::mutex gpuLinesMutex;
  std::string gpuLines;

  std::string gpuDevice;
  std::int32_t gpuOffloadedLayers = 0;
  std::int32_t gpuTotalLayers = 0;

  // Shared with the current reader thread; null while there is none.
  std::shared_ptr<OutputReaderState> readerState;
  // Hands the current child's private port back to the broker; set by a
  // successful start, called once and cleared by reset().
  std::function<void()> releasePort;
  // Starts the output reader thread: a joinable thread, or a std::system_error
  // as from std::thread. Replaced only by tests, to make the start fail.
  std::function<std::thread(std::function<void()>)> startReaderThread =
      [](std::function<void()> body) { return std::thread(std::move(body)); };
};

}  // namespace corventide
