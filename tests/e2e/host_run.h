// Real-window test harness: a private Xvfb display, loopback web servers
// standing in for the hosted web application, and the host process itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace httplib {
class Server;
}

namespace corvalent::e2e {

using namespace std::chrono_literals;

using testing::TempFolder;

// An Xvfb server on a free display number; stopped when destroyed.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A page server on 127.0.0.1:`port` (reached as localhost or 127.0.0.1).
// Serves fixed pages (GET) and fixed answers (POST), and collects what pages
// POST to /report. GET /gate answers only once the test calls open_gate(), so
// a page can wait there until the test has looked at the world.
class WebServer {
 public:
  WebServer(int port, std::map<std::string, std::string> pages, std::map<std::string, std::string> post_answers = {});
  ~WebServer();
  bool ok() const { return listening_; }
  // The next report body, waiting up to `timeout`.
  std::optional<std::string> next_report(std::chrono::milliseconds timeout);
  // Lets every waiting and later GET /gate through.
  void open_gate();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool listening_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> reports_;
  bool gate_open_ = false;
};

// One run of a host binary with the test environment; killed when destroyed.
class HostProcess {
 public:
  // `env` is added to (and overrides) the base environment: HOME and the XDG
  // folders in a fresh temporary folder, the models folder beside them, no
  // proxies, WebKit settings for Xvfb. An empty value removes the variable.
  HostProcess(const std::string& binary, std::map<std::string, std::string> env);
  ~HostProcess();

  // The exit status, or none when it has not ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  const std::filesystem::path& models_dir() const { return models_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path root_;
  std::filesystem::path models_;
};

// The top-level window titled `title` on `display`, as the X server sees it.
struct WindowFacts {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};
std::optional<WindowFacts> wait_for_window(const std::string& display, const std::string& title,
                                           std::chrono::milliseconds timeout);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
bool close_window(const std::string& display, const std::string& title);

// Live processes whose parent is `parent` and whose command name is `name`.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);
// True once `pid` names no process at all (not even one left unreaped).
bool process_gone(pid_t pid);
// The command name of a live process, empty when there is none.
std::string process_name(pid_t pid);

// The text of a file under /proc; empty when it cannot be read (a process may
// end, and its files vanish, at any moment while they are read).
std::string read_proc_file(const std::string& path);

// Runs a command line; its exit status and standard output.
std::pair<int, std::string> run_command(const std::string& command_line);

}  // namespace corvalent::e2e
