// Command-channel round trips against plain loopback fetches of the same
// bytes, measured in the page. Prints the figures and, last, the ratios.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/e2e/host_run.h"

using namespace corvalent::e2e;

namespace {

// Each call is awaited before the next starts, so a sample is the latency of one round trip and
// samples do not overlap. The length checks make a truncated 20 MB answer throw instead of
// counting as a fast one. A throw ends in the catch, which posts "failed" in place of the samples,
// so main still gets a report. The exit comes after the awaited report, since it ends the host the
// page runs in.
const char* kPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const D = window.__DESKTOP__;
  async function times(n, fn) { const t = []; for (let i = 0; i < n; i++) { const s = performance.now(); await fn(); t.push(performance.now() - s); } return t; }
  const info = await D.invoke('get_desktop_info');
  const out = {};
  out.invoke = await times(1000, () => D.invoke('get_desktop_info'));
  out.fetch = await times(1000, () => fetch('/same', { method: 'POST', body: '{}' }).then(r => r.json()));
  out.bigInvoke = await times(5, async () => { const s = await D.invoke('bench_big_answer'); if (s.length !== 20000000) throw 'short'; });
  out.bigFetch = await times(5, async () => { const j = await fetch('/big').then(r => r.json()); if (j.ok.length !== 20000000) throw 'short'; });
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  D.process.exit(0);
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ failed: String(e) }) }));
</script></body></html>)HTML";

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  VirtualDisplay display;
  // /same: the bytes of one get_desktop_info answer; /big: a 20 MB answer.
  const std::string same = R"({"ok":{"appVersion":"0.1.0","os":"linux","arch":"x86_64","chip":"CPU","ramGb":16.0,)"
                           R"("hardwareTier":"recommended","engineBackend":"vulkan","sidecarPort":18421,)"
                           R"("sidecarError":null,"modelsDir":"/tmp/models","updaterConfigured":false}})";
  WebServer server(3000, {{"/bench", kPage}, {"/big", "{\"ok\":\"" + std::string(20000000, 'x') + "\"}"}},
                   {{"/same", same}});
  if (!display.ok() || !server.ok()) {
    std::fprintf(stderr, "no display or port 3000 busy\n");
    return 1;
  }
  HostProcess host(BRIDGE_HOST_BINARY, {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "http://localhost:3000/bench"}});
  const auto report = server.next_report(std::chrono::minutes(5));
  if (!report) {
    std::fprintf(stderr, "no results\n");
    return 1;
  }
  const auto out = nlohmann::json::parse(*report);
  // A failed page sends no sample arrays, so this comes before the lambdas index `out`, which is
  // const and must not be asked for a missing key.
  if (out.contains("failed")) {
    std::fprintf(stderr, "page failed: %s\n", out["failed"].get<std::string>().c_str());
    return 1;
  }
  const auto median = [&](const char* key) { return quantile(out[key].get<std::vector<double>>(), 0.5); };
  const auto p99 = [&](const char* key) { return quantile(out[key].get<std::vector<double>>(), 0.99); };
  std::printf("get_desktop_info x1000: median %.3f ms, p99 %.3f ms\n", median("invoke"), p99("invoke"));
  std::printf("loopback fetch   x1000: median %.3f ms, p99 %.3f ms\n", median("fetch"), p99("fetch"));
  std::printf("20 MB answer     x5:    median %.1f ms\n", median("bigInvoke"));
  std::printf("20 MB fetch      x5:    median %.1f ms\n", median("bigFetch"));
  // Above 1 the bridge is the slower side: 0.60 ms against 0.40 ms prints 1.50.
  std::printf("ratios (bridge/fetch): small median %.2f, small p99 %.2f, 20 MB median %.2f\n",
              median("invoke") / median("fetch"), p99("invoke") / p99("fetch"), median("bigInvoke") / median("bigFetch"));
  host.wait_exit(std::chrono::seconds(30));
  return 0;
}
