// One generation job on the engine's HTTP interface: submit, then poll until
// the job ends, passing each status's "progress" to the page.
//
// The image and video commands share this; they differ only in the endpoint,
// the pace, the deadline and their messages, gathered in JobProtocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvalent {

class AppHandle;
struct EngineState;

// Makes the engine serve `mode` and answer its health check: after a launch it
// waits up to `wait_seconds`; an engine already running is checked once and
// waited for only when that check fails. The wait ends early when the engine
// process ends. True when this call launched it; the
// error is the launch's or the wait's message.
Result<bool> engine_ready_for(AppHandle& app, EngineState& state, const std::string& mode,
                              std::uint64_t wait_seconds);

struct JobProtocol {
  std::string_view submit_path;          // "/sdcpp/v1/img_gen"
  std::string_view unreachable;          // "Failed to reach local sd-server: "
  std::string_view invalid_submit;       // "Invalid sd-server submit response: "
  std::string_view no_job_id;            // "sd-server did not return a job id"
  std::string_view submission_failed;    // default text of a refused submission
  std::string_view poll_failed;          // "Failed to poll local generation job: "
  std::string_view invalid_poll;         // "Invalid job status JSON: "
  std::string_view timed_out;            // "Local image generation timed out after 600s."
  std::string_view cancelled;            // "Local image generation was cancelled."
  std::string_view job_failed;           // default text of a failed job
  std::chrono::milliseconds pace;        // pause after each status that does not end the job
  std::chrono::seconds deadline;         // from the arrival of the job id
};

// The host's own clock readings of one job.
struct JobTimes {
  std::chrono::steady_clock::time_point submitted;   // the submission is about to be sent
  std::chrono::steady_clock::time_point poll_start;  // its job id has arrived
  std::chrono::steady_clock::time_point completed;   // the "completed" status has arrived
};

struct CompletedJob {
  nlohmann::json status;  // the job's final status object
  JobTimes times;
};

// Submits `body` on 127.0.0.1:`port` and polls the job to its end. Builds one
// HTTP client (60 s per request) for the submission and every poll. Answers
// are bounded (engine_answer.h). The error is the protocol's message for the
// first failure; a poll answered with a refusal and no job status (the job is
// unknown or expired) is a poll failure.
Result<CompletedJob> run_engine_job(AppHandle& app, std::uint16_t port, const nlohmann::json& body,
                                    const JobProtocol& protocol);

// Time stamps below this are Unix seconds, others milliseconds.
inline constexpr std::uint64_t kSecondsStampsBelow = 100'000'000'000;

// The job's duration in seconds by the engine's own clock: from its "started"
// and "completed" stamps when both are non-negative integers (each read as
// seconds or milliseconds by its size) and in order; else none.
std::optional<double> engine_job_seconds(const nlohmann::json& status);

// The generation time, rounded to two decimals: the engine's own clock when
// its stamps count milliseconds; the host's from submission to the completed
// status when they count whole seconds; else the time from `poll_start` to `now`.
double job_generation_seconds(const nlohmann::json& status, const JobTimes& times,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The largest seed the host draws: 2^53-1, the largest integer a page's
// JavaScript number holds exactly, so a reported seed sent back unchanged
// makes the same picture.
inline constexpr std::int64_t kLargestDrawnSeed = 9'007'199'254'740'991;

// The seed a job is sent with: the requested one when it is 0 or more, else a
// random one in 0..kLargestDrawnSeed drawn by the host, so that the reply can
// always name the seed the picture was made with (an engine that draws its
// own seed may not report it).
std::int64_t generation_seed(std::optional<std::int64_t> requested);

// The seed the completed job reports in its result, else `sent_seed`.
std::int64_t reply_seed(const nlohmann::json& status, std::int64_t sent_seed);

// `seconds` rounded to two decimals, halves away from zero.
double round_centi(double seconds);

// `value` when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

}  // namespace corvalent
