/*
 * Checks the table that decides which commands a page may call, from which window and origin, and
 * which URLs the opener may open. The earlier tests query the table built into the application, so
 * they pin its capability data together with the matching code. The later ones pass small JSON
 * manifests through capability() and build() to pin how references, sets, denials and remote
 * patterns resolve. The last test calls parse_remote_pattern directly, without a table.
 */
#include "context/permission_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include <algorithm>

#include "shell/system_handoff.h"
#include "support/temp_folder.h"

namespace corvalent::context {
namespace {

// Both domains come from macros that must expand to string literals. They are joined straight into
// origins below, so each has to be a bare host name with no scheme, port or slash.
const std::string kD1 = CORVALENT_D1;
const std::string kD2 = CORVALENT_D2;

// ListsExactlyTheGrantedCommands compares this list plus kShellCommands with the whole table, so
// granting a further command in the built-in data needs an entry here as well.
const std::vector<std::string> kDesktopCommands = {
    "get_desktop_info",    "local_engine_status", "local_generate_image",    "prepare_local_model",
    "cancel_local_model_download", "delete_local_model", "open_external_url", "start_desktop_auth"};
const std::vector<std::string> kVideoCommands = {"local_generate_video", "prepare_local_video_model",
                                                 "cancel_local_video_model_download", "delete_local_video_model"};
const std::vector<std::string_view> kShellCommands = {
    shell_commands::kEventListen,      shell_commands::kEventUnlisten,      shell_commands::kEventEmit,
    shell_commands::kEventEmitTo,      shell_commands::kAppName,            shell_commands::kAppVersion,
    shell_commands::kAppIdentifier,    shell_commands::kWindowTitle,        shell_commands::kWindowInnerSize,
    shell_commands::kWindowOuterSize,  shell_commands::kWindowIsFocused,    shell_commands::kWindowScaleFactor,
    shell_commands::kOpenerOpenUrl,    shell_commands::kOpenerRevealItemInDir, shell_commands::kProcessExit,
    shell_commands::kProcessRestart};

// A failed build is reported with EXPECT, because ASSERT macros work only in functions returning
// void. The caller then carries on with an empty table, under which the refusal checks still hold
// and the grant checks fail too.
PermissionTable built_in_table() {
  auto context = build_application_context();
  EXPECT_TRUE(context.ok()) << context.error();
  return context.ok() ? context->permissions : PermissionTable{};
}

// An origin is matched by scheme, host and port as written. The one equivalence accepted here is
// an explicit :443 for https, while an upper-case scheme, a trailing slash or a user part makes
// the origin a different one.
TEST(PermissionTable, ChecksOriginsForTheDesktopCommands) {
  const PermissionTable table = built_in_table();
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {std::string(kLocalOrigin), true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:3000", true},
      {"https://" + kD1, true},
      {"https://" + kD1 + ":443", true},
      {"https://a." + kD1, true},
      {"https://a.b." + kD1, true},
      {"https://" + kD2, true},
      {"https://x." + kD2, true},
      {"http://localhost:3001", false},
      {"http://localhost", false},
      {"https://localhost:3000", false},
      {"http://127.0.0.1:3001", false},
      {"http://" + kD1, false},
      {"http://a." + kD1, false},
      {"https://" + kD1 + ":8443", false},
      {"https://evil" + kD1, false},
      {"https://." + kD1, false},
      {"https://" + kD1 + ".evil.com", false},
      {"https://" + kD1 + "/", false},
      {"https://user@" + kD1, false},
      {"HTTPS://" + kD1, false},
      {"corvalent://localhost:1", false},
      {"null", false},
      {"", false},
      {"file://", false},
  };
  for (const auto& c : cases) {
    for (const std::string& command : kDesktopCommands) {
      EXPECT_EQ(table.allows(command, "main", c.origin), c.allowed) << c.origin << " " << command;
      // The window label is a condition of its own: an allowed origin gains nothing in a window
      // other than "main".
      EXPECT_FALSE(table.allows(command, "other", c.origin)) << c.origin << " " << command;
    }
  }
}

// Origins that differ from an allowed one only in how a port or a letter is
// written: the browser never sends them, and they must not pass for it.
void expect_origin_spellings_refused(const PermissionTable& table) {
  // Read as numbers, 0443 and 003000 equal the allowed ports, and many number parsers also take
  // +443, so the port has to be compared with its spelling in mind. The byte 0xE9 alone and the
  // pair 0xC3 0xA9 are the same letter in Latin-1 and in UTF-8; neither may appear in a host.
  const std::string refused[] = {
      "https://" + kD1 + ":0443",  "https://" + kD1 + ":00443", "https://a." + kD2 + ":0443",
      "http://localhost:03000",    "http://127.0.0.1:003000",   "https://" + kD1 + ":+443",
      "https://\xE9." + kD1,      "https://a\xE9." + kD2,     "https://\xC3\xA9." + kD1,
      "https://" + kD1 + " ",      "https://" + kD1 + "\t",    "https://a\\." + kD1,
  };
  for (const std::string& origin : refused) {
    // PrintToString escapes the tab and the non-ASCII bytes, so a failure shows exactly which
    // spelling got through.
    EXPECT_FALSE(table.allows("get_desktop_info", "main", origin)) << ::testing::PrintToString(origin);
  }
  // These two show that the refusals above come from the spelling, and not from a table that
  // refuses everything.
  EXPECT_TRUE(table.allows("get_desktop_info", "main", "https://a." + kD1 + ":443"));
  EXPECT_TRUE(table.allows("get_desktop_info", "main", "http://localhost:3000"));
}

// Runs in whatever locale the process has; the next test repeats the same checks under Latin-1.
TEST(PermissionTable, PortsAreDecimalWithoutLeadingZeros) { expect_origin_spellings_refused(built_in_table()); }

// Under a Latin-1 locale the C library counts 0xE9 (e acute) as a lower-case
// letter; the origin check must not.
TEST(PermissionTable, CharacterClassesDoNotFollowTheLocale) {
  // Built before the locale changes, so a failure further down points at the origin checks and not
  // at reading the built-in data.
  const PermissionTable table = built_in_table();
  testing::TempFolder locales("latin1-locale");
  ASSERT_FALSE(locales.path().empty());
  // The locale is compiled into a temporary folder, so the test needs no installed French locale
  // and no special rights. The single quotes keep a path with spaces in one piece for the shell.
  const std::string command = "localedef -i fr_FR -f ISO-8859-1 '" + (locales.path() / "fr_FR.ISO-8859-1").string() +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no Latin-1 locale can be made here (package locales)";
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  // glibc looks for compiled locales in the folder LOCPATH names, so the variable has to be set
  // before this call.
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.ISO-8859-1"), nullptr);
  // Guards the premise of the test: if the C library did not count 0xE9 as a letter here, the
  // checks below would pass without proving anything.
  EXPECT_NE(std::islower(0xE9), 0) << "the Latin-1 locale is not in effect";

  expect_origin_spellings_refused(table);
  // The pattern parser has to refuse the byte as well, so that manifest patterns and page origins
  // follow the same character rules.
  auto pattern = parse_remote_pattern("https://*.\xE9t\xE9.example/*");
  // The message reads the pattern's domain only when the check fails, which is when there is a
  // pattern to read.
  EXPECT_FALSE(pattern.ok()) << pattern->domain;

  // The locale and the environment belong to the whole process, so both are put back for the tests
  // that run afterwards.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
}

TEST(PermissionTable, RefusesTheVideoCommandsAndUnknownCommandsEverywhere) {
  const PermissionTable table = built_in_table();
  std::vector<std::string> refused = kVideoCommands;
  // Two of these have the same "plugin:" form as granted shell commands, so a table that accepted
  // by prefix would fail here.
  refused.insert(refused.end(), {"unknown_command", "plugin:updater|check", "plugin:window|close", ""});
  for (const std::string& origin : {std::string(kLocalOrigin), std::string("http://localhost:3000"), "https://" + kD1}) {
    for (const std::string& command : refused) {
      EXPECT_FALSE(table.allows(command, "main", origin)) << origin << " " << command;
    }
  }
}

TEST(PermissionTable, AllowsTheShellsOwnCommandsToTheMainWindowOnly) {
  const PermissionTable table = built_in_table();
  for (const std::string_view command : kShellCommands) {
    EXPECT_TRUE(table.allows(command, "main", "https://" + kD1)) << command;
    EXPECT_TRUE(table.allows(command, "main", kLocalOrigin)) << command;
    // Plain http is not enough even for the right domain, and in the next check "Main" fails
    // because window labels are compared with their case.
    EXPECT_FALSE(table.allows(command, "main", "http://" + kD1)) << command;
    EXPECT_FALSE(table.allows(command, "Main", kLocalOrigin)) << command;
  }
}

TEST(PermissionTable, ListsExactlyTheGrantedCommands) {
  std::vector<std::string> expected = kDesktopCommands;
  // Inserting by iterator range builds a std::string from each view; a string_view does not
  // convert to one implicitly.
  expected.insert(expected.end(), kShellCommands.begin(), kShellCommands.end());
  // allowed_commands() returns its names in sorted order, and comparing whole vectors also catches
  // a command listed twice.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(built_in_table().allowed_commands(), expected);
}

TEST(PermissionTable, OpenerScopeAllowsMailTelAndWebUrls) {
  const PermissionTable table = built_in_table();
  // "https:example.com" is refused because the slashes after the scheme are missing, although its
  // scheme is an allowed one.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=1", true}, {"http://example.com", true},  {"mailto:someone@example.com", true},
      {"tel:+441234", true},                {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"ftp://example.com", false},         {"https:example.com", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.opener_url_allowed(c.url), c.allowed) << c.url;
}

// An empty table is also what built_in_table() falls back to, so having no data must mean refusal.
TEST(PermissionTable, ADefaultTableAllowsNothing) {
  const PermissionTable table;
  EXPECT_FALSE(table.allows("get_desktop_info", "main", kLocalOrigin));
  EXPECT_FALSE(table.opener_url_allowed("https://example.com"));
  EXPECT_TRUE(table.allowed_commands().empty());
}

// Small manifests for the resolution rules.
const char* const kTool = R"({"name": "tool", "permissions": [
    {"identifier": "allow-run", "commands": {"allow": ["plugin:tool|run"], "deny": []}},
    {"identifier": "deny-run", "commands": {"allow": [], "deny": ["plugin:tool|run"]}},
    {"identifier": "allow-stop", "commands": {"allow": ["plugin:tool|stop"], "deny": []}}],
  "sets": [{"identifier": "both", "permissions": ["allow-run", "allow-stop"]},
           {"identifier": "loop", "permissions": ["loop"]}],
  "default": ["both"]})";
// An opener whose web scope names a host it must not open, in the same
// permission as the allow list or in a permission of its own.
const char* const kOpener = R"({"name": "opener", "permissions": [
    {"identifier": "allow-web-but-blocked", "commands": {"allow": [], "deny": []},
     "scope": {"allow": [{"url": "https://*"}], "deny": [{"url": "https://blocked.example/*"}]}},
    {"identifier": "allow-web", "commands": {"allow": [], "deny": []},
     "scope": {"allow": [{"url": "https://*"}], "deny": []}},
    {"identifier": "deny-blocked", "commands": {"allow": [], "deny": []},
     "scope": {"allow": [], "deny": [{"url": "https://blocked.example/*"}]}}],
  "sets": [], "default": null})";
// Permissions of this manifest are referred to without a prefix, as "allow-go", while those of the
// others need their manifest's name, as in "tool:deny-run".
const char* const kApp = R"({"name": "__app-acl__", "permissions": [
    {"identifier": "allow-go", "commands": {"allow": ["go"], "deny": []}}], "sets": [], "default": null})";

// Both arguments are pasted in as raw JSON, so they carry their own quotes and may hold several
// comma-separated items. {D1} is left for build_permission_table to replace with the domain it is
// given.
std::string capability(const std::string& permissions, const std::string& remote = R"("https://{D1}/*")") {
  return R"({"identifier": "c", "windows": ["main"], "origins": {"local": false, "remote": [)" + remote +
         R"(]}, "permissions": [)" + permissions + "]}";
}

Result<PermissionTable> build(const std::string& capability_text) {
  const EmbeddedText manifests[] = {{"tool.json", kTool}, {"opener.json", kOpener}, {"app.json", kApp}};
  const EmbeddedText capabilities[] = {{"c.json", capability_text}};
  return build_permission_table(manifests, capabilities, "d1.test", "d2.test");
}

TEST(ResolvePermissions, ExpandsSetsAndAppliesDenials) {
  // "tool:default" leads to the set "both", which expands to allow-run and allow-stop, giving
  // three commands with "go". The cyclic set "loop" sits in the same manifest and does no harm
  // while nothing refers to it.
  auto table = build(capability(R"("allow-go", "tool:default")"));
  ASSERT_TRUE(table.ok()) << table.error();
  const std::vector<std::string> commands = {"go", "plugin:tool|run", "plugin:tool|stop"};
  EXPECT_EQ(table->allowed_commands(), commands);
  EXPECT_TRUE(table->allows("go", "main", "https://d1.test"));
  EXPECT_FALSE(table->allows("go", "main", kLocalOrigin)) << "the capability leaves out the local origin";

  // The set grants run and stop, and deny-run then takes away run alone, so a denial beats a grant
  // for the same command and leaves its neighbours.
  auto denied = build(capability(R"("tool:both", "tool:deny-run")"));
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_FALSE(denied->allows("plugin:tool|run", "main", "https://d1.test"));
  EXPECT_TRUE(denied->allows("plugin:tool|stop", "main", "https://d1.test"));
}

// A URL the opener's deny list names is refused though its allow list takes it.
TEST(ResolvePermissions, TheOpenerScopesDenyListWinsOverItsAllowList) {
  // The deny pattern covers exactly one host: a subdomain, a longer name that begins with it, or
  // its URL inside another page's path stay allowed. The http row is refused for a different
  // reason, since the allow list takes only https.
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://open.example/page", true},
      {"https://blocked.example/page", false},
      {"https://blocked.example/", false},
      {"https://blocked.example/a/b?c=https://open.example/", false},
      {"https://sub.blocked.example/page", true},
      {"https://blocked.example.other/page", true},
      {"https://open.example/https://blocked.example/page", true},
      {"http://open.example/page", false},
  };
  // The rows must give the same answers whether the denial sits beside the allow list or in
  // another permission, so the scopes of all granted permissions have to be combined before a URL
  // is judged.
  for (const std::string& permissions : {std::string(R"("opener:allow-web-but-blocked")"),
                                         std::string(R"("opener:allow-web", "opener:deny-blocked")")}) {
    auto table = build(capability(permissions));
    ASSERT_TRUE(table.ok()) << table.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(permissions + " " + c.url);
      EXPECT_EQ(table->opener_url_allowed(c.url), c.allowed);
      const std::optional<std::string> refusal =
          c.allowed ? std::nullopt : std::optional<std::string>("Not allowed to open url " + c.url);
      // The refusal text has to agree with opener_url_allowed: nothing for an allowed URL,
      // otherwise this exact message ending in the URL.
      EXPECT_EQ(opener_url_refusal(*table, "open", c.url), refusal);
    }
  }
}

TEST(ResolvePermissions, FailsOnUnknownOrCyclicReferencesAndBadPatterns) {
  for (const std::string& text : {capability(R"("missing")"), capability(R"("tool:missing")"),
                                  capability(R"("nowhere:default")"), capability(R"("tool:loop")"),
                                  capability(R"("allow-go")", R"("https://{D1}/only/here")"),
                                  capability(R"("allow-go")", R"("https://{D1}:99999/*")"), std::string("{")}) {
    EXPECT_FALSE(build(text).ok()) << text;
  }
}

TEST(OriginPattern, ParsesSchemeHostAndPort) {
  auto pattern = parse_remote_pattern("https://*.example.com/*");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  EXPECT_EQ(pattern->scheme, "https");
  // The leading "*." is kept as any_subdomain and not as part of the domain. The port stays empty
  // when the pattern names none, rather than being filled in with 443.
  EXPECT_EQ(pattern->domain, "example.com");
  EXPECT_TRUE(pattern->any_subdomain);
  EXPECT_FALSE(pattern->port.has_value());
  auto local = parse_remote_pattern("http://localhost:3000/*");
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local->port, 3000);
  for (const char* bad : {"https://example.com", "https://example.com/", "example.com/*", "https://*/*",
                          "https://a.*.example.com/*", "https://:80/*"}) {
    EXPECT_FALSE(parse_remote_pattern(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvalent::context
