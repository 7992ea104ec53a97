// The dispatcher's reading of a command's arguments, through dispatch itself.
// Only commands whose bodies stay on this machine are run: the models folder
// is empty and no engine is installed, so the engine commands end right after
// their arguments are read, and the downloads and sign-in never start.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "fuzz_support.h"
#include "models/engine_state.h"
#include "support/quiet_app.h"
#include "util/bounded_json.h"

namespace {

using namespace corvalent;
using nlohmann::json;

constexpr std::string_view kCommands[] = {
    "local_generate_image",        "local_generate_video",
    "open_external_url",           "get_desktop_info",
    "cancel_local_model_download", "cancel_local_video_model_download",
    "delete_local_model",          "delete_local_video_model",
};

std::string models_folder;

void use_empty_machine() {
  char folder[] = "/tmp/corvalent-fuzz-models-XXXXXX";
  FUZZ_CHECK(::mkdtemp(folder) != nullptr);
  models_folder = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(models_folder, ignored);
  });
  ::setenv("CORVALENT_MODELS_DIR", folder, 1);
  ::setenv("CORVALENT_SD_SERVER_BIN", "/nonexistent/sd-server", 1);
  ::unsetenv("CORVALENT_MODEL_MIRROR");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  use_empty_machine();
  return 0;
}

// Input: one byte choosing the command, then its argument object's JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::QuietApp app;
  static EngineState state;
  if (size == 0) return 0;
  const std::string_view name = kCommands[data[0] % std::size(kCommands)];
  auto args = bounded_json::parse<json>(fuzz::as_text(data + 1, size - 1));
  if (!args) return 0;

  auto answered = std::make_shared<std::promise<CommandOutcome>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  FUZZ_CHECK(dispatch(app, state, name, std::move(args.value()), [answered, calls](CommandOutcome outcome) {
    FUZZ_CHECK(calls->fetch_add(1) == 0);
    answered->set_value(std::move(outcome));
  }));
  const CommandOutcome outcome = answered->get_future().get();
  const auto body = bounded_json::parse<json>(answer_body(outcome));
  FUZZ_CHECK(body.ok());
  if (outcome.ok()) FUZZ_CHECK(bounded_json::parse<json>(outcome.value()).ok());
  // An asynchronous command answers before its task has freed its arguments.
  fuzz::wait_for_started_tasks();
  return 0;
}
