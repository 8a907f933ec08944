// The body of one connection thread (Broker::handleClient): reads one request,
// refuses requests from foreign web origins, routes it to the broker's own
// routes or to a forwarded prefix, answers, closes and uncounts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "broker/adapters.h"
#include "broker/broker.h"
#include "broker/protocol/http.h"
#include "broker/protocol/json.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "scheduler/text_scheduler.h"

namespace corventide {

namespace {

constexpr std::string_view kEmbeddingBody = "{\"slot\":\"embedding\"}";

// A Host value naming this machine's loopback: "127.0.0.1", "localhost" or
// "[::1]", each with or without ":" and a decimal port.
bool isLoopbackHost(std::string_view value) {
  std::size_t hostEnd = 0;
  if (!value.empty() && value.front() == '[') {
    hostEnd = value.find(']');
    if (hostEnd == std::string_view::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = std::min(value.find(':'), value.size());
  }
  const std::string_view host = value.substr(0, hostEnd);
  std::string_view rest = value.substr(hostEnd);
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    for (const char c : rest) {
      if (c < '0' || c > '9') return false;
    }
  }
  return host == "127.0.0.1" || equalsIgnoringAsciiCase(host, "localhost") || host == "[::1]";
}

// False when the request came from a web page of another origin, or names a
// host other than the loopback one (a DNS-rebinding page). Requests without
// these headers, as local programs send them, pass.
bool originAllowed(std::string_view request, std::size_t headEnd, std::int32_t port) {
  const std::optional<std::string> origin = findHeader(request, headEnd, "Origin");
  if (origin) {
    const std::string portText = std::to_string(port);
    if (*origin != "http://127.0.0.1:" + portText && *origin != "http://localhost:" + portText) {
      return false;
    }
  }
  const std::optional<std::string> host = findHeader(request, headEnd, "Host");
  return !host || isLoopbackHost(*host);
}

}  // namespace

void Broker::handleClient(platform::SocketHandle client) {
  std::int64_t connectionStart = 0;
  {
    std::lock_guard<std::mutex> lock(activityMutex);
    connectionStart = platform::steadyNowNanoseconds();
    lastActivity = connectionStart;
  }
  // A stalled client neither holds its thread nor the stop for ever: a read
  // that waits too long ends the request unanswered, and a send that waits too
  // long fails as to a client that went away. The whole request must also be
  // in within its limit of the connection's start, so a client that trickles
  // it byte by byte is closed unanswered too. A request that no client may
  // send, by its size or its origin, is refused as soon as that is known,
  // before the rest of it is read.
  platform::setSendTimeout(client, runLimits.clientSendStallMs);
  RequestReadLimits readLimits;
  readLimits.readStallMs = runLimits.clientReadStallMs;
  readLimits.deadlineNs =
      connectionStart + static_cast<std::int64_t>(runLimits.clientRequestLimitMs) * 1'000'000;
  readLimits.maxBytes = runLimits.clientRequestMaxBytes;
  const RequestRead read =
      readHttpRequest(client, readLimits, [this](std::string_view message, std::size_t headEnd) {
        return originAllowed(message, headEnd, port);
      });
  const std::string* const request =
      read.status == RequestReadStatus::Complete ? &read.request : nullptr;
  const std::optional<RequestLine> line =
      request ? parseRequestLine(*request) : std::optional<RequestLine>();
  if (read.status == RequestReadStatus::TooLarge) {
    writeHttpResponse(client, 400, "{\"error\":\"request too large\"}");
    drainAfterAnswer(client, limits::kClientDrainMs);
  } else if (read.status == RequestReadStatus::Refused) {
    logDebug("Request origin refused.");
    writeHttpResponse(client, 400, "{\"error\":\"request origin refused\"}");
    drainAfterAnswer(client, limits::kClientDrainMs);
  } else if (!request) {
    // Closed without an answer.
  } else if (!line) {
    writeHttpResponse(client, 400, "{\"error\":\"invalid request\"}");
  } else if (line->method == "GET" && line->target == "/broker/health") {
    writeHttpResponse(client, 200, "{\"status\":\"ok\"}");
  } else if (line->method == "GET" && line->target == "/broker/status") {
    writeHttpResponse(client, 200, statusJson());
  } else if (line->method == "POST" && line->target == "/broker/ensure/text") {
    const std::optional<ModelConfig> config = parseModelConfig(requestBody(*request));
    // Strings that are not valid UTF-8, or hold a NUL, would be registered,
    // passed to the child and written into the status document as they are.
    const std::string textFault = config ? configurationTextFault(*config) : std::string();
    TextScheduler::Result result;
    if (!config) {
      result.status = TextScheduler::Status::InvalidConfiguration;
      result.detail = "text model configuration is incomplete";
    } else if (!textFault.empty()) {
      result.status = TextScheduler::Status::InvalidConfiguration;
      result.detail = "text model configuration " + textFault;
    } else {
      result = scheduler->ensureModel(*config);
    }
    if (result.status == TextScheduler::Status::Ok) {
      logDebug("Text llama-server is ready.");
      writeHttpResponse(client, 200, "{\"slot\":\"text\"}");
    } else {
      if (!result.detail.empty()) logDebug("Text ensure rejected: " + result.detail + ".");
      writeHttpResponse(client, 400,
                        "{\"slot\":\"text\",\"error\":\"" + jsonEscape(result.detail) + "\"}");
    }
  } else if (line->method == "POST" && line->target == "/broker/ensure/embedding") {
    // The slot stays locked until the answer is out.
    std::lock_guard<std::mutex> lock(embeddingSlot.mutex);
    const bool ready = ensureSlot(embeddingSlot, "embedding", *request);
    if (ready) logDebug("Embedding llama-server is ready.");
    writeHttpResponse(client, ready ? 200 : 400, kEmbeddingBody);
  } else if (line->method == "POST" && line->target == "/broker/shutdown") {
    logDebug("Broker shutdown requested.");
    writeHttpResponse(client, 200, "{\"status\":\"stopping\"}");
    stopRequested.exchange(true);
  } else if (line->target.starts_with("/text/")) {
    std::optional<std::string> requestedId;
    const std::size_t headEnd = request->find("\r\n\r\n");
    if (headEnd != std::string::npos) requestedId = findHeader(*request, headEnd, kModelIdHeader);
    const TextScheduler::Result resolved = scheduler->resolveModel(requestedId);
    if (resolved.status != TextScheduler::Status::Ok) {
      writeHttpResponse(client, 404, kUnavailableBody);
    } else {
      SocketTextProxy proxy(this, client, *request);
      if (scheduler->runInference(resolved.detail, proxy) != TextScheduler::Status::Ok) {
        writeHttpResponse(client, 404, kUnavailableBody);
      }
    }
  } else if (line->target.starts_with("/embedding/")) {
    proxyToLlamaServer(client, embeddingSlot, "embedding", *request, "/embedding", true);
  } else {
    writeHttpResponse(client, 404, "{\"error\":\"unknown endpoint\"}");
  }

  platform::closeSocket(client);
  activeConnections.fetch_sub(1);
}

}  // namespace corventide
