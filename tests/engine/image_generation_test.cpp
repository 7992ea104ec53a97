/*
 * Drives whole image generations through the host's command against a fake engine process, in both
 * dialects. A test completes the model set, gives the engine its behaviour through environment
 * settings, calls the command, then checks the reply, the request body the engine received and the
 * progress events. Engine pid, last error and app events live in the fixture and carry over
 * between calls in one test, so the order of restarts and generations matters. Failure tests
 * compare exact messages where the host words them itself, and only the beginning where the rest
 * is a library's description.
 */
#include "engine/engine_port_fixture.h"
#include "engine/engine_status.h"
#include "engine/image_generation.h"
#include "engine/sd_server_client.h"
#include "util/runtime.h"

namespace corvalent::testing {
namespace {

using nlohmann::json;

class ImageGeneration : public EnginePortTest {
 protected:
  // Goes through the same payload reader as the command's input. A refused payload gets its own
  // prefix, so it cannot pass for an engine failure in a message comparison.
  Result<json> generate(const char* payload_json) {
    auto payload = read_local_generate_payload(json::parse(payload_json));
    if (!payload) return err("payload refused: " + payload.error());
    return local_generate_image(app_, state_, payload.value());
  }

  // Collects the events of every generation so far in the test, since nothing here clears them.
  // Check them before the next generation adds more.
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named("local-generation-progress")) out.push_back(event.payload);
    return out;
  }
};

ENGINE_TESTS_FOR_BOTH_DIALECTS(ImageGeneration);

TEST_P(ImageGeneration, RunsAJobEndToEnd) {
  make_image_set_complete(models_);
  auto reply = generate(R"({"prompt": "  a cat ", "width": 1000, "seed": 42})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  const json& r = reply.value();
  EXPECT_EQ(r["image_data_url"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0U);
  // The requested width of 1000 comes back as 992: the reply gives the size actually used. The
  // height was not given and becomes 1024.
  EXPECT_EQ(r["width"], 992);
  EXPECT_EQ(r["height"], 1024);
  EXPECT_EQ(r["steps"], 4);
  EXPECT_EQ(r["quantize"], 4);
  EXPECT_EQ(r["seed"], 42);
  EXPECT_EQ(r["mode"], "txt2img");
  EXPECT_EQ(r["model"], "FLUX.2 [klein] 4B");
  EXPECT_GT(r["load_seconds"].get<double>(), 0.0);
  EXPECT_GE(r["generation_seconds"].get<double>(), 0.0);
  // Pins the whole set of fields: the ten checked above and no others. A new reply field has to be
  // added here too.
  EXPECT_EQ(r.size(), 10U);
  // Progress is passed on when the engine sends it, and nothing is made up when it does not.
  const std::vector<std::string> progress = {R"({"step":1,"steps":2})", R"({"step":2,"steps":2})",
                                             R"({"step":2,"steps":2})"};
  // The last value appears twice because a repeated progress value is passed on again rather than
  // merged.
  EXPECT_EQ(progress_events(), public_dialect() ? std::vector<std::string>{} : progress);

  LocalGeneratePayload sent;
  sent.prompt = "a cat";
  sent.width = 1000;
  sent.seed = 42;
  // Compares the body as text, so field order and number format count too. The prompt was sent
  // with spaces around it and must arrive trimmed.
  EXPECT_EQ(read_text(body_file()), image_submission_body(image_generation_settings(sent)).dump());

  // The engine is reused and healthy: no load time. With no seed given the
  // host draws one, sends it and reports it.
  auto again = generate(R"(["edit it", 512, 512, 20, 8, null, ["data:image/png;base64,QUJD"]])");
  // This payload is the positional form: prompt, width, height, steps, quantize, seed and
  // reference images. The null in the sixth place means no seed.
  ASSERT_TRUE(again.ok()) << again.error();
  // Compared as text because JSON equality treats 0 and 0.0 as equal; the field must stay a
  // floating-point number.
  EXPECT_EQ(again.value()["load_seconds"].dump(), "0.0");
  EXPECT_EQ(again.value()["mode"], "edit");
  // The 20 steps asked for are reduced to 12, and the reply reports the reduced number.
  EXPECT_EQ(again.value()["steps"], 12);
  EXPECT_EQ(again.value()["quantize"], 8);
  EXPECT_GE(submitted_seed(), 0);
  EXPECT_EQ(again.value()["seed"], submitted_seed());
  // The engine gets bare base64: the data URL's prefix is stripped from the reference image.
  EXPECT_EQ(json::parse(read_text(body_file()).value())["ref_images"], json::array({"QUJD"}));
}

TEST_P(ImageGeneration, TheReplyNamesTheSeedThePictureWasMadeWith) {
  make_image_set_complete(models_);
  // A missing seed, -1 and null all ask for a drawn seed, and none of them may reach the engine as
  // a negative number.
  for (const char* payload : {R"({"prompt": "a cat"})", R"({"prompt": "a cat", "seed": -1})",
                              R"({"prompt": "a cat", "seed": null})"}) {
    SCOPED_TRACE(payload);
    auto reply = generate(payload);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_GE(submitted_seed(), 0);
    EXPECT_LE(submitted_seed(), kLargestDrawnSeed);  // a page's number holds it exactly
    EXPECT_EQ(reply.value()["seed"], submitted_seed());
  }
  // A seed the engine reports wins over the one sent.
  restart_engine_with({{"FAKE_SD_POLL_SCRIPT",
                        R"({"status":"completed","result":{"images":[{"b64_json":"QUJD"}],"seed":5}})"}});
  // Sends 9 while the scripted result says 5, so the two sources can be told apart.
  auto reported = generate(R"({"prompt": "a cat", "seed": 9})");
  ASSERT_TRUE(reported.ok()) << reported.error();
  EXPECT_EQ(reported.value()["seed"], 5);
}

// The set is never made complete here, so the command must fail before it starts an engine.
TEST_P(ImageGeneration, RefusesAnIncompleteSetWithoutTouchingTheEngine) {
  auto reply = generate(R"({"prompt": "a cat"})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Local FLUX.2 [klein] 4B model is not downloaded yet. Please download it first.");
  EXPECT_EQ(engine_pid(), -1);
}

TEST_P(ImageGeneration, ReportsEverySubmissionAndJobFailure) {
  make_image_set_complete(models_);
  // Poll script lines are successive answers, so "generating" followed by "not json" fails on the
  // second poll. An engine error may be a string or an object with a message; without either, a
  // fixed text is used. The padded rows send 1100000 bytes, just past 1 MiB (1048576).
  const FailureCase cases[] = {
      {{{"FAKE_SD_EXIT_ON_SUBMIT", "1"}}, "Failed to reach local sd-server: ", true},
      {{{"FAKE_SD_SUBMIT_STATUS", "200"}, {"FAKE_SD_SUBMIT_BODY", "not json"}}, "Invalid sd-server submit response: ", true},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", "<html>"}}, "Invalid sd-server submit response: ", true},
      {{{"FAKE_SD_SUBMIT_STATUS", "202"}, {"FAKE_SD_SUBMIT_BODY", R"({"status":"queued","id":7})"}},
       "sd-server did not return a job id", false},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", R"({"error":"busy"})"}}, "busy", false},
      {{{"FAKE_SD_SUBMIT_STATUS", "503"}, {"FAKE_SD_SUBMIT_BODY", R"({"error":{"message":"queue full"}})"}},
       "queue full", false},
      {{{"FAKE_SD_SUBMIT_STATUS", "500"}, {"FAKE_SD_SUBMIT_BODY", "{}"}}, "Local generation submission failed", false},
      {{{"FAKE_SD_EXIT_ON_POLL", "1"}}, "Failed to poll local generation job: ", true},
      {{{"FAKE_SD_POLL_SCRIPT", "{\"status\":\"generating\"}\nnot json"}}, "Invalid job status JSON: ", true},
      {{{"FAKE_SD_JOB_OUTCOME", "failed"}}, "the sampler ran out of memory", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"failed","error":"boom"})"}}, "boom", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"failed"})"}}, "Local image generation failed", false},
      {{{"FAKE_SD_JOB_OUTCOME", "cancelled"}}, "Local image generation was cancelled.", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"completed","result":{"images":[]}})"}},
       "sd-server completed without image data", false},
      {{{"FAKE_SD_POLL_SCRIPT", R"({"status":"completed","result":{"images":[{"b64_json":5}]}})"}},
       "sd-server completed without image data", false},
      // The public server build forgets a job some time after it ended.
      {{{"FAKE_SD_JOB_OUTCOME", "expired"}}, "Failed to poll local generation job: job expired", false},
      // Nesting the JSON library cannot take, and answers past their size limits.
      {{{"FAKE_SD_DEEP_SUBMIT", "300000"}}, "Invalid sd-server submit response: JSON nests deeper than 512 levels",
       false},
      {{{"FAKE_SD_DEEP_PROGRESS", "300000"}}, "Invalid job status JSON: JSON nests deeper than 512 levels", false},
      {{{"FAKE_SD_PAD_SUBMIT_BYTES", "1100000"}},
       "Invalid sd-server submit response: the engine's answer is larger than 1 MiB without a result", false},
      {{{"FAKE_SD_PAD_BYTES", "1100000"}},
       "Invalid job status JSON: the engine's answer is larger than 1 MiB without a result", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row needs a fresh engine, both to take the row's settings and because some rows make
    // the previous one exit.
    restart_engine_with(c.env);
    auto reply = generate(R"({"prompt": "a cat"})");
    ASSERT_FALSE(reply.ok());
    expect_failure_message(reply.error(), c);
  }
}

TEST_P(ImageGeneration, PassesProgressOnUnchangedAndReadsTheEngineClock) {
  make_image_set_complete(models_);
  // Walks through odd but valid answers: an array, a status that is a number, no status at all,
  // then queued and completed. The poll must survive each one and pass on progress of any JSON
  // type.
  restart_engine_with({{"FAKE_SD_POLL_SCRIPT",
                        "[1,2]\n"
                        "{\"status\":7,\"progress\":0.5}\n"
                        "{\"progress\":\"half\"}\n"
                        "{\"status\":\"queued\"}\n"
                        "{\"status\":\"completed\",\"started\":1767225600000,\"completed\":1767225602500,"
                        "\"progress\":{\"p\":1},"
                        "\"result\":{\"images\":[{\"b64_json\":\"QUJD\"},{\"b64_json\":\"x\"}]}}"}});
  auto reply = generate(R"({"prompt": "a cat"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(progress_events(), (std::vector<std::string>{"0.5", "\"half\"", R"({"p":1})"}));
  // The stamps are in milliseconds here: 1767225602500 - 1767225600000 = 2500, reported as 2.5
  // seconds.
  EXPECT_EQ(reply.value()["generation_seconds"], 2.5);
  // Only the first image is used; the second one, "x", is ignored.
  EXPECT_EQ(reply.value()["image_data_url"], "data:image/png;base64,QUJD");
  EXPECT_EQ(reply.value()["seed"], submitted_seed());

  // The public server build's stamps count whole seconds: a job that ran
  // within one second of its clock is timed by the host, from the submission
  // to the completed status (two polls, each followed by a 450 ms pause).
  restart_engine_with({{"FAKE_SD_POLL_SCRIPT",
                        R"({"status":"queued","started":null,"completed":null})"
                        "\n"
                        R"({"status":"generating","started":1767225600,"completed":null})"
                        "\n"
                        R"({"status":"completed","started":1767225600,"completed":1767225600,"progress":null,)"
                        R"("result":{"images":[{"index":0,"b64_json":"QUJD"}],"output_format":"png"}})"}});
  // Brackets the whole call from outside, which gives an upper bound for the time the host
  // measures inside it.
  const auto called = std::chrono::steady_clock::now();
  auto in_seconds = generate(R"({"prompt": "a cat"})");
  const std::chrono::duration<double> call = std::chrono::steady_clock::now() - called;
  ASSERT_TRUE(in_seconds.ok()) << in_seconds.error();
  const double measured = in_seconds.value()["generation_seconds"];
  // Two pauses of 450 ms make 0.9 s. Taking the difference of the equal stamps would give 0 and
  // fail here.
  EXPECT_GE(measured, 0.9);
  EXPECT_LE(measured, call.count() + 0.005);
}

TEST_P(ImageGeneration, AFinishedStatusMayCarryALargePicture) {
  make_image_set_complete(models_);
  constexpr std::size_t kPicture = 3 * 1024 * 1024;  // past the limit of answers without a result
  restart_engine_with({{"FAKE_SD_RESULT_BYTES", std::to_string(kPicture)}});
  auto reply = generate(R"({"prompt": "a cat"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  const std::string url = reply.value()["image_data_url"];
  // Compares the full text, so a picture cut off at the smaller limit would fail even if the
  // command succeeded.
  EXPECT_EQ(url, "data:image/png;base64," + std::string(kPicture, 'A'));
}

TEST_P(ImageGeneration, AnEngineThatDiesWhileLoadingEndsTheWait) {
  make_image_set_complete(models_);
  const struct {
    const char* how;
    const char* message;
  } cases[] = {{"3", "sd-server exited before it was ready (exit status 3)"},
               {"signal 9", "sd-server exited before it was ready (killed by signal 9)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The short load lets the process start and then die while the generation is already waiting
    // for it.
    restart_engine_with({{"FAKE_SD_LOAD_MS", "300"}, {"FAKE_SD_EXIT_AT_LOAD", c.how}});
    const auto start = std::chrono::steady_clock::now();
    auto reply = generate(R"({"prompt": "a cat"})");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.message);
    // Well before the 45 s the wait would otherwise take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The message is also kept in the shared state, where the status command reads it later. The
    // pid and mode must be cleared, or the dead engine would still look like a running one.
    EXPECT_EQ(*state_.last_engine_error.lock(), std::optional<std::string>(c.message));
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_FALSE(engine_mode().has_value());
  }

  // The status shows the failure and does not start the engine again by itself.
  const json status = local_engine_status(app_, state_);
  // Expects the last loop round's message, since each failure replaces the one before.
  EXPECT_EQ(status["engine_error"], cases[1].message);
  EXPECT_EQ(status["status"], "loading");
  EXPECT_EQ(engine_pid(), -1);

  // The next generation starts it again.
  restart_engine_with({});
  auto reply = generate(R"({"prompt": "a cat"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // A successful start clears the stored error, so the status stops showing an old failure.
  EXPECT_FALSE(state_.last_engine_error.lock()->has_value());
}

// The status command starts the engine and answers at once; a generation
// sent right then finds an engine that runs but does not answer yet, and must
// wait for it rather than submit into a closed port.
TEST_P(ImageGeneration, AGenerationRightAfterAStatusWaitsForTheEngineStillLoading) {
  make_image_set_complete(models_);
  // Keeps the port closed for 1.5 s, long enough for the generation to arrive while the engine is
  // still loading.
  restart_engine_with({{"FAKE_SD_LOAD_MS", "1500"}});
  const json status = local_engine_status(app_, state_);
  ASSERT_EQ(status["status"], "loading");
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);

  auto reply = finish_within(std::chrono::seconds(30), "a generation while the engine loads",
                             [this] { return generate(R"({"prompt": "a cat"})"); });
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(engine_pid(), pid);  // the status command's engine, reused
  // Load time counts only for the generation that starts the engine. This one waited, but the
  // status command had started it, so it reports 0.0.
  EXPECT_EQ(reply.value()["load_seconds"], 0.0);
}

TEST_P(ImageGeneration, NoProgressNoEvents) {
  make_image_set_complete(models_);
  restart_engine_with({{"FAKE_SD_NO_PROGRESS", "1"}, {"FAKE_SD_OMIT_SEED", "1"}});
  auto reply = generate(R"({"prompt": "a cat", "seed": 9})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(progress_events().empty());
  // With no seed in the engine's result, the reply falls back to the seed that was sent.
  EXPECT_EQ(reply.value()["seed"], 9);
}

TEST_P(ImageGeneration, EngineKilledMidJobEndsThePoll) {
  make_image_set_complete(models_);
  const auto polled = temp_ / "polled";
  // A million running polls keep the job from finishing by itself, so only the kill can end it.
  restart_engine_with({{"FAKE_SD_RUNNING_POLLS", "1000000"}, {"FAKE_SD_POLLED_FILE", polled.string()}});
  auto task = runtime::spawn([this] { return generate(R"({"prompt": "a cat"})"); });
  // The file appears once the engine has been polled. Killing it earlier could hit the load or the
  // submission and give a different message.
  ASSERT_TRUE(wait_for_file(polled, std::chrono::seconds(60)));
  kill_engine_process(state_);
  auto joined = task.join();
  ASSERT_TRUE(joined.ok());
  // Two results are nested: the outer one says whether the task could be joined, the inner one is
  // the generation's own.
  ASSERT_FALSE(joined.value().ok());
  EXPECT_EQ(joined.value().error().rfind("Failed to poll local generation job: ", 0), 0U) << joined.value().error();
}

}  // namespace
}  // namespace corvalent::testing
