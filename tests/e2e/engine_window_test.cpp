// The local engine seen from the window: started at launch when the image
// model set is complete, driven by the page (status, one image with progress
// events), and gone once the host has exited. The inference server is our
// fake on the real engine port.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host_run.h"
#include "page_reports.h"
#include "models/catalogue.h"
#include "models/engine_state.h"
#include "support/loopback_port.h"
#include "support/model_sets.h"

namespace corvalent::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr auto kRunLimit = 120s;
const std::string kTitle = "Corvalent Desktop";
const std::string kWarningPrefix = "[Corvalent Desktop] Local engine warning: ";

std::vector<std::string> engine_args(const std::string& log) {
  std::vector<std::string> args;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
  }
  return args;
}

// The engine child of `host`, waiting up to `timeout` for it to show.
std::optional<pid_t> wait_for_engine(const HostProcess& host, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto found = child_processes(host.pid(), "fake-sd-server");
    if (found.size() == 1) return found.front();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// True once `pid` has ended: gone, or left as a zombie for a parent that has
// not reaped it yet (an orphan's new parent reaps when it gets to it).
bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Kills the engine on the way out when the host failed to, so that a failing
// run leaves nothing behind.
struct EngineReaper {
  std::optional<pid_t> pid;
  ~EngineReaper() {
    if (pid && process_name(*pid) == "fake-sd-server") kill(*pid, SIGKILL);
  }
};

// Waits at /gate while the test checks the engine that launch started, then
// polls the status until the engine is ready, generates one image with its
// progress events, reports, and ends the process.
const std::string kEnginePage = R"HTML(<!doctype html><html><body><script>
const D = window.__DESKTOP__;
async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
async function main() {
  const out = {};
  await fetch('/gate');
  out.seen = [];
  const deadline = Date.now() + 90000;
  for (;;) {
    out.status = await settle(D.invoke('local_engine_status'));
    out.seen.push(out.status.ok ? out.status.ok.status : out.status);
    if ((out.status.ok && out.status.ok.status === 'ok') || Date.now() > deadline) break;
    await new Promise(r => setTimeout(r, 200));
  }
  const progress = [];
  let answered = false;
  await D.listen('local-generation-progress', e => progress.push({ event: e.event, payload: e.payload, late: answered }));
  out.image = await settle(D.invoke('local_generate_image',
                                    { payload: { prompt: 'a fox', width: 512, height: 512 } }));
  answered = true;
  out.progress = progress.slice();
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  D.process.exit(0);
}
main().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ crashed: String(e) }) }));
</script></body></html>)HTML";

// Waits until the engine is ready, generates once without a seed, reads the
// reported seed as the page's JavaScript number does, and generates again
// with that number as the seed.
const std::string kSeedPage = R"HTML(<!doctype html><html><body><script>
const D = window.__DESKTOP__;
async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
async function main() {
  const out = {};
  const deadline = Date.now() + 90000;
  for (;;) {
    const status = await settle(D.invoke('local_engine_status'));
    if ((status.ok && status.ok.status === 'ok') || Date.now() > deadline) break;
    await new Promise(r => setTimeout(r, 200));
  }
  const payload = { prompt: 'a fox', width: 512, height: 512 };
  out.first = await settle(D.invoke('local_generate_image', { payload }));
  const seed = out.first.ok ? out.first.ok.seed : -1;
  out.seed_type = typeof seed;
  out.second = await settle(D.invoke('local_generate_image', { payload: { ...payload, seed } }));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  D.process.exit(0);
}
main().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ crashed: String(e) }) }));
</script></body></html>)HTML";

const std::string kInfoPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const out = {};
  try { out.info = { ok: await window.__DESKTOP__.invoke('get_desktop_info') }; } catch (e) { out.info = { err: e }; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// Every engine-window test runs against both dialects of the fake engine.
class EngineWindow : public ::testing::TestWithParam<std::string> {
 protected:
  bool public_dialect() const { return GetParam() == "public"; }

  // The environment of a host that shows `page` of the test web server and
  // runs the fake engine on the complete image set in `models`, plus `extra`.
  std::map<std::string, std::string> fake_engine_host(const VirtualDisplay& display, const std::string& page,
                                                      const fs::path& models,
                                                      std::map<std::string, std::string> extra = {}) const {
    extra.insert({{"DISPLAY", display.name()},
                  {"CORVALENT_WEB_URL", "http://localhost:3000" + page},
                  {"CORVALENT_MODELS_DIR", models.string()},
                  {"CORVALENT_SD_SERVER_BIN", FAKE_SD_SERVER_PATH},
                  {"FAKE_SD_DIALECT", GetParam()}});
    return extra;
  }

  // The host runs its engine on the default port: say so when another program
  // holds it, rather than fail later on a host that could not start its engine.
  // A holder that lets go within a few seconds (another test run's engine) is
  // waited for.
  static void expect_engine_port_free() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto holder = testing::port_holder(kDefaultEnginePort);
    while (holder && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      holder = testing::port_holder(kDefaultEnginePort);
    }
    if (holder) FAIL() << *holder << "; these tests run the real host, whose engine needs that port";
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, EngineWindow, ::testing::Values("classic", "public"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(EngineWindow, StartsAtLaunchServesThePageAndStopsAtExit) {
  ASSERT_NO_FATAL_FAILURE(expect_engine_port_free());
  TempFolder files("engine");
  ASSERT_FALSE(files.path().empty());
  const fs::path models = files.path() / "models";
  testing::make_image_set_complete(models);
  const fs::path args_log = files.path() / "engine-args.txt";

  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/engine", kEnginePage}});
  ASSERT_TRUE(web.ok());
  EngineReaper reaper;
  HostProcess host(CORVALENT_HOST_BINARY,
                   fake_engine_host(display, "/engine", models, {{"FAKE_SD_ARGS_FILE", args_log.string()}}));

  // The page waits at the gate and has asked nothing yet: an engine now was
  // started by the launch itself.
  const auto log = wait_for_file(args_log, kRunLimit);
  ASSERT_TRUE(log) << host.stderr_text();
  reaper.pid = wait_for_engine(host, kRunLimit);
  ASSERT_TRUE(reaper.pid) << "no engine process under the host";
  const ModelPaths paths = model_paths(models);
  std::vector<std::string> args = engine_args(*log);
  const bool offload = !args.empty() && args.back() == "--offload-to-cpu";
  if (offload) args.pop_back();
  EXPECT_EQ(args, (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", "18421", "--diffusion-model",
                                            paths.diffusion_model.string(), "--llm", paths.text_encoder.string(),
                                            "--vae", paths.vae.string(), "--vae-tiling"}));
  web.open_gate();

  const json out = report_from(web, kRunLimit);
  ASSERT_FALSE(out.contains("crashed")) << out.dump();

  const json& status = out["status"]["ok"];
  EXPECT_EQ(status["status"], "ok") << out["seen"].dump();
  EXPECT_EQ(status["active_pipeline"], "flux2-klein-4b-q4");
  EXPECT_EQ(status["download_status"], "ready");
  EXPECT_EQ(status["engine_running"], true);
  EXPECT_EQ(status["engine_available"], true);
  EXPECT_EQ(status["engine_error"], nullptr);
  EXPECT_EQ(status["model_cached_q4"], true);
  EXPECT_EQ(status["models_dir"], models.string());

  const json& image = out["image"]["ok"];
  ASSERT_TRUE(image.is_object()) << out["image"].dump();
  EXPECT_EQ(image["image_data_url"].get<std::string>().rfind("data:image/png;base64,", 0), 0U);
  EXPECT_GT(image["image_data_url"].get<std::string>().size(), std::string("data:image/png;base64,").size());
  EXPECT_EQ(image["width"], 512);
  EXPECT_EQ(image["height"], 512);
  EXPECT_EQ(image["mode"], "txt2img");
  EXPECT_EQ(image["model"], "FLUX.2 [klein] 4B");
  EXPECT_EQ(image["load_seconds"], 0);  // the launch engine was reused

  EXPECT_GE(image["seed"].get<std::int64_t>(), 0);

  // Two polls while generating and the final one, each with the engine's own
  // progress value, all delivered before the answer; none from an engine that
  // sends no progress.
  const json expected_progress = json::array({
      {{"event", "local-generation-progress"}, {"payload", {{"step", 1}, {"steps", 2}}}, {"late", false}},
      {{"event", "local-generation-progress"}, {"payload", {{"step", 2}, {"steps", 2}}}, {"late", false}},
      {{"event", "local-generation-progress"}, {"payload", {{"step", 2}, {"steps", 2}}}, {"late", false}},
  });
  EXPECT_EQ(out["progress"], public_dialect() ? json::array() : expected_progress);

  // The page has asked the host to exit. The engine must be killed and reaped
  // before the host's own exit.
  EXPECT_EQ(host.wait_exit(kRunLimit), 0) << host.stderr_text();
  EXPECT_TRUE(process_gone(*reaper.pid)) << "engine " << *reaper.pid << " outlived the host";
  EXPECT_EQ(host.stderr_text().find(kWarningPrefix), std::string::npos) << host.stderr_text();
}

// A seed the host drew, read by the page and sent back, reaches the engine as
// the same number, so the page can make the same picture again.
TEST_P(EngineWindow, ADrawnSeedSentBackByThePageReachesTheEngineUnchanged) {
  ASSERT_NO_FATAL_FAILURE(expect_engine_port_free());
  TempFolder files("engine-seed");
  ASSERT_FALSE(files.path().empty());
  const fs::path models = files.path() / "models";
  testing::make_image_set_complete(models);
  const fs::path seeds_log = files.path() / "engine-seeds.txt";

  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/seed", kSeedPage}});
  ASSERT_TRUE(web.ok());
  EngineReaper reaper;
  HostProcess host(CORVALENT_HOST_BINARY,
                   fake_engine_host(display, "/seed", models, {{"FAKE_SD_SEEDS_FILE", seeds_log.string()}}));
  reaper.pid = wait_for_engine(host, kRunLimit);
  ASSERT_TRUE(reaper.pid) << "no engine process under the host\n" << host.stderr_text();

  const json out = report_from(web, kRunLimit);
  ASSERT_FALSE(out.contains("crashed")) << out.dump();
  ASSERT_TRUE(out["first"].contains("ok")) << out.dump();
  ASSERT_TRUE(out["second"].contains("ok")) << out.dump();
  EXPECT_EQ(out["seed_type"], "number");

  const std::string seeds_text = wait_for_file(seeds_log, 5s).value_or("");
  std::vector<std::string> seeds;
  std::istringstream lines(seeds_text);
  for (std::string line; std::getline(lines, line);) seeds.push_back(line);
  ASSERT_EQ(seeds.size(), 2U) << seeds_text;
  EXPECT_NE(seeds[0], "-1") << "the host sent no seed of its own";
  EXPECT_EQ(seeds[1], seeds[0]) << "the page sent back another number than the one the engine got";
  EXPECT_EQ(host.wait_exit(kRunLimit), 0) << host.stderr_text();
}

TEST_P(EngineWindow, MissingEngineBinaryIsAWarningAndTheDesktopInfoSidecarError) {
  TempFolder files("engine-missing");
  ASSERT_FALSE(files.path().empty());
  const fs::path models = files.path() / "models";
  testing::make_image_set_complete(models);

  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/info", kInfoPage}});
  ASSERT_TRUE(web.ok());
  HostProcess host(CORVALENT_HOST_BINARY,
                   {{"DISPLAY", display.name()},
                    {"CORVALENT_WEB_URL", "http://localhost:3000/info"},
                    {"CORVALENT_MODELS_DIR", models.string()},
                    {"CORVALENT_SD_SERVER_BIN", (files.path() / "nowhere" / "sd-server").string()}});

  const json out = report_from(web, kRunLimit);
  const json& info = out["info"]["ok"];
  ASSERT_TRUE(info.is_object()) << out.dump();
  ASSERT_TRUE(info["sidecarError"].is_string()) << info.dump();
  const std::string message = info["sidecarError"];
  EXPECT_EQ(message.rfind("Local inference engine binary (sd-server) not found.", 0), 0U) << message;

  EXPECT_TRUE(child_processes(host.pid(), "fake-sd-server").empty());
  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
  const std::string err = host.stderr_text();
  const std::string line = kWarningPrefix + message + "\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(kWarningPrefix), err.rfind(kWarningPrefix)) << "one warning only:\n" << err;
}

// However the host ends, the engine it started goes with it within 2 s.
TEST_P(EngineWindow, TheEngineNeverOutlivesTheHost) {
  const struct {
    const char* name;
    int signal;  // 0: the window is closed
  } endings[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}, {"crashed", SIGSEGV}, {"window closed", 0}};
  ASSERT_NO_FATAL_FAILURE(expect_engine_port_free());
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/idle", "<!doctype html><html><body>idle</body></html>"}});
  ASSERT_TRUE(web.ok());
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    TempFolder files("engine-ending");
    ASSERT_FALSE(files.path().empty());
    const fs::path models = files.path() / "models";
    testing::make_image_set_complete(models);
    EngineReaper reaper;
    HostProcess host(CORVALENT_HOST_BINARY, fake_engine_host(display, "/idle", models));
    reaper.pid = wait_for_engine(host, kRunLimit);
    ASSERT_TRUE(reaper.pid) << "no engine process under the host";
    if (ending.signal != 0) {
      ASSERT_TRUE(wait_for_window(display.name(), kTitle, kRunLimit));
      ASSERT_EQ(kill(host.pid(), ending.signal), 0);
    } else {
      ASSERT_TRUE(close_window(display.name(), kTitle));
    }
    ASSERT_TRUE(host.wait_exit(kRunLimit).has_value());
    const auto ended = std::chrono::steady_clock::now();
    while (!process_ended(*reaper.pid) && std::chrono::steady_clock::now() - ended < 2s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(process_ended(*reaper.pid)) << "engine " << *reaper.pid << " outlived the host";
  }
}

}  // namespace
}  // namespace corvalent::e2e
