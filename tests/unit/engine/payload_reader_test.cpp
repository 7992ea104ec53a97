#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/image_generation.h"
#include "engine/video_generation.h"

namespace corvalent {
namespace {

using nlohmann::json;

struct Refusal {
  const char* payload;
  const char* message;
};

TEST(LocalGeneratePayloadReader, RefusesWithTheReaderMessages) {
  const Refusal cases[] = {
      {R"({})", "missing field `prompt`"},
      {R"({"width": 1024})", "missing field `prompt`"},
      {R"("a cat")", "invalid type: string \"a cat\", expected struct LocalGeneratePayload"},
      {R"(7)", "invalid type: integer `7`, expected struct LocalGeneratePayload"},
      {R"(null)", "invalid type: null, expected struct LocalGeneratePayload"},
      {R"([])", "invalid length 0, expected struct LocalGeneratePayload with 7 elements"},
      {R"(["a"])", "invalid length 5, expected struct LocalGeneratePayload with 7 elements"},
      {R"(["a", 1, 2, 3, 4])", "invalid length 5, expected struct LocalGeneratePayload with 7 elements"},
      {R"(["a", 1, 2, 3, 4, null, [], 8])", "invalid length 8, expected fewer elements in array"},
      {R"({"prompt": "a", "width": null})", "invalid type: null, expected u32"},
      {R"({"prompt": "a", "width": 512.5})", "invalid type: floating point `512.5`, expected u32"},
      {R"({"prompt": "a", "width": 640.0})", "invalid type: floating point `640.0`, expected u32"},
      {R"({"prompt": "a", "height": 6.4e2})", "invalid type: floating point `640.0`, expected u32"},
      {R"({"prompt": "a", "steps": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt": "a", "quantize": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt": "a", "seed": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"prompt": "a", "seed": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"prompt": "a", "reference_images": null})", "invalid type: null, expected a sequence"},
      {R"({"prompt": "a", "reference_images": ["x", 5]})", "invalid type: integer `5`, expected a string"},
      {R"({"prompt": 5})", "invalid type: integer `5`, expected a string"},
      {R"(["a", null, 2, 3, 4, null])", "invalid type: null, expected u32"},
      {R"(["a", 1, 2, 3, 4, null, null])", "invalid type: null, expected a sequence"},
  };
  for (const Refusal& c : cases) {
    const auto read = read_local_generate_payload(json::parse(c.payload));
    ASSERT_FALSE(read.ok()) << c.payload;
    EXPECT_EQ(read.error(), c.message) << c.payload;
  }
}

TEST(LocalGeneratePayloadReader, FillsDefaultsAndIgnoresOtherKeys) {
  const auto read = read_local_generate_payload(
      json::parse(R"({"prompt": "a cat", "Width": 10, "referenceImages": ["x"], "seed": null, "extra": 1})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->prompt, "a cat");
  EXPECT_EQ(read->width, 1024U);
  EXPECT_EQ(read->height, 1024U);
  EXPECT_EQ(read->steps, 4U);
  EXPECT_EQ(read->quantize, 4U);
  EXPECT_FALSE(read->seed.has_value());
  EXPECT_TRUE(read->reference_images.empty());
}

TEST(LocalGeneratePayloadReader, ReadsEveryFieldInBothForms) {
  const auto object = read_local_generate_payload(json::parse(
      R"({"prompt": "p", "width": 4294967295, "height": 0, "steps": 9, "quantize": 8, "seed": -9223372036854775808,
          "reference_images": ["a", "b"]})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->width, 4294967295U);
  EXPECT_EQ(object->height, 0U);
  EXPECT_EQ(object->quantize, 8U);
  EXPECT_EQ(object->seed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(object->reference_images, (std::vector<std::string>{"a", "b"}));

  const auto six = read_local_generate_payload(json::parse(R"(["p", 600, 700, 3, 2, null])"));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->width, 600U);
  EXPECT_EQ(six->height, 700U);
  EXPECT_EQ(six->steps, 3U);
  EXPECT_EQ(six->quantize, 2U);
  EXPECT_FALSE(six->seed.has_value());
  EXPECT_TRUE(six->reference_images.empty());

  const auto seven = read_local_generate_payload(json::parse(R"(["p", 600, 700, 3, 2, 42, ["r"]])"));
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven->seed, 42);
  EXPECT_EQ(seven->reference_images, std::vector<std::string>{"r"});
}

TEST(LocalVideoGeneratePayloadReader, RefusesWithTheReaderMessages) {
  const Refusal cases[] = {
      {R"({})", "missing field `prompt`"},
      {R"(true)", "invalid type: boolean `true`, expected struct LocalVideoGeneratePayload"},
      {R"([])", "invalid length 0, expected struct LocalVideoGeneratePayload with 9 elements"},
      {R"(["a"])", "invalid length 7, expected struct LocalVideoGeneratePayload with 9 elements"},
      {R"(["a", null, 640, 384, 33, 15, 5.0])",
       "invalid length 7, expected struct LocalVideoGeneratePayload with 9 elements"},
      {R"(["a", null, 640, 384, 33, 15, 5.0, null, null, 1])", "invalid length 10, expected fewer elements in array"},
      {R"({"prompt": "a", "width": null})", "invalid type: null, expected u32"},
      {R"({"prompt": "a", "width": -5})", "invalid value: integer `-5`, expected u32"},
      {R"({"prompt": "a", "width": 640.5})", "invalid type: floating point `640.5`, expected u32"},
      {R"({"prompt": "a", "num_frames": 33.0})", "invalid type: floating point `33.0`, expected u32"},
      {R"({"prompt": "a", "guide_scale": null})", "invalid type: null, expected f32"},
      {R"({"prompt": "a", "guide_scale": "5"})", "invalid type: string \"5\", expected f32"},
      {R"({"prompt": "a", "negative_prompt": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"prompt": "a", "image": {}})", "invalid type: map, expected a string"},
      {R"({"prompt": "a", "seed": 2e3})", "invalid type: floating point `2000.0`, expected i64"},
  };
  for (const Refusal& c : cases) {
    const auto read = read_local_video_generate_payload(json::parse(c.payload));
    ASSERT_FALSE(read.ok()) << c.payload;
    EXPECT_EQ(read.error(), c.message) << c.payload;
  }
}

TEST(LocalVideoGeneratePayloadReader, DefaultsNullOptionalsAndSequenceForms) {
  const auto only_prompt = read_local_video_generate_payload(
      json::parse(R"({"prompt": "waves", "negative_prompt": null, "seed": null, "image": null})"));
  ASSERT_TRUE(only_prompt.ok()) << only_prompt.error();
  EXPECT_FALSE(only_prompt->negative_prompt.has_value());
  EXPECT_EQ(only_prompt->width, 640U);
  EXPECT_EQ(only_prompt->height, 384U);
  EXPECT_EQ(only_prompt->num_frames, 33U);
  EXPECT_EQ(only_prompt->steps, 15U);
  EXPECT_EQ(only_prompt->guide_scale, 5.0F);
  EXPECT_FALSE(only_prompt->seed.has_value());
  EXPECT_FALSE(only_prompt->image.has_value());

  const auto eight = read_local_video_generate_payload(json::parse(R"(["p", "", 300, 100, 10, 2, 6, 42])"));
  ASSERT_TRUE(eight.ok()) << eight.error();
  EXPECT_EQ(eight->negative_prompt, "");
  EXPECT_EQ(eight->guide_scale, 6.0F);
  EXPECT_EQ(eight->seed, 42);
  EXPECT_FALSE(eight->image.has_value());

  const auto nine = read_local_video_generate_payload(json::parse(R"(["p", null, 300, 100, 10, 2, 7.1, null, "img"])"));
  ASSERT_TRUE(nine.ok()) << nine.error();
  EXPECT_EQ(nine->guide_scale, 7.1F);
  EXPECT_EQ(nine->image, "img");
}

TEST(LocalVideoGeneratePayloadReader, GuideScaleBeyondFloatRangeIsInfinite) {
  const auto read = read_local_video_generate_payload(json::parse(R"({"prompt": "a", "guide_scale": 1e300})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(std::isinf(read->guide_scale));
  const auto largest = read_local_video_generate_payload(json::parse(R"({"prompt": "a", "guide_scale": 3.4028234e38})"));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->guide_scale, std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace corvalent
