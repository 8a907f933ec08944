#include "tests/support/e2e.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corventide::testing {

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Escapes a string for a JSON string literal (tests only build simple bodies).
std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The environment of a child: ours, with `options`' changes applied.
std::vector<std::string> childEnvironment(const Process::Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unsetEnv) drop = drop || u == name;
    for (const auto& s : options.setEnv) drop = drop || s.first == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : options.setEnv) env.push_back(s.first + "=" + s.second);
  return env;
}

int connectTo(int port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

std::string brokerBinary() {
#ifdef CORVENTIDE_BROKER_BINARY
  return CORVENTIDE_BROKER_BINARY;
#else
  throw std::runtime_error("the llm-broker binary is not part of this build");
#endif
}

std::string fakeServerBinary() {
#ifdef CORVENTIDE_FAKE_SERVER_BINARY
  return CORVENTIDE_FAKE_SERVER_BINARY;
#else
  throw std::runtime_error("the fake llama-server is not part of this build");
#endif
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corventide-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const Options& options) {
  if (options.argv.empty()) throw std::invalid_argument("Process needs a program");
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argvPointers;
  for (const auto& a : options.argv) argvPointers.push_back(const_cast<char*>(a.c_str()));
  argvPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (const auto& e : env) envPointers.push_back(const_cast<char*>(e.c_str()));
  envPointers.push_back(nullptr);
  const std::string output = options.outputFile.empty() ? "/dev/null" : options.outputFile;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    waitExit(10000);
  }
}

bool Process::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    exit_ = -1;
  }
  return false;
}

std::optional<int> Process::waitExit(int timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  while (running()) {
    if (nowMs() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_;
}

void Process::kill(int signal) {
  if (pid_ > 0 && running()) ::kill(pid_, signal);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<std::string> rawExchange(int port, const std::string& request, int timeoutMs) {
  int fd = connectTo(port, timeoutMs);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  const std::int64_t deadline = nowMs() + timeoutMs;
  char buffer[65536];
  for (;;) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

StreamingExchange::StreamingExchange(int port, const std::string& request, int guardMs)
    : guardMs_(guardMs) {
  fd_ = connectTo(port, guardMs);
  if (fd_ < 0) return;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  sent_ = true;
}

StreamingExchange::~StreamingExchange() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamingExchange::readSome() {
  if (!sent_ || closed_) return false;
  pollfd ready{fd_, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&ready, 1, guardMs_);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = n == 0;
    return false;
  }
  received.append(buffer, static_cast<std::size_t>(n));
  readEnds.push_back(received.size());
  return true;
}

bool StreamingExchange::readUntil(const std::string& wanted) {
  while (received.find(wanted) == std::string::npos) {
    if (!readSome()) return false;
  }
  return true;
}

bool StreamingExchange::readToEnd() {
  while (readSome()) {
  }
  return closed_;
}

std::size_t StreamingExchange::readOf(std::size_t offset) const {
  std::size_t read = 0;
  while (read < readEnds.size() && readEnds[read] <= offset) ++read;
  return read;
}

std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  answer.raw = raw;
  answer.head = raw.substr(0, headEnd);
  answer.body = raw.substr(headEnd + 4);
  std::size_t blank = answer.head.find(' ');
  if (blank != std::string::npos) answer.status = std::atoi(answer.head.c_str() + blank + 1);
  return answer;
}

std::optional<HttpAnswer> httpRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::vector<std::string>& extraHeaders,
                                      int timeoutMs) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extraHeaders) request += h + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  auto raw = rawExchange(port, request, timeoutMs);
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  const std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    if (predicate()) return true;
    if (nowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool waitForBrokerHealth(int port, int timeoutMs) {
  return waitUntil(
      [port] {
        const std::optional<HttpAnswer> answer =
            httpRequest(port, "GET", "/broker/health", "", {}, 2000);
        return answer && answer->status == 200;
      },
      timeoutMs);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<int> processesWithArgument(const std::string& needle) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string base = std::string("/proc/") + entry->d_name;
    // Skip zombies: they are dead and only wait to be reaped.
    std::string stat = readFile(base + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmdline = readFile(base + "/cmdline");
    std::size_t start = 0;
    while (start < cmdline.size()) {
      std::size_t stop = cmdline.find('\0', start);
      if (stop == std::string::npos) stop = cmdline.size();
      if (cmdline.compare(start, stop - start, needle) == 0) {
        pids.push_back(static_cast<int>(pid));
        break;
      }
      start = stop + 1;
    }
  }
  ::closedir(proc);
  return pids;
}

std::string ensureBody(const std::string& modelId, const std::string& backend,
                       const std::string& executable, const std::string& workingDirectory,
                       const std::vector<std::string>& arguments) {
  std::string body = "{\"modelId\":" + jsonQuote(modelId) + ",\"backend\":" + jsonQuote(backend) +
                     ",\"executable\":" + jsonQuote(executable) +
                     ",\"workingDirectory\":" + jsonQuote(workingDirectory) + ",\"arguments\":[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) body += ",";
    body += jsonQuote(arguments[i]);
  }
  return body + "]}";
}

std::string asciiOnlyJson(const std::string& json) {
  std::string out;
  auto escape = [&out](std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
  };
  for (std::size_t i = 0; i < json.size();) {
    const auto lead = static_cast<unsigned char>(json[i]);
    if (lead < 0x80) {
      out += json[i++];
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < json.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
    }
    if (code >= 0x10000) {
      escape(0xD800 + ((code - 0x10000) >> 10));
      escape(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      escape(code);
    }
    i += length;
  }
  return out;
}

}  // namespace corventide::testing
