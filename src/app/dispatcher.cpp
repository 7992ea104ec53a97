#include "app/dispatcher.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/cancel_delete.h"
#include "app/desktop_auth.h"
#include "app/desktop_info.h"
#include "app/preparation.h"
#include "engine/engine_status.h"
#include "engine/image_generation.h"
#include "engine/video_generation.h"
#include "models/engine_state.h"
#include "shell/system_handoff.h"
#include "util/runtime.h"

namespace corvalent {
namespace {

using nlohmann::json;

// The page's argument object of one call, read key by key.
class Args {
 public:
  Args(std::string_view command, const json& object) : command_(command), object_(object) {}

  Result<std::string> required_string(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) return missing(key);
    if (!value->is_string()) return wrong_type(key, "a string", *value);
    return value->get<std::string>();
  }

  Result<std::optional<std::string>> optional_string(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return wrong_type(key, "a string", *value);
    return std::optional<std::string>(value->get<std::string>());
  }

  // As optional_string, for a text the host hands on to a C API (a URL):
  // one holding a NUL byte is refused, since the API would read less of it.
  Result<std::optional<std::string>> optional_string_without_nul(const char* key) const {
    auto value = optional_string(key);
    if (value && value->has_value()) {
      if (auto refusal = nul_byte_refusal(command_, key, **value)) return err(*refusal);
    }
    return value;
  }

  // Only a JSON integer from 0 to 4294967295: no fraction, no string of digits.
  Result<std::optional<std::uint32_t>> optional_u32(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
    if (value->is_number_integer()) {
      const bool fits = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 0xFFFFFFFFULL
                                                    : value->get<std::int64_t>() >= 0 &&
                                                          value->get<std::int64_t>() <= 0xFFFFFFFFLL;
      if (fits) return std::optional<std::uint32_t>(value->get<std::uint32_t>());
      return err(invalid_args(command_, key, "integer " + value->dump() + " is out of range for u32"));
    }
    return wrong_type(key, "an integer from 0 to 4294967295", *value);
  }

  // A required value handed to a record reader; its error is framed as ours.
  template <class Reader>
  auto record(const char* key, Reader reader) const -> decltype(reader(std::declval<const json&>())) {
    const json* value = find(key);
    if (value == nullptr) return missing(key);
    auto read = reader(*value);
    if (!read) return err(invalid_args(command_, key, read.error()));
    return read;
  }

 private:
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  Error missing(const char* key) const {
    return err(invalid_args(command_, key, "command " + std::string(command_) + " missing required key " + key));
  }
  Error wrong_type(const char* key, const char* expected, const json& value) const {
    return err(invalid_args(command_, key, std::string("expected ") + expected + ", found " + value.type_name()));
  }

  std::string_view command_;
  const json& object_;
};

CommandOutcome outcome(const json& value) { return to_json_text(value); }
CommandOutcome outcome(const Result<json>& result) {
  if (!result) return err(result.error());
  return to_json_text(result.value());
}

using Body = CommandOutcome (*)(AppHandle&, EngineState&, const Args&);

struct Command {
  std::string_view name;
  bool asynchronous;
  Body body;
};

const std::array<Command, 12> kCommands = {{
    {"get_desktop_info", false,
     [](AppHandle& app, EngineState& state, const Args&) -> CommandOutcome {
       return to_json_text(get_desktop_info(app, state));
     }},
    {"local_engine_status", true,
     [](AppHandle& app, EngineState& state, const Args&) { return outcome(local_engine_status(app, state)); }},
    {"local_generate_image", true,
     [](AppHandle& app, EngineState& state, const Args& args) -> CommandOutcome {
       auto payload = args.record("payload", read_local_generate_payload);
       if (!payload) return err(payload.error());
       return outcome(local_generate_image(app, state, payload.value()));
     }},
    {"local_generate_video", true,
     [](AppHandle& app, EngineState& state, const Args& args) -> CommandOutcome {
       auto payload = args.record("payload", read_local_video_generate_payload);
       if (!payload) return err(payload.error());
       return outcome(local_generate_video(app, state, payload.value()));
     }},
    {"prepare_local_model", true,
     [](AppHandle& app, EngineState& state, const Args& args) -> CommandOutcome {
       auto quantize = args.optional_u32("quantize");
       if (!quantize) return err(quantize.error());
       auto mirror = args.optional_string_without_nul("mirror");
       if (!mirror) return err(mirror.error());
       return outcome(prepare_local_model(app, state, quantize.value(), std::move(mirror.value())));
     }},
    {"prepare_local_video_model", true,
     [](AppHandle& app, EngineState& state, const Args& args) -> CommandOutcome {
       auto mirror = args.optional_string_without_nul("mirror");
       if (!mirror) return err(mirror.error());
       return outcome(prepare_local_video_model(app, state, std::move(mirror.value())));
     }},
    {"cancel_local_model_download", false,
     [](AppHandle& app, EngineState& state, const Args&) { return outcome(cancel_local_model_download(app, state)); }},
    {"cancel_local_video_model_download", false,
     [](AppHandle& app, EngineState& state, const Args&) {
       return outcome(cancel_local_video_model_download(app, state));
     }},
    {"delete_local_model", false,
     [](AppHandle& app, EngineState& state, const Args&) { return outcome(delete_local_model(app, state)); }},
    {"delete_local_video_model", false,
     [](AppHandle& app, EngineState& state, const Args&) { return outcome(delete_local_video_model(app, state)); }},
    {"open_external_url", false,
     [](AppHandle& app, EngineState&, const Args& args) -> CommandOutcome {
       auto url = args.required_string("url");
       if (!url) return err(url.error());
       return outcome(open_external_url(app, url.value()));
     }},
    {"start_desktop_auth", true,
     [](AppHandle& app, EngineState&, const Args& args) -> CommandOutcome {
       auto origin = args.required_string("origin");
       if (!origin) return err(origin.error());
       auto provider = args.required_string("provider");
       if (!provider) return err(provider.error());
       auto callback_url = args.optional_string("callbackUrl");
       if (!callback_url) return err(callback_url.error());
       return outcome(start_desktop_auth(app, origin.value(), provider.value(), callback_url.value()));
     }},
}};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs one body; an escaped exception becomes the call's error instead of
// leaving the call unanswered.
CommandOutcome run_body(const Command& command, AppHandle& app, EngineState& state, const json& args) {
  if (!args.is_object()) {
    return err("invalid args for command `" + std::string(command.name) + "`: expected a JSON object, found " +
               args.type_name());
  }
  try {
    return command.body(app, state, Args(command.name, args));
  } catch (const std::exception& e) {
    return err("command " + std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    return err("command " + std::string(command.name) + " failed");
  }
}

}  // namespace

bool is_desktop_command(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch(AppHandle& app, EngineState& state, std::string_view name, nlohmann::json args, AnswerFn answer) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (args.is_null()) args = json::object();
  if (!command->asynchronous) {
    answer(run_body(*command, app, state, args));
    return true;
  }
  // The answer function moves into the task only once the task exists, so a
  // task that cannot start still answers its call.
  auto shared_answer = std::make_shared<AnswerFn>(std::move(answer));
  auto started = runtime::try_spawn([command, &app, &state, args = std::move(args), shared_answer] {
    (*shared_answer)(run_body(*command, app, state, args));
  });
  if (!started) {
    (*shared_answer)(err("command " + std::string(command->name) + " failed: its task could not start: " +
                         started.error()));
  }
  return true;
}

}  // namespace corvalent
