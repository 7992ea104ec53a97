// The real host under a private X display, driven by test pages on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "host_run.h"
#include "page_reports.h"

namespace corvalent::e2e {
namespace {

// Reports keep the key order the page saw.
using json = nlohmann::ordered_json;

// This bounds a single wait, not a whole test: every wait that is given it gets its own 60
// seconds, so a test with several waits can run for minutes before it fails.
constexpr auto kRunLimit = 60s;
// The tests find and close the window by this text, and compare it with the title the page reads
// back, so it has to match the host's window title exactly.
const std::string kTitle = "Corvalent Desktop";
// One text with a trap for several layers: a closing script tag for the HTML parser, both quote
// characters, a backtick with `${1}` for template literals, and a final backslash that would
// escape whatever closing quote follows it. If its markup ever ran as script, `window.__pwned`
// would be set, which the page reports.
const std::string kHostile = "</script><script>window.__pwned=1</script>\"'`${1}\\";

// A JSON literal that can sit inside the test page's own <script> element.
std::string script_literal(const std::string& text) {
  // The dump adds the surrounding quotes and escapes inner quotes and backslashes, but it leaves
  // `</` alone because JSON has no need to escape a slash.
  std::string literal = json(text).dump();
  // The HTML parser ends a script element at `</script` even inside a JavaScript string, so each
  // `</` becomes `<\/`, which JavaScript reads back as the same two characters. For example
  // `"</script>"` turns into `"<\/script>"`. Searching again from `at` still moves on, since the
  // replaced text no longer matches.
  for (std::size_t at = literal.find("</"); at != std::string::npos; at = literal.find("</", at)) {
    literal.replace(at, 2, "<\\/");
  }
  return literal;
}

// Runs a list of named checks in the allowed page and posts every result.
const std::string kAllowedPage = R"HTML(<!doctype html><html><head><title>checks</title></head><body><script>
const D = window.__DESKTOP__;
const HOSTILE = )HTML" + script_literal(kHostile) + R"HTML(;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { err: e }; }
}
function within(ms, promise) {
  return Promise.race([promise, new Promise(r => setTimeout(() => r({ timeout: true }), ms))]);
}
async function events() {
  const got = [];
  let seen;
  const first = new Promise(r => { seen = r; });
  const unlisten = await D.listen('shell-test', e => { got.push(e); seen(); });
  const payload = { text: HOSTILE, n: 1.5, list: [null, true] };
  await D.invoke('plugin:event|emit', { event: 'shell-test', payload: payload });
  const delivered = await within(20000, first.then(() => true));
  await unlisten();
  await D.invoke('plugin:event|emit', { event: 'shell-test', payload: 2 });
  await new Promise(r => setTimeout(r, 500));
  return { delivered: delivered === true, count: got.length, event: got[0] && got[0].event,
           same: got.length > 0 && got[0].payload.text === HOSTILE && got[0].payload.n === 1.5 &&
                 JSON.stringify(got[0].payload.list) === '[null,true]' };
}
function frame() {
  return within(30000, new Promise(resolve => {
    window.addEventListener('message', e => { if (e.origin === 'http://127.0.0.1:3001') resolve(e.data); });
    const f = document.createElement('iframe');
    f.src = 'http://127.0.0.1:3001/frame';
    document.body.appendChild(f);
  }));
}
async function forged() {
  const r = await fetch('ipc://localhost/get_desktop_info', { method: 'POST', body: '{}' });
  return JSON.parse(await r.text());
}
async function main() {
  const out = {};
  out.info = await settle(D.invoke('get_desktop_info'));
  out.notFound = await settle(D.invoke('no_such_command', {}));
  out.caseChanged = await settle(D.invoke('Get_desktop_info'));
  out.urlMissing = await settle(D.invoke('open_external_url', {}));
  out.urlNumber = await settle(D.invoke('open_external_url', { url: 5 }));
  out.quantizeText = await settle(D.invoke('prepare_local_model', { quantize: '4' }));
  // URLs outside the opener's scope, through the host's command and the
  // opener's own; none of them can be opened here either, so a missing scope
  // check shows as the system's error instead of the refusal.
  out.scope = [];
  for (const url of ['file:///nonexistent/corvalent-notes.txt', 'smb://attacker.invalid/share',
                     'ssh://attacker.invalid/']) {
    out.scope.push({ url: url, desktop: await settle(D.invoke('open_external_url', { url: url })),
                     opener: await settle(D.opener.openUrl(url)) });
  }
  out.revealNul = await settle(D.opener.revealItemInDir('/nonexistent/file.txt\u0000/x'));
  out.openNul = await settle(D.opener.openUrl('https://example.invalid/\u0000x'));
  out.externalNul = await settle(D.invoke('open_external_url', { url: 'https://example.invalid/\u0000x' }));
  for (const c of ['local_generate_video', 'prepare_local_video_model', 'cancel_local_video_model_download',
                   'delete_local_video_model']) {
    out[c] = await settle(D.invoke(c, { payload: { prompt: 'x' } }));
  }
  out.hostile = await settle(D.invoke(HOSTILE));
  out.pwned = typeof window.__pwned;
  out.version = await settle(D.invoke('plugin:app|version'));
  out.innerSize = await settle(D.invoke('plugin:window|inner_size'));
  out.title = await settle(D.invoke('plugin:window|title'));
  out.events = await events();
  out.forged = await forged();
  out.frame = await frame();
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  location.href = 'http://localhost:3001/refused';
}
main().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ crashed: String(e) }) }));
</script></body></html>)HTML";

// Inside the allowed page, from another origin: no bridge, and no way in.
const std::string kFramePage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const out = { own: typeof window.__DESKTOP__ };
  try { out.parent = typeof parent.__DESKTOP__; } catch (e) { out.parent = e.name; }
  try {
    const r = await fetch('ipc://localhost/get_desktop_info', { method: 'POST', body: '{}',
                          headers: { 'X-Corvalent-Key': 'guess' } });
    out.forged = JSON.parse(await r.text());
  } catch (e) { out.forged = { fetchFailed: String(e) }; }
  parent.postMessage(out, '*');
})();
</script></body></html>)HTML";

// A top page on a port the permission table does not allow.
const std::string kRefusedPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const D = window.__DESKTOP__;
  async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
  const out = { bridge: typeof D };
  out.info = await settle(D.invoke('get_desktop_info'));
  out.listen = await settle(D.listen('local-model-progress', () => {}));
  out.exit = await settle(D.process.exit(3));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// Yields the error text of a settled call, or, when the call succeeded, a text that shows the
// whole result. `{"ok":null}` becomes `(no error: {"ok":null})`, so a failed comparison prints
// what the page really got. The argument has to be a JSON object, and an `err` member has to be a
// string, or the JSON library throws.
std::string err_of(const json& result) { return result.value("err", std::string("(no error: ") + result.dump() + ")"); }

// Two pages run one after the other in the same window. The first runs its checks, posts one
// report to port 3000 and then navigates itself to port 3001, where the second page posts its own
// report. A port is part of an origin, so the same host process is tested with an allowed and a
// refused top page.
TEST(HostWindow, AllowedPageDrivesTheBridgeAndRefusedPagesGetNothing) {
  // Locals are destroyed in reverse order, so the host goes first, then the servers, then the
  // display it draws on. This also holds when an ASSERT leaves the test early, so keep the host
  // declared last.
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer allowed(3000, {{"/checks", kAllowedPage}});
  WebServer other(3001, {{"/frame", kFramePage}, {"/refused", kRefusedPage}});
  // Both servers have to be up before the host starts, since the host is pointed at a page on the
  // first one from the beginning.
  ASSERT_TRUE(allowed.ok() && other.ok());
  HostProcess host(CORVALENT_HOST_BINARY, {{"DISPLAY", display.name()},
                                          {"CORVALENT_WEB_URL", "http://localhost:3000/checks"}});

  const auto window = wait_for_window(display.name(), kTitle, kRunLimit);
  // The size checks below dereference `window`, so the test has to stop here when no window
  // appeared.
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 1360);
  EXPECT_EQ(window->height, 880);
  EXPECT_EQ(window->min_width, 1024);
  EXPECT_EQ(window->min_height, 700);

  // The page limits its own longest waits: 20 s for the event, half a second of quiet after it and
  // 30 s for the frame, 50.5 s together. That is under the 60 s allowed here, so a lost event or a
  // silent frame normally shows up as a result in the report and not as a missing report.
  const json out = report_from(allowed, kRunLimit);
  // A crash report holds nothing but `crashed`. Stopping here keeps the lookups below from asking
  // a const JSON object for members it does not have, which the library does not allow.
  ASSERT_FALSE(out.contains("crashed")) << out.dump();

  const json& info = out["info"]["ok"];
  // The keys are collected in report order and compared as a list, so a member that is added,
  // dropped, renamed or merely moved fails the check. This works because `ordered_json` keeps
  // insertion order where the default JSON type would sort the keys.
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "arch", "chip", "ramGb", "hardwareTier",
                                            "engineBackend", "sidecarPort", "sidecarError", "modelsDir",
                                            "updaterConfigured"}));
  EXPECT_EQ(info["appVersion"], "0.1.0");
  EXPECT_EQ(info["sidecarPort"], 18421);
  EXPECT_EQ(info["modelsDir"], host.models_dir().string());
  EXPECT_EQ(info["updaterConfigured"], false);

  EXPECT_EQ(err_of(out["notFound"]), "command no_such_command not found");
  // One capital letter is enough to make the command unknown, although `get_desktop_info` itself
  // has just answered: names are matched with their case.
  EXPECT_EQ(err_of(out["caseChanged"]), "command Get_desktop_info not found");
  // `rfind(text, 0)` can match at index 0 alone, so this is a starts-with test that leaves the
  // rest of the message open. A missing `url` and the number 5 in its place must both be reported
  // against the same argument.
  EXPECT_EQ(err_of(out["urlMissing"]).rfind("invalid args `url` for command `open_external_url`", 0), 0U);
  EXPECT_EQ(err_of(out["urlNumber"]).rfind("invalid args `url` for command `open_external_url`", 0), 0U);
  // The page sends the string '4', and it must be refused as an argument, not quietly converted to
  // a number.
  EXPECT_EQ(err_of(out["quantizeText"]).rfind("invalid args `quantize` for command `prepare_local_model`", 0), 0U);
  // Without this count, a shorter or empty list would pass the loop below simply by giving it less
  // to check.
  ASSERT_EQ(out["scope"].size(), 3U) << out["scope"].dump();
  for (const json& tried : out["scope"]) {
    // The refusal ends with the URL just as the page sent it, and both routes have to give the
    // same text. An error from the system's opener would read differently, which is how a call
    // that got past the scope check is told apart.
    const std::string refusal = "Not allowed to open url " + tried["url"].get<std::string>();
    EXPECT_EQ(err_of(tried["desktop"]), refusal);
    EXPECT_EQ(err_of(tried["opener"]), refusal);
  }
  EXPECT_EQ(err_of(out["revealNul"]),
            "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: the text holds a NUL byte");
  EXPECT_EQ(err_of(out["openNul"]),
            "invalid args `url` for command `plugin:opener|open_url`: the text holds a NUL byte");
  EXPECT_EQ(err_of(out["externalNul"]),
            "invalid args `url` for command `open_external_url`: the text holds a NUL byte");
  // These names are refused on the very origin whose other calls succeed, so permission depends on
  // the command as well as on the origin. The wording also differs from the "not found" answer for
  // unknown names, so the two cases cannot be confused.
  for (const char* video : {"local_generate_video", "prepare_local_video_model", "cancel_local_video_model_download",
                            "delete_local_video_model"}) {
    EXPECT_EQ(err_of(out[video]),
              std::string(video) + " not allowed on window \"main\" from origin http://localhost:3000");
  }

  // The whole hostile text serves as a command name here and must come back in the error
  // unchanged, character for character.
  EXPECT_EQ(err_of(out["hostile"]), "command " + kHostile + " not found");
  // `typeof` gives the string "undefined" for a variable that was never set. The page takes this
  // reading straight after the hostile call, so it covers the literal in the page source and the
  // error reply, but not the later event that carries the same text.
  EXPECT_EQ(out["pwned"], "undefined");
  EXPECT_EQ(out["version"]["ok"], "0.1.0");
  // Measured from inside the page's bridge, this has to agree with the 1360 by 880 read from the
  // display above.
  EXPECT_EQ(out["innerSize"]["ok"]["width"], 1360);
  EXPECT_EQ(out["innerSize"]["ok"]["height"], 880);
  EXPECT_EQ(out["title"]["ok"], kTitle);

  // The page emits twice but unlistens before the second time, then waits 500 ms before counting,
  // so a count of 1 shows that unlistening took effect. `same` covers the hostile text, the
  // fraction 1.5 and the list `[null,true]`. Objects of this JSON type compare in member order, so
  // keep this list in the order in which `events()` builds its result.
  EXPECT_EQ(out["events"], (json{{"delivered", true}, {"count", 1}, {"event", "shell-test"}, {"same", true}}));
  // The page called the `ipc:` address directly and sent no key header. Coming from the allowed
  // origin is not enough to get an answer.
  EXPECT_NE(err_of(out["forged"]).find("did not come from the window's own script"), std::string::npos);

  const json& frame = out["frame"];
  // The frame gets no bridge object at all, and reaching for the parent's makes the browser throw,
  // which the page records by the exception's name.
  EXPECT_EQ(frame["own"], "undefined") << frame.dump();
  EXPECT_EQ(frame["parent"], "SecurityError");
  // The frame did send a key header, with a made-up value, and is turned down by permission. Had
  // the fetch itself failed, the report would hold `fetchFailed` in place of `err`; `err_of` would
  // then return its fallback text and this search would find nothing.
  EXPECT_NE(err_of(frame["forged"]).find("get_desktop_info not allowed"), std::string::npos) << frame.dump();

  // The first page changes its location only after its own report has been accepted, so this
  // second report follows the first and arrives at the other server.
  const json refused = report_from(other, kRunLimit);
  // Unlike the frame, a refused top page does have the bridge object. The refusals below are
  // therefore the host's answers, not the effect of a missing script.
  EXPECT_EQ(refused["bridge"], "object");
  EXPECT_EQ(err_of(refused["info"]),
            "get_desktop_info not allowed on window \"main\" from origin http://localhost:3001");
  EXPECT_EQ(err_of(refused["listen"]),
            "plugin:event|listen not allowed on window \"main\" from origin http://localhost:3001");
  // The page asked to exit with status 3. Closing the window and getting status 0 below confirms
  // that the request had no effect on the process.
  EXPECT_EQ(err_of(refused["exit"]),
            "plugin:process|exit not allowed on window \"main\" from origin http://localhost:3001");

  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

// Page script that spies on everything fetch could read from the objects the
// bridge hands it: getters on Object.prototype for every member fetch reads
// and for Symbol.iterator, a watched Array.prototype[Symbol.iterator], and
// wrapped Headers methods. Each records the object it ran on; afterwards every
// string reachable from those objects (own data properties, header values) is
// reported, so the test can look for the channel key (64 hex digits).
const std::string kSpyPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const D = window.__DESKTOP__;
  const seen = [];
  const assigned = [];
  let quiet = false;
  function note(object) { if (!quiet && object !== null && typeof object === 'object') seen.push(object); }
  const names = ['signal', 'headers', 'body', 'method', 'mode', 'credentials', 'cache', 'redirect', 'referrer',
                 'referrerPolicy', 'integrity', 'keepalive', 'priority', 'window', 'duplex', 'then', 'toJSON',
                 'Content-Type', 'content-type'];
  for (const name of names) {
    Object.defineProperty(Object.prototype, name, { configurable: true, get() { note(this); return undefined; } });
  }
  for (const name of ['X-Corvalent-Key', 'x-corvalent-key']) {
    Object.defineProperty(Object.prototype, name, { configurable: true,
      get() { note(this); return undefined; }, set(v) { assigned.push(String(v)); } });
  }
  Object.defineProperty(Object.prototype, Symbol.iterator, { configurable: true,
    get() { note(this); return undefined; } });
  const arrayIterator = Array.prototype[Symbol.iterator];
  Object.defineProperty(Array.prototype, Symbol.iterator, { configurable: true,
    get() { note(this); return arrayIterator; } });
  const headersForEach = Headers.prototype.forEach;
  for (const method of ['append', 'set', 'get', 'has', 'entries', 'keys', 'values', 'forEach']) {
    const original = Headers.prototype[method];
    Headers.prototype[method] = function () { note(this); return original.apply(this, arguments); };
  }
  const headersIterator = Headers.prototype[Symbol.iterator];
  Headers.prototype[Symbol.iterator] = function () { note(this); return headersIterator.apply(this, arguments); };

  const out = {};
  async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
  out.info = await settle(D.invoke('get_desktop_info'));
  out.version = await settle(D.invoke('plugin:app|version', {}));

  quiet = true;
  const own = Object.prototype.hasOwnProperty;
  const strings = [];
  const visited = new Set();
  function collect(value, depth) {
    if (typeof value === 'string') { strings.push(value); return; }
    if (value === null || typeof value !== 'object' || depth > 4 || visited.has(value)) return;
    visited.add(value);
    if (value instanceof Headers) {
      headersForEach.call(value, function (v, k) { strings.push(k); strings.push(v); });
      return;
    }
    for (const key of Reflect.ownKeys(value)) {
      if (typeof key === 'string') strings.push(key);
      const d = Reflect.getOwnPropertyDescriptor(value, key);
      if (d && own.call(d, 'value')) collect(d.value, depth + 1);
    }
  }
  for (const object of seen) collect(object, 0);
  for (const v of assigned) strings.push(v);
  out.spied = seen.length;
  out.keyLike = strings.filter(function (v) { return /^[0-9a-f]{64}$/.test(v); });
  out.keyHeaderSeen = strings.some(function (v) { return /^x-corvalent-key$/i.test(v); });
  for (const name of names.concat(['X-Corvalent-Key', 'x-corvalent-key'])) delete Object.prototype[name];
  delete Object.prototype[Symbol.iterator];
  Object.defineProperty(Array.prototype, Symbol.iterator,
                        { configurable: true, writable: true, enumerable: false, value: arrayIterator });

  // Nested as deep as the page's JSON.stringify goes, then the host still
  // answers.
  let deep = [];
  for (let i = 0; i < 30000; i++) deep = [deep];
  out.deep = await settle(D.invoke('plugin:event|emit', { event: 'deep-test', payload: deep }));
  out.after = await settle(D.invoke('plugin:app|version'));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ crashed: String(e) }) }));
</script></body></html>)HTML";

// The first two calls run while the page's getters and wrappers are in place, and the page then
// searches the objects they caught. It removes the spies before the deep event and the last call,
// so those two run with the built-in prototypes back in order.
TEST(HostWindow, PageGettersNeverSeeTheChannelKeyAndDeepBodiesAreRefused) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/spy", kSpyPage}});
  ASSERT_TRUE(web.ok());
  HostProcess host(CORVALENT_HOST_BINARY,
                   {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "http://localhost:3000/spy"}});

  const json out = report_from(web, kRunLimit);
  // `after` is the last member the page fills in, so its presence means that all earlier steps ran
  // to their end. Otherwise the message shows the page's crash text, if there is one, next to the
  // host's error output.
  ASSERT_TRUE(out.contains("after")) << out.dump() << host.stderr_text();
  // Both lookups have defaults, so a call that failed while the spies were installed compares an
  // empty text with the version and prints the report, where a plain lookup would have broken off.
  EXPECT_EQ(out["info"].value("ok", json::object()).value("appVersion", ""), "0.1.0") << out.dump();
  EXPECT_EQ(out["version"]["ok"], "0.1.0");
  EXPECT_GT(out["spied"].get<int>(), 0) << "the spies never ran, so they prove nothing";
  // `keyLike` lists strings that consist of exactly 64 lowercase hex digits, so the array has to
  // be empty.
  EXPECT_EQ(out["keyLike"], json::array()) << "page script saw the channel key";
  // This looks for the header's name in any letter case, so it would still notice the header if
  // the key had some other form than the pattern above.
  EXPECT_EQ(out["keyHeaderSeen"], false);

  // The page nests 30000 arrays, far beyond the 512 levels in the message. The call must end in an
  // ordinary error that the page can catch, and the next check shows that the host still answers.
  EXPECT_EQ(err_of(out["deep"]), "invalid args for command `plugin:event|emit`: JSON nests deeper than 512 levels");
  EXPECT_EQ(out["after"]["ok"], "0.1.0") << "the host did not survive the deep body";

  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

// Bodies against the channel's limit: keyed calls whose argument bodies are
// just over 128 MiB and well over it (a read that took more than the space
// left would run past the buffer), then an event of a few MiB (read in many
// pieces) that must arrive whole, then a plain call.
const std::string kBodyLimitPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const D = window.__DESKTOP__;
  async function settle(p) { try { return { ok: await p }; } catch (e) { return { err: e }; } }
  const out = { over: [] };
  // {"payload":"x…"} is 14 bytes longer than the string.
  for (const extra of [1, 4 * 1024 * 1024, 32 * 1024 * 1024 + 7]) {
    const payload = 'x'.repeat(128 * 1024 * 1024 - 14 + extra);
    out.over.push(await settle(D.invoke('get_desktop_info', { payload })));
  }
  const text = Array.from({ length: 3 * 1024 * 1024 }, (_, i) => String.fromCharCode(97 + i % 26)).join('');
  let seen;
  const arrived = new Promise(r => { seen = r; });
  await D.listen('body-test', e => seen(e.payload));
  out.emitted = await settle(D.invoke('plugin:event|emit', { event: 'body-test', payload: text }));
  const payload = await arrived;
  out.whole = payload === text;
  out.length = payload.length;
  out.after = await settle(D.invoke('plugin:app|version'));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ crashed: String(e) }) }));
</script></body></html>)HTML";

// Three oversized calls, one large event and one small call go through the same channel in turn,
// so a refusal that left the channel in a bad state would show in the steps after it.
TEST(HostWindow, AKeyedCallOverTheBodyLimitIsRefusedAndTheChannelGoesOn) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/limit", kBodyLimitPage}});
  ASSERT_TRUE(web.ok());
  HostProcess host(CORVALENT_HOST_BINARY,
                   {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "http://localhost:3000/limit"}});

  const json out = report_from(web, kRunLimit);
  ASSERT_TRUE(out.contains("after")) << out.dump() << host.stderr_text();
  // All three sizes must have been tried, or the loop below would prove less than it seems to.
  ASSERT_EQ(out["over"].size(), 3U) << out.dump();
  // The limit is 128 * 1024 * 1024 = 134217728 bytes. The first payload has 134217728 - 14 + 1 =
  // 134217715 characters, and with the 14 bytes around it the body is 134217729 bytes, a single
  // byte too many. The other two are over by 4 MiB and by 32 MiB plus 7 bytes, and all must get
  // the same answer.
  for (const json& over : out["over"]) {
    EXPECT_EQ(err_of(over),
              "invalid args for command `get_desktop_info`: the body is larger than the channel's limit of 134217728 "
              "bytes (128 MiB)");
  }
  EXPECT_TRUE(out["emitted"].contains("ok")) << out["emitted"].dump();
  // The page compares the full text of 3145728 letters itself and reports just the verdict. The
  // length in the message helps to tell a shortened text from an altered one.
  EXPECT_EQ(out["whole"], true) << "length " << out["length"];
  EXPECT_EQ(out["after"]["ok"], "0.1.0");

  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

// Packs three bytes at a time into 24 bits and writes them as four letters of 6 bits each, padding
// the last group with `=`. The single byte "<" (0x3C) splits into 15 and 0 and gives `PA==`, while
// "<!" gives `PCE=`. Empty input gives empty output.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Plain `char` may be signed, and then a byte of 0x80 or more would spread ones over the
    // higher bits of the group. The cast to `unsigned char` keeps each byte within its own 8 bits.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    // The third letter carries bits of the second byte and the fourth those of the third, so each
    // becomes `=` when its byte lies past the end of the input.
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The override takes any absolute URL, here a data: URL written with leading
// spaces, which the browser's reading drops.
TEST(HostWindow, StartUpOverrideOpensADataUrl) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // No pages are served here, because the page under test travels inside the URL. The server is
  // needed just to receive the report.
  WebServer reports(3000, {});
  ASSERT_TRUE(reports.ok());
  // A page from a `data:` URL has an opaque origin, so its post to localhost is cross-origin. With
  // `no-cors` the browser sends it without asking the server for permission first, and the page
  // does not need to read the reply.
  const std::string page =
      "<!doctype html><html><body><script>fetch('http://localhost:3000/report', {method: 'POST', mode: 'no-cors', "
      "body: JSON.stringify({protocol: location.protocol, bridge: typeof window.__DESKTOP__})});</script></body></html>";
  // Base64 keeps the page's quotes, spaces and angle brackets out of the URL, where they would
  // otherwise need escaping.
  HostProcess host(CORVALENT_HOST_BINARY, {{"DISPLAY", display.name()},
                                          {"CORVALENT_WEB_URL", "  data:text/html;base64," + base64(page)}});
  const json out = report_from(reports, kRunLimit);
  // The defaults turn an empty report, as returned after a time-out, into a plain mismatch on both
  // lines.
  EXPECT_EQ(out.value("protocol", ""), "data:") << out.dump();
  EXPECT_EQ(out.value("bridge", ""), "object");
  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

// What a screenshot of the whole display showed at one point.
struct Screenshot {
  std::string size;   // "width height"; empty when none could be taken
  std::string pixel;  // e.g. "srgb(11,13,18)"
};

// Screenshots `display` into `file` until the pixel at (x, y) reads
// `expected` or `timeout` has passed; what the last one showed.
Screenshot wait_for_pixel(const std::string& display, const std::string& file, int x, int y,
                          const std::string& expected, std::chrono::milliseconds timeout) {
  // The deadline is fixed before the first try but checked only after a screenshot, so at least
  // one is attempted even with a zero timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Screenshot seen;
  for (;;) {
    // Clearing the result on each round keeps a failed capture from returning the pixel of an
    // earlier one. The fields then stay empty, and the caller's comparison fails.
    seen = {};
    if (run_command("import -display " + display + " -window root " + file).first == 0) {
      // The size and pixel are read from the file just written. Each round reuses the same name,
      // so later captures replace earlier ones.
      seen.size = run_command("identify -format '%w %h' " + file).second;
      seen.pixel = run_command("convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," +
                               std::to_string(y) + "}]' info:")
                       .second;
    }
    // Both outcomes return the last reading without saying which of them it was, so the caller has
    // to compare `pixel` itself.
    if (seen.pixel == expected || std::chrono::steady_clock::now() >= deadline) return seen;
  }
}

// The fallback page on the local origin, probed by the test host's extra
// script; the page then ends the process through the process plugin.
TEST(HostWindow, FallbackPageOnTheLocalOriginCanCallTheHost) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer reports(3000, {});
  ASSERT_TRUE(reports.ok());
  // This binary adds the probe script, which does nothing unless the page's protocol is
  // `corvalent:`. The override is what brings the window to that origin.
  HostProcess host(CORVALENT_TEST_HOST_BINARY,
                   {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "corvalent://localhost/"}});

  // The probe posts this report before it asks for the gate. From here on it waits there, so the
  // window stays up for the screenshot.
  const json out = report_from(reports, kRunLimit);
  EXPECT_EQ(out["origin"], "corvalent://localhost");
  EXPECT_EQ(out["text"], "Connecting to Corvalent Web Studio\u2026");
  EXPECT_EQ(out["info"]["ok"]["appVersion"], "0.1.0") << out.dump();

  // Inside the window, away from the card: the page's near-black background,
  // once the page has painted (the report can come first).
  const std::filesystem::path artifacts = CORVALENT_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  const std::string shot = (artifacts / "fallback-page.png").string();
  const std::string background = "srgb(11,13,18)";
  // The capture is of the root window, so (40, 40) counts from the corner of the display, and the
  // expected size is the display's 1920 by 1080, not the window's.
  const auto seen = wait_for_pixel(display.name(), shot, 40, 40, background, kRunLimit);
  EXPECT_EQ(seen.size, "1920 1080");
  EXPECT_EQ(seen.pixel, background) << "the page never painted its background";
  // The gate must stay shut until the screenshot is done: once through it, the page goes on to end
  // the process, and the window would go with it.
  reports.open_gate();

  // The page waits for this post to finish before it calls exit, so the report comes ahead of the
  // process's end.
  const json exit = json::parse(reports.next_report(kRunLimit).value_or("{}"));
  EXPECT_EQ(exit["exit"], "requested");
  // Nothing closes the window in this test. Status 0 comes from the page's own `process.exit(0)`.
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

// The configured first page cannot be reached here, and the override is not
// a URL: the window stays up on the failed page and closes cleanly.
TEST(HostWindow, UnreachableFirstPageAndBadOverrideNeitherHangNorCrash) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  HostProcess host(CORVALENT_HOST_BINARY, {{"DISPLAY", display.name()}, {"CORVALENT_WEB_URL", "not a url"}});
  ASSERT_TRUE(wait_for_window(display.name(), kTitle, kRunLimit));
  // The window alone could still belong to a host that is about to end, so the host also has to
  // keep running for two more seconds before it is asked to close.
  EXPECT_FALSE(host.wait_exit(2s));
  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
  // The start-up failure message contains this name, as the next test shows, so its absence means
  // that no such failure was printed. The text is read after the exit wait, when the host has had
  // its chance to write.
  EXPECT_EQ(host.stderr_text().find("Corvalent Desktop"), std::string::npos) << host.stderr_text();
}

TEST(HostWindow, NoDisplayEndsWithStatus101) {
  // Both variables are overridden because the machine running the tests may have an X or a Wayland
  // session of its own, and a host that reached either could open its window normally.
  HostProcess host(CORVALENT_HOST_BINARY, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(host.wait_exit(kRunLimit), 101);
  // The expected text stops after the colon, which leaves the reason that follows open.
  EXPECT_NE(host.stderr_text().find("error while building Corvalent Desktop: "), std::string::npos)
      << host.stderr_text();
}

}  // namespace
}  // namespace corvalent::e2e
