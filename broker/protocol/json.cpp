// Hand-written JSON: escaping for output, key search for input. See json.h.

#include "broker/protocol/json.h"

namespace corventide {

namespace {

// Position of `"key"` in `text`, or npos.
std::size_t findQuotedKey(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  return text.find(quoted);
}

char unescapedByte(char escaped) {
  switch (escaped) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return escaped;
  }
}

constexpr std::string_view kModelOption = "--model";

}  // namespace

std::string jsonEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          // Raw control bytes are not allowed inside a JSON string.
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> jsonStringField(std::string_view text, std::string_view key) {
  const std::size_t keyAt = findQuotedKey(text, key);
  if (keyAt == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', keyAt);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t quote = text.find('"', colon + 1);
  if (quote == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < text.size()) {
      value += unescapedByte(text[++i]);
    } else {
      value += c;
    }
  }
  return std::nullopt;  // no closing double quote
}

std::optional<std::vector<std::string>> jsonStringArray(std::string_view text,
                                                        std::string_view key) {
  const std::size_t keyAt = findQuotedKey(text, key);
  if (keyAt == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('[', keyAt);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;

  // Only the bytes before the first ']' belong to the array, even when that
  // bracket stands inside a quoted item.
  const std::string_view array = text.substr(0, close);
  std::vector<std::string> items;
  std::size_t from = open + 1;
  while (from < close) {
    const std::size_t quote = array.find('"', from);
    if (quote == std::string_view::npos) break;
    std::string item;
    bool escaped = false;
    std::size_t i = quote + 1;
    for (; i < close; ++i) {
      const char c = array[i];
      if (escaped) {
        item += c;
        escaped = false;
      } else if (c == '"') {
        break;
      } else if (c == '\\') {
        escaped = true;
      } else {
        item += c;
      }
    }
    items.push_back(std::move(item));
    from = i + 1;
  }
  return items;
}

std::optional<ModelConfig> parseModelConfig(std::string_view text) {
  // All five lookups run, in this order, each over the whole text.
  auto executable = jsonStringField(text, "executable");
  auto workingDirectory = jsonStringField(text, "workingDirectory");
  auto arguments = jsonStringArray(text, "arguments");
  auto modelId = jsonStringField(text, "modelId");
  auto backend = jsonStringField(text, "backend");
  if (!executable || !workingDirectory || !arguments || !modelId || !backend) {
    return std::nullopt;
  }

  std::string modelPath;
  for (std::size_t i = 0; i + 1 < arguments->size(); ++i) {
    if ((*arguments)[i] == kModelOption) {
      modelPath = (*arguments)[i + 1];
      break;
    }
  }

  return ModelConfig{std::move(*modelId),    std::move(modelPath),
                     std::move(*backend),    std::move(*executable),
                     std::move(*workingDirectory), std::move(*arguments)};
}

}  // namespace corventide
