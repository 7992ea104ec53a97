#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/image_generation.h"
#include "models/engine_state.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

using nlohmann::json;

// Collects the answers of dispatched calls, from whichever thread they come.
class Answers {
 public:
  AnswerFn collector() {
    return [this](CommandOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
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
    models_ = std::filesystem::temp_directory_path() /
              ("dispatcher-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(models_);
    setenv("CORVALENT_MODELS_DIR", models_.c_str(), 1);
    setenv("CORVALENT_SD_SERVER_BIN", (models_ / "no-engine").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(models_); }

  // Dispatches one call and waits for its one answer.
  CommandOutcome call(const std::string& name, json args) {
    Answers answers;
    EXPECT_TRUE(dispatch(app_, state_, name, std::move(args), answers.collector()));
    EXPECT_TRUE(answers.wait_for(1));
    auto all = answers.all();
    EXPECT_EQ(all.size(), 1U);
    return all.at(0);
  }

  std::filesystem::path models_;
  testing::RecordingApp app_;
  EngineState state_;
};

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
      EXPECT_NE(outcome.error().rfind(prefix, 0), 0U) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error().rfind(prefix + c.key_in_error + "` for command `" + c.command + "`: ", 0), 0U)
          << outcome.error();
    }
  }
  EXPECT_TRUE(app_.opened_urls().empty());
}

TEST_F(DispatcherTest, PayloadReaderErrorIsFramedAsArgumentError) {
  const CommandOutcome outcome = call("local_generate_image", {{"payload", {{"width", 5}}}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "invalid args `payload` for command `local_generate_image`: " +
                read_local_generate_payload(json{{"width", 5}}).error());
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Get_desktop_info", "GET_DESKTOP_INFO", " get_desktop_info", "get_desktop_info ",
                           "plugin:app|get_desktop_info", "get_desktop", "get_desktop_info_", ""}) {
    SCOPED_TRACE(name);
    Answers answers;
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
    ASSERT_TRUE(dispatch(app_, state_, name, {{"url", "https://example.test/"}}, answers.collector()));
    EXPECT_EQ(answers.count(), 1U);
  }
}

TEST_F(DispatcherTest, TwoAsynchronousCallsAreBothAnswered) {
  Answers answers;
  ASSERT_TRUE(dispatch(app_, state_, "local_engine_status", json::object(), answers.collector()));
  ASSERT_TRUE(dispatch(app_, state_, "local_engine_status", nullptr, answers.collector()));
  ASSERT_TRUE(answers.wait_for(2));
  for (const CommandOutcome& outcome : answers.all()) {
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(json::parse(outcome.value()).is_object());
  }
}

TEST_F(DispatcherTest, ArgumentsThatAreNotAnObjectAreRefused) {
  const CommandOutcome outcome = call("get_desktop_info", json::array({1, 2}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("get_desktop_info"), std::string::npos);
}

TEST_F(DispatcherTest, OpenExternalUrlPassesTheUrlUnchangedAndItsError) {
  const std::string url = "https://Example.test/a b?q=1#f  ";
  const CommandOutcome opened = call("open_external_url", {{"url", url}, {"extra", 1}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value(), "null");
  EXPECT_EQ(app_.opened_urls(), std::vector<std::string>{url});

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
  const std::string url("https://example.test/\0file:///etc/passwd", 40);
  const CommandOutcome outcome = call("open_external_url", {{"url", url}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "invalid args `url` for command `open_external_url`: the text holds a NUL byte");
  EXPECT_TRUE(app_.opened_urls().empty());
}

}  // namespace
}  // namespace corvalent
