/*
 * Runs two tables of named cases, one through comparableArguments and one through
 * sameConfiguration. A filter row pairs an input list with what must remain of it; a comparison
 * row edits a fresh base configuration and says whether it must still match an unedited one. The
 * expectations do not end the test on failure, and the trace adds the row's name, so one run
 * reports every failing row.
 */
#include "scheduler/model_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corventide {
namespace {

using Arguments = std::vector<std::string>;

struct FilterCase {
  const char* name;
  Arguments input;
  // Compared as a whole vector, so a wrong order or length fails too.
  Arguments expected;
};

TEST(ComparableArgumentsTest, DropsModelPairsAndNoUiOnly) {
  // Pairs must be taken before "--no-ui" is filtered: from "--model", "--no-ui", "-c", "4096",
  // removing "--no-ui" first would make "-c" the model's value and leave only "4096".
  const std::vector<FilterCase> cases = {
      {"empty list", {}, {}},
      {"model pair and no-ui go", {"--model", "a.gguf", "-c", "4096", "--no-ui"}, {"-c", "4096"}},
      {"a trailing --model stays", {"-c", "4096", "--model"}, {"-c", "4096", "--model"}},
      {"a lone --model stays", {"--model"}, {"--model"}},
      {"the element after --model goes whatever it is",
       {"--model", "--no-ui", "-c", "4096"},
       {"-c", "4096"}},
      {"--model eats a second --model", {"--model", "--model", "-t"}, {"-t"}},
      {"every model pair goes", {"--model", "a", "-t", "4", "--model", "b"}, {"-t", "4"}},
      {"every no-ui goes", {"--no-ui", "-t", "--no-ui", "4", "--no-ui"}, {"-t", "4"}},
      {"look-alikes are ordinary elements",
       {"--model=a.gguf", "--Model", "x", "--no-ui2", "--NO-UI", " --no-ui", "--model ", "y"},
       {"--model=a.gguf", "--Model", "x", "--no-ui2", "--NO-UI", " --no-ui", "--model ", "y"}},
      {"order is kept", {"-b", "--model", "m", "-a"}, {"-b", "-a"}},
  };
  for (const FilterCase& each : cases) {
    SCOPED_TRACE(each.name);
    const Arguments before = each.input;
    EXPECT_EQ(comparableArguments(each.input), each.expected);
    EXPECT_EQ(each.input, before);
  }
}

ModelConfig baseConfig() {
  ModelConfig config;
  config.modelId = "qwen";
  config.modelPath = "/models/qwen.gguf";
  config.backend = "vulkan";
  config.executable = "/opt/llama/llama-server";
  config.workingDirectory = "/opt/llama";
  // The rows below edit by position: 1 is the model file, 2 is "-c", 3 is "4096". Reordering this
  // list changes what they test.
  config.arguments = {"--model", "/models/qwen.gguf", "-c", "4096", "-ngl", "99"};
  return config;
}

struct SameCase {
  const char* name;
  // Edits the offered configuration in place; an empty body leaves it identical.
  std::function<void(ModelConfig&)> change;
  bool same;
};

TEST(SameConfigurationTest, ComparesIdBackendAndComparableArguments) {
  // The base compares as "-c", "4096", "-ngl", "99". A "--model" appended at the end has no
  // element after it, so it stays and makes five elements against four.
  const std::vector<SameCase> cases = {
      {"identical", [](ModelConfig&) {}, true},
      {"other model path and model file",
       [](ModelConfig& c) {
         // Neither edit may matter: the field is not compared, and element 1 is dropped together
         // with its "--model".
         c.modelPath = "/elsewhere/other.gguf";
         c.arguments[1] = "/elsewhere/other.gguf";
       },
       true},
      {"other executable", [](ModelConfig& c) { c.executable = "/usr/bin/llama-server"; }, true},
      {"other working directory", [](ModelConfig& c) { c.workingDirectory = "/tmp"; }, true},
      {"no-ui added in two places",
       [](ModelConfig& c) { c.arguments = {"--no-ui", "--model", "x", "-c", "4096", "--no-ui", "-ngl", "99"}; },
       true},
      {"model pair moved to the end",
       [](ModelConfig& c) { c.arguments = {"-c", "4096", "-ngl", "99", "--model", "/models/qwen.gguf"}; },
       true},
      {"other model id", [](ModelConfig& c) { c.modelId = "qwen2"; }, false},
      {"model id in other letter case", [](ModelConfig& c) { c.modelId = "Qwen"; }, false},
      {"backend in other letter case", [](ModelConfig& c) { c.backend = "Vulkan"; }, false},
      {"other backend", [](ModelConfig& c) { c.backend = "cpu"; }, false},
      {"arguments in another order",
       [](ModelConfig& c) { c.arguments = {"--model", "/models/qwen.gguf", "-ngl", "99", "-c", "4096"}; },
       false},
      {"an argument with another value", [](ModelConfig& c) { c.arguments[3] = "8192"; }, false},
      {"one argument more", [](ModelConfig& c) { c.arguments.push_back("--flash-attn"); }, false},
      {"one argument less", [](ModelConfig& c) { c.arguments.pop_back(); }, false},
      {"a trailing --model counts",
       [](ModelConfig& c) { c.arguments.push_back("--model"); },
       false},
      {"a blank around an element counts", [](ModelConfig& c) { c.arguments[2] = "-c "; }, false},
  };
  const ModelConfig stored = baseConfig();
  for (const SameCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Built anew for each row, so no edit carries over to the next.
    ModelConfig offered = baseConfig();
    each.change(offered);
    EXPECT_EQ(sameConfiguration(stored, offered), each.same);
    // The answer must not depend on the side: a check that only looked for one list at the start
    // of the other could pass in one direction.
    EXPECT_EQ(sameConfiguration(offered, stored), each.same);
  }
}

}  // namespace
}  // namespace corventide
