/*
 * Runs a host binary on a private X display against loopback web servers, and lets a test watch it
 * from outside through its exit status, stderr, windows and /proc entries. The display has to
 * exist first, since its name goes to the host in the environment and to the window functions as
 * an argument. Constructors fork the processes and destructors stop and reap them, so object
 * lifetimes decide the order of teardown. In WebServer, request handlers and the test thread meet
 * at one mutex and one condition variable, which guard the report queue and the gate flag.
 */
#include "host_run.h"

// Before Xlib, whose macros (Success, None, ...) clash with its names.
#include <httplib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace corvalent::e2e {
namespace fs = std::filesystem;

namespace {

// True means pid has been reaped and status is filled, so it must not be waited for again. False
// covers both a time-out and a waitpid error. The process is checked before the clock, so a zero
// timeout still gets one look.
bool wait_pid(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void stop_process(pid_t pid) {
  // A failed fork leaves -1, and kill would take -1 as every process it may signal and 0 as the
  // caller's own group.
  if (pid <= 0) return;
  int status = 0;
  kill(pid, SIGTERM);
  if (wait_pid(pid, 10s, status)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no display behind
    close(fds[0]);
    // pipe() sets no close-on-exec flag, so the write end stays open in Xvfb under this same
    // number.
    const std::string fd = std::to_string(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    dup2(devnull, STDOUT_FILENO);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers the child copied from the test process.
    _exit(127);
  }
  // While the parent held a write end, the read loop below would never see end of file if Xvfb
  // failed to start.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // Xvfb picks a free number and writes it with a newline once it is ready: "99" becomes ":99". If
  // it ends without writing, the name stays empty and ok() is false.
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { stop_process(pid_); }

WebServer::WebServer(int port, std::map<std::string, std::string> pages, std::map<std::string, std::string> post_answers)
    : server_(std::make_unique<httplib::Server>()) {
  for (auto& [path, answer] : post_answers) {
    // The answer is captured by copy because the maps are gone once the constructor returns, while
    // handlers run later.
    server_->Post(path, [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
  }
  for (auto& [path, html] : pages) {
    server_->Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
    std::lock_guard lock(mutex_);
    reports_.push_back(req.body);
    changed_.notify_all();
  });
  server_->Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so reports still come in while a page is held here. The flag is
    // read again under the lock to tell an opened gate from a time-out.
    changed_.wait_for(lock, 120s, [&] { return gate_open_; });
    res.set_content(gate_open_ ? "open" : "timed out", "text/plain");
  });
  // A browser sends this preflight before a cross-origin POST with a JSON content type, and makes
  // the POST only if the header is allowed.
  server_->Options("/report", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.status = 204;
  });
  // The web ports are shared with other test runs on this machine: wait for
  // them rather than fail at once.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Binding here, apart from the accept loop in the thread, lets ok() give the final answer as
  // soon as the constructor returns.
  while (!(listening_ = server_->bind_to_port("127.0.0.1", port)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  if (listening_) thread_ = std::thread([this] { server_->listen_after_bind(); });
}

WebServer::~WebServer() {
  // Comes before the join, which a handler still waiting at the gate could hold up for as long as
  // 120 s.
  open_gate();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void WebServer::open_gate() {
  std::lock_guard lock(mutex_);
  gate_open_ = true;
  changed_.notify_all();
}

std::optional<std::string> WebServer::next_report(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The gate shares this condition variable, so the predicate filters out its wake-ups. A report
  // already queued is returned at once, even with a zero timeout.
  if (!changed_.wait_for(lock, timeout, [&] { return !reports_.empty(); })) return std::nullopt;
  std::string report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

// Builds the environment in layers, each overriding the one before: inherited variables, removals,
// fixed test values, then the caller's env.
HostProcess::HostProcess(const std::string& binary, std::map<std::string, std::string> env) {
  root_ = testing::make_temp_folder("e2e-host");
  models_ = root_ / "models";
  fs::create_directories(models_);
  fs::create_directories(root_ / "runtime");
  // The XDG rules require a runtime folder that only its owner can access.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                            "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "CORVALENT_MODEL_MIRROR"}) {
    vars.erase(proxy);
  }
  vars["HOME"] = root_.string();
  vars["XDG_DATA_HOME"] = (root_ / "data").string();
  vars["XDG_CACHE_HOME"] = (root_ / "cache").string();
  vars["XDG_CONFIG_HOME"] = (root_ / "config").string();
  vars["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  // A session bus that is not there: without any address GLib would
  // autolaunch one for the display (dbus-launch), which outlives the host.
  vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-session-bus").string();
  vars["CORVALENT_MODELS_DIR"] = models_.string();
  vars["CORVALENT_SD_SERVER_BIN"] = (root_ / "no-engine").string();
  vars["NO_AT_BRIDGE"] = "1";
  vars["GSETTINGS_BACKEND"] = "memory";
  vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  vars["LIBGL_ALWAYS_SOFTWARE"] = "1";
  for (auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> entries;
  for (auto& [name, value] : vars) entries.push_back(name + "=" + value);

  const std::string err_path = (root_ / "stderr.txt").string();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no host behind
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, which must stay unchanged until execve.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A file, unlike a pipe, cannot fill up and block the host, and stderr_text() can read it at
    // any time.
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err_fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
}

HostProcess::~HostProcess() {
  // Once status_ is set the pid has been reaped and the system may have given it to another
  // process, so it must not be signalled.
  if (!status_) stop_process(pid_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  int status = 0;
  if (!wait_pid(pid_, timeout, status)) return std::nullopt;
  // Death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string HostProcess::stderr_text() const {
  std::ifstream in(root_ / "stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Looks only at direct children of the root window and needs an exact title; 0 means no match.
Window find_window(Display* display, const std::string& title) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    // GTK's hidden client-leader window carries the same name; only the
    // mapped one is the window.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<WindowFacts> wait_for_window(const std::string& display_name, const std::string& title,
                                           std::chrono::milliseconds timeout) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  std::optional<WindowFacts> facts;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!facts && std::chrono::steady_clock::now() < deadline) {
    const Window window = find_window(display, title);
    XWindowAttributes attributes;
    if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
      XSizeHints hints{};
      long supplied = 0;
      // The hints start zeroed, so a window that sets none leaves PMinSize clear and its minimum
      // size is reported as 0 by 0.
      XGetWMNormalHints(display, window, &hints, &supplied);
      facts = WindowFacts{attributes.width, attributes.height, (hints.flags & PMinSize) ? hints.min_width : 0,
                          (hints.flags & PMinSize) ? hints.min_height : 0};
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  XCloseDisplay(display);
  return facts;
}

// True means the window was found and the request sent, not that it has closed. It looks once,
// without waiting for the window to appear.
bool close_window(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const Window window = find_window(display, title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Zombies, state Z, are left out. The kernel cuts command names to 15 characters, so a longer
    // name never matches.
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(static_cast<pid_t>(std::stol(id)));
    }
  }
  return found;
}

// Signal 0 only tests for existence. Other errors, such as EPERM, mean that the process is there.
bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

std::string process_name(pid_t pid) {
  const std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  return comm.substr(0, comm.find('\n'));
}

std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    // Files under /proc report no useful size, so this reads until end of file. An error midway
    // returns the text read so far.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The shell interprets the line, so quoting is up to the caller. The status is -1 both when popen
// fails and when the shell dies from a signal.
std::pair<int, std::string> run_command(const std::string& command_line) {
  FILE* pipe = popen(command_line.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace corvalent::e2e
