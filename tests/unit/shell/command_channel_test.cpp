/*
 * Drives the command channel in-process: a request goes in, and one JSON reply comes back that
 * holds either ok or err. Three EchoSet fakes serve as the command sets and record what ran, which
 * tells a refused call from an executed one. CommandChannelTest passes the body along with the
 * request, while UnreadBodyTest passes a reader and can also see whether the body was asked for.
 * Both helpers look at the replies as soon as the call returns, so the fakes must answer before
 * that.
 */
#include "shell/command_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvalent {
namespace {

using nlohmann::json;

// 64 hexadecimal digits, the same shape that the ChannelKey test expects of a generated key.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A command set that answers with the name it ran and the arguments it got,
// or, for "lost", drops its answer.
struct EchoSet {
  std::vector<std::string> names;
  std::vector<std::string> ran;
  // Both closures capture this, so the EchoSet must stay in place and outlive every use of the set
  // it returns. They read `names` at call time.
  CommandSet set() {
    return {[this](std::string_view name) {
              for (const auto& known : names) {
                if (known == name) return true;
              }
              return false;
            },
            [this](std::string_view name, json args, AnswerFn answer) {
              // Recorded before the early return below, so a lost command counts as run too.
              ran.emplace_back(name);
              if (name == "lost") return;
              answer(to_json_text(json{{"ran", name}, {"args", args}}));
            }};
  }
};

// The context and the channel are optionals because they can be built only in SetUp, where a
// failure can be reported.
class CommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
    // channel_.
    auto built = build_application_context();
    ASSERT_TRUE(built.ok()) << built.error();
    // Must come before the channel is built, which takes its permissions from this context.
    context_.emplace(std::move(built.value()));
    shell_.names = {"plugin:app|version"};
    desktop_.names = {"get_desktop_info", "local_generate_video"};
    extra_.names = {"bench_big_answer", "lost"};
    channel_.emplace(context_->permissions, kKey, shell_.set(), desktop_.set(), extra_.set());
  }

  // The one reply to a request (fails the test when there is not exactly one).
  json send(std::string command, std::string origin = "http://localhost:3000", std::string key = kKey,
            std::string body = "{}", std::string label = "main") {
    // Captured by reference in the callback: a reply that came after this function returned would
    // write to a dead vector.
    std::vector<std::string> replies;
    channel_->handle({std::move(command), std::move(origin), std::move(label), std::move(key), std::move(body)},
                     [&](std::string reply) { replies.push_back(std::move(reply)); });
    // EXPECT and not ASSERT, because ASSERT can return only from a void function. The next line
    // therefore has to cope with an empty list.
    EXPECT_EQ(replies.size(), 1U);
    return replies.empty() ? json() : json::parse(replies.front());
  }

  // Members are destroyed in reverse order, so the channel goes first, while the sets and the
  // context it was built from still exist.
  std::optional<ApplicationContext> context_;
  EchoSet shell_, desktop_, extra_;
  std::optional<CommandChannel> channel_;
};

TEST_F(CommandChannelTest, AllowedCallsReachTheirCommandSet) {
  EXPECT_EQ(send("get_desktop_info", "http://localhost:3000", kKey, R"({"a":1})")["ok"],
            (json{{"ran", "get_desktop_info"}, {"args", {{"a", 1}}}}));
  EXPECT_EQ(send("get_desktop_info", std::string(kLocalOrigin))["ok"]["ran"], "get_desktop_info");
  // An empty body reaches the command as an empty object, not as a parse error.
  EXPECT_EQ(send("get_desktop_info", "http://127.0.0.1:3000", kKey, "")["ok"]["args"], json::object());
  EXPECT_EQ(send("plugin:app|version")["ok"]["ran"], "plugin:app|version");
  EXPECT_EQ(send("bench_big_answer")["ok"]["ran"], "bench_big_answer");
  // Three of the five calls name get_desktop_info; the other two went to the shell and extra sets.
  EXPECT_EQ(desktop_.ran.size(), 3U);
}

TEST_F(CommandChannelTest, RefusalsNeverReachACommand) {
  struct Case {
    std::string command, origin, key, label, expected_error;
  };
  const std::string main_3000 = " not allowed on window \"main\" from origin http://localhost:3000";
  // The second key is shifted by one character and padded back to 64, so its length is right and
  // only its content differs. local_generate_video is a name the desktop set knows, yet it is
  // refused from the allowed origin: being known does not grant permission. Names are
  // case-sensitive, and an unknown name gives "not found" even from port 3001, so that answer wins
  // over the origin refusal.
  const std::vector<Case> cases = {
      {"get_desktop_info", "http://localhost:3000", "", "main",
       "get_desktop_info" + main_3000 + ": the request did not come from the window's own script"},
      {"get_desktop_info", "http://localhost:3000", std::string(kKey).substr(1) + "0", "main",
       "get_desktop_info" + main_3000 + ": the request did not come from the window's own script"},
      {"get_desktop_info", "http://localhost:3001", kKey, "main",
       "get_desktop_info not allowed on window \"main\" from origin http://localhost:3001"},
      {"get_desktop_info", "http://127.0.0.1:3001", kKey, "main",
       "get_desktop_info not allowed on window \"main\" from origin http://127.0.0.1:3001"},
      {"get_desktop_info", "", kKey, "main", "get_desktop_info not allowed on window \"main\" from origin (none)"},
      {"get_desktop_info", "http://localhost:3000", kKey, "", "get_desktop_info not allowed on window \"\" from origin http://localhost:3000"},
      {"local_generate_video", "http://localhost:3000", kKey, "main", "local_generate_video" + main_3000},
      {"bench_big_answer", "http://localhost:3001", kKey, "main",
       "bench_big_answer not allowed on window \"main\" from origin http://localhost:3001"},
      {"Get_desktop_info", "http://localhost:3000", kKey, "main", "command Get_desktop_info not found"},
      {"no_such_command", "http://localhost:3001", kKey, "main", "command no_such_command not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.origin);
    EXPECT_EQ(send(c.command, c.origin, c.key, "{}", c.label), (json{{"err", c.expected_error}}));
  }
  // `ran` is not cleared between rows, so one check after the loop catches a stray run in any of
  // them.
  EXPECT_TRUE(desktop_.ran.empty());
  EXPECT_TRUE(extra_.ran.empty());
}

TEST_F(CommandChannelTest, MalformedBodiesAreAnsweredWithAnError) {
  // One body is cut off, three are valid JSON but not objects, and the last is not valid UTF-8.
  for (const char* body : {"{", "[1]", "\"text\"", "null", "\xFF"}) {
    SCOPED_TRACE(body);
    const json reply = send("get_desktop_info", "http://localhost:3000", kKey, body);
    // Fatal because indexing a const json with a missing key is undefined.
    ASSERT_TRUE(reply.contains("err"));
    EXPECT_NE(reply["err"].get<std::string>().find("get_desktop_info"), std::string::npos);
  }
  EXPECT_TRUE(desktop_.ran.empty());
}

// A depth of 2 gives [[]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(CommandChannelTest, BodiesNestedTooDeepAreRefusedWithoutHarm) {
  // 1 MB of nested arrays, as a page can send it in one call.
  const std::string deep = "{\"payload\":" + nested_arrays(500'000) + "}";
  // At about 1 MB the body is far below kMaxBodyBytes, so its depth alone causes the refusal.
  EXPECT_EQ(send("get_desktop_info", "http://localhost:3000", kKey, deep),
            (json{{"err", "invalid args for command `get_desktop_info`: JSON nests deeper than 512 levels"}}));
  EXPECT_TRUE(desktop_.ran.empty());

  // At the limit (the object is one level) the call goes through.
  const json reply =
      send("get_desktop_info", "http://localhost:3000", kKey, "{\"payload\":" + nested_arrays(511) + "}");
  // The echoed reply is 514 levels deep, two more than the body, because the ok object and the
  // echo object wrap the args. The limit therefore must not be applied to answers. The dump is cut
  // to keep a failure message short.
  ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 200);
  EXPECT_EQ(desktop_.ran.size(), 1U);
}

TEST_F(CommandChannelTest, ALostAnswerStillRepliesOnce) {
  // The error must arrive by the time handle returns, otherwise the reply count in send fails.
  EXPECT_EQ(send("lost"), (json{{"err", "command lost ended without an answer"}}));
}

// A body reader that records whether it was asked, and what it then does.
struct RecordingReader {
  enum class Gives { kBody, kOverLimit, kError, kNothing };
  Gives gives = Gives::kBody;
  std::string body = "{}";
  std::vector<std::size_t> asked;  // the limits it was called with
  BodyReader reader() {
    return [this](std::size_t limit, std::function<void(Result<ReadBody>)> done) {
      // Noted before the switch, so a read that fails or is dropped is recorded as well.
      asked.push_back(limit);
      switch (gives) {
        case Gives::kBody: {
          // A fresh copy for each read, handed over with its owner, so that changing `body` for
          // the next row cannot alter this one.
          auto owned = std::make_shared<const std::string>(body);
          return done(ReadBody{*owned, owned, false});
        }
        case Gives::kOverLimit:
          return done(ReadBody{{}, nullptr, true});
        case Gives::kError:
          return done(err("connection reset"));
        case Gives::kNothing:
          return;  // drops `done` unanswered
      }
    };
  }
};

// Uses the same sets and context but enters through handle_unread: the request's own body field
// stays empty and the reader supplies the text.
class UnreadBodyTest : public CommandChannelTest {
 protected:
  json send_unread(std::string command, std::string origin = "http://localhost:3000", std::string key = kKey,
                   std::string label = "main") {
    std::vector<std::string> replies;
    channel_->handle_unread({std::move(command), std::move(origin), std::move(label), std::move(key), {}},
                            reader_.reader(), [&](std::string reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1U);
    return replies.empty() ? json() : json::parse(replies.front());
  }
  RecordingReader reader_;
};

// The key, the name and the permission are decided before a byte of the body
// is read: a page at a refused origin cannot make the host hold its body.
TEST_F(UnreadBodyTest, RefusedRequestsNeverReadTheBody) {
  struct Case {
    std::string command, origin, key, label;
  };
  const std::vector<Case> cases = {
      {"get_desktop_info", "http://localhost:3000", "", "main"},
      {"get_desktop_info", "http://localhost:3000", std::string(kKey).substr(1) + "0", "main"},
      {"get_desktop_info", "http://localhost:3001", kKey, "main"},
      {"get_desktop_info", "", kKey, "main"},
      {"get_desktop_info", "http://localhost:3000", kKey, ""},
      {"local_generate_video", "http://localhost:3000", kKey, "main"},
      {"no_such_command", "http://localhost:3000", kKey, "main"},
  };
  for (const Case& c : cases) {
    // The start of the key tells the rows apart: nothing for the missing key, 1234 for the shifted
    // one, 0123 for the right one.
    SCOPED_TRACE(c.command + " from " + c.origin + " key " + c.key.substr(0, 4) + " window " + c.label);
    const json reply = send_unread(c.command, c.origin, c.key, c.label);
    // Only the presence of an error matters here; RefusalsNeverReachACommand checks the wording.
    EXPECT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_TRUE(reader_.asked.empty()) << "the body of a refused request was read";
  }
  EXPECT_TRUE(desktop_.ran.empty());
}

TEST_F(UnreadBodyTest, AnAdmittedRequestReadsItsBodyUpToTheLimit) {
  struct Case {
    RecordingReader::Gives gives;
    std::string body;
    json expected;
  };
  // The number is written out so that a change of kMaxBodyBytes shows up here: 128 * 1024 * 1024
  // is 134217728.
  const std::string over = "invalid args for command `get_desktop_info`: the body is larger than the channel's limit "
                           "of 134217728 bytes (128 MiB)";
  const std::vector<Case> cases = {
      {RecordingReader::Gives::kBody, R"({"a":[1,2]})",
       {{"ok", {{"ran", "get_desktop_info"}, {"args", {{"a", {1, 2}}}}}}}},
      {RecordingReader::Gives::kBody, "", {{"ok", {{"ran", "get_desktop_info"}, {"args", json::object()}}}}},
      {RecordingReader::Gives::kOverLimit, "", {{"err", over}}},
      {RecordingReader::Gives::kError, "",
       {{"err", "invalid args for command `get_desktop_info`: the body could not be read: connection reset"}}},
      {RecordingReader::Gives::kNothing, "", {{"err", "command get_desktop_info ended without an answer"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    reader_.gives = c.gives;
    reader_.body = c.body;
    // Cleared so that the check below sees this row's calls alone.
    reader_.asked.clear();
    EXPECT_EQ(send_unread("get_desktop_info"), c.expected);
    // Comparing the whole vector proves both that the reader was called once and which limit it
    // got.
    EXPECT_EQ(reader_.asked, std::vector<std::size_t>{kMaxBodyBytes});
  }
  // Only the two kBody rows get as far as the command.
  EXPECT_EQ(desktop_.ran.size(), 2U);
}

TEST_F(CommandChannelTest, ABodyAboveTheLimitIsRefusedWithTheLimitNamed) {
  // The filler alone is exactly the limit, and the 14 characters of JSON around it push the body
  // over.
  std::string body = "{\"payload\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";
  EXPECT_EQ(send("get_desktop_info", "http://localhost:3000", kKey, std::move(body)),
            (json{{"err", body_too_large("get_desktop_info")}}));
  EXPECT_NE(body_too_large("x").find("134217728 bytes"), std::string::npos);
  EXPECT_TRUE(desktop_.ran.empty());
}

TEST(AnswerBody, CarriesTheValueOrTheMessageAsData) {
  // A value is already JSON text and is inserted as it stands, so it must not end up quoted as a
  // string.
  EXPECT_EQ(answer_body(std::string("{\"a\":1}")), R"({"ok":{"a":1}})");
  const std::string hostile = "</script><script>alert(1)</script>\"'\\\n";
  EXPECT_EQ(json::parse(answer_body(err(hostile))), (json{{"err", hostile}}));
  // JSON text must be UTF-8, so the stray byte is replaced by U+FFFD, which is EF BF BD.
  EXPECT_EQ(json::parse(answer_body(err("bad \xFF byte")))["err"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace corvalent
