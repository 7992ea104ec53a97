// The image and video request records as the page sends them: read through
// the nesting guard, then by the record readers; an accepted record gives
// settings within their bounds and a submission body that reads back.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/image_generation.h"
#include "engine/video_generation.h"
#include "fuzz_support.h"
#include "util/bounded_json.h"
#include "util/text.h"

namespace {

using namespace corvalent;
using nlohmann::json;

void check_body(const json& body) {
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto again = bounded_json::parse<json>(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == body);
}

void check_image(const json& value) {
  const auto payload = read_local_generate_payload(value);
  if (!payload) {
    FUZZ_CHECK(!payload.error().empty());
    return;
  }
  const ImageGenerationSettings settings = image_generation_settings(*payload);
  FUZZ_CHECK(settings.steps >= 1 && settings.steps <= 12);
  FUZZ_CHECK(settings.reference_images.size() <= 3);
  FUZZ_CHECK(settings.mode == (payload->reference_images.empty() ? "txt2img" : "edit"));
  FUZZ_CHECK(text::trim_unicode(settings.prompt) == settings.prompt);
  check_body(image_submission_body(settings));
}

void check_video(const json& value) {
  const auto payload = read_local_video_generate_payload(value);
  if (!payload) {
    FUZZ_CHECK(!payload.error().empty());
    return;
  }
  const VideoGenerationSettings settings = video_generation_settings(*payload);
  FUZZ_CHECK(settings.num_frames >= 9 && settings.num_frames <= 81 && (settings.num_frames - 1) % 4 == 0);
  FUZZ_CHECK(settings.mode == (settings.init_image ? "img2vid" : "txt2vid"));
  check_body(video_submission_body(settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = bounded_json::parse<json>(fuzz::as_text(data, size));
  if (!value) return 0;
  check_image(*value);
  check_video(*value);
  return 0;
}
