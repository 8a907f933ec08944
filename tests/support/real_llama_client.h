// The client side of the end-to-end tests against a real llama-server behind
// the built broker: ensures, completions, embeddings, the status document
// and the servers' logs, with the checks that every such test makes of the
// answers. The test owns the broker; this only talks to it on its port.
//
// Threads: one test thread per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/json_document.h"

namespace corventide::testing {

// One llama-server configuration as a test sends it in an ensure.
struct SlotConfig {
  std::string modelId;
  std::string modelPath;
  std::vector<std::string> arguments;
};

struct RealLlamaClient {
  int port = 0;                            // the broker's listening port
  std::string executable;                  // llama-server, as the broker is to start it
  std::string workingDirectory;            // the servers' working directory, likewise
  std::filesystem::path dataDirectory;     // the broker's CORVENTIDE directory, read here
  int guardMs = 60000;                     // only guards against a hang

  std::optional<HttpAnswer> ensure(const std::string& slot, const SlotConfig& config) const;
  // An ensure that must answer 200 {"slot":"<slot>"}.
  void expectEnsured(const std::string& slot, const SlotConfig& config) const;

  // POST /text/completion for `modelId` (no model-id header when empty).
  std::optional<HttpAnswer> complete(const std::string& modelId) const;
  // POST /embedding/v1/embeddings.
  std::optional<HttpAnswer> embed() const;

  // The JSON body of a relayed 200 answer; none (with a failure) otherwise.
  static std::optional<JsonValue> relayedJson(const std::optional<HttpAnswer>& answer);
  // The "model" field of a completion answer, after checking that the answer
  // is a whole, relayed llama-server completion.
  static std::string completionModel(const std::optional<HttpAnswer>& answer);
  // The "model" field of an embedding answer, after checking that the answer
  // is a whole, relayed vector of the tiny model's 64 dimensions.
  static std::string embeddingModel(const std::optional<HttpAnswer>& answer);

  // Streams a chat completion from `modelId` and checks that it is relayed
  // whole (a chunked event stream of `model`'s chunks ending in [DONE]) and
  // event by event: its first event reaches the client in an earlier read
  // than its last.
  void expectStreamedChatEventByEvent(const std::string& modelId, const std::string& model) const;

  // The status document, or none when it cannot be had or read.
  std::optional<JsonValue> status() const;
  // The "alive" flag of one slot in the status document.
  bool slotAlive(const std::string& name) const;
  // Checks one slot object of the status document against the configuration
  // it was loaded with; returns its private port.
  int expectSlotStatus(const JsonValue& slot, const SlotConfig& config, bool alive) const;

  // Files of one named log, and everything they hold so far.
  std::vector<std::string> logFiles(const std::string& name) const;
  std::string logText(const std::string& name) const;
};

// The live processes whose arguments hold one of `models` (a test's own model
// links, which name its servers and nothing else).
std::vector<int> serversStartedWith(const std::vector<std::string>& models);

// The one live process started with `model`; 0 when there is not exactly one.
int serverStartedWith(const std::string& model);

}  // namespace corventide::testing
