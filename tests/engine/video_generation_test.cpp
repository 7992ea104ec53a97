#include "engine/engine_port_fixture.h"
#include "engine/sd_server_client.h"
#include "engine/video_generation.h"

namespace corvalent::testing {
namespace {

using nlohmann::json;

class VideoGeneration : public EnginePortTest {
 protected:
  // A payload the reader turns down comes back as an error with its own prefix, so it can't pass
  // for one of the engine or job messages that the tests compare.
  Result<json> generate(const char* payload_json) {
    auto payload = read_local_video_generate_payload(json::parse(payload_json));
    if (!payload) return err("payload refused: " + payload.error());
    return local_generate_video(app_, state_, payload.value());
  }
};

ENGINE_TESTS_FOR_BOTH_DIALECTS(VideoGeneration);

TEST_P(VideoGeneration, RunsAJobEndToEnd) {
  make_video_set_complete(models_);
  auto reply = generate(R"({"prompt": "waves", "guide_scale": 7.1, "num_frames": 10,
                            "image": "data:image/png;base64,QUJD"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  const json& r = reply.value();
  // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
  // search the whole video text.
  EXPECT_EQ(r["video_data_url"].get<std::string>().rfind("data:video/webm;base64,GkXf", 0), 0U);
  EXPECT_EQ(r["mode"], "img2vid");
  // Ten frames were asked for. The count sent is 4k + 1, so 10 becomes 9, and the reply reports
  // the adjusted number.
  EXPECT_EQ(r["num_frames"], 9);
  EXPECT_EQ(r["fps"], 24);
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["height"], 384);
  EXPECT_EQ(r["steps"], 15);
  EXPECT_GE(submitted_seed(), 0);
  EXPECT_EQ(r["seed"], submitted_seed());
  EXPECT_EQ(r["model"], "Wan 2.2 TI2V-5B (Q4_K_M GGUF)");
  // Nine fields are checked by name above and generation_seconds makes ten; a field added to the
  // reply fails here until this count is changed.
  EXPECT_EQ(r.size(), 10U);
  EXPECT_EQ(app_.events_named("local-generation-progress").size(), public_dialect() ? 0U : 3U);
  EXPECT_EQ(engine_mode(), "video");

  const std::string body = read_text(body_file()).value_or("");
  // The scale is held as a float, so 7.1 is written out as the nearest float widened to a double.
  // The raw text is searched because the exact digits matter here.
  EXPECT_NE(body.find(R"("txt_cfg":7.099999904632568)"), std::string::npos) << body;
  EXPECT_EQ(json::parse(body)["init_image"], "QUJD");
  EXPECT_EQ(json::parse(body)["video_frames"], 9);

  // Only a prompt: the defaults, text-to-video, no start image.
  auto plain = generate(R"({"prompt": "waves"})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value()["mode"], "txt2vid");
  LocalVideoGeneratePayload sent;
  sent.prompt = "waves";
  sent.seed = submitted_seed();  // drawn by the host, as none was given
  EXPECT_GE(*sent.seed, 0);
  // Comparing whole texts catches any default that differs between the page's route and a record
  // filled in directly. The drawn seed must be copied in first, or the two could not agree.
  EXPECT_EQ(read_text(body_file()), video_submission_body(video_generation_settings(sent)).dump());
  EXPECT_EQ(plain.value()["seed"], *sent.seed);
}

TEST_P(VideoGeneration, FallsBackToWebmAndTheRequestSeed) {
  make_video_set_complete(models_);
  restart_engine_with({{"FAKE_SD_OMIT_MIME", "1"}, {"FAKE_SD_OMIT_SEED", "1"}});
  auto without_seed = generate(R"({"prompt": "waves"})");
  ASSERT_TRUE(without_seed.ok()) << without_seed.error();
  EXPECT_GE(submitted_seed(), 0);
  EXPECT_LE(submitted_seed(), kLargestDrawnSeed);  // a page's number holds it exactly
  EXPECT_EQ(without_seed.value()["seed"], submitted_seed());
  EXPECT_EQ(without_seed.value()["video_data_url"].get<std::string>().rfind("data:video/webm;base64,", 0), 0U);
  // The engine still leaves out its seed, so 42 can only have come from the request.
  auto with_seed = generate(R"({"prompt": "waves", "seed": 42})");
  ASSERT_TRUE(with_seed.ok()) << with_seed.error();
  EXPECT_EQ(with_seed.value()["seed"], 42);
}

TEST_P(VideoGeneration, RefusesAnIncompleteSet) {
  auto reply = generate(R"({"prompt": "waves"})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Local Wan 2.2 TI2V-5B video model is not downloaded yet. Please download it first.");
  // The refusal comes before an engine is started, so there is no process id.
  EXPECT_EQ(engine_pid(), -1);
}

TEST_P(VideoGeneration, ReportsEverySubmissionAndJobFailure) {
  make_video_set_complete(models_);
  // Rows marked true stop at a colon because the detail after it is left open; rows marked false
  // give the whole message. An error message in the engine's answer, such as "busy", wins over the
  // general text.
  const FailureCase cases[] = {
      {{{"FAKE_SD_EXIT_ON_SUBMIT", "1"}}, "Failed to reach local sd-server for video: ", true},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", "oops"}}, "Invalid sd-server video submit response: ",
       true},
      {{{"FAKE_SD_SUBMIT_STATUS", "200"}, {"FAKE_SD_SUBMIT_BODY", "{}"}}, "sd-server did not return a video job id",
       false},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", R"({"error":{"message":"busy"}})"}}, "busy", false},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", "{}"}}, "Local video generation submission failed",
       false},
      {{{"FAKE_SD_EXIT_ON_POLL", "1"}}, "Failed to poll local video job: ", true},
      {{{"FAKE_SD_POLL_SCRIPT", "{"}}, "Invalid video job status JSON: ", true},
      {{{"FAKE_SD_JOB_OUTCOME", "failed"}}, "the sampler ran out of memory", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"failed","error":{"code":"x"}})"}}, "Local video generation failed",
       false},
      {{{"FAKE_SD_JOB_OUTCOME", "cancelled"}}, "Local video generation was cancelled.", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"completed"})"}}, "sd-server video job completed without result", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"completed","result":{"mime_type":"video/mp4"}})"}},
       "sd-server completed without video b64_json", false},
      {{{"FAKE_SD_JOB_OUTCOME", "expired"}}, "Failed to poll local video job: job expired", false},
      {{{"FAKE_SD_DEEP_PROGRESS", "300000"}}, "Invalid video job status JSON: JSON nests deeper than 512 levels",
       false},
      {{{"FAKE_SD_PAD_BYTES", "1100000"}},
       "Invalid video job status JSON: the engine's answer is larger than 1 MiB without a result", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The restart sits inside the loop because each row needs its own variables, and some rows
    // make the engine exit.
    restart_engine_with(c.env);
    auto reply = generate(R"({"prompt": "waves"})");
    ASSERT_FALSE(reply.ok());
    expect_failure_message(reply.error(), c);
  }
}

TEST_P(VideoGeneration, KeepsPollingUntilTheJobEnds) {
  make_video_set_complete(models_);
  // One line answers one poll. A queued job, a status that isn't a string and an empty object must
  // all leave the job running; only the fourth answer ends it.
  restart_engine_with({{"FAKE_SD_POLL_SCRIPT",
                        "{\"status\":\"queued\"}\n"
                        "{\"status\":[1],\"progress\":{\"frame\":3}}\n"
                        "{}\n"
                        "{\"status\":\"completed\",\"started\":1767225600000,\"completed\":1767225602500,"
                        "\"result\":{\"b64_json\":\"QUJD\",\"mime_type\":\"video/mp4\",\"seed\":5}}"}});
  auto reply = generate(R"({"prompt": "waves"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value()["video_data_url"], "data:video/mp4;base64,QUJD");
  // The two times are 2500 milliseconds apart, which gives 2.5 seconds.
  EXPECT_EQ(reply.value()["generation_seconds"], 2.5);
  EXPECT_EQ(reply.value()["seed"], 5);
  const auto events = app_.events_named("local-generation-progress");
  // Only the second answer carries progress, so one event is expected in both dialects, holding
  // the progress object alone.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].payload, R"({"frame":3})");
}

}  // namespace
}  // namespace corvalent::testing
