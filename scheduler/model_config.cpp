/*
 * Decides whether two model configurations count as the same: model id and backend must match
 * exactly, and the arguments in order, once the model file option and --no-ui are left out.
 */
#include "scheduler/model_config.h"

namespace corventide {

std::vector<std::string> comparableArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> comparable;
  comparable.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A --model at the very end has no value to skip, so it is kept and compared.
    if (argument == "--model" && i + 1 < arguments.size()) {
      ++i;  // the model file goes with its option, whatever it is
      continue;
    }
    if (argument == "--no-ui") continue;
    comparable.push_back(argument);
  }
  return comparable;
}

bool sameConfiguration(const ModelConfig& stored, const ModelConfig& offered) {
  return stored.modelId == offered.modelId && stored.backend == offered.backend &&
         comparableArguments(stored.arguments) == comparableArguments(offered.arguments);
}

}  // namespace corventide
