// One supervised llama-server child: its process, private port, configuration,
// output reader thread and the GPU information read from its output.
//
// Threads: `mutex` guards every field but `gpuLines`, which `gpuLinesMutex`
// guards. Lock order: `mutex`, then `gpuLinesMutex`. The output reader thread
// takes only `gpuLinesMutex` and its own log, never `mutex`, so reset() may
// join it while holding `mutex`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "scheduler/model_config.h"

namespace corventide {

namespace platform {
class ChildProcess;
class FileHandle;
}  // namespace platform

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

  // Ends the child if it runs (waits up to 5000 ms), joins the output reader
  // and empties the slot. Caller holds `mutex`, or no other thread can reach
  // the slot. Never called on the slot's own reader thread.
  void reset();

  // Creates the output pipe and starts the reader thread for slot `slotName`.
  // Returns the write end for the child, or an invalid handle when no pipe
  // could be made or no thread started (then no reader runs).
  platform::FileHandle startOutputReader(const char* slotName);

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
};

}  // namespace corventide
