#include "engine/sd_server_client.h"

#include <cmath>
#include <limits>

#include "engine/engine_process.h"
#include "engine/image_generation.h"
#include "models/engine_state.h"
#include "net/http_client.h"
#include "shell/app_handle.h"
#include "util/runtime.h"

namespace corvalent {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kRequestTimeout = std::chrono::seconds(60);

std::string engine_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The reader's own description, without the library's "[json.exception...] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The body as JSON, or the text that fills an "invalid ..." message.
Result<json> read_json_body(const net::HttpFetch& fetch) {
  if (fetch.error) return err(*fetch.error);
  if (fetch.aborted) return err("the transfer was stopped");
  try {
    return json::parse(fetch.body);
  } catch (const json::exception& e) {
    return err(parse_error_text(e));
  }
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A refused submission names its reason in "error" or "error"."message".
std::string refusal_text(const json& reply, std::string_view fallback) {
  if (auto text = string_member(reply, "error")) return *text;
  if (const json* error = member(reply, "error")) {
    if (auto text = string_member(*error, "message")) return *text;
  }
  return std::string(fallback);
}

// A failed job names its reason in "error"."message" or "error".
std::string failure_text(const json& status, std::string_view fallback) {
  if (const json* error = member(status, "error")) {
    if (auto text = string_member(*error, "message")) return *text;
  }
  if (auto text = string_member(status, "error")) return *text;
  return std::string(fallback);
}

Result<std::string> submit_job(net::HttpClient& client, std::uint16_t port, const json& body,
                               const JobProtocol& protocol) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = engine_url(port, protocol.submit_path);
  // "Expect:" with no value stops the client from waiting for a 100 Continue on large bodies.
  request.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const net::HttpFetch reply = client.fetch(request);
  if (!reply.head) return err(std::string(protocol.unreachable) + reply.error.value_or("no answer"));
  auto parsed = read_json_body(reply);
  if (!parsed) return err(std::string(protocol.invalid_submit) + parsed.error());
  if (reply.head->success()) {
    if (auto id = string_member(*parsed, "id")) return *id;
    return err(std::string(protocol.no_job_id));
  }
  return err(refusal_text(*parsed, protocol.submission_failed));
}

}  // namespace

Result<CompletedJob> run_engine_job(AppHandle& app, std::uint16_t port, const json& body,
                                    const JobProtocol& protocol) {
  net::HttpClientOptions options;
  options.total_timeout = kRequestTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) return err(client.error());

  auto job_id = submit_job(*client.value(), port, body, protocol);
  if (!job_id) return err(job_id.error());

  net::HttpRequest poll;
  poll.url = engine_url(port, "/sdcpp/v1/jobs/") + *job_id;
  const auto poll_start = Clock::now();
  const auto deadline = poll_start + protocol.deadline;
  while (Clock::now() < deadline) {
    const net::HttpFetch reply = client.value()->fetch(poll);
    if (!reply.head) return err(std::string(protocol.poll_failed) + reply.error.value_or("no answer"));
    auto status = read_json_body(reply);
    if (!status) return err(std::string(protocol.invalid_poll) + status.error());

    if (const json* progress = member(*status, "progress")) {
      app.emit(std::string(kGenerationProgressEvent), progress->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (const json* state = member(*status, "status")) {
      const std::string text = state->is_string() ? state->get<std::string>() : "unknown";
      if (text == "completed") return CompletedJob{std::move(status.value()), poll_start};
      if (text == "failed") return err(failure_text(*status, protocol.job_failed));
      if (text == "cancelled") return err(std::string(protocol.cancelled));
    }
    runtime::sleep_for(protocol.pace);
  }
  return err(std::string(protocol.timed_out));
}

double round_centi(double seconds) { return std::round(seconds * 100.0) / 100.0; }

std::optional<std::int64_t> json_i64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

double job_generation_seconds(const json& status, Clock::time_point poll_start) {
  const auto stamp = [&status](std::string_view key) -> std::optional<std::uint64_t> {
    const json* value = member(status, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  };
  const auto started = stamp("started");
  const auto completed = stamp("completed");
  if (started && completed && *completed >= *started) {
    return round_centi(static_cast<double>(*completed - *started) / 1000.0);
  }
  const std::chrono::duration<double> elapsed = Clock::now() - poll_start;
  return round_centi(elapsed.count());
}

Result<bool> engine_ready_for(AppHandle& app, EngineState& state, const std::string& mode,
                              std::uint64_t wait_seconds) {
  auto launched = ensure_engine_running_mode(app, state, mode);
  if (!launched) return err(launched.error());
  if (launched.value() || !check_sd_server_healthy(state.engine_port)) {
    const Status ready = wait_for_sd_server(state.engine_port, wait_seconds);
    if (!ready) return err(ready.error());
  }
  return launched.value();
}

}  // namespace corvalent
