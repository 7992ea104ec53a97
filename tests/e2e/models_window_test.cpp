// The image model set's download driven from the window: the page starts it
// against our model hub on loopback, cancels it while its first file is
// still arriving, deletes what it left and reports every progress event it
// saw. The hub paces each connection, so the download is still running when
// the page cancels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_run.h"
#include "hub_server.h"
#include "models/catalogue.h"

namespace corvalent::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr auto kRunLimit = 120s;
const std::string kTitle = "Corvalent Desktop";
const std::string kRefusal = "Download is currently in progress. Cancel it first and try again.";
constexpr std::uint64_t kImageSetBytes = 5293873428ULL;

// Every wait is on events or answers; the time-outs only turn a hang into a
// report.
const std::string kPageTemplate = R"HTML(<!doctype html><html><body><script>
const D = window.__DESKTOP__;
const MIRROR = '@MIRROR@';
const REFUSAL = '@REFUSAL@';
const events = [];
let wake = () => {};
async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
function until(test, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject('timed out waiting for ' + what), 90000);
    const check = () => {
      const found = test();
      if (found === undefined) return false;
      clearTimeout(timer);
      resolve(found);
      return true;
    };
    if (check()) return;
    const previous = wake;
    wake = () => { previous(); check(); };
  });
}
function firstFrom(start, test) {
  for (let i = start; i < events.length; i++) if (test(events[i])) return i;
  return undefined;
}
async function main() {
  const out = {};
  await D.listen('local-model-progress', e => { events.push(e.payload); wake(); });

  out.prepare = await settle(D.invoke('prepare_local_model', { quantize: 8, mirror: MIRROR }));
  out.prepareAgain = await settle(D.invoke('prepare_local_model', { quantize: 8, mirror: MIRROR }));

  out.arrivingAt = await until(() => firstFrom(0, p => p.status === 'downloading' &&
      p.currentFile === 'flux2-vae.safetensors' && p.downloadedBytes > 0), 'bytes of the first file');

  out.cancelFrom = events.length;
  out.cancel = await settle(D.invoke('cancel_local_model_download'));
  out.cancelledAt = await until(() => firstFrom(out.cancelFrom, p => p.status === 'cancelled'), "the cancel's event");
  out.finalAt = await until(() => firstFrom(out.cancelledAt + 1, p => p.status === 'cancelled'),
                            "the download's final event");

  // The download flag is released just after the final event is sent.
  out.refusals = 0;
  const deadline = Date.now() + 60000;
  for (;;) {
    out.deleteFrom = events.length;
    out.del = await settle(D.invoke('delete_local_model'));
    if (out.del.err !== REFUSAL || Date.now() > deadline) break;
    out.refusals++;
    await new Promise(r => setTimeout(r, 10));
  }
  out.idleAt = await until(() => firstFrom(out.deleteFrom, p => p.status === 'idle'), "the delete's event");
  out.events = events.slice();
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
}
main().catch(e => fetch('/report', { method: 'POST',
                                     body: JSON.stringify({ crashed: String(e), events: events }) }));
</script></body></html>)HTML";

std::string replaced(std::string text, const std::string& mark, const std::string& value) {
  text.replace(text.find(mark), mark.size(), value);
  return text;
}

TEST(ModelsWindow, DownloadCancelledMidFileThenDeleted) {
  const ModelFileSpec& vae = kImageModelFiles[0];
  // The hub's file takes the catalogue size; 16 chunk connections at 1 MB/s
  // each need about 20 s for it.
  const std::string faults = "size=" + std::to_string(vae.size) + ",rate=1000000";
  peers::ModelHub hub;
  hub.start();
  const std::string mirror = hub.base_url() + "/fault/" + faults;

  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::string page = replaced(replaced(kPageTemplate, "@MIRROR@", mirror), "@REFUSAL@", kRefusal);
  WebServer web(3000, {{"/models", page}});
  ASSERT_TRUE(web.ok());
  HostProcess host(CORVALENT_HOST_BINARY,
                   {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "http://localhost:3000/models"}});
  const fs::path set_dir = model_paths(host.models_dir()).model_dir;
  ASSERT_TRUE(fs::is_empty(host.models_dir()));

  const auto report = web.next_report(kRunLimit);
  ASSERT_TRUE(report) << "no report within the time limit\n" << host.stderr_text();
  const json out = json::parse(*report);
  ASSERT_FALSE(out.contains("crashed")) << out.dump();

  EXPECT_EQ(out["prepare"], json({{"ok", {{"quantize", 8}, {"status", "downloading"}}}}));
  EXPECT_EQ(out["prepareAgain"], json({{"ok", {{"quantize", 8}, {"status", "downloading"}}}}));
  EXPECT_EQ(out["cancel"], json({{"ok", {{"cancelled", true}}}}));

  const json& events = out["events"];
  const std::vector<std::string> keys = {"status",          "downloadedBytes", "totalBytes",
                                         "percent",         "speedBytesPerSec", "currentFile",
                                         "filesCompleted",  "filesTotal",       "error"};
  for (const json& payload : events) {
    std::vector<std::string> seen;
    for (const auto& item : payload.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys) << payload.dump();
    EXPECT_EQ(payload["totalBytes"], kImageSetBytes) << payload.dump();
    EXPECT_EQ(payload["filesTotal"], 3) << payload.dump();
    EXPECT_EQ(payload["filesCompleted"], 0) << payload.dump();
    EXPECT_EQ(payload["error"], nullptr) << payload.dump();
  }

  // Up to the cancel the download works on its first file only.
  const std::size_t cancel_from = out["cancelFrom"];
  ASSERT_LE(cancel_from, events.size());
  ASSERT_GE(cancel_from, 1U);
  for (std::size_t i = 0; i < cancel_from; ++i) {
    EXPECT_EQ(events[i]["status"], "downloading") << events[i].dump();
    EXPECT_EQ(events[i]["currentFile"], vae.file_name) << events[i].dump();
  }
  const json& arriving = events[out["arrivingAt"].get<std::size_t>()];
  EXPECT_GT(arriving["downloadedBytes"].get<std::uint64_t>(), 0U);
  EXPECT_LT(arriving["downloadedBytes"].get<std::uint64_t>(), vae.size);

  // The cancel's own event, then the task's last word: both stopped, nothing moving.
  const json& cancelled = events[out["cancelledAt"].get<std::size_t>()];
  EXPECT_EQ(cancelled["speedBytesPerSec"], 0) << cancelled.dump();
  EXPECT_EQ(cancelled["currentFile"], vae.file_name) << cancelled.dump();
  const std::size_t final_at = out["finalAt"];
  const json& final_event = events[final_at];
  EXPECT_EQ(final_event["status"], "cancelled");
  EXPECT_EQ(final_event["speedBytesPerSec"], 0) << final_event.dump();
  EXPECT_EQ(final_event["error"], nullptr);
  EXPECT_LT(final_event["downloadedBytes"].get<std::uint64_t>(), vae.size);
  // After the final event nothing but the delete's reset.
  const std::size_t delete_from = out["deleteFrom"];
  EXPECT_EQ(delete_from, final_at + 1) << events.dump();

  // Refused only while the task was finishing, then done; the partial file
  // (pre-sized to the whole file) and its chunk-state file were in the folder.
  const json& deleted = out["del"]["ok"];
  ASSERT_TRUE(deleted.is_object()) << out["del"].dump() << " after " << out["refusals"] << " refusals";
  EXPECT_EQ(deleted["deleted"], true);
  EXPECT_GT(deleted["freedBytes"].get<std::uint64_t>(), vae.size) << deleted.dump();
  ASSERT_EQ(events.size(), delete_from + 1) << events.dump();
  const json idle = {{"status", "idle"},      {"downloadedBytes", 0},  {"totalBytes", kImageSetBytes},
                     {"percent", 0},          {"speedBytesPerSec", 0}, {"currentFile", nullptr},
                     {"filesCompleted", 0},   {"filesTotal", 3},       {"error", nullptr}};
  EXPECT_EQ(events.back(), idle);
  EXPECT_FALSE(fs::exists(set_dir)) << set_dir;

  // The hub was asked for the first file only, at the mirror plus its CDN path.
  const std::string target = "/fault/" + faults + "/" + std::string(*vae.cdn_path);
  const auto requests = hub.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "HEAD");
  for (const peers::HubRequest& request : requests) {
    EXPECT_EQ(request.target, target);
    if (request.method == "GET") {
      EXPECT_EQ(request.range.rfind("bytes=", 0), 0U) << request.range;
    }
  }

  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0) << host.stderr_text();
}

}  // namespace
}  // namespace corvalent::e2e
