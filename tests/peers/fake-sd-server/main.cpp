// fake-sd-server: plays the local inference server for tests.
//
// It takes the server's command line, checks that the model files it is given
// exist, "loads" them, then listens and serves health, image and video job
// submission and job status, in one of two dialects:
//   classic  (default) health on GET /sdcpp/v1/models/status, time stamps in
//            milliseconds, "progress" and "seed" in job statuses, errors as
//            {"error": {"code", "message"}}, submission answers {id, status}
//   public   what the public stable-diffusion.cpp server build answers: no
//            models/status route (404), GET /sdcpp/v1/capabilities and GET /
//            answer 200; job ids "job_<hex>_<8 hex digits>"; submission 202
//            {created, id, kind, poll_url, status}; errors {"error": "text"};
//            time stamps in Unix seconds (null until set); no "progress"; no
//            "seed" (a negative seed makes it draw its own)
// Like the real server it listens with SO_REUSEPORT and does not end when the
// process that started it ends.
// Behaviour is chosen by environment variables:
//   FAKE_SD_DIALECT        "classic" (default) or "public"
//   FAKE_SD_ARGS_FILE      write "cwd=", "library_path=", "inherited_fds=" (descriptors beyond the
//                          standard streams it started with) and one "arg=" line per argument here
//   FAKE_SD_PORT_FILE      write the port actually bound here once listening (for --listen-port 0)
//   FAKE_SD_BODY_FILE      write the last submitted body here
//   FAKE_SD_SEEDS_FILE     add one line per submission here: its "seed" exactly as received ("none" without one)
//   FAKE_SD_POLLED_FILE    write the number of job polls served so far here
//   FAKE_SD_LOAD_MS        simulated model load before the port opens (default 0)
//   FAKE_SD_EXIT_AT_LOAD   "N": exit with status N at the end of the load; "signal N": die of signal N
//   FAKE_SD_EXIT_WITH_PARENT set: exit once the process that started it has gone
//   FAKE_SD_HEALTH_STATUS  status of the health answer (default 200)
//   FAKE_SD_RUNNING_POLLS  polls that report "generating" before the job ends (default 2)
//   FAKE_SD_NO_PROGRESS    set: statuses carry no "progress"
//   FAKE_SD_JOB_OUTCOME    "completed" (default), "failed", "cancelled" or "expired" (410, job gone)
//   FAKE_SD_OMIT_SEED      set: results carry no "seed"
//   FAKE_SD_OMIT_MIME      set: video results carry no "mime_type"
//   FAKE_SD_RESULT_BYTES   the result's base64 text has this many bytes (default: a tiny real file)
//   FAKE_SD_PAD_BYTES      job statuses without a result carry a "padding" text of this many bytes
//   FAKE_SD_PAD_SUBMIT_BYTES submission answers carry a "padding" text of this many bytes
//   FAKE_SD_HEALTH_STALL_MS the health answer's head is sent at once, its body only after this long
//   FAKE_SD_DEEP_PROGRESS  running statuses carry a "progress" of this many nested arrays
//   FAKE_SD_DEEP_SUBMIT    submission answers carry a member of this many nested arrays
//   FAKE_SD_SUBMIT_STATUS  answer every submission with this status ...
//   FAKE_SD_SUBMIT_BODY    ... and this raw body (either alone keeps the other's default)
//   FAKE_SD_POLL_SCRIPT    raw job-status bodies separated by newlines, served in turn, the last repeated
//   FAKE_SD_EXIT_ON_SUBMIT set: the process exits when a job is submitted, answering nothing
//   FAKE_SD_EXIT_ON_POLL   set: the process exits at the first job poll, mid-job
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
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

void append_line(const std::string& path, const std::string& line) {
  std::string content;
  if (std::ifstream in(path, std::ios::binary); in) content.assign(std::istreambuf_iterator<char>(in), {});
  write_file(path, content + line + "\n");
}

// The submitted seed as its JSON text: the digits as the page and host sent them.
std::string submitted_seed_text(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("seed")) return "none";
  return request["seed"].dump();
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_seconds() { return now_ms() / 1000; }

bool public_dialect() { return env("FAKE_SD_DIALECT").value_or("classic") == "public"; }

// `depth` arrays inside one another, written without recursion.
std::string nested_arrays(long depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The base64 text of a result: the tiny real file, or `FAKE_SD_RESULT_BYTES` of base64.
std::string result_base64(const char* real) {
  const long size = env_number("FAKE_SD_RESULT_BYTES", -1);
  if (size < 0) return real;
  return std::string(static_cast<std::size_t>(size), 'A');
}

// An answer without a result, padded when `variable` asks for it.
std::string padded(nlohmann::json body, const char* variable = "FAKE_SD_PAD_BYTES") {
  const long pad = env_number(variable, 0);
  if (pad > 0) body["padding"] = std::string(static_cast<std::size_t>(pad), 'p');
  return body.dump();
}

// Ends the process the way FAKE_SD_EXIT_AT_LOAD says, if it says so.
void maybe_fail_at_load() {
  const auto how = env("FAKE_SD_EXIT_AT_LOAD");
  if (!how) return;
  if (how->rfind("signal ", 0) == 0) {
    signal(std::atoi(how->c_str() + 7), SIG_DFL);
    kill(getpid(), std::atoi(how->c_str() + 7));
  }
  _exit(std::atoi(how->c_str()));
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
  std::int64_t created = 0;
  std::int64_t started = 0;
  std::int64_t frames = 0;
};

class FakeServer {
 public:
  void install(httplib::Server& server) {
    const auto health = [](const httplib::Request&, httplib::Response& res) {
      res.status = static_cast<int>(env_number("FAKE_SD_HEALTH_STATUS", 200));
      const std::string body =
          public_dialect() ? R"({"current_mode":"img_gen","supported_modes":["img_gen"]})" : R"({"loaded":true})";
      const long stall_ms = env_number("FAKE_SD_HEALTH_STALL_MS", 0);
      if (stall_ms <= 0) {
        res.set_content(body, "application/json");
        return;
      }
      res.set_content_provider(body.size(), "application/json",
                               [body, stall_ms](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
    };
    if (public_dialect()) {
      server.Get("/sdcpp/v1/capabilities", health);
      server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Stable Diffusion Server is running", "text/html");
      });
    } else {
      server.Get("/sdcpp/v1/models/status", health);
    }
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

  // A refusal: {"error": "text"} in the public dialect, with a code and message otherwise.
  static void refuse(httplib::Response& res, int status, const std::string& code, const std::string& text) {
    answer(res, status, public_dialect() ? json{{"error", text}} : error_body(code, text));
  }

  std::string next_job_id() {
    if (!public_dialect()) return "job-" + std::to_string(++next_id_);
    std::ostringstream id;
    id << "job_" << std::hex << now_seconds() << "_" << std::setw(8) << std::setfill('0') << next_id_++;
    return id.str();
  }

  void submit(const httplib::Request& req, httplib::Response& res, bool video) {
    if (const auto path = env("FAKE_SD_BODY_FILE")) write_file(*path, req.body);
    if (const auto path = env("FAKE_SD_SEEDS_FILE")) append_line(*path, submitted_seed_text(req.body));
    if (env("FAKE_SD_EXIT_ON_SUBMIT")) _exit(3);
    const auto status = env("FAKE_SD_SUBMIT_STATUS");
    const auto body = env("FAKE_SD_SUBMIT_BODY");
    if (status || body) {
      res.status = status ? std::atoi(status->c_str()) : 202;
      res.set_content(body.value_or(R"({"id":"scripted","status":"queued"})"), "application/json");
      return;
    }
    if (const long depth = env_number("FAKE_SD_DEEP_SUBMIT", 0); depth > 0) {
      res.status = 202;
      res.set_content(R"({"id":"deep","status":"queued","extra":)" + nested_arrays(depth) + "}", "application/json");
      return;
    }
    if (req.body.empty()) {
      refuse(res, 400, "invalid_request", "empty body");
      return;
    }
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      if (public_dialect()) {
        answer(res, 400, json{{"error", "invalid json"}, {"message", "parse error"}});
      } else {
        answer(res, 400, error_body("invalid_request", "request body is not a JSON object"));
      }
      return;
    }
    std::lock_guard lock(mutex_);
    Job job;
    job.video = video;
    job.created = now_seconds();
    job.frames = request.value("video_frames", 0);
    if (request.contains("seed") && request["seed"].is_number_integer() && request["seed"].get<std::int64_t>() >= 0) {
      job.seed = request["seed"].get<std::int64_t>();
    } else if (public_dialect()) {
      job.seed = std::uniform_int_distribution<std::int64_t>(0, 1 << 30)(random_);  // drawn, never reported
    }
    const std::string id = next_job_id();
    jobs_[id] = job;
    json reply = {{"id", id}, {"status", "queued"}};
    if (public_dialect()) {
      reply["kind"] = video ? "vid_gen" : "img_gen";
      reply["created"] = job.created;
      reply["poll_url"] = "/sdcpp/v1/jobs/" + id;
    }
    res.status = 202;
    res.set_content(padded(reply, "FAKE_SD_PAD_SUBMIT_BYTES"), "application/json");
  }

  void poll(const std::string& id, httplib::Response& res) {
    if (env("FAKE_SD_EXIT_ON_POLL")) _exit(3);
    if (const auto path = env("FAKE_SD_POLLED_FILE")) write_file(*path, std::to_string(++polls_served_));
    if (const auto script = env("FAKE_SD_POLL_SCRIPT")) {
      res.status = 200;
      res.set_content(scripted_status(*script), "application/json");
      return;
    }
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      refuse(res, 404, "not_found", public_dialect() ? "job not found" : "no job with id " + id);
      return;
    }
    res.status = 200;
    const std::string status =
        public_dialect() ? advance_public(it->first, it->second) : advance(it->first, it->second);
    if (status.empty()) {
      refuse(res, 410, "expired", "job expired");
      return;
    }
    res.set_content(status, "application/json");
  }

  std::string scripted_status(const std::string& script) {
    std::vector<std::string> bodies;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) bodies.push_back(line);
    if (bodies.empty()) return "";
    const std::size_t turn = scripted_turn_++;
    return bodies[std::min(turn, bodies.size() - 1)];
  }

  // The next status of a job in the classic dialect; empty once it has expired.
  static std::string advance(const std::string& id, Job& job) {
    const int running = static_cast<int>(env_number("FAKE_SD_RUNNING_POLLS", 2));
    const bool with_progress = !env("FAKE_SD_NO_PROGRESS");
    const int poll = job.polls++;
    json status = {{"id", id}};
    if (poll == 0) {
      status["status"] = "queued";
      return padded(status);
    }
    if (job.started == 0) job.started = now_ms();
    status["started"] = job.started;
    if (poll <= running) {
      status["status"] = "generating";
      if (with_progress) status["progress"] = {{"step", poll}, {"steps", running}};
      return running_status(status);
    }
    const std::string outcome = env("FAKE_SD_JOB_OUTCOME").value_or("completed");
    if (outcome == "expired") return "";
    if (outcome == "failed") {
      status["status"] = "failed";
      status.update(error_body("generation_failed", "the sampler ran out of memory"));
      return padded(status);
    }
    if (outcome == "cancelled") {
      status["status"] = "cancelled";
      return padded(status);
    }
    status["status"] = "completed";
    status["completed"] = now_ms();
    if (with_progress) status["progress"] = {{"step", running}, {"steps", running}};
    json result = json::object();
    if (job.video) {
      result["b64_json"] = result_base64(kVideoBase64);
      if (!env("FAKE_SD_OMIT_MIME")) result["mime_type"] = "video/webm";
    } else {
      result["images"] = json::array({{{"b64_json", result_base64(kPngBase64)}, {"index", 0}}});
    }
    if (!env("FAKE_SD_OMIT_SEED")) result["seed"] = job.seed;
    status["result"] = result;
    return status.dump();
  }

  // The next status of a job as the public server build writes it.
  static std::string advance_public(const std::string& id, Job& job) {
    const int running = static_cast<int>(env_number("FAKE_SD_RUNNING_POLLS", 2));
    const int poll = job.polls++;
    json status = {{"id", id},          {"kind", job.video ? "vid_gen" : "img_gen"},
                   {"created", job.created}, {"started", nullptr},
                   {"completed", nullptr},   {"queue_position", 0},
                   {"result", nullptr},      {"error", nullptr}};
    if (poll == 0) {
      status["status"] = "queued";
      status["queue_position"] = 1;
      return padded(status);
    }
    if (job.started == 0) job.started = now_seconds();
    status["started"] = job.started;
    if (poll <= running) {
      status["status"] = "generating";
      return running_status(status);
    }
    const std::string outcome = env("FAKE_SD_JOB_OUTCOME").value_or("completed");
    if (outcome == "expired") return "";
    status["completed"] = now_seconds();
    if (outcome == "failed" || outcome == "cancelled") {
      const bool failed = outcome == "failed";
      status["status"] = outcome;
      status["error"] = {{"code", failed ? "generation_failed" : "cancelled"},
                         {"message", failed ? "the sampler ran out of memory" : "job cancelled by client"}};
      return padded(status);
    }
    status["status"] = "completed";
    if (job.video) {
      status["result"] = {{"output_format", "webm"},
                          {"mime_type", "video/webm"},
                          {"fps", 24},
                          {"frame_count", job.frames},
                          {"b64_json", result_base64(kVideoBase64)}};
      if (env("FAKE_SD_OMIT_MIME")) status["result"].erase("mime_type");
    } else {
      status["result"] = {{"output_format", "png"},
                          {"images", json::array({{{"index", 0}, {"b64_json", result_base64(kPngBase64)}}})}};
    }
    return status.dump();
  }

  // A status of a job under way, with the deep progress FAKE_SD_DEEP_PROGRESS asks for.
  static std::string running_status(const json& status) {
    const long depth = env_number("FAKE_SD_DEEP_PROGRESS", 0);
    std::string text = padded(status);
    if (depth > 0) text.insert(text.size() - 1, R"(,"progress":)" + nested_arrays(depth));
    return text;
  }

  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  int next_id_ = 0;
  std::atomic<std::size_t> scripted_turn_{0};
  std::atomic<int> polls_served_{0};
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

int main(int argc, char** argv) {
  const int inherited_fds = inherited_descriptors();
  if (env("FAKE_SD_EXIT_WITH_PARENT")) exit_with_parent();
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
  maybe_fail_at_load();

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
