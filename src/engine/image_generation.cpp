/*
 * Turns a request into one picture from the local engine. The request JSON is first read into a
 * payload, from an object or a positional array. The command then checks that the model is
 * present, gets the engine running, derives the settings and hands the submission body to
 * run_engine_job together with the texts and times in kImageJob. The reply combines the completed
 * job's status, whose picture text is moved out, with the settings that were sent. Failures travel
 * as Result errors, and the first one ends the work.
 */
#include "engine/image_generation.h"

#include <algorithm>
#include <chrono>

#include "engine/payload_reader.h"
#include "engine/sd_server_client.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "util/text.h"

namespace corvalent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRecord = "struct LocalGeneratePayload";
constexpr std::size_t kMaxReferenceImages = 3;
constexpr std::uint64_t kReadyWaitSeconds = 45;

// The values are positional and must keep the field order of JobProtocol. Texts ending in a colon
// and a space are prefixes to which the client appends the detail. The 600 in the timeout text
// repeats the deadline in the last entry, so the two change together.
const JobProtocol kImageJob = {
    "/sdcpp/v1/img_gen",
    "Failed to reach local sd-server: ",
    "Invalid sd-server submit response: ",
    "sd-server did not return a job id",
    "Local generation submission failed",
    "Failed to poll local generation job: ",
    "Invalid job status JSON: ",
    "Local image generation timed out after 600s.",
    "Local image generation was cancelled.",
    "Local image generation failed",
    std::chrono::milliseconds(450),
    std::chrono::seconds(600),
};

Result<LocalGeneratePayload> read_object(const json& value) {
  LocalGeneratePayload out;
  // read_field treats an absent key as success, so the one required key needs its own test. The
  // other keys keep the struct's defaults when absent: a request with just a prompt gives 1024 by
  // 1024, 4 steps and no seed.
  if (!value.contains("prompt")) return err(payload::missing_field("prompt"));
  Status status = payload::read_field(value, "prompt", out.prompt, payload::read_string);
  if (status) status = payload::read_field(value, "width", out.width, payload::read_u32);
  if (status) status = payload::read_field(value, "height", out.height, payload::read_u32);
  if (status) status = payload::read_field(value, "steps", out.steps, payload::read_u32);
  if (status) status = payload::read_field(value, "quantize", out.quantize, payload::read_u32);
  if (status) status = payload::read_field(value, "seed", out.seed, payload::read_optional_i64);
  if (status) status = payload::read_field(value, "reference_images", out.reference_images, payload::read_string_list);
  if (!status) return err(status.error());
  return out;
}

// The positional form: prompt to seed are required, the list may be left off.
Result<LocalGeneratePayload> read_array(const json& value) {
  const std::size_t length = value.size();
  if (length == 0) return err(payload::invalid_length(0, std::string(kRecord) + " with 7 elements"));
  if (length < 6) return err(payload::invalid_length(5, std::string(kRecord) + " with 7 elements"));
  if (length > 7) return err(payload::invalid_length(length, "fewer elements in array"));
  LocalGeneratePayload out;
  // Indexes the array without a bounds test, so the length checks above must come first: they
  // guarantee indexes 0 to 5, and index 6 is read only when the length is 7.
  const auto take = [&value](std::size_t index, auto& field, auto reader) -> Status {
    auto read = reader(value[index]);
    if (!read) return err(read.error());
    field = std::move(read.value());
    return {};
  };
  Status status = take(0, out.prompt, payload::read_string);
  if (status) status = take(1, out.width, payload::read_u32);
  if (status) status = take(2, out.height, payload::read_u32);
  if (status) status = take(3, out.steps, payload::read_u32);
  if (status) status = take(4, out.quantize, payload::read_u32);
  if (status) status = take(5, out.seed, payload::read_optional_i64);
  if (status && length == 7) status = take(6, out.reference_images, payload::read_string_list);
  if (!status) return err(status.error());
  return out;
}

// Clamps first, then clears the low four bits, which rounds down to a multiple of 16: 1000 becomes
// 992, 300 becomes 512. Both limits are multiples of 16 themselves, so rounding cannot leave the
// range.
std::uint32_t image_side(std::uint32_t value) { return std::clamp<std::uint32_t>(value, 512, 1280) & ~15U; }

// Launches or reuses the image engine and waits for its health when needed.
// The value is the load time (seconds, rounded) when this call launched it.
Result<double> engine_ready_for_images(AppHandle& app, EngineState& state) {
  const auto start = Clock::now();
  const auto launched = engine_ready_for(app, state, "image", kReadyWaitSeconds);
  if (!launched) return err(launched.error());
  // An engine that was already live reports 0 even if this call had to wait for it to become
  // healthy.
  if (!launched.value()) return 0.0;
  const std::chrono::duration<double> load = Clock::now() - start;
  return round_centi(load.count());
}

// Returns a pointer into the given object, not a copy, so that the caller can move data out of it.
// Null when the key is absent or holds something other than an object.
json* object_member(json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The base64 text of the first picture of a completed job, in place.
std::string* first_image(json& status) {
  json* result = object_member(status, "result");
  if (result == nullptr) return nullptr;
  const auto images = result->find("images");
  if (images == result->end() || !images->is_array() || images->empty()) return nullptr;
  json& first = images->front();
  if (!first.is_object()) return nullptr;
  const auto b64 = first.find("b64_json");
  if (b64 == first.end() || !b64->is_string()) return nullptr;
  return &b64->get_ref<std::string&>();
}

}  // namespace

// Any other JSON kind is refused by name, for example "invalid type: null, expected struct
// LocalGeneratePayload".
Result<LocalGeneratePayload> read_local_generate_payload(const json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return err("invalid type: " + payload::describe(value) + ", expected " + std::string(kRecord));
}

// Base64 has no comma in its alphabet, so bare base64 passes unchanged, while
// "data:image/png;base64,AAAA" becomes "AAAA".
std::string strip_data_url_prefix(std::string_view text) {
  const auto comma = text.find(',');
  return std::string(comma == std::string_view::npos ? text : text.substr(comma + 1));
}

// Out-of-range numbers are adjusted, not refused: 0 steps become 1 and 50 become 12. References
// past the third are dropped without an error. A missing seed is -1 here, and local_generate_image
// replaces it before submission.
ImageGenerationSettings image_generation_settings(const LocalGeneratePayload& payload) {
  ImageGenerationSettings out;
  out.width = image_side(payload.width);
  out.height = image_side(payload.height);
  out.steps = std::clamp<std::uint32_t>(payload.steps, 1, 12);
  out.seed = payload.seed.value_or(-1);
  out.mode = payload.reference_images.empty() ? "txt2img" : "edit";
  const std::size_t count = std::min(payload.reference_images.size(), kMaxReferenceImages);
  for (std::size_t i = 0; i < count; ++i) out.reference_images.push_back(strip_data_url_prefix(payload.reference_images[i]));
  out.prompt = std::string(text::trim_unicode(payload.prompt));
  return out;
}

// Two values are tied to code elsewhere: a batch of 1 matches first_image, which reads just the
// first picture, and "png" matches the media type put before the reply's data URL. The mode is not
// part of the body.
json image_submission_body(const ImageGenerationSettings& settings) {
  json body = json::object();
  body["batch_count"] = 1;
  body["height"] = settings.height;
  body["negative_prompt"] = "";
  body["output_format"] = "png";
  body["preview"] = "none";
  body["prompt"] = settings.prompt;
  body["ref_images"] = settings.reference_images;
  body["sample_params"] = {{"guidance", {{"img_cfg", 1.0}, {"txt_cfg", 1.0}}}, {"sample_steps", settings.steps}};
  body["seed"] = settings.seed;
  body["vae_tiling_params"] = {{"enabled", true}};
  body["width"] = settings.width;
  return body;
}

// The model check comes before the engine is touched, so a request without model files starts no
// process.
Result<json> local_generate_image(AppHandle& app, EngineState& state, const LocalGeneratePayload& payload) {
  if (!is_model_ready(resolve_models_dir(app))) {
    return err("Local FLUX.2 [klein] 4B model is not downloaded yet. Please download it first.");
  }
  auto load_seconds = engine_ready_for_images(app, state);
  if (!load_seconds) return err(load_seconds.error());

  ImageGenerationSettings settings = image_generation_settings(payload);
  // Overwrites the placeholder with a concrete seed, so the reply can name a seed even when the
  // engine reports none.
  settings.seed = generation_seed(payload.seed);
  auto job = run_engine_job(app, state.engine_port, image_submission_body(settings), kImageJob);
  if (!job) return err(job.error());

  // A reference into job, which therefore has to live until the reply is built. Moving the picture
  // out empties that one string; the time stamps and the seed read from status further down are
  // untouched.
  json& status = job->status;
  std::string* image_text = first_image(status);
  if (image_text == nullptr) return err("sd-server completed without image data");
  // The picture is the largest thing the host holds: it moves into the data URL, never copied.
  std::string image_data_url = std::move(*image_text);
  image_data_url.insert(0, "data:image/png;base64,");

  json reply = json::object();
  reply["generation_seconds"] = job_generation_seconds(status, job->times);
  reply["height"] = settings.height;
  reply["image_data_url"] = std::move(image_data_url);
  reply["load_seconds"] = load_seconds.value();
  reply["mode"] = settings.mode;
  reply["model"] = "FLUX.2 [klein] 4B";
  // Echoes the request's value; it is not sent to the engine.
  reply["quantize"] = payload.quantize;
  reply["seed"] = reply_seed(status, settings.seed);
  reply["steps"] = settings.steps;
  reply["width"] = settings.width;
  return reply;
}

}  // namespace corvalent
