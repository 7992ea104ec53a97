// The desktop application: built from the application context, it owns the
// "main" window, the command channel and the event loop.
//
// Main thread: build() and run() must be called on the thread that runs the
// GTK loop; the hooks run there too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "shell/app_handle.h"
#include "shell/command_types.h"
#include "util/result.h"

namespace corvalent {

enum class Plugin { kOpener, kProcess };

// kExitRequested: the last window closed or the page asked to exit; kExit:
// the event loop has ended and the process is about to end.
enum class RunEvent { kExitRequested, kExit };

// The desktop commands behind the channel (the dispatcher).
struct CommandHandler {
  std::function<bool(std::string_view)> knows;
  // Answers exactly once, from any thread; called on the main thread.
  std::function<void(AppHandle&, std::string_view, nlohmann::json, AnswerFn)> run;
};

// Additions for test and benchmark hosts only: scripts added to every top
// frame after the bridge, and commands granted wherever get_desktop_info is,
// each run on its own task.
struct ShellExtensions {
  std::vector<std::string> page_scripts;
  std::map<std::string, std::function<CommandOutcome(const nlohmann::json&)>, std::less<>> commands;
};

class App;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  // Runs once on the main thread when the loop is ready; page commands wait for it.
  AppBuilder& setup(std::function<void(AppHandle&)> hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& extensions(ShellExtensions extensions);

  // Opens the display, creates the "main" window and starts loading its
  // first page. The error describes why (no display, no random key).
  Result<std::unique_ptr<App>> build(ApplicationContext context);

 private:
  std::set<Plugin> plugins_;
  std::function<void(AppHandle&)> setup_;
  CommandHandler handler_;
  ShellExtensions extensions_;
};

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();

  AppHandle& handle();

  // Runs the event loop; `on_event` sees kExitRequested and then kExit once.
  // Ends the process with the requested exit status (0 when the window was
  // closed), or restarts it.
  [[noreturn]] void run(std::function<void(AppHandle&, RunEvent)> on_event);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalent
