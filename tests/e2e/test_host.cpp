// The host with one extra page script: on the local origin it reports what
// the page shows and what get_desktop_info answers to the test's server,
// waits at the server's gate until the test has looked at the window, then
// asks the process to exit.
#include "app/run.h"

namespace {

constexpr const char* kProbe = R"JS((async function () {
  if (location.protocol !== 'corvalent:') return;
  const report = body => fetch('http://localhost:3000/report', { method: 'POST', body: JSON.stringify(body) });
  const out = { origin: location.origin, text: (document.querySelector('p') || {}).textContent };
  try { out.info = { ok: await window.__DESKTOP__.invoke('get_desktop_info') }; } catch (e) { out.info = { err: e }; }
  await report(out);
  await fetch('http://localhost:3000/gate', { mode: 'no-cors' }).catch(function () {});
  await report({ exit: 'requested' });
  window.__DESKTOP__.process.exit(0);
})();
)JS";

}  // namespace

int main() {
  corvalent::ShellExtensions extensions;
  extensions.page_scripts.emplace_back(kProbe);
  corvalent::run(std::move(extensions));
}
