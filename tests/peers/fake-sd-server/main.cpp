// fake-sd-server: plays the local inference server for tests.
//
// It takes the server's command line, checks that the model files it is given
// exist, "loads" them, then listens and serves health, image and video job
// submission and job status. Behaviour is chosen by environment variables:
//   FAKE_SD_ARGS_FILE      write "cwd=", "library_path=", "inherited_fds=" (descriptors beyond the
//                          standard streams it started with) and one "arg=" line per argument here
//   FAKE_SD_PORT_FILE      write the port actually bound here once listening (for --listen-port 0)
//   FAKE_SD_BODY_FILE      write the last submitted body here
//   FAKE_SD_LOAD_MS        simulated model load before the port opens (default 0)
//   FAKE_SD_HEALTH_STATUS  status of the health answer (default 200)
//   FAKE_SD_RUNNING_POLLS  polls that report "generating" before the job ends (default 2)
//   FAKE_SD_NO_PROGRESS    set: statuses carry no "progress"
//   FAKE_SD_JOB_OUTCOME    "completed" (default), "failed" or "cancelled"
//   FAKE_SD_OMIT_SEED      set: results carry no "seed"
//   FAKE_SD_OMIT_MIME      set: video results carry no "mime_type"
//   FAKE_SD_SUBMIT_STATUS  answer every submission with this status ...
//   FAKE_SD_SUBMIT_BODY    ... and this raw body (either alone keeps the other's default)
//   FAKE_SD_POLL_SCRIPT    raw job-status bodies separated by newlines, served in turn, the last repeated
//   FAKE_SD_EXIT_ON_SUBMIT set: the process exits when a job is submitted, answering nothing
//   FAKE_SD_EXIT_ON_POLL   set: the process exits at the first job poll, mid-job
// It exits by itself when the process that started it goes away.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAEAQMAAACTPww9AAAAA1BMVEUzZswgIiSpAAAAC0lEQVQI12NggAAAAAgAAS8g3TEAAAAASUVORK5CYII=";
// An EBML header declaring a WebM document.
constexpr const char* kVideoBase64 = "GkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQJChYEC";
constexpr std::int64_t kChosenSeed = 1234567;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

long env_number(const char* name, long fallback) {
  const auto value = env(name);
  return value ? std::strtol(value->c_str(), nullptr, 10) : fallback;
}

void write_file(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(temp, path);
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Options {
  std::string ip = "127.0.0.1";
  int port = 8080;
  std::vector<std::string> model_files;
};

std::optional<Options> parse_command_line(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--vae-tiling" || arg == "--offload-to-cpu") continue;
    if (arg != "--listen-ip" && arg != "--listen-port" && arg != "--diffusion-model" && arg != "--llm" &&
        arg != "--t5xxl" && arg != "--vae" && arg != "--flow-shift") {
      std::cerr << "fake-sd-server: unknown argument " << arg << "\n";
      return std::nullopt;
    }
    const auto v = value();
    if (!v) {
      std::cerr << "fake-sd-server: " << arg << " needs a value\n";
      return std::nullopt;
    }
    if (arg == "--listen-ip") options.ip = *v;
    if (arg == "--listen-port") options.port = std::atoi(v->c_str());
    if (arg == "--diffusion-model" || arg == "--llm" || arg == "--t5xxl" || arg == "--vae") {
      options.model_files.push_back(*v);
    }
  }
  return options;
}

int inherited_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::atoi(entry.path().filename().c_str()) > 2) ++count;
  }
  return count - 1;  // the listing's own descriptor
}

void record_invocation(int argc, char** argv, int inherited_fds) {
  const auto path = env("FAKE_SD_ARGS_FILE");
  if (!path) return;
  std::ostringstream out;
  out << "inherited_fds=" << inherited_fds << "\n";
  out << "cwd=" << std::filesystem::current_path().string() << "\n";
  out << "library_path=" << env("LD_LIBRARY_PATH").value_or("(unset)") << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  write_file(*path, out.str());
}

void exit_with_parent() {
  const pid_t parent = getppid();
  std::thread([parent] {
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(0);
  }).detach();
}

struct Job {
  bool video = false;
  std::int64_t seed = kChosenSeed;
  int polls = 0;
  std::int64_t started = 0;
};

class FakeServer {
 public:
  void install(httplib::Server& server) {
    server.Get("/sdcpp/v1/models/status", [](const httplib::Request&, httplib::Response& res) {
      res.status = static_cast<int>(env_number("FAKE_SD_HEALTH_STATUS", 200));
      res.set_content(R"({"loaded":true})", "application/json");
    });
    server.Post("/sdcpp/v1/img_gen", [this](const httplib::Request& req, httplib::Response& res) {
      submit(req, res, false);
    });
    server.Post("/sdcpp/v1/vid_gen", [this](const httplib::Request& req, httplib::Response& res) {
      submit(req, res, true);
    });
    server.Get(R"(/sdcpp/v1/jobs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      poll(req.matches[1], res);
    });
  }

 private:
  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  static json error_body(const std::string& code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
  }

  void submit(const httplib::Request& req, httplib::Response& res, bool video) {
    if (const auto path = env("FAKE_SD_BODY_FILE")) write_file(*path, req.body);
    if (env("FAKE_SD_EXIT_ON_SUBMIT")) _exit(3);
    const auto status = env("FAKE_SD_SUBMIT_STATUS");
    const auto body = env("FAKE_SD_SUBMIT_BODY");
    if (status || body) {
      res.status = status ? std::atoi(status->c_str()) : 202;
      res.set_content(body.value_or(R"({"id":"scripted","status":"queued"})"), "application/json");
      return;
    }
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      answer(res, 400, error_body("invalid_request", "request body is not a JSON object"));
      return;
    }
    Job job;
    job.video = video;
    if (request.contains("seed") && request["seed"].is_number_integer() && request["seed"].get<std::int64_t>() >= 0) {
      job.seed = request["seed"].get<std::int64_t>();
    }
    std::lock_guard lock(mutex_);
    const std::string id = "job-" + std::to_string(++next_id_);
    jobs_[id] = job;
    answer(res, 202, json{{"id", id}, {"status", "queued"}});
  }

  void poll(const std::string& id, httplib::Response& res) {
    if (env("FAKE_SD_EXIT_ON_POLL")) _exit(3);
    if (const auto script = env("FAKE_SD_POLL_SCRIPT")) {
      res.status = 200;
      res.set_content(scripted_status(*script), "application/json");
      return;
    }
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      answer(res, 404, error_body("not_found", "no job with id " + id));
      return;
    }
    answer(res, 200, advance(it->first, it->second));
  }

  std::string scripted_status(const std::string& script) {
    std::vector<std::string> bodies;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) bodies.push_back(line);
    if (bodies.empty()) return "";
    const std::size_t turn = scripted_turn_++;
    return bodies[std::min(turn, bodies.size() - 1)];
  }

  static json advance(const std::string& id, Job& job) {
    const int running = static_cast<int>(env_number("FAKE_SD_RUNNING_POLLS", 2));
    const bool with_progress = !env("FAKE_SD_NO_PROGRESS");
    const int poll = job.polls++;
    json status = {{"id", id}};
    if (poll == 0) {
      status["status"] = "queued";
      return status;
    }
    if (job.started == 0) job.started = now_ms();
    status["started"] = job.started;
    if (poll <= running) {
      status["status"] = "generating";
      if (with_progress) status["progress"] = {{"step", poll}, {"steps", running}};
      return status;
    }
    const std::string outcome = env("FAKE_SD_JOB_OUTCOME").value_or("completed");
    if (outcome == "failed") {
      status["status"] = "failed";
      status.update(error_body("generation_failed", "the sampler ran out of memory"));
      return status;
    }
    if (outcome == "cancelled") {
      status["status"] = "cancelled";
      return status;
    }
    status["status"] = "completed";
    status["completed"] = now_ms();
    if (with_progress) status["progress"] = {{"step", running}, {"steps", running}};
    json result = json::object();
    if (job.video) {
      result["b64_json"] = kVideoBase64;
      if (!env("FAKE_SD_OMIT_MIME")) result["mime_type"] = "video/webm";
    } else {
      result["images"] = json::array({{{"b64_json", kPngBase64}, {"index", 0}}});
    }
    if (!env("FAKE_SD_OMIT_SEED")) result["seed"] = job.seed;
    status["result"] = result;
    return status;
  }

  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  int next_id_ = 0;
  std::atomic<std::size_t> scripted_turn_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int inherited_fds = inherited_descriptors();
  exit_with_parent();
  record_invocation(argc, argv, inherited_fds);
  const auto options = parse_command_line(argc, argv);
  if (!options) return 2;
  for (const std::string& file : options->model_files) {
    if (!std::filesystem::exists(file)) {
      std::cerr << "fake-sd-server: model file not found: " << file << "\n";
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("FAKE_SD_LOAD_MS", 0)));

  httplib::Server server;
  FakeServer fake;
  fake.install(server);
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->ip);
  } else if (!server.bind_to_port(options->ip, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "fake-sd-server: cannot listen on " << options->ip << ":" << options->port << "\n";
    return 1;
  }
  if (const auto path = env("FAKE_SD_PORT_FILE")) write_file(*path, std::to_string(port));
  return server.listen_after_bind() ? 0 : 1;
}
