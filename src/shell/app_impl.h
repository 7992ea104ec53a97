// The application's insides, shared by app.cpp and shell_commands.cpp only.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/command_channel.h"
#include "shell/gtk_app_handle.h"
#include "shell/main_window.h"

namespace corvalent {

struct App::Impl {
  ApplicationContext context;
  std::set<Plugin> plugins;
  std::function<void(AppHandle&)> setup;
  CommandHandler handler;
  ShellExtensions extensions;

  std::unique_ptr<MainWindow> window;
  std::unique_ptr<GtkAppHandle> handle;
  std::unique_ptr<CommandChannel> channel;

  // Page requests that arrived before the setup hook returned.
  bool setup_done = false;
  std::vector<std::function<void()>> deferred;

  std::function<void(AppHandle&, RunEvent)> on_event;
  int exit_code = 0;
  bool restart = false;

  // Ends the loop after the current callback: closes the window, whose
  // destruction reports the exit request and quits the loop.
  void request_exit(int code, bool restart_after);
};

// The commands the shell serves itself (events, app, window, opener, process).
bool knows_shell_command(const App::Impl& app, std::string_view name);
void run_shell_command(App::Impl& app, std::string_view name, const nlohmann::json& args, AnswerFn answer);

}  // namespace corvalent
