// One llama-server configuration and the rule that decides whether two
// configurations registered under one model id are the same.
//
// Plain values, no shared state: safe to use from any thread.
#pragma once

#include <string>
#include <vector>

namespace corventide {

struct ModelConfig {
  std::string modelId;           // registry key, compared byte for byte
  std::string modelPath;         // the argument that follows the first "--model"
  std::string backend;           // chosen by the client, never interpreted
  std::string executable;        // llama-server program to start
  std::string workingDirectory;  // working directory of the started process
  std::vector<std::string> arguments;  // passed to the process in this order
};

// The arguments that take part in the comparison: every "--model" that is not
// the last element is dropped with the element after it, and every "--no-ui"
// is dropped. The input is not changed.
std::vector<std::string> comparableArguments(const std::vector<std::string>& arguments);

// True when `offered` may be ensured under the id of `stored` without conflict:
// same modelId, same backend, same comparable arguments in the same order.
bool sameConfiguration(const ModelConfig& stored, const ModelConfig& offered);

}  // namespace corventide
