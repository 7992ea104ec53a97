#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatcher.h"
#include "app/engine_launch.h"
#include "models/engine_state.h"
#include "net/url.h"
#include "shell/context_thread.h"
#include "util/text.h"

namespace corvalent {
namespace {

constexpr int kStartupFailureStatus = 101;

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailureStatus);
}

// The start-up URL override: any absolute URL, as the browser reads it. A
// missing variable, a value that is not UTF-8 or not a URL, are ignored
// without a message.
void apply_web_url_override(AppHandle& app) {
  const auto value = text::env_utf8("CORVALENT_WEB_URL");
  if (!value) return;
  const auto url = net::parse_url(*value);
  if (!url) return;
  app.navigate_main(url->text);
}

void setup_hook(AppHandle& app, EngineState& state) {
  engine_start_at_launch(app, state);
  apply_web_url_override(app);
}

void on_run_event(EngineState& state, RunEvent event) {
  if (event == RunEvent::kExit) engine_stop_at_exit(state);
}

}  // namespace

void run() { run(ShellExtensions{}); }

void run(ShellExtensions extensions) {
  // 1. The one EngineState; it lives until the process ends.
  auto* state = new EngineState();

  // 2-5. The builder with its plugins, the setup hook and the dispatcher;
  // the hooks hold the state.
  AppBuilder builder;
  builder.plugin(Plugin::kOpener).plugin(Plugin::kProcess);
  builder.setup([state](AppHandle& app) { setup_hook(app, *state); });
  builder.invoke_handler(CommandHandler{
      is_desktop_command, [state](AppHandle& app, std::string_view name, nlohmann::json args, AnswerFn answer) {
        AnswerFn copy = answer;
        if (!dispatch(app, *state, name, std::move(args), std::move(answer))) copy(err(command_not_found(name)));
      }});
  builder.extensions(std::move(extensions));

  // 6. The context, on its own thread.
  auto context = build_context_on_thread(build_application_context);
  if (!context) fail_startup(context.error());

  // 7. The application.
  auto app = builder.build(std::move(context.value()));
  if (!app) fail_startup("error while building Corvalent Desktop: " + app.error());

  // 8. The event loop; ends the process.
  app.value()->run([state](AppHandle&, RunEvent event) { on_run_event(*state, event); });
}

}  // namespace corvalent
