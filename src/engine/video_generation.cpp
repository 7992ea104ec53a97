/*
 * Turns a video request into one engine job and a reply that carries the finished clip as a data
 * URL. The reader accepts a named or a positional payload and runs both through one field list.
 * The settings step then clamps and aligns the values, and those same settings feed both the
 * submission body and the reply, so the page is told what was really asked of the engine. The
 * command checks the model files first, then has the engine serve video mode, and only then draws
 * a seed and submits; a failure at one step ends it with that step's message.
 */
#include "engine/video_generation.h"

#include <algorithm>
#include <cmath>

#include "engine/image_generation.h"
#include "engine/payload_reader.h"
#include "engine/sd_server_client.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "util/text.h"

namespace corvalent {
namespace {

using nlohmann::json;

constexpr std::string_view kRecord = "struct LocalVideoGeneratePayload";
constexpr std::uint64_t kReadyWaitSeconds = 90;

// The initialisers are positional and the first ten are all string views, so two swapped messages
// would still compile: keep them in JobProtocol's order. The timeout text spells out the 1800
// seconds of the deadline, so the two change together.
const JobProtocol kVideoJob = {
    "/sdcpp/v1/vid_gen",
    "Failed to reach local sd-server for video: ",
    "Invalid sd-server video submit response: ",
    "sd-server did not return a video job id",
    "Local video generation submission failed",
    "Failed to poll local video job: ",
    "Invalid video job status JSON: ",
    "Local video generation timed out after 1800s.",
    "Local video generation was cancelled.",
    "Local video generation failed",
    std::chrono::milliseconds(600),
    std::chrono::seconds(1800),
};

// The fields in declaration order, each with its reader; shared by both forms.
template <class Take>
Status read_fields(LocalVideoGeneratePayload& out, Take take) {
  // The number serves the array form and the key serves the object form, so a field moved here
  // changes the positional layout. Once a read fails the later ones are skipped, and the error is
  // that of the first bad field in this order.
  Status status = take(0, "prompt", out.prompt, payload::read_string);
  if (status) status = take(1, "negative_prompt", out.negative_prompt, payload::read_optional_string);
  if (status) status = take(2, "width", out.width, payload::read_u32);
  if (status) status = take(3, "height", out.height, payload::read_u32);
  if (status) status = take(4, "num_frames", out.num_frames, payload::read_u32);
  if (status) status = take(5, "steps", out.steps, payload::read_u32);
  if (status) status = take(6, "guide_scale", out.guide_scale, payload::read_f32);
  if (status) status = take(7, "seed", out.seed, payload::read_optional_i64);
  if (status) status = take(8, "image", out.image, payload::read_optional_string);
  return status;
}

Result<LocalVideoGeneratePayload> read_object(const json& value) {
  if (!value.contains("prompt")) return err(payload::missing_field("prompt"));
  LocalVideoGeneratePayload out;
  Status status = read_fields(out, [&value](std::size_t, std::string_view key, auto& field, auto reader) {
    return payload::read_field(value, key, field, reader);
  });
  if (!status) return err(status.error());
  return out;
}

// The sequence form: 8 or 9 elements, the image last and optional.
Result<LocalVideoGeneratePayload> read_array(const json& value) {
  const std::size_t length = value.size();
  if (length == 0) return err(payload::invalid_length(0, std::string(kRecord) + " with 9 elements"));
  if (length < 8) return err(payload::invalid_length(7, std::string(kRecord) + " with 9 elements"));
  if (length > 9) return err(payload::invalid_length(length, "fewer elements in array"));
  LocalVideoGeneratePayload out;
  Status status = read_fields(out, [&value](std::size_t index, std::string_view, auto& field, auto reader) -> Status {
    // With 8 elements, index 8 lies past the end and the image keeps its unset default. The length
    // checks above guarantee that indices 0 to 7 exist.
    if (index >= value.size()) return {};
    auto read = reader(value[index]);
    if (!read) return err(read.error());
    field = std::move(read.value());
    return {};
  });
  if (!status) return err(status.error());
  return out;
}

// Clearing the low five bits rounds down to a multiple of 32. Both limits are multiples of 32
// themselves, so the result stays within 256..1280: 500 becomes 480, 640 stays, 100 becomes 256.
std::uint32_t video_side(std::uint32_t value) { return std::clamp<std::uint32_t>(value, 256, 1280) & ~31U; }

Status engine_ready_for_video(AppHandle& app, EngineState& state) {
  // The value inside the result only says whether this call launched the engine; video generation
  // has no use for it, so just the error is passed on.
  const auto ready = engine_ready_for(app, state, "video", kReadyWaitSeconds);
  if (!ready) return err(ready.error());
  return {};
}

}  // namespace

Result<LocalVideoGeneratePayload> read_local_video_generate_payload(const json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return err("invalid type: " + payload::describe(value) + ", expected " + std::string(kRecord));
}

std::uint32_t video_frame_count(std::uint32_t requested) {
  // Clamping before the subtraction keeps a request of 0 from wrapping around at n - 1. The result
  // always has the form 4k + 1: 34 gives 33 / 4 = 8.25, so k = 8 and 33 frames; 35 gives 8.5,
  // which std::round takes up to 9, so 37 frames.
  const std::uint32_t n = std::clamp<std::uint32_t>(requested, 9, 81);
  const float quarter = static_cast<float>(n - 1) / 4.0F;
  const auto k = std::max(static_cast<std::uint32_t>(std::round(quarter)), 2U);
  return 4 * k + 1;
}

VideoGenerationSettings video_generation_settings(const LocalVideoGeneratePayload& payload) {
  VideoGenerationSettings out;
  out.width = video_side(payload.width);
  out.height = video_side(payload.height);
  out.num_frames = video_frame_count(payload.num_frames);
  out.steps = std::clamp<std::uint32_t>(payload.steps, 4, 40);
  out.guide_scale = payload.guide_scale;
  // Here -1 stands for "no seed requested"; local_generate_video replaces it with a concrete seed
  // before the body is built.
  out.seed = payload.seed.value_or(-1);
  // An image that is present but empty counts as no image, so the mode and init_image always
  // agree.
  const bool with_image = payload.image && !payload.image->empty();
  out.mode = with_image ? "img2vid" : "txt2vid";
  out.prompt = std::string(text::trim_unicode(payload.prompt));
  out.negative_prompt = payload.negative_prompt.value_or(std::string(DEFAULT_VIDEO_NEGATIVE_PROMPT));
  if (with_image) out.init_image = strip_data_url_prefix(*payload.image);
  return out;
}

json video_submission_body(const VideoGenerationSettings& settings) {
  // JSON has no way to write NaN or infinity, so a guidance scale that is not finite is sent as an
  // explicit null.
  const json guidance = std::isfinite(settings.guide_scale) ? json(static_cast<double>(settings.guide_scale)) : json();
  json body = json::object();
  // The reply of local_generate_video states the same frame rate as its own literal, so a change
  // here must be made there too.
  body["fps"] = 24;
  body["height"] = settings.height;
  body["negative_prompt"] = settings.negative_prompt;
  body["output_format"] = "webm";
  body["preview"] = "none";
  body["prompt"] = settings.prompt;
  body["sample_params"] = {{"flow_shift", 5.0}, {"guidance", {{"txt_cfg", guidance}}}, {"sample_steps", settings.steps}};
  body["seed"] = settings.seed;
  body["vae_tiling_params"] = {{"enabled", true}};
  body["video_frames"] = settings.num_frames;
  body["width"] = settings.width;
  // For a text-only job the key is left out altogether rather than sent as null.
  if (settings.init_image) body["init_image"] = *settings.init_image;
  return body;
}

Result<json> local_generate_video(AppHandle& app, EngineState& state, const LocalVideoGeneratePayload& payload) {
  // Checked ahead of the engine call, so that a missing model set ends the command before an
  // engine is launched or waited for.
  if (!is_video_model_ready(resolve_models_dir(app))) {
    return err("Local Wan 2.2 TI2V-5B video model is not downloaded yet. Please download it first.");
  }
  if (Status ready = engine_ready_for_video(app, state); !ready) return err(ready.error());

  VideoGenerationSettings settings = video_generation_settings(payload);
  // Overwrites the seed taken from the payload, so that the body sent and the fallback given to
  // reply_seed hold one and the same value. A request without a seed, or with -1, gets a drawn
  // one.
  settings.seed = generation_seed(payload.seed);
  auto job = run_engine_job(app, state.engine_port, video_submission_body(settings), kVideoJob);
  if (!job) return err(job.error());

  json& status = job->status;
  const auto result = status.find("result");
  if (result == status.end()) return err("sd-server video job completed without result");
  json empty = json::object();
  // A result that is not an object, null included, is read as an empty one and so ends in the
  // missing b64_json message below. Both names are references, which lets the video text be moved
  // out of the job's own status.
  json& fields = result->is_object() ? *result : empty;
  const auto b64 = fields.find("b64_json");
  if (b64 == fields.end() || !b64->is_string()) return err("sd-server completed without video b64_json");
  const auto mime = fields.find("mime_type");
  const std::string mime_type = mime != fields.end() && mime->is_string() ? mime->get<std::string>() : "video/webm";
  // The video is the largest thing the host holds: it moves into the data URL, never copied.
  std::string video_data_url = std::move(b64->get_ref<std::string&>());
  video_data_url.insert(0, "data:" + mime_type + ";base64,");

  json reply = json::object();
  reply["fps"] = 24;
  // By now the base64 text has been moved out of the status; its time stamps and seed are
  // untouched and can still be read.
  reply["generation_seconds"] = job_generation_seconds(status, job->times);
  reply["height"] = settings.height;
  reply["mode"] = settings.mode;
  reply["model"] = "Wan 2.2 TI2V-5B (Q4_K_M GGUF)";
  reply["num_frames"] = settings.num_frames;
  reply["seed"] = reply_seed(status, settings.seed);
  reply["steps"] = settings.steps;
  reply["video_data_url"] = std::move(video_data_url);
  reply["width"] = settings.width;
  return reply;
}

}  // namespace corvalent
