// The engine's answers to a job's submission and to its status polls, served
// by a loopback peer: whatever they hold, the job ends, a completed one with
// a completed status, and every progress event the page gets is JSON that
// nests no deeper than outside JSON may.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/sd_server_client.h"
#include "fuzz_support.h"
#include "scripted_peer.h"
#include "shell/app_handle.h"

namespace {

using namespace corvalent;
using nlohmann::json;

class EventCheckingApp : public AppHandle {
 public:
  void emit(const std::string&, const std::string& json_payload) override {
    FUZZ_CHECK(fuzz::json_text_depth(json_payload) <= fuzz::kMaxJsonDepth);
    FUZZ_CHECK(!json::parse(json_payload, nullptr, false).is_discarded());
  }
  void navigate_main(const std::string&) override {}
  void focus_main() override {}
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
};

const JobProtocol kProtocol{
    "/sdcpp/v1/img_gen",
    "unreachable: ",
    "invalid submit: ",
    "no job id",
    "submission failed",
    "poll failed: ",
    "invalid poll: ",
    "timed out",
    "cancelled",
    "job failed",
    std::chrono::milliseconds(0),
    std::chrono::seconds(30),
};

constexpr int kStatuses[] = {200, 201, 400, 404, 500, 503};

}  // namespace

// Input: one byte choosing the submission's HTTP status, then the submission
// answer's body, a newline, and the first status answer's body. Later polls
// are told the job was cancelled.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScriptedPeer peer;
  static EventCheckingApp app;
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const auto fields = fuzz::split_fields(fuzz::as_text(data + 1, size - 1), 2);
  peer.script({fuzz::ScriptedPeer::answer(status, fields[0]), fuzz::ScriptedPeer::answer(200, fields[1]),
               fuzz::ScriptedPeer::answer(200, R"({"status":"cancelled"})")});

  const json body = {{"prompt", "a lighthouse"}};
  const auto job = run_engine_job(app, peer.port(), body, kProtocol);
  if (job) {
    FUZZ_CHECK(job->status.is_object() && job->status["status"] == "completed");
    const double seconds = job_generation_seconds(job->status, job->times);
    FUZZ_CHECK(seconds >= 0);
  }
  return 0;
}
