// What the broker adds to a request on its way to llama-server and back.
//
// Runs the built llm-broker with the fake llama-server as its text and
// embedding server and sends the same requests through the broker and
// directly to the fake, interleaved, in one run. Prints:
//   - the latency of one request (connect, send, whole answer) through each
//     route and directly, median and 99th percentile, and what the broker adds;
//   - requests per second with 1 and with 32 concurrent clients;
//   - the broker's memory (VmRSS sampled, VmHWM) while it relays a streamed
//     answer of 1 GB, and the rate at which it does;
//   - the broker's memory while it forwards a request body of 120 MB (the
//     broker refuses a body past 128 MiB).
//
// Programs: $CORVENTIDE_BROKER (default <this binary's dir>/../llm-broker) and
// $CORVENTIDE_FAKE_SERVER (default <this binary's dir>/../tests/fake_llama_server).
// Options: --requests N (latency samples per route, default 2000),
//          --seconds S (each throughput run, default 3),
//          --stream-bytes B (default 1000000000),
//          --body-bytes B (default 120000000).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/protocol/http.h"
#include "platform/socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset. The fallback is resolved against the directory
// of the running binary, so the bench can be started from another working directory.
fs::path programPath(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return fs::canonical("/proc/self/exe").parent_path() / fallback;
}

// One child process, killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    // execv wants a null-terminated array of writable char pointers. The pointers borrow the
    // strings of `argv`, which stay alive until the call returns, and the array is built before
    // the fork so that the child only has to use it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // putenv stores the pointer instead of copying the text; `entry` lives on until execv
      // replaces the process image. This runs in the child only, so the bench's own environment
      // stays unchanged.
      for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // After wait() has reaped the child, pid_ is -1 and nothing is signalled here; the system may
    // already have given the old number to another process. A failed fork leaves -1 as well.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  // Waits for the exit; the exit code, or -1.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // A child ended by a signal has no exit code and gives -1, which main reports as a failed run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int pid_ = -1;
};

// One request on a new connection; the whole answer (until the peer closes),
// or none when no connection could be made. `discard` counts the bytes
// without keeping them.
std::optional<std::string> exchange(int port, const std::string& request,
                                    std::uint64_t* discard = nullptr) {
  const corventide::platform::SocketHandle socket = corventide::connectLoopback(port);
  if (socket == corventide::platform::kInvalidSocket) return std::nullopt;
  corventide::sendAll(socket, request);
  std::string answer;
  // Allocated anew for each request, so its cost is part of the direct and the relayed samples
  // alike.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const std::int64_t n = corventide::platform::recvSome(socket, buffer.data(), buffer.size());
    // A close by the peer and a failed read both end the answer, and the bytes read so far are
    // returned. Content-Length is not looked at, so the server has to close the connection after
    // answering.
    if (n <= 0) break;
    if (discard != nullptr) {
      *discard += static_cast<std::uint64_t>(n);
      // Keeps enough of the start for answeredOk to see the status line. The check comes before
      // the append, so at most 255 bytes plus one full read of 262144 are held, however long the
      // stream is.
      if (answer.size() < 256) answer.append(buffer.data(), static_cast<std::size_t>(n));
    } else {
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  corventide::platform::closeSocket(socket);
  return answer;
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each line in `extraHeaders` must bring its own "\r\n", because the blank line that ends the head
// follows directly.
std::string get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// The values go into the JSON text unescaped, so they must not contain quotes or backslashes. With
// "bench" and no extra argument the list is "--model","/models/bench.gguf".
std::string ensureBody(const std::string& modelId, const fs::path& fake,
                       const std::string& extraArgument) {
  std::string body = "{\"modelId\":\"" + modelId + "\",\"backend\":\"cpu\",\"executable\":\"" +
                     fake.string() + "\",\"workingDirectory\":\"/tmp\",\"arguments\":[" +
                     "\"--model\",\"/models/" + modelId + ".gguf\"";
  if (!extraArgument.empty()) body += ",\"" + extraArgument + "\"";
  return body + "]}";
}

// The "port" member of the status document's `slot` object.
int slotPort(const std::string& status, const std::string& slot) {
  // A plain text search, which relies on the document having no blanks around its colons.
  const std::size_t at = status.find("\"" + slot + "\":{");
  if (at == std::string::npos) return -1;
  const std::size_t port = status.find("\"port\":", at);
  if (port == std::string::npos) return -1;
  // 7 is the length of "port": with its quotes and colon; atoi stops at the first character after
  // the digits.
  return std::atoi(status.c_str() + port + 7);
}

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  const corventide::platform::SocketHandle socket = corventide::platform::openStreamSocket();
  int port = -1;
  // Port 0 lets the system choose, and localPort reads the choice back. The socket is closed
  // before returning so that the broker can bind the port itself; a failed bind returns -1.
  if (corventide::platform::bindLoopback(socket, 0, false)) {
    port = corventide::platform::localPort(socket);
  }
  corventide::platform::closeSocket(socket);
  return port;
}

bool answeredOk(const std::optional<std::string>& answer) {
  return answer && answer->starts_with("HTTP/1.1 200");
}

// Takes a copy because sorting reorders it. Without samples the result is 0.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Picks the nearest rank instead of interpolating. With 2000 samples the median is index 0.5 *
  // 1999 + 0.5 = 1000, and the 99th percentile is 1979.51, cut to 1979.
  const std::size_t index = std::min(values.size() - 1,
                                     static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
  return values[index];
}

double microsecondsOf(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Route {
  const char* name;
  int port;
  std::string request;
};

// Requests per second of `clients` threads sending `request` for `seconds`.
double throughput(const Route& route, int clients, double seconds, std::uint64_t& failures) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  // One deadline for all clients, fixed before the threads start. A request under way when it
  // passes is still finished and counted, which is why the rate is divided by the measured time
  // and not by `seconds`.
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Capturing by reference works because the threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (answeredOk(exchange(route.port, route.request))) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  failures += failed.load();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t statusValueKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:     5120 kB". Skipping the key and its colon leaves the number;
    // strtoull passes over the blanks and stops before the unit. A missing process or key gives 0.
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// The largest VmRSS of process `pid` seen while the sampler lives, read every
// `periodMs` on a thread of its own.
class RssSampler {
 public:
  // The first reading is taken before the thread starts, so even a very short run has a value.
  RssSampler(int pid, int periodMs) : max_(statusValueKb(pid, "VmRSS")) {
    thread_ = std::thread([this, pid, periodMs] {
      while (running_.load()) {
        const std::uint64_t rss = statusValueKb(pid, "VmRSS");
        // Only this thread writes max_ once it runs, so a separate load and store lose no update.
        if (rss > max_.load()) max_ = rss;
        // A peak shorter than the period can be missed here; the VmHWM figures that main prints
        // come from the kernel's own peak count.
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      }
    });
  }
  ~RssSampler() { stop(); }
  // Stops the sampling; the largest value seen.
  std::uint64_t stop() {
    running_ = false;
    // The joinable test lets the destructor call stop() again after main already has. The join can
    // take up to one sampling period.
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> max_;
  std::thread thread_;
};

}  // namespace

// Returns 0 when no request failed and the broker exited with 0, 1 otherwise, and 2 when the setup
// fails. SIGPIPE is ignored so that sending to a closed connection gives an error instead of
// ending the bench.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int requests = 2000;
  double seconds = 3;
  std::uint64_t streamBytes = 1'000'000'000;
  std::uint64_t bodyBytes = 120'000'000;
  // Options are read in pairs: an unknown name is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--requests") requests = std::atoi(argv[i + 1]);
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--stream-bytes") streamBytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--body-bytes") bodyBytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const fs::path broker = programPath("CORVENTIDE_BROKER", "../llm-broker");
  const fs::path fake = programPath("CORVENTIDE_FAKE_SERVER", "../tests/fake_llama_server");
  if (!fs::exists(broker) || !fs::exists(fake)) {
    std::fprintf(stderr, "needs %s and %s\n", broker.c_str(), fake.c_str());
    return 2;
  }

  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/broker-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path root = pattern;
  const int port = freePort();
  if (port <= 0) return 2;
  // From here on an early return kills and reaps the broker through the destructor of
  // `brokerProcess`.
  Child brokerProcess({broker.string(), "--port", std::to_string(port)},
                      {"LOCALAPPDATA=" + (root / "appdata").string()});
  bool up = false;
  // Until the broker listens, attempts fail and are repeated after 10 ms, so the pauses alone
  // allow it about 5 seconds.
  for (int i = 0; i < 500 && !up; ++i) {
    up = answeredOk(exchange(port, get("/broker/health")));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "the broker did not come up on port %d\n", port);
    return 2;
  }
  // Both servers are made ready before the first sample, which keeps their start-up time out of
  // the measurements.
  if (!answeredOk(exchange(port, post("/broker/ensure/text", ensureBody("bench", fake, "")))) ||
      !answeredOk(exchange(port, post("/broker/ensure/embedding",
                                      ensureBody("bench-embed", fake, "--embedding"))))) {
    std::fprintf(stderr, "the fake llama-server could not be ensured\n");
    return 2;
  }
  // The broker picks the port of its child, so the direct route has to learn it from the status
  // document.
  const std::string status = exchange(port, get("/broker/status")).value_or("");
  const int textPort = slotPort(status, "text");

  // The direct route must stay first: samples[0] is the baseline for the added latency, and the
  // stream test uses entries 0 and 1.
  const std::vector<Route> routes = {
      {"direct", textPort, get("/completion")},
      {"broker /text/", port, get("/text/completion")},
      {"broker /embedding/", port, get("/embedding/completion")},
  };

  std::printf("llm-broker relay benchmark (fake llama-server upstream, one request per connection)\n\n");
  std::printf("latency of one request, %d samples per route, interleaved:\n", requests);
  std::vector<std::vector<double>> samples(routes.size());
  std::uint64_t failures = 0;
  for (int i = 0; i < requests; ++i) {
    // Taking one sample per route in turn spreads a change in machine load over all routes instead
    // of charging it to one.
    for (std::size_t r = 0; r < routes.size(); ++r) {
      const Clock::time_point start = Clock::now();
      const bool ok = answeredOk(exchange(routes[r].port, routes[r].request));
      const Clock::time_point end = Clock::now();
      if (ok) {
        // Failed requests leave no sample, so a quick refusal cannot lower the percentiles.
        samples[r].push_back(microsecondsOf(end - start));
      } else {
        ++failures;
      }
    }
  }
  const double directMedian = percentile(samples[0], 0.5);
  const double directP99 = percentile(samples[0], 0.99);
  std::printf("  %-20s %12s %12s %16s %16s\n", "route", "median us", "p99 us", "added median us",
              "added p99 us");
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const double median = percentile(samples[r], 0.5);
    const double p99 = percentile(samples[r], 0.99);
    if (r == 0) {
      std::printf("  %-20s %12.1f %12.1f %16s %16s\n", routes[r].name, median, p99, "-", "-");
    } else {
      // The added columns are differences between percentiles, not percentiles of paired
      // differences: medians of 150 and 100 print 50.0.
      std::printf("  %-20s %12.1f %12.1f %16.1f %16.1f\n", routes[r].name, median, p99,
                  median - directMedian, p99 - directP99);
    }
  }

  std::printf("\nrequests per second, %.1f s per run:\n", seconds);
  std::printf("  %-20s %12s %12s\n", "route", "1 client", "32 clients");
  for (const Route& route : routes) {
    const double one = throughput(route, 1, seconds, failures);
    const double many = throughput(route, 32, seconds, failures);
    std::printf("  %-20s %12.0f %12.0f\n", route.name, one, many);
  }

  std::printf("\nstreamed answer of %llu bytes (chunked, 64 KiB pieces):\n",
              static_cast<unsigned long long>(streamBytes));
  // VmHWM is the peak since the broker started, so it covers the earlier runs too; an unchanged
  // value afterwards means that the stream did not raise it.
  const std::uint64_t hwmBefore = statusValueKb(brokerProcess.pid(), "VmHWM");
  const std::uint64_t rssBefore = statusValueKb(brokerProcess.pid(), "VmRSS");
  RssSampler streamSampler(brokerProcess.pid(), 20);
  const std::string streamHeader = "X-Fake-Bytes: " + std::to_string(streamBytes) + "\r\n";
  for (const Route& route : {routes[0], routes[1]}) {
    std::uint64_t received = 0;
    const Clock::time_point start = Clock::now();
    // The port tells the routes apart. The broker cuts "/text" from the target, so the fake sees
    // "/stream" either way.
    const std::string target = route.port == port ? "/text/stream" : "/stream";
    const std::optional<std::string> head =
        exchange(route.port, get(target, streamHeader), &received);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answeredOk(head)) ++failures;
    // `received` counts raw socket bytes, including the head and the chunk framing, so it lies
    // somewhat above the requested size. MB means 1,000,000 bytes here.
    std::printf("  %-20s %llu bytes received in %.2f s, %.0f MB/s\n", route.name,
                static_cast<unsigned long long>(received), elapsed, received / elapsed / 1e6);
  }
  const std::uint64_t maxRss = streamSampler.stop();
  const std::uint64_t hwmAfter = statusValueKb(brokerProcess.pid(), "VmHWM");
  std::printf("  broker memory: VmRSS %llu kB before, at most %llu kB while relaying; VmHWM %llu kB "
              "before, %llu kB after\n",
              static_cast<unsigned long long>(rssBefore),
              static_cast<unsigned long long>(maxRss),
              static_cast<unsigned long long>(hwmBefore),
              static_cast<unsigned long long>(hwmAfter));

  std::printf("\nforwarded request body of %llu bytes (POST /text/):\n",
              static_cast<unsigned long long>(bodyBytes));
  {
    const std::uint64_t rssBeforeBody = statusValueKb(brokerProcess.pid(), "VmRSS");
    RssSampler bodySampler(brokerProcess.pid(), 5);
    // Built before the clock starts, so filling and copying the body is not timed. The copy lives
    // in the bench's memory and does not show in the broker's figures.
    const std::string request = post("/text/upload", std::string(bodyBytes, 'b'));
    const Clock::time_point start = Clock::now();
    const std::optional<std::string> answer = exchange(port, request);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t maxBodyRss = bodySampler.stop();
    if (!answeredOk(answer)) ++failures;
    std::printf("  answered %s in %.2f s\n", answeredOk(answer) ? "200" : "otherwise", elapsed);
    std::printf("  broker memory: VmRSS %llu kB before, at most %llu kB while forwarding; VmHWM "
                "%llu kB after\n",
                static_cast<unsigned long long>(rssBeforeBody),
                static_cast<unsigned long long>(maxBodyRss),
                static_cast<unsigned long long>(statusValueKb(brokerProcess.pid(), "VmHWM")));
  }

  exchange(port, post("/broker/shutdown", ""));
  // Waits without a time limit, and before the directory is removed, so that the broker is no
  // longer running when its data goes.
  const int code = brokerProcess.wait();
  std::error_code ignored;
  // With an error code the call reports a failure instead of throwing, so a leftover file does not
  // change the result.
  fs::remove_all(root, ignored);
  std::printf("\nfailed requests: %llu; broker exit code %d\n",
              static_cast<unsigned long long>(failures), code);
  return failures == 0 && code == 0 ? 0 : 1;
}
