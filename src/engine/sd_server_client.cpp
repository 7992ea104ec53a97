/*
 * Runs a job on the local engine over loopback HTTP: submit it, poll its status until it ends or
 * the deadline passes, and hand back the final status with the times taken on the way. What
 * differs between kinds of job, such as path, pace and error texts, comes in through JobProtocol.
 * The later helpers read duration and seed from that final status, and fall back on the host's own
 * clock and the sent seed where the engine gives none. engine_ready_for belongs before
 * run_engine_job, which does not start an engine.
 */
#include "engine/sd_server_client.h"

#include <cmath>
#include <limits>
#include <random>

#include "engine/engine_answer.h"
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

// Limits one HTTP request, not the job; the job as a whole is bounded by protocol.deadline.
constexpr auto kRequestTimeout = std::chrono::seconds(60);

std::string engine_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Accepts any JSON kind and returns null for a non-object, so lookups can be chained through
// engine answers of unexpected shape. The pointer refers into the given value and lasts no longer
// than it.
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
  // With the replace handler, malformed UTF-8 in a prompt is substituted; the default handler
  // would throw here.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const EngineAnswer reply = read_engine_answer(client, request, kSubmissionAnswerLimits);
  // The order separates the failures: no head means the engine was not reached, and a head without
  // a body means the answer could not be used. Only after both tests may the body be read, for the
  // job id or for the refusal's reason.
  if (!reply.head) return err(std::string(protocol.unreachable) + reply.error);
  if (!reply.body) return err(std::string(protocol.invalid_submit) + reply.error);
  if (reply.head->success()) {
    if (auto id = string_member(*reply.body, "id")) return *id;
    return err(std::string(protocol.no_job_id));
  }
  return err(refusal_text(*reply.body, protocol.submission_failed));
}

// A job the engine no longer knows: a refusal without a job status (the public
// server build answers 404 "job not found" or 410 "job expired", for good).
std::optional<std::string> job_gone(const net::HttpHead& head, const json& status) {
  // An answer that carries a status is left to the normal handling in the poll loop, whatever its
  // HTTP code. One with neither status nor error is not taken as final either, so polling goes on
  // until the deadline.
  if (head.success() || member(status, "status") != nullptr) return std::nullopt;
  if (member(status, "error") == nullptr) return std::nullopt;
  return refusal_text(status, net::status_text(head.status));
}

}  // namespace

Result<CompletedJob> run_engine_job(AppHandle& app, std::uint16_t port, const json& body,
                                    const JobProtocol& protocol) {
  net::HttpClientOptions options;
  options.total_timeout = kRequestTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) return err(client.error());

  JobTimes times;
  // Taken before the submission, while poll_start is taken after it. job_generation_seconds uses
  // one or the other, depending on what the engine's clock offers.
  times.submitted = Clock::now();
  auto job_id = submit_job(*client.value(), port, body, protocol);
  if (!job_id) return err(job_id.error());

  net::HttpRequest poll;
  poll.url = engine_url(port, "/sdcpp/v1/jobs/") + *job_id;
  times.poll_start = Clock::now();
  const auto deadline = times.poll_start + protocol.deadline;
  // The deadline is tested between polls, so a request begun just before it still runs to its end,
  // and a completion it reports is accepted.
  while (Clock::now() < deadline) {
    EngineAnswer reply = read_engine_answer(*client.value(), poll, kJobStatusLimits);
    if (!reply.head) return err(std::string(protocol.poll_failed) + reply.error);
    if (!reply.body) return err(std::string(protocol.invalid_poll) + reply.error);
    json& status = *reply.body;
    if (auto gone = job_gone(*reply.head, status)) return err(std::string(protocol.poll_failed) + *gone);

    // Sent before the status is examined, so progress that arrives together with "completed" still
    // reaches the listeners.
    if (const json* progress = member(status, "progress")) {
      app.emit(std::string(kGenerationProgressEvent), progress->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (const json* state = member(status, "status")) {
      // A status that is not a string, like any word not tested below, counts as still running.
      const std::string text = state->is_string() ? state->get<std::string>() : "unknown";
      if (text == "completed") {
        times.completed = Clock::now();
        return CompletedJob{std::move(status), times};
      }
      if (text == "failed") return err(failure_text(status, protocol.job_failed));
      if (text == "cancelled") return err(std::string(protocol.cancelled));
    }
    // The pause follows the answer, so polls are apart by the pace plus the time of the request.
    runtime::sleep_for(protocol.pace);
  }
  return err(std::string(protocol.timed_out));
}

double round_centi(double seconds) { return std::round(seconds * 100.0) / 100.0; }

// None for fractions, for other kinds and for unsigned values above the signed 64-bit maximum,
// which the cast would make negative.
std::optional<std::int64_t> json_i64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

namespace {

struct EngineClock {
  double seconds = 0;
  bool whole_seconds = false;  // a stamp counts seconds
};

// Needs both stamps, as non-negative integers and in order; otherwise there is no engine clock.
// Each stamp's unit is judged by its size and brought to milliseconds: 1700000000 and 1700000003
// give 3.0 seconds, marked as whole seconds.
std::optional<EngineClock> read_engine_clock(const json& status) {
  struct Stamp {
    std::uint64_t ms = 0;
    bool whole_seconds = false;
  };
  const auto stamp = [&status](std::string_view key) -> std::optional<Stamp> {
    const json* value = member(status, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    std::uint64_t raw = 0;
    if (value->is_number_unsigned()) {
      raw = value->get<std::uint64_t>();
    } else if (const auto signed_value = value->get<std::int64_t>(); signed_value >= 0) {
      raw = static_cast<std::uint64_t>(signed_value);
    } else {
      return std::nullopt;
    }
    // Unix seconds stay below 10^11 until the year 5138; milliseconds passed it in 1973.
    if (raw < kSecondsStampsBelow) return Stamp{raw * 1000, true};
    return Stamp{raw, false};
  };
  const auto started = stamp("started");
  const auto completed = stamp("completed");
  if (!started || !completed || completed->ms < started->ms) return std::nullopt;
  // One coarse stamp is enough to make the difference coarse, hence the "or".
  return EngineClock{static_cast<double>(completed->ms - started->ms) / 1000.0,
                     started->whole_seconds || completed->whole_seconds};
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::optional<double> engine_job_seconds(const json& status) {
  const auto clock = read_engine_clock(status);
  if (!clock) return std::nullopt;
  return clock->seconds;
}

// Prefers the engine's millisecond stamps. With whole-second stamps it uses the host's time from
// submission to the completed answer, and without usable stamps the time from the first poll to
// now. Stamps of 1700000000000 and 1700000001234 give 1.23.
double job_generation_seconds(const json& status, const JobTimes& times, Clock::time_point now) {
  const auto clock = read_engine_clock(status);
  if (!clock) return round_centi(seconds_between(times.poll_start, now));
  // A clock that counts whole seconds would turn a job of 1.2 s into 1 or 2.
  if (clock->whole_seconds) return round_centi(seconds_between(times.submitted, times.completed));
  return round_centi(clock->seconds);
}

// A requested 0 is kept; a negative or missing seed is drawn. Two 32-bit draws fill 64 bits, and
// the mask then keeps the value from exceeding kLargestDrawnSeed.
std::int64_t generation_seed(std::optional<std::int64_t> requested) {
  if (requested && *requested >= 0) return *requested;
  std::random_device device;
  const std::uint64_t drawn = (static_cast<std::uint64_t>(device()) << 32) | device();
  return static_cast<std::int64_t>(drawn & static_cast<std::uint64_t>(kLargestDrawnSeed));
}

// The engine's own report wins; the sent seed stands in when the report is absent or does not fit
// a signed 64-bit integer.
std::int64_t reply_seed(const json& status, std::int64_t sent_seed) {
  if (const json* result = member(status, "result")) {
    if (const json* seed = member(*result, "seed")) {
      if (const auto reported = json_i64(*seed)) return *reported;
    }
  }
  return sent_seed;
}

Result<bool> engine_ready_for(AppHandle& app, EngineState& state, const std::string& mode,
                              std::uint64_t wait_seconds) {
  auto launched = ensure_engine_running_mode(app, state, mode);
  if (!launched) return err(launched.error());
  // A fresh process is always waited for. A live one may still be loading from an earlier launch,
  // so it is asked once and waited for if it does not answer. The returned value still tells only
  // whether this call launched it.
  if (launched.value() || !check_sd_server_healthy(state.engine_port)) {
    const Status ready = wait_for_sd_server(state, wait_seconds);
    if (!ready) return err(ready.error());
  }
  return launched.value();
}

}  // namespace corvalent
