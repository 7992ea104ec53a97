/*
 * Drives the command dispatcher as the page would, by command name and JSON arguments, and checks
 * the outcome together with what reached the recording app, the engine state and the disk. Most
 * tests go through the fixture's call helper, which passes a collector to dispatch and blocks
 * until the answer arrives, so commands that finish on another thread are tested in the same way
 * as immediate ones. The later helpers put both model sets into a known state, so that a command's
 * effect on its own set and its lack of effect on the other can be compared field by field.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/image_generation.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "models/sources.h"
#include "support/deadline.h"
#include "support/loopback_port.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

using nlohmann::json;

// Collects the answers of dispatched calls, from whichever thread they come.
class Answers {
 public:
  // The callback keeps a pointer to this object, so the object has to outlive each call that was
  // given one; a later answer would write into a destroyed list.
  AnswerFn collector() {
    return [this](CommandOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // True means at least that many answers, not exactly that many, so a caller that cares about
    // extra answers also checks the size of the list.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes_.size() >= count; });
  }
  std::vector<CommandOutcome> all() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandOutcome> outcomes_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests out of each other's
    // folders.
    models_ = std::filesystem::temp_directory_path() /
              ("dispatcher-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(models_);
    setenv("CORVALENT_MODELS_DIR", models_.c_str(), 1);
    // Names a file that the fixture does not create, so a test does not pick up an engine binary
    // set in the developer's own environment.
    setenv("CORVALENT_SD_SERVER_BIN", (models_ / "no-engine").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(models_); }

  // Dispatches one call and waits for its one answer.
  CommandOutcome call(const std::string& name, json args) { return call(app_, state_, name, std::move(args)); }
  // The one-answer rule is checked on the copy taken here, so a second answer counts only if it
  // came before that. If no answer comes within 60 seconds, at(0) throws and the test fails
  // instead of going on with an invented outcome.
  CommandOutcome call(testing::RecordingApp& app, EngineState& state, const std::string& name, json args) {
    Answers answers;
    EXPECT_TRUE(dispatch(app, state, name, std::move(args), answers.collector()));
    EXPECT_TRUE(answers.wait_for(1));
    auto all = answers.all();
    EXPECT_EQ(all.size(), 1U);
    return all.at(0);
  }

  std::filesystem::path models_;
  testing::RecordingApp app_;
  EngineState state_;
};

// Each row must fail, and the error text tells where. A row with a key expects the argument error
// for that key, while a nullptr row expects some other error. 4294967295, the largest unsigned
// 32-bit value, passes as quantize, so the error moves on to mirror; one more is refused at
// quantize itself. The key callback_url is not read, so its wrong type goes unnoticed, unlike
// callbackUrl. The mirror texts are given a length of 21, which is 18 characters, a NUL and two
// more, since a plain literal would end at the NUL.
TEST_F(DispatcherTest, ArgumentsAreReadByTypeAndKey) {
  struct Case {
    const char* command;
    json args;
    const char* key_in_error;  // nullptr: the arguments were accepted
  };
  // A later argument of the wrong type shows that the earlier ones were
  // accepted without running the body (arguments are read in order).
  const std::vector<Case> cases = {
      {"open_external_url", json::object(), "url"},
      {"open_external_url", {{"url", 5}}, "url"},
      {"open_external_url", {{"url", nullptr}}, "url"},
      {"prepare_local_model", {{"quantize", "4"}}, "quantize"},
      {"prepare_local_model", {{"quantize", 4.5}}, "quantize"},
      {"prepare_local_model", {{"quantize", 4.0}}, "quantize"},
      {"prepare_local_model", {{"quantize", -1}}, "quantize"},
      {"prepare_local_model", {{"quantize", 4294967296ULL}}, "quantize"},
      {"prepare_local_model", {{"quantize", 4294967295ULL}, {"mirror", 5}}, "mirror"},
      {"prepare_local_model", {{"quantize", 0}, {"mirror", true}}, "mirror"},
      {"prepare_local_model", {{"quantize", nullptr}, {"mirror", json::array()}}, "mirror"},
      {"prepare_local_video_model", {{"mirror", 1}}, "mirror"},
      {"prepare_local_model", {{"mirror", std::string("http://127.0.0.1:1\0/x", 21)}}, "mirror"},
      {"prepare_local_video_model", {{"mirror", std::string("http://127.0.0.1:1\0/x", 21)}}, "mirror"},
      {"start_desktop_auth", {{"provider", "google"}}, "origin"},
      {"start_desktop_auth", {{"origin", "https://x"}}, "provider"},
      {"start_desktop_auth", {{"origin", "https://x"}, {"provider", 7}}, "provider"},
      {"start_desktop_auth", {{"origin", "ftp://x"}, {"provider", "p"}, {"callbackUrl", 1}}, "callbackUrl"},
      {"start_desktop_auth", {{"origin", "ftp://x"}, {"provider", "p"}, {"callback_url", 1}}, nullptr},
      {"start_desktop_auth", {{"origin", "ftp://x"}, {"provider", "p"}, {"callbackUrl", nullptr}}, nullptr},
      {"local_generate_image", json::object(), "payload"},
      {"local_generate_image", {{"payload", 5}}, "payload"},
      {"local_generate_image", {{"payload", json::object()}}, "payload"},
      {"local_generate_video", {{"payload", "text"}}, "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const CommandOutcome outcome = call(c.command, c.args);
    ASSERT_FALSE(outcome.ok());
    const std::string prefix = "invalid args `";
    if (c.key_in_error == nullptr) {
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // error begins with the prefix.
      EXPECT_NE(outcome.error().rfind(prefix, 0), 0U) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error().rfind(prefix + c.key_in_error + "` for command `" + c.command + "`: ", 0), 0U)
          << outcome.error();
    }
  }
  // No row gave open_external_url a usable address, so a recorded one would mean the body ran
  // despite bad arguments.
  EXPECT_TRUE(app_.opened_urls().empty());
}

TEST_F(DispatcherTest, PayloadReaderErrorIsFramedAsArgumentError) {
  // The expected text is built from the reader's own error for the same payload, so this pins the
  // framing around the message and not the reader's wording.
  const CommandOutcome outcome = call("local_generate_image", {{"payload", {{"width", 5}}}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "invalid args `payload` for command `local_generate_image`: " +
                read_local_generate_payload(json{{"width", 5}}).error());
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Covers changed case, spaces on either side, a plugin prefix, a shortened name, a lengthened
  // name and the empty name; a match that trims, folds case or compares only a prefix would accept
  // one of them.
  for (const char* name : {"Get_desktop_info", "GET_DESKTOP_INFO", " get_desktop_info", "get_desktop_info ",
                           "plugin:app|get_desktop_info", "get_desktop", "get_desktop_info_", ""}) {
    SCOPED_TRACE(name);
    Answers answers;
    // For an unknown name, false is the whole reply and the callback stays unused, so whoever
    // dispatches must produce the answer; command_not_found below gives a text for it.
    EXPECT_FALSE(dispatch(app_, state_, name, json::object(), answers.collector()));
    EXPECT_FALSE(is_desktop_command(name));
    EXPECT_EQ(answers.count(), 0U);
  }
  EXPECT_EQ(command_not_found("Get_desktop_info"), "command Get_desktop_info not found");
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeReturning) {
  for (const char* name : {"get_desktop_info", "cancel_local_model_download", "cancel_local_video_model_download",
                           "delete_local_model", "delete_local_video_model", "open_external_url"}) {
    SCOPED_TRACE(name);
    Answers answers;
    // The url is there for open_external_url; the other five commands have to accept the unused
    // key.
    ASSERT_TRUE(dispatch(app_, state_, name, {{"url", "https://example.test/"}}, answers.collector()));
    // Reads the count without waiting, so an answer that arrived from another thread after
    // dispatch returned could fail here.
    EXPECT_EQ(answers.count(), 1U);
  }
}

TEST_F(DispatcherTest, TwoAsynchronousCallsAreBothAnswered) {
  Answers answers;
  ASSERT_TRUE(dispatch(app_, state_, "local_engine_status", json::object(), answers.collector()));
  // Null arguments must work like an empty object for a command that needs none. Both calls share
  // one collector, and the checks do not depend on which answer comes first.
  ASSERT_TRUE(dispatch(app_, state_, "local_engine_status", nullptr, answers.collector()));
  ASSERT_TRUE(answers.wait_for(2));
  for (const CommandOutcome& outcome : answers.all()) {
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(json::parse(outcome.value()).is_object());
  }
}

TEST_F(DispatcherTest, ArgumentsThatAreNotAnObjectAreRefused) {
  // The command takes no arguments that could be wrong by themselves, so the failure comes from
  // the array standing where an object is expected.
  const CommandOutcome outcome = call("get_desktop_info", json::array({1, 2}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("get_desktop_info"), std::string::npos);
}

TEST_F(DispatcherTest, OpenExternalUrlPassesTheUrlUnchangedAndItsError) {
  // The capital letter, the inner space and the two trailing spaces would show any normalising or
  // trimming on the way to the app.
  const std::string url = "https://Example.test/a b?q=1#f  ";
  const CommandOutcome opened = call("open_external_url", {{"url", url}, {"extra", 1}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Success without a result is answered as the JSON text null, not as an empty string.
  EXPECT_EQ(opened.value(), "null");
  EXPECT_EQ(app_.opened_urls(), std::vector<std::string>{url});

  // From here on the app refuses each address, and its message has to come back word for word as
  // the command's error.
  app_.open_url_error = "No application is registered as handling this file";
  const CommandOutcome refused = call("open_external_url", {{"url", "mailto:nobody"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "No application is registered as handling this file");
}

// The opener's scope: what the page's own opener command may open, the host's
// link command may open too, and nothing else reaches the system.
TEST_F(DispatcherTest, OpenExternalUrlOpensOnlyWhatTheOpenerMay) {
  struct Case {
    std::string url;
    bool opens;
  };
  // Schemes are matched as written: upper-case HTTPS, a leading space and https: without the two
  // slashes are refused, although a browser would accept them.
  const std::vector<Case> cases = {
      {"https://example.test/", true},
      {"http://localhost:3000/x", true},
      {"mailto:someone@example.test", true},
      {"tel:+15550100", true},
      {"file:///home/u/notes.txt", false},
      {"smb://attacker.example/share", false},
      {"ssh://attacker.example/", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.test/", false},
      {" https://example.test/", false},
      {"https:example.test", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The app keeps its list across rows, so each row is judged by growth: one more entry when the
    // address opens, none when it is refused.
    const std::size_t before = app_.opened_urls().size();
    const CommandOutcome outcome = call("open_external_url", {{"url", c.url}});
    if (c.opens) {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(app_.opened_urls().size(), before + 1);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), "Not allowed to open url " + c.url);
      EXPECT_EQ(app_.opened_urls().size(), before);
    }
  }
}

TEST_F(DispatcherTest, OpenExternalUrlRefusesANulByte) {
  // The length is explicit because a plain literal would end at the NUL: 21 characters before it,
  // the NUL itself and 18 after it make 40.
  const std::string url("https://example.test/\0file:///etc/passwd", 40);
  const CommandOutcome outcome = call("open_external_url", {{"url", url}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "invalid args `url` for command `open_external_url`: the text holds a NUL byte");
  EXPECT_TRUE(app_.opened_urls().empty());
}

// What one model set's commands may touch: its folder, its record, its flags and its event.
struct ModelSet {
  const char* name;
  std::filesystem::path folder;
  // The record and the two flags must be the ones inside the engine state, since arrange writes
  // through them and the commands are expected to see the result.
  SharedProgress progress;
  SharedFlag downloading;
  SharedFlag cancel;
  std::string event;
  DownloadProgress idle;
  std::uintmax_t marker_bytes;  // of the marker file in its folder; the two sets' differ
};

// The last value, 11 here and 22 for the video set, returns as freedBytes when the set is deleted,
// so a delete that measured the wrong folder shows in its answer.
ModelSet image_set(EngineState& state, const std::filesystem::path& models) {
  return {"image",
          model_paths(models).model_dir,
          state.image_progress,
          state.image_downloading,
          state.image_cancel_requested,
          std::string(kImageProgressEvent),
          idle_image_progress(),
          11};
}

ModelSet video_set(EngineState& state, const std::filesystem::path& models) {
  return {"video",
          video_model_paths(models).model_dir,
          state.video_progress,
          state.video_downloading,
          state.video_cancel_requested,
          std::string(kVideoProgressEvent),
          idle_video_progress(),
          22};
}

// A record no command writes by itself, different for each set; "downloading"
// so that a cancel changes it too.
DownloadProgress recognisable_progress(const ModelSet& set) {
  DownloadProgress progress = set.idle;
  progress.status = "downloading";
  // Gives 1011 for the image set and 1022 for the video set, so a record copied from one set to
  // the other is noticed.
  progress.downloaded_bytes = 1000 + set.marker_bytes;
  progress.percent = 12.5;
  progress.speed_bytes_per_sec = 77;
  progress.current_file = std::string(set.name) + "-part.bin";
  progress.files_completed = 1;
  return progress;
}

// The set's folder holds only a marker file (so the set is incomplete), its
// record is recognisable and its flags are down.
void arrange(const ModelSet& set) {
  // The rows share one models folder, so whatever the previous row left there, even a deleted
  // folder, is put right first.
  std::filesystem::remove_all(set.folder);
  std::filesystem::create_directories(set.folder);
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before a command measures them.
  std::ofstream(set.folder / "marker.txt") << std::string(set.marker_bytes, 'm');
  *set.progress->lock() = recognisable_progress(set);
  set.downloading->store(false);
  set.cancel->store(false);
}

// Records are compared in their JSON form, which prints readably.
json record(const DownloadProgress& progress) { return progress_json(progress); }
// The temporary returned by lock lives until the whole expression ends, so the conversion to JSON
// happens before it is released.
json record_of(const ModelSet& set) { return record(*set.progress->lock()); }

// The six commands that act on one model set, by the names the page sends:
// each acts on its own set, and the other set's folder, record, flags and
// event stay as they were.
TEST_F(DispatcherTest, EachModelSetCommandActsOnItsOwnSetOnly) {
  // Nothing listens on the port, so a download fails at its first request.
  // The base names the model hub, so that every file's URL (the video set's
  // have no CDN path) takes the hub's form on this base and stays on loopback.
  const testing::PortReservation closed_port;
  ASSERT_NE(closed_port.port(), 0);
  const std::string mirror =
      "http://127.0.0.1:" + std::to_string(closed_port.port()) + "/" + source_host(DownloadSources{}.model_hub);
  enum class Action { prepare, cancel, remove };
  struct Row {
    const char* command;
    bool video;  // the set it acts on
    Action action;
    json args;
    json answer;
  };
  // The answers to the prepare commands say downloading even though the download is bound to fail:
  // they report the start, and the failure appears later in the record.
  const std::vector<Row> rows = {
      {"prepare_local_model", false, Action::prepare, {{"mirror", mirror}},
       {{"quantize", 4}, {"status", "downloading"}}},
      {"prepare_local_video_model", true, Action::prepare, {{"mirror", mirror}}, {{"status", "downloading"}}},
      {"cancel_local_model_download", false, Action::cancel, json::object(), {{"cancelled", true}}},
      {"cancel_local_video_model_download", true, Action::cancel, json::object(), {{"cancelled", true}}},
      {"delete_local_model", false, Action::remove, json::object(), {{"deleted", true}, {"freedBytes", 11}}},
      {"delete_local_video_model", true, Action::remove, json::object(), {{"deleted", true}, {"freedBytes", 22}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Made anew for each row, so event lists and flags start empty. Both are destroyed at the end
    // of the row, which is why no download may still be running then.
    testing::RecordingApp app;
    EngineState state;
    const ModelSet own = row.video ? video_set(state, models_) : image_set(state, models_);
    const ModelSet other = row.video ? image_set(state, models_) : video_set(state, models_);
    arrange(own);
    arrange(other);

    const CommandOutcome outcome = call(app, state, row.command, row.args);
    // A failed EXPECT lets the row go on to the wait below; an ASSERT would return at once and
    // destroy the state under a download that may be running.
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (outcome.ok()) {
      EXPECT_EQ(json::parse(outcome.value()), row.answer);
    }
    // A download task started by mistake for either set ends before the state it holds goes away.
    if (!testing::wait_until([&] { return !own.downloading->load() && !other.downloading->load(); },
                             std::chrono::seconds(30))) {
      // Returning from the test would destroy the app and the state while a task may still use
      // them, so the whole process ends instead.
      testing::fail_and_end_process(std::string(row.command) + ": a download did not end within 30 s");
    }

    const auto own_events = app.events_named(own.event);
    switch (row.action) {
      case Action::prepare: {
        // Read only after the wait above, once the downloading flag is down, so this is the final
        // record, and the last event must carry the same values.
        const DownloadProgress after = *own.progress->lock();
        EXPECT_EQ(after.status, "error");
        EXPECT_TRUE(after.error.has_value());
        EXPECT_FALSE(own_events.empty());
        if (!own_events.empty()) {
          EXPECT_EQ(own_events.back().payload, progress_event_payload(after));
        }
        // The download ended by failing, not by a request to stop, so the flag stays down.
        EXPECT_FALSE(own.cancel->load());
        break;
      }
      case Action::cancel: {
        // Only the status and the speed may differ from the arranged record; the byte count, the
        // 12.5 percent and the current file stay. This holds although the downloading flag was
        // down when the cancel came.
        DownloadProgress cancelled = recognisable_progress(own);
        cancelled.status = "cancelled";
        cancelled.speed_bytes_per_sec = 0;
        EXPECT_TRUE(own.cancel->load());
        EXPECT_EQ(record_of(own), record(cancelled));
        EXPECT_EQ(own_events.size(), 1U);
        if (!own_events.empty()) {
          EXPECT_EQ(own_events[0].payload, progress_event_payload(cancelled));
        }
        break;
      }
      // The whole folder goes, including the marker file that is no model file, and the one event
      // carries the idle record.
      case Action::remove:
        EXPECT_FALSE(std::filesystem::exists(own.folder));
        EXPECT_EQ(record_of(own), record(own.idle));
        EXPECT_EQ(own_events.size(), 1U);
        if (!own_events.empty()) {
          EXPECT_EQ(own_events[0].payload, progress_event_payload(own.idle));
        }
        EXPECT_FALSE(own.cancel->load());
        break;
    }

    std::error_code ec;
    // With an error code, file_size does not throw for a missing file but returns the largest
    // value, so a deleted marker fails the comparison and the message gives the reason.
    EXPECT_EQ(std::filesystem::file_size(other.folder / "marker.txt", ec), other.marker_bytes)
        << "the " << other.name << " set's folder was touched: " << ec.message();
    EXPECT_EQ(record_of(other), record(recognisable_progress(other)))
        << "the " << other.name << " set's record changed";
    EXPECT_FALSE(other.downloading->load());
    EXPECT_FALSE(other.cancel->load()) << "the " << other.name << " set's download was asked to stop";
    EXPECT_TRUE(app.events_named(other.event).empty()) << "an event went out for the " << other.name << " set";
  }
}

}  // namespace
}  // namespace corvalent
