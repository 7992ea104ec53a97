// Desktop sign-in from the window: the host opens the system browser through
// the desktop's default-application lookup, our stand-in browser calls the
// loopback listener back, and the window is sent to the exchange page.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "host_run.h"
#include "page_reports.h"

namespace corvalent::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr auto kRunLimit = 120s;
const std::string kTitle = "Corvalent Desktop";

const std::string kSignInPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const out = {};
  try {
    out.auth = { ok: await window.__DESKTOP__.invoke('start_desktop_auth',
        { origin: 'http://localhost:3000', provider: 'google', callbackUrl: '/gallery' }) };
  } catch (e) { out.auth = { err: e }; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

const std::string kExchangePage = R"HTML(<!doctype html><html><body><script>
fetch('/report', { method: 'POST', body: JSON.stringify({ exchange: location.href }) });
</script></body></html>)HTML";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Registers the stand-in as the default web browser the way a Linux desktop
// does: a desktop entry for the http and https handlers, chosen as default in
// the user's mimeapps.list.
void register_browser(const fs::path& data_home, const fs::path& config_home, const fs::path& out_dir) {
  write_text(data_home / "applications" / "corvalent-test-browser.desktop",
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Corvalent Test Browser\n"
             "Exec=\"" STAND_IN_BROWSER_PATH "\" \"" + out_dir.string() + "\" %u\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
             "NoDisplay=true\n");
  write_text(config_home / "mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=corvalent-test-browser.desktop\n"
             "x-scheme-handler/https=corvalent-test-browser.desktop\n");
}

// Ends the stand-in on the way out if a failing run left it waiting.
struct BrowserReaper {
  fs::path pid_file;
  ~BrowserReaper() {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0 && process_name(pid) == std::string("stand-in-browser").substr(0, 15)) {
      kill(pid, SIGKILL);
    }
  }
};

TEST(SignInWindow, SystemBrowserCallbackSendsTheWindowToTheExchangePage) {
  TempFolder files("signin");
  ASSERT_FALSE(files.path().empty());
  const fs::path data_home = files.path() / "data";
  const fs::path config_home = files.path() / "config";
  const fs::path browser = files.path() / "browser";
  fs::create_directories(browser);
  register_browser(data_home, config_home, browser);
  BrowserReaper reaper{browser / "pid"};

  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  WebServer web(3000, {{"/signin", kSignInPage}, {"/api/auth/desktop/exchange", kExchangePage}});
  ASSERT_TRUE(web.ok());
  HostProcess host(CORVALENT_HOST_BINARY, {{"DISPLAY", display.name()},
                                          {"CORVALENT_WEB_URL", "http://localhost:3000/signin"},
                                          {"XDG_DATA_HOME", data_home.string()},
                                          {"XDG_CONFIG_HOME", config_home.string()}});

  const json started = report_from(web, kRunLimit);
  EXPECT_EQ(started, (json{{"auth", {{"ok", nullptr}}}})) << host.stderr_text();

  // The browser got the completion page of the page's origin with the
  // listener's port and the first nonce of this process.
  const auto url = wait_for_file(browser / "url", kRunLimit);
  ASSERT_TRUE(url) << "the stand-in browser was not started\n" << host.stderr_text();
  std::smatch parts;
  const std::regex complete(
      R"(http://localhost:3000/api/auth/desktop/complete\?port=([0-9]+)&nonce=([0-9a-f]+)&provider=google&callbackUrl=%2Fgallery)");
  ASSERT_TRUE(std::regex_match(*url, parts, complete)) << *url;
  const int port = std::stoi(parts[1]);
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
  EXPECT_EQ(parts[2].str().back(), '1') << parts[2];

  write_text(browser / "go", "");
  const auto answer = wait_for_file(browser / "answer", kRunLimit);
  ASSERT_TRUE(answer);
  const auto head_end = answer->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << *answer;
  EXPECT_EQ(answer->substr(0, head_end + 2),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 602\r\n"
            "Connection: close\r\n");
  const std::string body = answer->substr(head_end + 4);
  EXPECT_EQ(body.size(), 602U);
  EXPECT_NE(body.find("<h1>Signed in to Corvalent Desktop</h1>"), std::string::npos) << body;

  const json exchange = report_from(web, kRunLimit);
  EXPECT_EQ(exchange["exchange"], "http://localhost:3000/api/auth/desktop/exchange?ticket=T123&callbackUrl=%2Fgallery")
      << exchange.dump();

  ASSERT_TRUE(close_window(display.name(), kTitle));
  EXPECT_EQ(host.wait_exit(kRunLimit), 0);
}

}  // namespace
}  // namespace corvalent::e2e
