// JSON written by hand and read by member search. Stateless.
//
// A member is found where it stands as a member name: the first string literal
// outside every other string that is followed (after optional JSON white
// space) by ':' and whose decoded text is the key, anywhere in the text,
// nested objects included. Its value is the token right after the colon.
// Strings are decoded with every JSON escape (\u with surrogate pairs; a lone
// surrogate or a short \u form gives U+FFFD, an unknown escape letter stands
// for itself); raw bytes are kept as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/model_config.h"

namespace corventide {

// The contents of a JSON string literal for `text`.
std::string jsonEscape(std::string_view text);

// The value of the first member named `key` when it is a string literal; none
// when there is no such member or its value is anything else.
std::optional<std::string> jsonStringField(std::string_view text, std::string_view key);

// The items of the first member named `key` when its value is an array of
// string literals (possibly empty); none when there is no such member, its
// value is no array, or an item is anything but a string.
std::optional<std::vector<std::string>> jsonStringArray(std::string_view text,
                                                        std::string_view key);

// The configuration in the JSON text of an ensure request's body, present
// when all five members ("executable", "workingDirectory", "modelId",
// "backend": strings; "arguments": an array of strings) are. modelPath is the
// element after the first "--model" that is not the last element; empty when
// there is none.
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
