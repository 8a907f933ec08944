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

#include "tests/support/e2e.h"
#include "tests/support/json_document.h"
#include "tests/support/real_llama_client.h"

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

// The fixture is the client of its own broker: RealLlamaClient's ensures,
// requests and checks work on `port`, set when the broker starts.
class RealLlamaTest : public ::testing::Test, protected RealLlamaClient {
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
    executable = (llama_ / "bin" / "llama-server").string();
    workingDirectory = llama_.string();
    dataDirectory = appData() / "CORVENTIDE";
    guardMs = kGuardMs;
    fs::create_directories(models());
    modelA_ = link("tiny-a.gguf", "tiny-a.gguf");
    modelB_ = link("tiny-b.gguf", "tiny-b.gguf");
    modelE_ = link("tiny-b.gguf", "embed.gguf");
  }

  void TearDown() override {
    if (broker_ && broker_->running()) {
      httpRequest(port, "POST", "/broker/shutdown", "", {}, kGuardMs);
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

  // A broker on a free port that answers its health route.
  void startBroker(bool debug = true) {
    port = freePort();
    Process::Options options;
    options.argv = {brokerBinary(), "--port", std::to_string(port)};
    if (debug) options.argv.push_back("-debug");
    options.setEnv = {{"LOCALAPPDATA", appData().string()}};
    options.outputFile = (dir_.path() / "console.txt").string();
    broker_ = std::make_unique<Process>(options);
    ASSERT_TRUE(waitForBrokerHealth(port, kGuardMs)) << "the broker does not answer";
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

  // An ensure written with \u escapes for every character outside ASCII,
  // as many JSON writers send it; it must answer 200.
  void expectEnsuredAsciiOnly(const std::string& slot, const SlotConfig& config) {
    const std::optional<HttpAnswer> answer =
        httpRequest(port, "POST", "/broker/ensure/" + slot,
                    asciiOnlyJson(ensureBody(config.modelId, "cpu", executable, workingDirectory,
                                             config.arguments)),
                    {}, kGuardMs);
    ASSERT_TRUE(answer) << slot << " ensure: no answer";
    EXPECT_EQ(answer->status, 200) << answer->raw;
    EXPECT_EQ(answer->body, "{\"slot\":\"" + slot + "\"}");
  }

  // Kills the one server of `model` with SIGKILL and waits until the broker's
  // status shows `slot`'s server dead; its pid, or 0 when it was not found.
  int killServer(const std::string& model, const std::string& slot) {
    const int pid = serverStartedWith(model);
    if (pid == 0 || ::kill(pid, SIGKILL) != 0) {
      ADD_FAILURE() << "no single server of " << model << " to kill";
      return 0;
    }
    EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }, kGuardMs));
    EXPECT_TRUE(waitUntil([&] { return !slotAlive(slot); }, kGuardMs))
        << "the broker does not see that its " << slot << " server died";
    return pid;
  }

  // Live servers of this test (the model links are its own).
  std::vector<int> serversLeft() const { return serversStartedWith(links_); }

  TempDir dir_;
  fs::path llama_;
  std::vector<std::string> links_;  // every model link of this test
  std::string modelA_;
  std::string modelB_;
  std::string modelE_;
  std::unique_ptr<Process> broker_;
};

// ---------------------------------------------------------------------------
// Every generation asks for greedy sampling: the tiny models have random
// weights, and a sampled answer of theirs now and then trips the server's own
// output checks (a 500 that says nothing about the broker).

TEST_F(RealLlamaTest, TextModelsAreLoadedSwitchedAndServedToConcurrentClients) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  EXPECT_NE(serverStartedWith(modelA_), 0);
  EXPECT_EQ(completionModel(complete("tiny-a")), modelA_);
  // Without the header the last ensured model answers.
  EXPECT_EQ(completionModel(complete("")), modelA_);

  // The chat route, with "/text" cut from the target.
  const std::optional<HttpAnswer> chat = httpRequest(
      port, "POST", "/text/v1/chat/completions",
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
  EXPECT_NE(serverStartedWith(modelB_), 0);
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
  expectEnsuredAsciiOnly("text", config);
  const int server = serverStartedWith(model);
  EXPECT_NE(server, 0) << "no server started with the raw model path";
  EXPECT_EQ(completionModel(complete(config.modelId)), alias);
  const std::optional<JsonValue> document = status();
  ASSERT_TRUE(document && document->find("text")) << "no status document";
  expectSlotStatus(*document->find("text"), config, true);

  expectEnsured("text", config);
  EXPECT_EQ(serverStartedWith(model), server) << "the raw form loaded the model again";
}

TEST_F(RealLlamaTest, StreamedChatCompletionIsRelayedEventByEvent) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  expectEnsured("text", textConfig("tiny-a", modelA_));
  expectStreamedChatEventByEvent("tiny-a", modelA_);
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
  StreamingExchange continued(port,
                              "POST /text/completion HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Expect: 100-continue\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                              kQuietMs);
  ASSERT_TRUE(continued.readToEnd()) << "the relay was held open: " << continued.received;
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(continued.received.substr(0, interim.size()), interim);
  EXPECT_EQ(completionModel(parseAnswer(continued.received.substr(interim.size()))), modelA_);

  StreamingExchange head(port, "HEAD /text/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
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
  const int embeddingServer = serverStartedWith(modelE_);
  EXPECT_NE(embeddingServer, 0);

  EXPECT_EQ(embeddingModel(embed()), modelE_);

  // A further ensure keeps the running embedding server, whatever it names.
  expectEnsured("embedding", textConfig("other", modelB_));
  EXPECT_EQ(serverStartedWith(modelE_), embeddingServer);
  EXPECT_TRUE(processesWithArgument(modelB_).empty());

  const std::optional<JsonValue> document = status();
  ASSERT_TRUE(document) << "no status document";
  const JsonValue* brokerPort = document->find("port");
  ASSERT_TRUE(brokerPort != nullptr);
  EXPECT_EQ(static_cast<int>(brokerPort->number), port);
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
  const int reloaded = serverStartedWith(modelA_);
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
  EXPECT_NE(serverStartedWith(modelE_), 0);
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
