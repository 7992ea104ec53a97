/*
 * Checks the calculations around an image or video job, without contacting an engine. A payload
 * becomes settings with clamped sizes, steps and frames, and the settings become the JSON body
 * that is submitted. Once a job is done, its status gives the duration and the seed for the reply,
 * with the host's own clock and seed as the fallback. Image and video follow the same path but
 * differ in limits, rounding and how they treat an empty image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "engine/image_generation.h"
#include "engine/sd_server_client.h"
#include "engine/video_generation.h"

namespace corvalent {
namespace {

using nlohmann::json;

LocalGeneratePayload image_payload(std::uint32_t width, std::uint32_t height, std::uint32_t steps) {
  LocalGeneratePayload payload;
  payload.prompt = "p";
  payload.width = width;
  payload.height = height;
  payload.steps = steps;
  return payload;
}

TEST(ImageGenerationSettings, ClampsSizeAndSteps) {
  // Sides are held between 512 and 1280 and rounded down to a multiple of 16: 1000 becomes 62 * 16
  // = 992 and 1279 becomes 79 * 16 = 1264. The largest 32-bit value checks that the arithmetic
  // does not wrap.
  struct Case {
    std::uint32_t requested, side;
  } sides[] = {{0, 512}, {511, 512}, {1000, 992}, {1279, 1264}, {1280, 1280}, {5000, 1280}, {4294967295U, 1280}};
  for (const Case& c : sides) {
    const auto settings = image_generation_settings(image_payload(c.requested, c.requested, 4));
    EXPECT_EQ(settings.width, c.side) << c.requested;
    EXPECT_EQ(settings.height, c.side) << c.requested;
  }
  // Steps stay between 1 and 12, so a request for 0 still runs one step.
  struct Steps {
    std::uint32_t requested, steps;
  } steps[] = {{0, 1}, {1, 1}, {12, 12}, {13, 12}, {1000, 12}};
  for (const Steps& c : steps) EXPECT_EQ(image_generation_settings(image_payload(1024, 1024, c.requested)).steps, c.steps);
}

TEST(ImageGenerationSettings, ModeReferencesPromptAndSeed) {
  LocalGeneratePayload payload;
  // U+3000 is the ideographic space, so trimming has to know more than ASCII whitespace.
  payload.prompt = "\u3000 a cat \n";
  EXPECT_EQ(image_generation_settings(payload).prompt, "a cat");
  EXPECT_EQ(image_generation_settings(payload).mode, "txt2img");
  EXPECT_EQ(image_generation_settings(payload).seed, -1);

  // Five references go in and the first three come out, in order. Each loses what precedes its
  // first comma, and an empty entry keeps its place and counts towards the three.
  payload.reference_images = {"data:image/png;base64,AAA", "BBB", "", "x,y,z", "dropped"};
  payload.seed = 7;
  const auto settings = image_generation_settings(payload);
  EXPECT_EQ(settings.mode, "edit");
  EXPECT_EQ(settings.reference_images, (std::vector<std::string>{"AAA", "BBB", ""}));
  EXPECT_EQ(settings.seed, 7);

  // The mode depends on whether the list has entries and not on what they contain, so one empty
  // reference still means an edit.
  payload.reference_images = {""};
  EXPECT_EQ(image_generation_settings(payload).mode, "edit");
  // A prompt of nothing but whitespace becomes an empty one; it is not reported as an error at
  // this stage.
  payload.prompt = " \t ";
  EXPECT_EQ(image_generation_settings(payload).prompt, "");
}

TEST(ImageGenerationSettings, SubmissionBodyBytes) {
  LocalGeneratePayload payload;
  payload.prompt = "a cat";
  payload.reference_images = {"data:x,QUJD"};
  // nlohmann's default object type keeps its keys sorted, so the expected text is in alphabetical
  // order whatever order the code sets them in. The size of 1024 and the 4 steps are the payload's
  // defaults.
  EXPECT_EQ(image_submission_body(image_generation_settings(payload)).dump(),
            R"({"batch_count":1,"height":1024,"negative_prompt":"","output_format":"png","preview":"none",)"
            R"("prompt":"a cat","ref_images":["QUJD"],"sample_params":{"guidance":{"img_cfg":1.0,"txt_cfg":1.0},)"
            R"("sample_steps":4},"seed":-1,"vae_tiling_params":{"enabled":true},"width":1024})");
  payload.reference_images.clear();
  // With no references the key is still present and holds an empty array, not null.
  EXPECT_EQ(image_submission_body(image_generation_settings(payload))["ref_images"], json::array());
}

TEST(StripDataUrlPrefix, KeepsWhatFollowsTheFirstComma) {
  EXPECT_EQ(strip_data_url_prefix("data:image/png;base64,iVBOR"), "iVBOR");
  EXPECT_EQ(strip_data_url_prefix("iVBOR"), "iVBOR");
  // Only the first comma separates the prefix; later ones belong to the value. Text without a
  // comma is returned whole, which lets callers pass bare base64.
  EXPECT_EQ(strip_data_url_prefix("a,b,c"), "b,c");
  EXPECT_EQ(strip_data_url_prefix("ends,"), "");
  EXPECT_EQ(strip_data_url_prefix(""), "");
}

TEST(VideoFrameCount, NearestOfFourKPlusOneTiesUp) {
  // Counts run from 9 to 81 in steps of 4. 10 is nearer to 9, while 11 lies midway between 9 and
  // 13 and goes up; in the same way 78 becomes 77 but 79 becomes 81.
  struct Case {
    std::uint32_t requested, frames;
  } cases[] = {{0, 9},   {9, 9},   {10, 9},  {11, 13}, {14, 13}, {15, 17}, {31, 33},
               {34, 33}, {35, 37}, {78, 77}, {79, 81}, {80, 81}, {81, 81}, {1000, 81}};
  for (const Case& c : cases) EXPECT_EQ(video_frame_count(c.requested), c.frames) << c.requested;
}

TEST(VideoGenerationSettings, ClampsSizeAndSteps) {
  // Video sides go down to 256 and are rounded down to a multiple of 32, twice the image step: 300
  // becomes 9 * 32 = 288 and 1279 becomes 39 * 32 = 1248.
  struct Case {
    std::uint32_t requested, side;
  } sides[] = {{0, 256}, {100, 256}, {300, 288}, {384, 384}, {640, 640}, {1279, 1248}, {5000, 1280}};
  for (const Case& c : sides) {
    LocalVideoGeneratePayload payload;
    payload.width = payload.height = c.requested;
    const auto settings = video_generation_settings(payload);
    EXPECT_EQ(settings.width, c.side) << c.requested;
    EXPECT_EQ(settings.height, c.side) << c.requested;
  }
  struct Steps {
    std::uint32_t requested, steps;
  } steps[] = {{0, 4}, {4, 4}, {40, 40}, {100, 40}};
  for (const Steps& c : steps) {
    LocalVideoGeneratePayload payload;
    payload.steps = c.requested;
    EXPECT_EQ(video_generation_settings(payload).steps, c.steps);
  }
}

TEST(VideoGenerationSettings, DefaultNegativePromptIsExact) {
  const std::string_view text = DEFAULT_VIDEO_NEGATIVE_PROMPT;
  EXPECT_EQ(text.size(), 403U);
  std::size_t characters = 0;
  // In UTF-8 every byte after a character's first has the form 10xxxxxx, so counting the others
  // counts characters. Byte and character totals together reveal a changed or re-encoded text.
  for (unsigned char byte : text) characters += (byte & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(characters, 137U);
  EXPECT_TRUE(text.starts_with("色调艳丽，过曝"));
  EXPECT_TRUE(text.ends_with("背景人很多，倒着走"));
}

TEST(VideoGenerationSettings, PromptsImageAndMode) {
  LocalVideoGeneratePayload payload;
  payload.prompt = "  waves ";
  auto settings = video_generation_settings(payload);
  EXPECT_EQ(settings.prompt, "waves");
  // The default applies only when the payload has no negative prompt at all; the empty one set
  // further down is kept as it is.
  EXPECT_EQ(settings.negative_prompt, DEFAULT_VIDEO_NEGATIVE_PROMPT);
  EXPECT_EQ(settings.mode, "txt2vid");
  EXPECT_FALSE(settings.init_image.has_value());

  payload.negative_prompt = "";
  // An empty image counts as no image, unlike an empty entry in an image payload's reference list.
  payload.image = "";
  settings = video_generation_settings(payload);
  EXPECT_EQ(settings.negative_prompt, "");
  EXPECT_EQ(settings.mode, "txt2vid");
  EXPECT_FALSE(settings.init_image.has_value());

  payload.negative_prompt = " blur ";
  payload.image = "data:image/png;base64,QUJD";
  settings = video_generation_settings(payload);
  // The negative prompt keeps its outer spaces, while the prompt above loses them.
  EXPECT_EQ(settings.negative_prompt, " blur ");
  EXPECT_EQ(settings.mode, "img2vid");
  EXPECT_EQ(settings.init_image, "QUJD");

  // The image is not trimmed before the test for emptiness, so a single space selects img2vid.
  payload.image = " ";
  EXPECT_EQ(video_generation_settings(payload).mode, "img2vid");
}

TEST(VideoGenerationSettings, SubmissionBodyBytes) {
  LocalVideoGeneratePayload payload;
  payload.prompt = "waves";
  payload.negative_prompt = "blur";
  // Apart from the two prompts these are the payload's defaults. There is no init_image key,
  // because a body without an image leaves it out.
  const std::string expected_default =
      R"({"fps":24,"height":384,"negative_prompt":"blur","output_format":"webm","preview":"none","prompt":"waves",)"
      R"("sample_params":{"flow_shift":5.0,"guidance":{"txt_cfg":5.0},"sample_steps":15},"seed":-1,)"
      R"("vae_tiling_params":{"enabled":true},"video_frames":33,"width":640})";
  EXPECT_EQ(video_submission_body(video_generation_settings(payload)).dump(), expected_default);

  // The scale is a float widened to double for JSON, so 7.1F is written with the digits of its
  // nearest float. JSON has no infinity, and nlohmann writes null for it.
  struct Scale {
    float value;
    const char* written;
  } scales[] = {{7.1F, "7.099999904632568"}, {6.0F, "6.0"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const Scale& s : scales) {
    payload.guide_scale = s.value;
    EXPECT_EQ(video_submission_body(video_generation_settings(payload))["sample_params"]["guidance"]["txt_cfg"].dump(),
              s.written);
  }
  payload.image = "data:,QUJD";
  EXPECT_EQ(video_submission_body(video_generation_settings(payload))["init_image"], "QUJD");
}

TEST(JobTimes, StampsInSecondsOrMillisecondsByTheirSize) {
  // 1767225600 is 2026-01-01 in Unix seconds; 1767225600000 the same instant in milliseconds.
  struct Case {
    // Stamps below 100000000000 are seconds and the rest milliseconds, each judged by itself, so
    // 1767225600 with 1767225601250 gives 1.25. In the boundary row the completed stamp is read as
    // 100000000 seconds, long before the started one, so there is no duration. Negative and
    // non-integer stamps give none either.
    const char* name;
    json status;
    std::optional<double> seconds;
  } cases[] = {
      {"milliseconds", {{"started", 1767225600000LL}, {"completed", 1767225602500LL}}, 2.5},
      {"seconds", {{"started", 1767225600}, {"completed", 1767225603}}, 3.0},
      {"seconds started, milliseconds completed", {{"started", 1767225600}, {"completed", 1767225601250LL}}, 1.25},
      {"milliseconds started, seconds completed", {{"started", 1767225600000LL}, {"completed", 1767225604}}, 4.0},
      {"small values are seconds", {{"started", 1000}, {"completed", 3500}}, 2500.0},
      {"just below the boundary is seconds", {{"started", 99999999999LL}, {"completed", 99999999999LL}}, 0.0},
      {"the boundary is milliseconds", {{"started", 99999999999LL}, {"completed", 100000000000LL}}, std::nullopt},
      {"equal", {{"started", 1767225600}, {"completed", 1767225600}}, 0.0},
      {"completed before started", {{"started", 1767225603}, {"completed", 1767225600}}, std::nullopt},
      {"null until set", {{"started", 1767225600}, {"completed", nullptr}}, std::nullopt},
      {"both null", {{"started", nullptr}, {"completed", nullptr}}, std::nullopt},
      {"missing", {{"started", 1767225600}}, std::nullopt},
      {"negative", {{"started", -1}, {"completed", 5}}, std::nullopt},
      {"fractional", {{"started", 1767225600.0}, {"completed", 1767225603}}, std::nullopt},
      {"text", {{"started", "1767225600"}, {"completed", 1767225603}}, std::nullopt},
      {"not an object", json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_job_seconds(c.status), c.seconds);
  }
}

TEST(JobTimes, GenerationSecondsFromTheEngineClockOnlyWhenItCountsMilliseconds) {
  // The host's clock: submitted at 0, job id at 0.02 s, completed status at
  // 1.234 s, reply built at 1.5 s.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The fields are filled by position: submission, job id, completion.
  const JobTimes times{t0, t0 + std::chrono::milliseconds(20), t0 + std::chrono::milliseconds(1234)};
  const auto now = t0 + std::chrono::milliseconds(1500);
  // Two millisecond stamps give the engine's own duration. If either stamp is in whole seconds it
  // is too coarse, and the host's time from submission to completion is used: 1.234 rounds to
  // 1.23. Stamps that give no duration leave the time from the job id to now: 1.5 - 0.02 = 1.48.
  struct Case {
    const char* name;
    json status;
    double seconds;
  } cases[] = {
      {"milliseconds: the engine's clock", {{"started", 1767225600000LL}, {"completed", 1767225602500LL}}, 2.5},
      {"milliseconds, rounded", {{"started", 1767225600000LL}, {"completed", 1767225601234LL}}, 1.23},
      {"milliseconds, half away from zero", {{"started", 1767225600000LL}, {"completed", 1767225601235LL}}, 1.24},
      {"whole seconds: submission to completion", {{"started", 1767225600}, {"completed", 1767225601}}, 1.23},
      {"whole seconds, same second", {{"started", 1767225600}, {"completed", 1767225600}}, 1.23},
      {"whole seconds, small values", {{"started", 1000}, {"completed", 3500}}, 1.23},
      {"seconds started, milliseconds completed", {{"started", 1767225600}, {"completed", 1767225601250LL}}, 1.23},
      {"completed before started: job id to now", {{"started", 1767225603}, {"completed", 1767225600}}, 1.48},
      {"no completed stamp", {{"started", 1000}}, 1.48},
      {"null stamps", {{"started", nullptr}, {"completed", nullptr}}, 1.48},
      {"fractional stamp", {{"started", 1000.0}, {"completed", 3500}}, 1.48},
      {"negative stamp", {{"started", -1}, {"completed", 5}}, 1.48},
      {"not an object", json::array(), 1.48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(job_generation_seconds(c.status, times, now), c.seconds);
  }
}

TEST(GenerationSeed, TheRequestedSeedOrOneDrawnByTheHost) {
  // Zero is a seed in its own right and must not be taken for a missing one.
  EXPECT_EQ(generation_seed(0), 0);
  EXPECT_EQ(generation_seed(42), 42);
  EXPECT_EQ(generation_seed(INT64_MAX), INT64_MAX);
  // None or a negative seed: a drawn one, never negative, not always the same.
  std::set<std::int64_t> drawn;
  // INT64_MIN has no positive counterpart in 64 bits, so a drawn seed cannot be made by just
  // negating the request.
  for (const std::optional<std::int64_t> requested : {std::optional<std::int64_t>(), std::optional<std::int64_t>(-1),
                                                      std::optional<std::int64_t>(INT64_MIN)}) {
    for (int i = 0; i < 20; ++i) {
      const std::int64_t seed = generation_seed(requested);
      EXPECT_GE(seed, 0);
      drawn.insert(seed);
    }
  }
  // The loops make 3 * 20 = 60 draws. Asking for more than 50 different values leaves room for a
  // chance repeat but fails a constant or narrow source.
  EXPECT_GT(drawn.size(), 50U);
}

TEST(GenerationSeed, ADrawnSeedSurvivesAJavaScriptNumber) {
  // A page reads the reply's seed as a double: every drawn seed must come back
  // from one unchanged, and the draws must use the whole range.
  std::int64_t largest = 0;
  for (int i = 0; i < 2000; ++i) {
    // Alternates between no seed and a negative one, since both lead to a draw.
    const std::int64_t seed = generation_seed(i % 2 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(-1));
    ASSERT_GE(seed, 0);
    ASSERT_LE(seed, kLargestDrawnSeed);
    ASSERT_EQ(static_cast<std::int64_t>(static_cast<double>(seed)), seed);
    largest = std::max(largest, seed);
  }
  // Up to 2^53 a double holds every integer exactly. The limit plus 2, used at the end, is 2^53 +
  // 1, the first integer it cannot hold.
  EXPECT_EQ(kLargestDrawnSeed, (std::int64_t{1} << 53) - 1);
  // About half of an even spread over the range lies above 2^52, so 2000 draws that all stay below
  // it would mean the top bit is not used.
  EXPECT_GT(largest, std::int64_t{1} << 52);
  // A seed the page gives is sent as it is, also beyond what a double holds.
  EXPECT_EQ(generation_seed(kLargestDrawnSeed + 2), kLargestDrawnSeed + 2);
}

TEST(GenerationSeed, TheEngineReportedSeedWins) {
  EXPECT_EQ(reply_seed(json{{"result", {{"seed", 7}}}}, 42), 7);
  // A negative seed from the engine is reported unchanged; only requested seeds treat negative as
  // missing.
  EXPECT_EQ(reply_seed(json{{"result", {{"seed", -7}}}}, 42), -7);
  EXPECT_EQ(reply_seed(json{{"result", {{"images", json::array()}}}}, 42), 42);
  EXPECT_EQ(reply_seed(json{{"result", {{"seed", 1.5}}}}, 42), 42);
  // This is 2^64 - 1, which does not fit a signed 64-bit seed. It must fall back to the host's
  // seed and not wrap round to -1.
  EXPECT_EQ(reply_seed(json{{"result", {{"seed", 18446744073709551615ULL}}}}, 42), 42);
  EXPECT_EQ(reply_seed(json{{"result", nullptr}}, 42), 42);
}

TEST(JobTimes, RoundsToTwoDecimalsHalvesAwayFromZero) {
  // 1.005 has no exact double, so the value used lies clearly above the half. 0.125 is exact and
  // therefore a true tie, which rounding to even would turn into 0.12.
  EXPECT_EQ(round_centi(1.005000001), 1.01);
  EXPECT_EQ(round_centi(0.125), 0.13);
  EXPECT_EQ(round_centi(2.344), 2.34);
  EXPECT_EQ(round_centi(0.0), 0.0);
}

}  // namespace
}  // namespace corvalent
