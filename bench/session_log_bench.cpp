// Cost of one SessionLog::append: a 100-byte debug line and an 8192-byte
// chunk of a child's output. Every append stats, opens, writes and closes
// "output.log"; the rotations (every 1,000,000 bytes) and the retention pass
// that follows each of them are part of the measured cost. The baseline runs
// the same four system calls (stat, open, write, close) on a file of its own,
// the floor that the system sets under an append.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "logs/session_log.h"

namespace {

namespace fs = std::filesystem;

// A data directory of its own for one benchmark run.
class ScratchDataDirectory {
 public:
  ScratchDataDirectory() {
    std::string pattern = (fs::temp_directory_path() / "corventide-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::setenv("LOCALAPPDATA", path_.c_str(), 1);
  }
  ~ScratchDataDirectory() {
    ::unsetenv("LOCALAPPDATA");
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void appendText(benchmark::State& state) {
  ScratchDataDirectory data;
  if (!data.ok()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  corventide::SessionLog log("llama-text", 2);
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  text.back() = '\n';
  log.append(text);  // the first append creates the session
  for (auto _ : state) log.append(text);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(appendText)->Arg(100)->Arg(8192);

void baselineSystemCalls(benchmark::State& state) {
  ScratchDataDirectory data;
  if (!data.ok()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = (data.path() / "output.log").string();
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  struct stat status;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(path.c_str(), &status));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
    if (status.st_size >= 1'000'000) ::truncate(path.c_str(), 0);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(baselineSystemCalls)->Arg(100)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
