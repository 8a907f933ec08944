// JSON written by hand and read by key search. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/model_config.h"

namespace corventide {

// The contents of a JSON string literal for `text`.
std::string jsonEscape(std::string_view text);

// The string value that follows the first occurrence of "key" in `text`.
std::optional<std::string> jsonStringField(std::string_view text, std::string_view key);

// The string items of the array that follows the first occurrence of "key".
std::optional<std::vector<std::string>> jsonStringArray(std::string_view text,
                                                        std::string_view key);

// The configuration of an ensure request, present when all five members are.
std::optional<ModelConfig> parseModelConfig(std::string_view text);

}  // namespace corventide
