// Large bodies posted to the command channel from a page in the real host:
// one 256 MiB post without the channel key, then one 256 MiB argument of a
// keyed call. Both must be refused, the host must still answer, and the
// host's peak memory (VmHWM) must grow by less than 700 MiB. The last line
// holds the figures.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/e2e/host_run.h"

using namespace corvalent::e2e;

namespace {

// The large string is built and one small call answered before "ready" is posted, so neither falls
// between main's two memory readings. settle turns a rejection into {err: ...}, which lets the
// script go on after a refused call. The unkeyed post can be refused in two ways, a rejected fetch
// or an answer whose JSON holds "err", and both leave "err" in out.unkeyed.
const char* kPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const D = window.__DESKTOP__;
  const report = body => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
  async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: String(e) }; } }
  const big = 'x'.repeat(256 * 1024 * 1024);
  const out = { first: await settle(D.invoke('get_desktop_info')) };
  await report({ ready: true });
  await fetch('/gate');
  let t = performance.now();
  const r = await settle(fetch('ipc://localhost/get_desktop_info', { method: 'POST', body: big }).then(r => r.text()));
  out.unkeyedMs = performance.now() - t;
  out.unkeyed = r.ok !== undefined ? JSON.parse(r.ok) : r;
  t = performance.now();
  out.keyed = await settle(D.invoke('get_desktop_info', { payload: big }));
  out.keyedMs = performance.now() - t;
  out.after = await settle(D.invoke('plugin:app|version'));
  await report(out);
})().catch(e => report({ failed: String(e) }));
</script></body></html>)HTML";

// The kernel writes the line as "VmHWM:", blanks, a number and "kB"; stol skips the blanks and
// stops at the unit, and 6 is the length of the label. The value is a high-water mark, so a peak
// that has already passed still shows in a later reading. Gives -1 when the line is absent.
long peak_kib(pid_t pid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

std::string short_text(const nlohmann::json& value) {
  std::string text = value.dump();
  return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

}  // namespace

int main() {
  VirtualDisplay display;
  WebServer server(3000, {{"/bench", kPage}});
  if (!display.ok() || !server.ok()) {
    std::fprintf(stderr, "no display or port 3000 busy\n");
    return 1;
  }
  HostProcess host(CHANNEL_HOST_BINARY,
                   {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "http://localhost:3000/bench"}});
  const auto ready = server.next_report(std::chrono::minutes(2));
  if (!ready || ready->find("ready") == std::string::npos) {
    std::fprintf(stderr, "the page never got ready: %s\n", ready.value_or("(nothing)").c_str());
    return 1;
  }
  // Read while the page still waits on /gate. Once the gate is open the posts may begin, and their
  // memory would raise the baseline and hide growth.
  const long before = peak_kib(host.pid());
  server.open_gate();
  const auto report = server.next_report(std::chrono::minutes(5));
  const long after = peak_kib(host.pid());
  if (!report) {
    // A wait of zero seconds only asks whether the host has ended, which tells a crash from a page
    // that stayed silent.
    std::fprintf(stderr, "no results (host %s)\n", host.wait_exit(std::chrono::seconds(0)) ? "ended" : "alive");
    return 1;
  }
  const auto out = nlohmann::json::parse(*report);
  if (out.contains("failed")) {
    std::fprintf(stderr, "page failed: %s\n", out["failed"].get<std::string>().c_str());
    return 1;
  }
  const bool unkeyed_refused = out["unkeyed"].contains("err");
  const bool keyed_refused = out["keyed"].contains("err");
  // The empty default covers a refused call, whose object has "err" and no "ok": it compares
  // unequal and counts as not alive instead of throwing.
  const bool alive = out["after"].value("ok", "") == "0.1.0";
  // Both readings are in KiB, so 200000 before and 404800 after give 204800 / 1024 = 200 MiB.
  const double growth_mib = static_cast<double>(after - before) / 1024.0;
  std::printf("unkeyed 256 MiB post: %s in %.0f ms\n", short_text(out["unkeyed"]).c_str(), out["unkeyedMs"].get<double>());
  std::printf("keyed 256 MiB argument: %s in %.0f ms\n", short_text(out["keyed"]).c_str(), out["keyedMs"].get<double>());
  std::printf("host answers afterwards: %s\n", alive ? "yes" : "no");
  std::printf("host VmHWM: %.0f MiB before, %.0f MiB after\n", before / 1024.0, after / 1024.0);
  // The verdict uses the unrounded growth: 699.6 prints as 700 and still passes.
  std::printf("channel_body: refused=%d alive=%d peak_growth_mib=%.0f target_mib=700 %s\n",
              unkeyed_refused && keyed_refused, alive, growth_mib,
              unkeyed_refused && keyed_refused && alive && growth_mib < 700 ? "PASS" : "FAIL");
  if (!(unkeyed_refused && keyed_refused && alive && growth_mib < 700)) return 1;
  return 0;
}
