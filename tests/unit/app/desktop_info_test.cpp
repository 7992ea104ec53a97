/*
 * Checks the desktop information object: key order, fixed values, the form of its JSON text, and
 * how the engine error and the models folder reach it. Each test starts from a fresh recording app
 * and engine state, changes one input and asks for the information.
 */
#include "app/desktop_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "models/engine_state.h"
#include "shell/command_types.h"
#include "support/recording_app.h"

namespace corvalent {
namespace {

class DesktopInfoTest : public ::testing::Test {
 protected:
  // The variable belongs to the process, so a value set by an earlier test would otherwise hide
  // the folder derived from data_folder.
  void SetUp() override { unsetenv("CORVALENT_MODELS_DIR"); }
  testing::RecordingApp app_;
  EngineState state_;
};

TEST_F(DesktopInfoTest, KeysComeInDeclaredOrderWithFixedValues) {
  setenv("CORVALENT_MODELS_DIR", "/tmp/info-models", 1);
  const auto info = get_desktop_info(app_, state_);
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "arch", "chip", "ramGb", "hardwareTier",
                                            "engineBackend", "sidecarPort", "sidecarError", "modelsDir",
                                            "updaterConfigured"}));
  EXPECT_EQ(info["appVersion"], "0.1.0");
  EXPECT_EQ(info["sidecarPort"], 18421);
  EXPECT_TRUE(info["sidecarError"].is_null());
  EXPECT_EQ(info["modelsDir"], "/tmp/info-models");
  EXPECT_EQ(info["updaterConfigured"], false);
  EXPECT_TRUE(info["ramGb"].is_number_float());

  const std::string text = to_json_text(info);
  EXPECT_EQ(text.find("\": "), std::string::npos) << "compact: " << text;
  EXPECT_EQ(text.find(", \""), std::string::npos) << "compact: " << text;
  EXPECT_EQ(text.rfind("{\"appVersion\":\"0.1.0\",\"os\":", 0), 0U) << text;
  const auto ram = text.find("\"ramGb\":");
  // The first full stop after the key must come before the next key, so a whole number keeps its
  // fraction, as in 16.0.
  EXPECT_LT(text.find('.', ram), text.find(",\"hardwareTier\"")) << text;
}

TEST_F(DesktopInfoTest, SidecarErrorIsACopyOrNull) {
  *state_.last_engine_error.lock() = "Local engine binary not found";
  EXPECT_EQ(get_desktop_info(app_, state_)["sidecarError"], "Local engine binary not found");
  *state_.last_engine_error.lock() = std::nullopt;
  EXPECT_TRUE(get_desktop_info(app_, state_)["sidecarError"].is_null());

  *state_.last_engine_error.lock() = "stale";
  // The stored text must not come out of a poisoned record; the key reads null instead.
  poison(state_.last_engine_error);
  EXPECT_TRUE(get_desktop_info(app_, state_)["sidecarError"].is_null());
}

TEST_F(DesktopInfoTest, ModelsDirIsLossyUtf8) {
  app_.data_folder = std::filesystem::path("/tmp/caf\xC3\xA9-\xFF");
  const auto info = get_desktop_info(app_, state_);
  // C3 A9 is valid UTF-8 and stays; the lone FF becomes EF BF BD, the replacement character.
  EXPECT_EQ(info["modelsDir"], "/tmp/caf\xC3\xA9-\xEF\xBF\xBD/models");
  EXPECT_NO_THROW((void)to_json_text(info));
}

}  // namespace
}  // namespace corvalent
