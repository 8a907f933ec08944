// The fake llama-server as its own tests run it: on a free port, its output
// in a file, and the texts it prints and answers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/e2e.h"

namespace corventide::testing {

inline constexpr int kGuardMs = 15000;  // only against hangs
inline const std::string kFakeModel = "/models/fake model.gguf";

inline long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

inline std::string listeningLine(int port) {
  return "fake llama-server listening on 127.0.0.1:" + std::to_string(port) + "\n";
}

inline std::string gpuText(const std::string& device, const std::string& layers) {
  return "ggml_vulkan: 0 = " + device + " (Fake Driver) | uma: 0 | fp16: 1\n" +
         "llama_model_load: using device - Vulkan0: " + device + " (Fake Driver)\n" +
         "load_tensors: offloaded " + layers + " layers to GPU\n";
}

// One fake server on a free port; its output (stdout and stderr) goes to a file.
class FakeServer {
 public:
  explicit FakeServer(const std::vector<std::string>& options, std::string outputFile = "")
      : port_(freePort()),
        output_(outputFile.empty() ? (dir_.path() / "output.txt").string() : outputFile),
        process_(makeOptions(options)) {}

  int port() const { return port_; }
  Process& process() { return process_; }
  std::string output() const { return readFile(output_); }
  bool waitListening(int timeoutMs = kGuardMs) {
    return waitUntil(
        [&] { return output().find(listeningLine(port_)) != std::string::npos; }, timeoutMs);
  }
  // The default JSON document that this server answers for `target`.
  std::string document(const std::string& target, const std::string& method = "GET") {
    return "{\"model\":\"" + kFakeModel + "\",\"target\":\"" + target + "\",\"method\":\"" + method +
           "\",\"pid\":" + std::to_string(process_.pid()) +
           ",\"port\":" + std::to_string(port_) + "}";
  }

 private:
  Process::Options makeOptions(const std::vector<std::string>& options) const {
    Process::Options result;
    result.argv = {fakeServerBinary(), "--model", kFakeModel};
    result.argv.insert(result.argv.end(), options.begin(), options.end());
    result.argv.insert(result.argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port_)});
    result.outputFile = output_;
    return result;
  }

  TempDir dir_;
  int port_;
  std::string output_;
  Process process_;
};

}  // namespace corventide::testing
