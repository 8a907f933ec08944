// The built broker in front of a real llama-server: model loads and switches,
// completions, streamed chat, embeddings, the status document, the servers'
// logs, a server or the broker killed from outside, and the --shutdown client.
//
// The llama-server and the two tiny models come from the directory named by
// CORVENTIDE_LLAMA_DIR (bin/llama-server, models/tiny-a.gguf and
// models/tiny-b.gguf), which scripts/build-llama-server.sh fills and
// scripts/test.sh exports. Without it the tests are skipped, except under
// CI=true, where they fail.
//
// Every test links the models into its own temporary directory and names them
// by those links, so that the process table shows exactly this test's
// servers, and an answer's "model" field shows which configuration served it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unicode.h"
#include "tests/support/e2e.h"

namespace corventide {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace corventide::testing;
namespace fs = std::filesystem;

// Only guards against a hang: sanitizer builds of the broker are slow.
constexpr int kGuardMs = 60000;

const std::string kUnavailableBody = "{\"error\":\"llama-server is unavailable\"}";

// ---------------------------------------------------------------------------
// A strict JSON reader, enough to take llama-server's answers and the status
// document apart.

struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member named `key`; null when this is no object or has no such member.
  const JsonValue* find(const std::string& key) const {
    for (const auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
  // The string member `key`, or none.
  std::optional<std::string> stringAt(const std::string& key) const {
    const JsonValue* value = find(key);
    if (value == nullptr || value->kind != Kind::String) return std::nullopt;
    return value->text;
  }
};

// The value of one hexadecimal digit, or -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The one value that the whole text holds, or none when it is not JSON.
  std::optional<JsonValue> document() {
    JsonValue value;
    if (!readValue(value, 0)) return std::nullopt;
    skipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool readValue(JsonValue& out, int depth) {
    if (depth > 64) return false;
    skipSpace();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return readObject(out, depth);
      case '[': return readArray(out, depth);
      case '"': out.kind = JsonValue::Kind::String; return readString(out.text);
      case 't':
        out.kind = JsonValue::Kind::Boolean;
        out.boolean = true;
        return readWord("true");
      case 'f': out.kind = JsonValue::Kind::Boolean; return readWord("false");
      case 'n': out.kind = JsonValue::Kind::Null; return readWord("null");
      default: return readNumber(out);
    }
  }

  bool readWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool readObject(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    ++at_;
    if (take('}')) return true;
    do {
      skipSpace();
      std::string key;
      JsonValue value;
      if (at_ >= text_.size() || text_[at_] != '"' || !readString(key) || !take(':') ||
          !readValue(value, depth + 1)) {
        return false;
      }
      out.members.emplace_back(std::move(key), std::move(value));
    } while (take(','));
    return take('}');
  }

  bool readArray(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    ++at_;
    if (take(']')) return true;
    do {
      JsonValue value;
      if (!readValue(value, depth + 1)) return false;
      out.items.push_back(std::move(value));
    } while (take(','));
    return take(']');
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool readNumber(JsonValue& out) {
    out.kind = JsonValue::Kind::Number;
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    out.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  bool readHex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(text_[at_++]);
      if (digit < 0) return false;
      code = (code << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // A string literal at `at_` (on its opening quote), escapes decoded.
  bool readString(std::string& out) {
    ++at_;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!readHex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            std::uint32_t low = 0;
            if (!readWord("\\u") || !readHex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          platform::appendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<JsonValue> parseJson(std::string_view text) { return JsonReader(text).document(); }

// The payload of a chunked body that ends with its last chunk and nothing
// after it; none when the framing is broken.
std::optional<std::string> dechunk(const std::string& body) {
  std::string payload;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos || lineEnd == at) return std::nullopt;
    std::size_t size = 0;
    for (std::size_t i = at; i < lineEnd; ++i) {
      const int digit = hexDigit(body[i]);
      if (digit < 0 || size > (SIZE_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = lineEnd + 2;
    if (size == 0) {
      if (body.compare(at, std::string::npos, "\r\n") != 0) return std::nullopt;
      return payload;
    }
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
    payload.append(body, at, size);
    at += size + 2;
  }
}

// ---------------------------------------------------------------------------

// The directory with the llama-server build and the tiny models, or none.
std::optional<fs::path> llamaDirectory() {
  const char* value = std::getenv("CORVENTIDE_LLAMA_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const fs::path dir = value;
  std::error_code error;
  if (!fs::is_regular_file(dir / "bin" / "llama-server", error) ||
      ::access((dir / "bin" / "llama-server").c_str(), X_OK) != 0 ||
      !fs::is_regular_file(dir / "models" / "tiny-a.gguf", error) ||
      !fs::is_regular_file(dir / "models" / "tiny-b.gguf", error)) {
    return std::nullopt;
  }
  return dir;
}

// True once `pid` has ended with all its threads: gone, or a zombie with no
// thread left. The first thread of a process can turn zombie while others are
// still exiting and its sockets still accept connections.
bool processEnded(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(proc / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  if (stat[close + 2] != 'Z' && stat[close + 2] != 'X') return false;
  std::error_code error;
  std::size_t threads = 0;
  for (fs::directory_iterator task(proc / "task", error), end; !error && task != end;
       task.increment(error)) {
    ++threads;
  }
  return threads <= 1;
}

bool runningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

struct SlotConfig {
  std::string modelId;
  std::string modelPath;
  std::vector<std::string> arguments;
};

class RealLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> dir = llamaDirectory();
    if (!dir) {
      const std::string how =
          "no llama-server found (CORVENTIDE_LLAMA_DIR is unset or lacks bin/llama-server and "
          "models/tiny-a.gguf, models/tiny-b.gguf): run scripts/build-llama-server.sh, then "
          "scripts/test.sh, which exports CORVENTIDE_LLAMA_DIR from the cache";
      if (runningInCi()) FAIL() << how;
      GTEST_SKIP() << how;
    }
    llama_ = *dir;
    fs::create_directories(models());
    modelA_ = link("tiny-a.gguf", "tiny-a.gguf");
    modelB_ = link("tiny-b.gguf", "tiny-b.gguf");
    modelE_ = link("tiny-b.gguf", "embed.gguf");
  }

  void TearDown() override {
    if (broker_ && broker_->running()) {
      httpRequest(port_, "POST", "/broker/shutdown", "", {}, kGuardMs);
      EXPECT_EQ(broker_->waitExit(kGuardMs), std::optional<int>(0));
    }
    if (broker_) {
      EXPECT_TRUE(waitUntil([&] { return serversLeft().empty(); }, kGuardMs))
          << "a llama-server outlived the broker";
    }
    if (HasFailure()) {
      for (const std::string name : {"llm-broker", "llama-text", "llama-embedding"}) {
        const std::string log = logText(name);
        std::cerr << "--- end of the " << name << " log\n"
                  << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      }
    }
  }

  fs::path models() const { return dir_.path() / "models"; }
  fs::path appData() const { return dir_.path() / "appdata"; }
  fs::path endpointFile() const { return appData() / "CORVENTIDE" / "corventide-llm.endpoint"; }

  std::string link(const std::string& target, const std::string& name) {
    const fs::path path = models() / name;
    fs::create_symlink(llama_ / "models" / target, path);
    links_.push_back(path.string());
    return path.string();
  }

  std::string executable() const { return (llama_ / "bin" / "llama-server").string(); }

  // A broker on a free port that answers its health route.
  void startBroker(bool debug = true) {
    port_ = freePort();
    Process::Options options;
    options.argv = {brokerBinary(), "--port", std::to_string(port_)};
    if (debug) options.argv.push_back("-debug");
    options.setEnv = {{"LOCALAPPDATA", appData().string()}};
    options.outputFile = (dir_.path() / "console.txt").string();
    broker_ = std::make_unique<Process>(options);
    ASSERT_TRUE(waitForBrokerHealth(port_, kGuardMs)) << "the broker does not answer";
  }

  // The --shutdown client, run against this test's data directory.
  std::optional<int> runShutdownClient() {
    Process::Options options;
    options.argv = {brokerBinary(), "--shutdown"};
    options.setEnv = {{"LOCALAPPDATA", appData().string()}};
    Process client(options);
    return client.waitExit(kGuardMs);
  }

  SlotConfig textConfig(const std::string& modelId, const std::string& model) const {
    return {modelId, model, {"--model", model, "-c", "256", "-t", "2"}};
  }
  SlotConfig embeddingConfig() const {
    return {"embed",
            modelE_,
            {"--model", modelE_, "-c", "256", "-t", "2", "--embedding", "--pooling", "mean"}};
  }

  std::optional<HttpAnswer> ensure(const std::string& slot, const SlotConfig& config,
                                   bool asciiOnly = false) {
    const std::string body =
        ensureBody(config.modelId, "cpu", executable(), llama_.string(), config.arguments);
    return httpRequest(port_, "POST", "/broker/ensure/" + slot,
                       asciiOnly ? asciiOnlyJson(body) : body, {}, kGuardMs);
  }

  void expectEnsured(const std::string& slot, const SlotConfig& config, bool asciiOnly = false) {
    const std::optional<HttpAnswer> answer = ensure(slot, config, asciiOnly);
    ASSERT_TRUE(answer) << slot << " ensure: no answer";
    EXPECT_EQ(answer->status, 200) << answer->raw;
    EXPECT_EQ(answer->body, "{\"slot\":\"" + slot + "\"}");
  }

  // POST /text/completion for `modelId` (no model-id header when empty).
  std::optional<HttpAnswer> complete(const std::string& modelId) {
    std::vector<std::string> headers;
    if (!modelId.empty()) headers.push_back("X-Corventide-Model-Id: " + modelId);
    return httpRequest(port_, "POST", "/text/completion",
                       "{\"prompt\":\"Hello\",\"n_predict\":8,\"temperature\":0}", headers,
                       kGuardMs);
  }

  // The JSON body of a relayed 200 answer; none (with a failure) otherwise.
  static std::optional<JsonValue> relayedJson(const std::optional<HttpAnswer>& answer) {
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    EXPECT_EQ(answer->status, 200) << answer->raw;
    EXPECT_THAT(answer->head, EndsWith("\r\nConnection: close"));
    std::optional<JsonValue> json = parseJson(answer->body);
    if (!json) ADD_FAILURE() << "the answer is not JSON: " << answer->raw;
    return json;
  }

  // The "model" field of a completion answer, after checking that the answer
  // is a whole, relayed llama-server completion.
  static std::string completionModel(const std::optional<HttpAnswer>& answer) {
    const std::optional<JsonValue> json = relayedJson(answer);
    if (!json) return "";
    EXPECT_TRUE(json->stringAt("content")) << answer->body;
    return json->stringAt("model").value_or("<no model field>");
  }

  std::optional<HttpAnswer> embed() {
    return httpRequest(port_, "POST", "/embedding/v1/embeddings", "{\"input\":\"hello world\"}", {},
                       kGuardMs);
  }

  // The "model" field of an embedding answer, after checking that the answer
  // is a whole, relayed vector of the tiny model's 64 dimensions.
  static std::string embeddingModel(const std::optional<HttpAnswer>& answer) {
    const std::optional<JsonValue> json = relayedJson(answer);
    const JsonValue* data = json ? json->find("data") : nullptr;
    const JsonValue* vector =
        data != nullptr && !data->items.empty() ? data->items[0].find("embedding") : nullptr;
    if (vector == nullptr || vector->kind != JsonValue::Kind::Array) {
      ADD_FAILURE() << "no embedding in the answer: " << (answer ? answer->raw : "");
      return "";
    }
    EXPECT_EQ(vector->items.size(), 64u);
    for (const JsonValue& item : vector->items) EXPECT_EQ(item.kind, JsonValue::Kind::Number);
    return json->stringAt("model").value_or("<no model field>");
  }

  // Kills the one server of `model` with SIGKILL and waits until the broker's
  // status shows `slot`'s server dead; its pid, or 0 when it was not found.
  int killServer(const std::string& model, const std::string& slot) {
    const int pid = serverOf(model);
    if (pid == 0 || ::kill(pid, SIGKILL) != 0) {
      ADD_FAILURE() << "no single server of " << model << " to kill";
      return 0;
    }
    EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }, kGuardMs));
    EXPECT_TRUE(waitUntil([&] { return !slotAlive(slot); }, kGuardMs))
        << "the broker does not see that its " << slot << " server died";
    return pid;
  }

  std::optional<JsonValue> status() {
    const std::optional<HttpAnswer> answer =
        httpRequest(port_, "GET", "/broker/status", "", {}, kGuardMs);
    if (!answer || answer->status != 200) return std::nullopt;
    return parseJson(answer->body);
  }

  // The "alive" flag of one slot in the status document.
  bool slotAlive(const std::string& name) {
    const std::optional<JsonValue> document = status();
    const JsonValue* slot = document ? document->find(name) : nullptr;
    const JsonValue* alive = slot != nullptr ? slot->find("alive") : nullptr;
    return alive != nullptr && alive->kind == JsonValue::Kind::Boolean && alive->boolean;
  }

  // Checks one slot object of the status document against the configuration
  // it was loaded with; returns its private port.
  int expectSlotStatus(const JsonValue& slot, const SlotConfig& config, bool alive) {
    auto flag = [&](const char* key) {
      const JsonValue* value = slot.find(key);
      return value != nullptr && value->kind == JsonValue::Kind::Boolean && value->boolean;
    };
    EXPECT_TRUE(flag("configured"));
    EXPECT_EQ(flag("alive"), alive);
    EXPECT_EQ(slot.stringAt("modelId"), config.modelId);
    EXPECT_EQ(slot.stringAt("modelPath"), config.modelPath);
    EXPECT_EQ(slot.stringAt("backend"), "cpu");
    EXPECT_EQ(slot.stringAt("executable"), executable());
    EXPECT_EQ(slot.stringAt("workingDirectory"), llama_.string());
    std::vector<std::string> arguments;
    if (const JsonValue* list = slot.find("arguments")) {
      for (const JsonValue& item : list->items) arguments.push_back(item.text);
    }
    EXPECT_EQ(arguments, config.arguments);
    const JsonValue* port = slot.find("port");
    EXPECT_TRUE(port != nullptr && port->kind == JsonValue::Kind::Number);
    const int value = port != nullptr ? static_cast<int>(port->number) : 0;
    EXPECT_GT(value, 0);
    EXPECT_NE(value, port_);
    return value;
  }

  // Files of one named log of this test's data directory.
  std::vector<std::string> logFiles(const std::string& name) const {
    std::vector<std::string> files;
    std::error_code error;
    for (const fs::directory_entry& session :
         fs::directory_iterator(appData() / "CORVENTIDE" / "logs" / name, error)) {
      for (const fs::directory_entry& file : fs::directory_iterator(session.path(), error)) {
        if (file.path().extension() == ".log") files.push_back(file.path().string());
      }
    }
    return files;
  }

  // Everything that one named log holds so far.
  std::string logText(const std::string& name) const {
    std::string text;
    for (const std::string& file : logFiles(name)) text += readFile(file);
    return text;
  }

  // Live llama-servers of this test (the model links are its own).
  std::vector<int> serversLeft() const {
    std::vector<int> pids;
    for (const std::string& model : links_) {
      for (const int pid : processesWithArgument(model)) pids.push_back(pid);
    }
    return pids;
  }

  // The one live llama-server started with `model`; 0 when there is not
  // exactly one.
  static int serverOf(const std::string& model) {
    const std::vector<int> pids = processesWithArgument(model);
    return pids.size() == 1 ? pids[0] : 0;
  }

  TempDir dir_;
  fs::path llama_;
  std::vector<std::string> links_;  // every model link of this test
  std::string modelA_;
  std::string modelB_;
  std::string modelE_;
  int port_ = 0;
  std::unique_ptr<Process> broker_;
};

// ---------------------------------------------------------------------------
// Every generation asks for greedy sampling: the tiny models have random
// weights, and a sampled answer of theirs now and then trips the server's own
// output checks (a 500 that says nothing about the broker).

TEST_F(RealLlamaTest, TextModelsAreLoadedSwitchedAndServedToConcurrentClients) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  EXPECT_NE(serverOf(modelA_), 0);
  EXPECT_EQ(completionModel(complete("tiny-a")), modelA_);
  // Without the header the last ensured model answers.
  EXPECT_EQ(completionModel(complete("")), modelA_);

  // The chat route, with "/text" cut from the target.
  const std::optional<HttpAnswer> chat = httpRequest(
      port_, "POST", "/text/v1/chat/completions",
      "{\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}],\"max_tokens\":8,\"temperature\":0}",
      {"X-Corventide-Model-Id: tiny-a"}, kGuardMs);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200) << chat->raw;
  const std::optional<JsonValue> chatJson = parseJson(chat->body);
  ASSERT_TRUE(chatJson) << chat->body;
  EXPECT_EQ(chatJson->stringAt("object"), "chat.completion");
  EXPECT_EQ(chatJson->stringAt("model"), modelA_);

  // Loading b replaces a's server.
  expectEnsured("text", textConfig("tiny-b", modelB_));
  EXPECT_NE(serverOf(modelB_), 0);
  EXPECT_TRUE(processesWithArgument(modelA_).empty()) << "a's server was not stopped";

  // Clients of both models at once: every answer from its own model.
  const std::vector<std::string> order = {"tiny-a", "tiny-b", "tiny-a",
                                          "tiny-b", "tiny-a", "tiny-b"};
  std::vector<std::future<std::optional<HttpAnswer>>> answers;
  for (const std::string& id : order) {
    answers.push_back(std::async(std::launch::async, [this, id] { return complete(id); }));
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(completionModel(answers[i].get()), order[i] == "tiny-a" ? modelA_ : modelB_)
        << "client " << i << " asked for " << order[i];
  }
  // One text server at the end, whichever model came last.
  EXPECT_EQ(processesWithArgument(modelA_).size() + processesWithArgument(modelB_).size(), 1u);
}

// A configuration sent with every non-ASCII character escaped, as many JSON
// writers send it, starts the server on the model file of that name, with
// every argument: the alias that holds ']' and quotes is what the server
// answers with. Sent again with raw UTF-8, it is the same configuration.
TEST_F(RealLlamaTest, EscapedConfigurationReachesTheServerWhole) {
  const std::string model =
      link("tiny-a.gguf", "J\xc3\xbcrgen mod\xc3\xa8le \xf0\x9f\x98\x80.gguf");
  const std::string alias = "a]b \"c\"";
  const SlotConfig config = {
      "mod\xc3\xa8le", model, {"--model", model, "--alias", alias, "-c", "256", "-t", "2"}};
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", config, true);
  const int server = serverOf(model);
  EXPECT_NE(server, 0) << "no server started with the raw model path";
  EXPECT_EQ(completionModel(complete(config.modelId)), alias);
  const std::optional<JsonValue> document = status();
  ASSERT_TRUE(document && document->find("text")) << "no status document";
  expectSlotStatus(*document->find("text"), config, true);

  expectEnsured("text", config);
  EXPECT_EQ(serverOf(model), server) << "the raw form loaded the model again";
}

TEST_F(RealLlamaTest, StreamedChatCompletionIsRelayedEventByEvent) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  const std::string body =
      "{\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}],\"max_tokens\":16,\"temperature\":0,"
      "\"stream\":true}";
  const std::string request =
      "POST /text/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Corventide-Model-Id: tiny-a\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  // A relay that held the answer back would hand over the first event in the
  // same read as the last one, every time. A relay that passes each read on
  // does so only when the machine delays it past the whole generation, so a
  // few tries are allowed for that.
  bool incremental = false;
  for (int attempt = 0; attempt < 3 && !incremental && !HasFailure(); ++attempt) {
    StreamingExchange exchange(port_, request, kGuardMs);
    ASSERT_TRUE(exchange.readToEnd()) << "the streamed answer did not end";
    const std::optional<HttpAnswer> answer = parseAnswer(exchange.received);
    ASSERT_TRUE(answer) << exchange.received;
    EXPECT_EQ(answer->status, 200) << answer->head;
    EXPECT_THAT(answer->head, HasSubstr("\r\nContent-Type: text/event-stream"));
    EXPECT_THAT(answer->head, HasSubstr("\r\nTransfer-Encoding: chunked"));
    EXPECT_THAT(answer->head, EndsWith("\r\nConnection: close"));

    const std::optional<std::string> payload = dechunk(answer->body);
    ASSERT_TRUE(payload) << "broken chunk framing: " << answer->body;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < payload->size();) {
      const std::size_t end = payload->find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << "unterminated event: " << payload->substr(at);
      events.push_back(payload->substr(at, end - at));
      at = end + 2;
    }
    ASSERT_GE(events.size(), 3u) << *payload;
    EXPECT_EQ(events.back(), "data: [DONE]");
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].rfind("data: ", 0), 0u) << events[i];
      const std::optional<JsonValue> chunk = parseJson(std::string_view(events[i]).substr(6));
      ASSERT_TRUE(chunk) << "event " << i << " is not JSON: " << events[i];
      EXPECT_EQ(chunk->stringAt("object"), "chat.completion.chunk");
      EXPECT_EQ(chunk->stringAt("model"), modelA_);
    }

    const std::size_t first = exchange.received.find("data: {");
    const std::size_t done = exchange.received.find("data: [DONE]");
    incremental = exchange.readOf(first) < exchange.readOf(done);
  }
  EXPECT_TRUE(incremental) << "the first event never arrived before the last";
}

// llama-server answers "Expect: 100-continue" with an interim head first, and
// keeps an idle connection open for 5 s after each answer. The relay passes
// the interim head on unchanged, ends with the final answer (or with the head
// of a HEAD answer) and names the final status in its completion line.
TEST_F(RealLlamaTest, InterimAndHeadAnswersEndWithTheFinalAnswer) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  // Below llama-server's 5 s: a relay that waited for its close fails.
  constexpr int kQuietMs = 3000;
  const std::string body = "{\"prompt\":\"Hello\",\"n_predict\":4,\"temperature\":0}";
  StreamingExchange continued(port_,
                              "POST /text/completion HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Expect: 100-continue\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                              kQuietMs);
  ASSERT_TRUE(continued.readToEnd()) << "the relay was held open: " << continued.received;
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(continued.received.substr(0, interim.size()), interim);
  EXPECT_EQ(completionModel(parseAnswer(continued.received.substr(interim.size()))), modelA_);

  StreamingExchange head(port_, "HEAD /text/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                         kQuietMs);
  ASSERT_TRUE(head.readToEnd()) << "the relay waited for a body: " << head.received;
  const std::optional<HttpAnswer> headAnswer = parseAnswer(head.received);
  ASSERT_TRUE(headAnswer) << head.received;
  EXPECT_EQ(headAnswer->status, 200);
  EXPECT_THAT(headAnswer->head, HasSubstr("\r\nContent-Length: 15\r\n"));
  EXPECT_THAT(headAnswer->head, EndsWith("\r\nConnection: close"));
  EXPECT_EQ(headAnswer->body, "");

  const std::string log = logText("llm-broker");
  EXPECT_THAT(log, HasSubstr(" text POST /text/completion completed: HTTP/1.1 200 OK, " +
                             std::to_string(continued.received.size()) + " bytes in "));
  EXPECT_THAT(log, HasSubstr(" text HEAD /text/health completed: HTTP/1.1 200 OK, " +
                             std::to_string(head.received.size()) + " bytes in "));
}

TEST_F(RealLlamaTest, BothSlotsServeReportTheirStateLogAndStopOnShutdown) {
  ASSERT_NO_FATAL_FAILURE(startBroker(false));
  const SlotConfig text = textConfig("tiny-a", modelA_);
  const SlotConfig embedding = embeddingConfig();
  expectEnsured("text", text);
  expectEnsured("embedding", embedding);
  const int embeddingServer = serverOf(modelE_);
  EXPECT_NE(embeddingServer, 0);

  EXPECT_EQ(embeddingModel(embed()), modelE_);

  // A further ensure keeps the running embedding server, whatever it names.
  expectEnsured("embedding", textConfig("other", modelB_));
  EXPECT_EQ(serverOf(modelE_), embeddingServer);
  EXPECT_TRUE(processesWithArgument(modelB_).empty());

  const std::optional<JsonValue> document = status();
  ASSERT_TRUE(document) << "no status document";
  const JsonValue* brokerPort = document->find("port");
  ASSERT_TRUE(brokerPort != nullptr);
  EXPECT_EQ(static_cast<int>(brokerPort->number), port_);
  ASSERT_TRUE(document->find("text") && document->find("embedding"));
  const int textPort = expectSlotStatus(*document->find("text"), text, true);
  const int embeddingPort = expectSlotStatus(*document->find("embedding"), embedding, true);
  EXPECT_NE(textPort, embeddingPort);

  // Each server's console output is in its own log, also without -debug.
  const std::string textListens = "127.0.0.1:" + std::to_string(textPort);
  const std::string embeddingListens = "127.0.0.1:" + std::to_string(embeddingPort);
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = logText("llama-text");
        return log.find(textListens) != std::string::npos && log.find(modelA_) != std::string::npos;
      },
      kGuardMs))
      << logText("llama-text");
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = logText("llama-embedding");
        return log.find(embeddingListens) != std::string::npos &&
               log.find(modelE_) != std::string::npos;
      },
      kGuardMs))
      << logText("llama-embedding");
  EXPECT_THAT(logText("llama-text"), Not(HasSubstr(modelE_)));
  EXPECT_THAT(logText("llama-embedding"), Not(HasSubstr(modelA_)));
  for (const std::string name : {"llama-text", "llama-embedding"}) {
    const std::vector<std::string> files = logFiles(name);
    ASSERT_EQ(files.size(), 1u) << name;
    const std::string session = fs::path(files[0]).parent_path().filename().string();
    EXPECT_EQ(session.rfind("session-", 0), 0u) << session;
    EXPECT_THAT(session, EndsWith("-" + std::to_string(broker_->pid())));
    EXPECT_EQ(fs::path(files[0]).filename(), "output.log");
  }
  EXPECT_FALSE(fs::exists(appData() / "CORVENTIDE" / "logs" / "llm-broker"));

  ASSERT_TRUE(fs::exists(endpointFile()));
  EXPECT_EQ(runShutdownClient(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));
  EXPECT_EQ(broker_->waitExit(kGuardMs), std::optional<int>(0));
  EXPECT_TRUE(serversLeft().empty()) << "a llama-server outlived the stopped broker";
  EXPECT_EQ(readFile(dir_.path() / "console.txt"), "");
}

TEST_F(RealLlamaTest, KilledServersAreUnavailableUntilEnsuredAgain) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const SlotConfig text = textConfig("tiny-a", modelA_);
  const SlotConfig embedding = embeddingConfig();
  expectEnsured("text", text);
  expectEnsured("embedding", embedding);

  // The text server dies: its slot stays as it was, and requests get 404
  // until the next ensure loads the model again.
  const int textServer = killServer(modelA_, "text");
  ASSERT_FALSE(HasFailure());
  for (const std::string& id : {std::string("tiny-a"), std::string()}) {
    const std::optional<HttpAnswer> refused = complete(id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << refused->raw;
    EXPECT_EQ(refused->body, kUnavailableBody);
  }
  std::optional<JsonValue> document = status();
  ASSERT_TRUE(document && document->find("text"));
  expectSlotStatus(*document->find("text"), text, false);

  expectEnsured("text", text);
  const int reloaded = serverOf(modelA_);
  EXPECT_NE(reloaded, 0);
  EXPECT_NE(reloaded, textServer);
  EXPECT_EQ(completionModel(complete("tiny-a")), modelA_);

  // The embedding server dies: the first request finds it gone and clears
  // the slot, and the next ensure starts a new one.
  killServer(modelE_, "embedding");
  ASSERT_FALSE(HasFailure());
  const std::optional<HttpAnswer> refused = embed();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404) << refused->raw;
  EXPECT_EQ(refused->body, kUnavailableBody);
  document = status();
  ASSERT_TRUE(document && document->find("embedding"));
  const JsonValue* configured = document->find("embedding")->find("configured");
  ASSERT_TRUE(configured);
  EXPECT_FALSE(configured->boolean) << "the embedding slot was not cleared";

  expectEnsured("embedding", embedding);
  EXPECT_NE(serverOf(modelE_), 0);
  EXPECT_EQ(embeddingModel(embed()), modelE_);
}

TEST_F(RealLlamaTest, KilledBrokerLeavesNoServerBehind) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  expectEnsured("embedding", embeddingConfig());
  const std::vector<int> servers = serversLeft();
  ASSERT_EQ(servers.size(), 2u);
  broker_->terminate();
  EXPECT_EQ(broker_->waitExit(kGuardMs), std::optional<int>(testing::terminatedExitStatus()));
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const int pid : servers) {
          if (!processEnded(pid)) return false;
        }
        return serversLeft().empty();
      },
      10000))
      << "a llama-server outlived the killed broker";
}

}  // namespace
}  // namespace corventide
