/*
 * Sends a test's HTTP requests to the broker and turns what comes back into gtest expectations or
 * plain values. Requests go through httpRequest with the object's port and guardMs, except the
 * streamed chat, which writes its own request text so that it can ask which read brought a given
 * byte. Completion and embedding answers pass through relayedJson before their own fields are
 * checked, and slotAlive searches the document that status fetches. The helpers at the end look at
 * log files and running processes instead of asking the broker.
 */
#include "tests/support/real_llama_client.h"

#include <gtest/gtest.h>

#include <string_view>
#include <system_error>

namespace corventide::testing {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  // The size test has to come first: with a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<HttpAnswer> RealLlamaClient::ensure(const std::string& slot,
                                                  const SlotConfig& config) const {
  // config.modelPath is not passed on here. The path reaches the broker only inside
  // config.arguments, while expectSlotStatus compares both.
  return httpRequest(
      port, "POST", "/broker/ensure/" + slot,
      ensureBody(config.modelId, "cpu", executable, workingDirectory, config.arguments), {},
      guardMs);
}

void RealLlamaClient::expectEnsured(const std::string& slot, const SlotConfig& config) const {
  const std::optional<HttpAnswer> answer = ensure(slot, config);
  // ASSERT_TRUE leaves only this function, so the calling test runs on after a missing answer.
  ASSERT_TRUE(answer) << slot << " ensure: no answer";
  EXPECT_EQ(answer->status, 200) << answer->raw;
  EXPECT_EQ(answer->body, "{\"slot\":\"" + slot + "\"}");
}

std::optional<HttpAnswer> RealLlamaClient::complete(const std::string& modelId) const {
  std::vector<std::string> headers;
  if (!modelId.empty()) headers.push_back("X-Corventide-Model-Id: " + modelId);
  // Greedy sampling: the tiny models have random weights, and a sampled
  // answer of theirs now and then trips the server's own output checks.
  return httpRequest(port, "POST", "/text/completion",
                     "{\"prompt\":\"Hello\",\"n_predict\":8,\"temperature\":0}", headers, guardMs);
}

std::optional<HttpAnswer> RealLlamaClient::embed() const {
  return httpRequest(port, "POST", "/embedding/v1/embeddings", "{\"input\":\"hello world\"}", {},
                     guardMs);
}

// Only a missing answer or an unparsable body gives none. A wrong status or head records a
// failure, yet the body is still parsed and returned, so a value does not prove that the checks
// passed. The value-returning signature rules out ASSERT macros, hence ADD_FAILURE with an
// explicit return.
std::optional<JsonValue> RealLlamaClient::relayedJson(const std::optional<HttpAnswer>& answer) {
  if (!answer) {
    ADD_FAILURE() << "no answer";
    return std::nullopt;
  }
  EXPECT_EQ(answer->status, 200) << answer->raw;
  // Connection: close must be the last header, and the leading line break makes the whole header
  // name match.
  EXPECT_TRUE(endsWith(answer->head, "\r\nConnection: close")) << answer->head;
  std::optional<JsonValue> json = parseJson(answer->body);
  if (!json) ADD_FAILURE() << "the answer is not JSON: " << answer->raw;
  return json;
}

// Gives "" when there was no JSON and a placeholder when only the model field is absent, so a
// failed comparison in the test shows which it was.
std::string RealLlamaClient::completionModel(const std::optional<HttpAnswer>& answer) {
  const std::optional<JsonValue> json = relayedJson(answer);
  if (!json) return "";
  EXPECT_TRUE(json->stringAt("content")) << answer->body;
  return json->stringAt("model").value_or("<no model field>");
}

std::string RealLlamaClient::embeddingModel(const std::optional<HttpAnswer>& answer) {
  const std::optional<JsonValue> json = relayedJson(answer);
  // These pointers lead into json, which must stay alive until the function returns. Each step
  // passes a null on, so one test below covers every missing level.
  const JsonValue* data = json ? json->find("data") : nullptr;
  const JsonValue* vector =
      data != nullptr && !data->items.empty() ? data->items[0].find("embedding") : nullptr;
  if (vector == nullptr || vector->kind != JsonValue::Kind::Array) {
    ADD_FAILURE() << "no embedding in the answer: " << (answer ? answer->raw : "");
    return "";
  }
  EXPECT_EQ(vector->items.size(), 64u);
  for (const JsonValue& item : vector->items) EXPECT_EQ(item.kind, JsonValue::Kind::Number);
  // A non-null vector implies that json holds a value, so it is dereferenced without another test.
  return json->stringAt("model").value_or("<no model field>");
}

void RealLlamaClient::expectStreamedChatEventByEvent(const std::string& modelId,
                                                     const std::string& model) const {
  const std::string body =
      "{\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}],\"max_tokens\":16,\"temperature\":0,"
      "\"stream\":true}";
  const std::string request =
      "POST /text/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corventide-Model-Id: " +
      modelId + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  // A relay that held the answer back would hand over the first event in the
  // same read as the last one, every time. A relay that passes each read on
  // does so only when the machine delays it past the whole generation, so a
  // few tries are allowed for that.
  bool incremental = false;
  // HasFailure ends the tries once an EXPECT has failed: only a late first event is worth
  // repeating, not a wrong answer.
  for (int attempt = 0; attempt < 3 && !incremental && !::testing::Test::HasFailure(); ++attempt) {
    StreamingExchange exchange(port, request, guardMs);
    ASSERT_TRUE(exchange.readToEnd()) << "the streamed answer did not end";
    const std::optional<HttpAnswer> answer = parseAnswer(exchange.received);
    ASSERT_TRUE(answer) << exchange.received;
    EXPECT_EQ(answer->status, 200) << answer->head;
    EXPECT_NE(answer->head.find("\r\nContent-Type: text/event-stream"), std::string::npos)
        << answer->head;
    EXPECT_NE(answer->head.find("\r\nTransfer-Encoding: chunked"), std::string::npos)
        << answer->head;
    EXPECT_TRUE(endsWith(answer->head, "\r\nConnection: close")) << answer->head;

    // Chunk borders need not match event borders, so the framing is removed before events are
    // split.
    const std::optional<std::string> payload = dechunk(answer->body);
    ASSERT_TRUE(payload) << "broken chunk framing: " << answer->body;
    std::vector<std::string> events;
    // Each event ends in a blank line. For "data: a\n\ndata: b\n\n" the ends are 7 and 16, and
    // `at` goes 0, 9, 18, which is the size and stops the loop.
    for (std::size_t at = 0; at < payload->size();) {
      const std::size_t end = payload->find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << "unterminated event: " << payload->substr(at);
      events.push_back(payload->substr(at, end - at));
      at = end + 2;
    }
    ASSERT_GE(events.size(), 3u) << *payload;
    EXPECT_EQ(events.back(), "data: [DONE]");
    // The last event is left out because [DONE] is not JSON.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].rfind("data: ", 0), 0u) << events[i];
      const std::optional<JsonValue> chunk = parseJson(std::string_view(events[i]).substr(6));
      ASSERT_TRUE(chunk) << "event " << i << " is not JSON: " << events[i];
      EXPECT_EQ(chunk->stringAt("object"), "chat.completion.chunk");
      EXPECT_EQ(chunk->stringAt("model"), model);
    }

    // Offsets are taken in the raw bytes, not in the payload, because readOf is asked about
    // positions in `received`. Events from reads 0 and 4 count as incremental; both from read 0 do
    // not, and lead to another try.
    const std::size_t first = exchange.received.find("data: {");
    const std::size_t done = exchange.received.find("data: [DONE]");
    incremental = exchange.readOf(first) < exchange.readOf(done);
  }
  EXPECT_TRUE(incremental) << "the first event never arrived before the last";
}

// Records no test failure, so a caller may ask while the broker is not answering.
std::optional<JsonValue> RealLlamaClient::status() const {
  const std::optional<HttpAnswer> answer =
      httpRequest(port, "GET", "/broker/status", "", {}, guardMs);
  if (!answer || answer->status != 200) return std::nullopt;
  return parseJson(answer->body);
}

// False also stands for no status document, an unknown slot or a flag that is not a boolean, so it
// does not by itself prove that the server has ended.
bool RealLlamaClient::slotAlive(const std::string& name) const {
  const std::optional<JsonValue> document = status();
  const JsonValue* slot = document ? document->find(name) : nullptr;
  const JsonValue* alive = slot != nullptr ? slot->find("alive") : nullptr;
  return alive != nullptr && alive->kind == JsonValue::Kind::Boolean && alive->boolean;
}

int RealLlamaClient::expectSlotStatus(const JsonValue& slot, const SlotConfig& config,
                                      bool alive) const {
  // A missing flag reads as false, so expecting `alive` to be false also passes when the field is
  // absent.
  auto flag = [&](const char* key) {
    const JsonValue* value = slot.find(key);
    return value != nullptr && value->kind == JsonValue::Kind::Boolean && value->boolean;
  };
  EXPECT_TRUE(flag("configured"));
  EXPECT_EQ(flag("alive"), alive);
  EXPECT_EQ(slot.stringAt("modelId"), config.modelId);
  EXPECT_EQ(slot.stringAt("modelPath"), config.modelPath);
  EXPECT_EQ(slot.stringAt("backend"), "cpu");
  EXPECT_EQ(slot.stringAt("executable"), executable);
  EXPECT_EQ(slot.stringAt("workingDirectory"), workingDirectory);
  std::vector<std::string> arguments;
  // Without a list `arguments` stays empty, which matches only a configuration that has none.
  if (const JsonValue* list = slot.find("arguments")) {
    for (const JsonValue& item : list->items) arguments.push_back(item.text);
  }
  EXPECT_EQ(arguments, config.arguments);
  const JsonValue* slotPort = slot.find("port");
  EXPECT_TRUE(slotPort != nullptr && slotPort->kind == JsonValue::Kind::Number);
  // A missing port becomes 0, which fails the range check below and is still returned.
  const int value = slotPort != nullptr ? static_cast<int>(slotPort->number) : 0;
  EXPECT_GT(value, 0);
  EXPECT_NE(value, port);
  return value;
}

std::vector<std::string> RealLlamaClient::logFiles(const std::string& name) const {
  std::vector<std::string> files;
  // With the error code, a directory that cannot be opened yields no entries instead of an
  // exception, so a log not yet written gives an empty list.
  std::error_code error;
  for (const fs::directory_entry& session :
       fs::directory_iterator(dataDirectory / "logs" / name, error)) {
    for (const fs::directory_entry& file : fs::directory_iterator(session.path(), error)) {
      if (file.path().extension() == ".log") files.push_back(file.path().string());
    }
  }
  return files;
}

std::string RealLlamaClient::logText(const std::string& name) const {
  std::string text;
  // Directory order is unspecified, so text from different files may not be in order of time.
  for (const std::string& file : logFiles(name)) text += readFile(file);
  return text;
}

// A process whose arguments hold two of the models is listed twice.
std::vector<int> serversStartedWith(const std::vector<std::string>& models) {
  std::vector<int> pids;
  for (const std::string& model : models) {
    for (const int pid : processesWithArgument(model)) pids.push_back(pid);
  }
  return pids;
}

int serverStartedWith(const std::string& model) {
  const std::vector<int> pids = processesWithArgument(model);
  // Two matches, say 41 and 42, give 0 just as none does.
  return pids.size() == 1 ? pids[0] : 0;
}

}  // namespace corventide::testing
