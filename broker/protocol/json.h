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

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Why the strings of `config` cannot be taken as they are: "contains invalid
// UTF-8 in <field>" or "contains a NUL character in <field>" for the first
// such field (modelId, backend, executable, workingDirectory, arguments, in
// that order); empty when every string is sound. A configuration is stored
// and shown byte for byte, so only text that a JSON document can carry
// unchanged is accepted.
std::string configurationTextFault(const ModelConfig& config);

}  // namespace corventide
