// The gate of the command channel: every request from a page passes here,
// GTK-free, between the scheme handler and the command that serves it.
//
// In order: the channel key (only the injected top-frame script has it), the
// command name (unknown names are not found), the permission table (for the
// calling window and origin), the argument body (at most kMaxBodyBytes, a
// JSON object nested at most bounded_json::kMaxDepth deep), then the command.
// A body is read only once the first three have passed. Every request gets
// exactly one reply.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "shell/command_types.h"

namespace corvalent {

class AppHandle;

// The largest argument body the channel reads: far above the largest real
// payload (three reference images or a video's start image, in base64, are
// tens of MB), and far below what would strain the host's memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{128} << 20;

// The refusal of a body above kMaxBodyBytes, naming the limit.
std::string body_too_large(std::string_view command);

struct ChannelRequest {
  std::string command;       // percent-decoded from the request path
  std::string origin;        // the Origin header WebKit set
  std::string window_label;  // of the web view that sent it; empty when unknown
  std::string key;           // the channel key header
  std::string body;          // the JSON arguments
};

// What a body reader hands back: the whole body (its bytes stay valid while
// `owner` lives), or word that it holds more than the limit it was given
// (then nothing is kept and the rest is unread).
struct ReadBody {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
  bool over_limit = false;
};

// Reads a request's body, at most `limit` bytes of it, and calls `done`
// once: with the body, with `over_limit`, or with the error text of a failed
// read. May call `done` before returning or later; the command then starts on
// the thread that calls `done` (the window's reader calls it on the main
// thread). A `done` dropped uncalled still answers the request, with an error.
using BodyReader = std::function<void(std::size_t limit, std::function<void(Result<ReadBody>)> done)>;

// The command sets behind the gate. Each `run` answers exactly once, from
// any thread.
struct CommandSet {
  std::function<bool(std::string_view)> knows;
  std::function<void(std::string_view, nlohmann::json, AnswerFn)> run;
};

class CommandChannel {
 public:
  // `permissions` must outlive the channel. Shell commands are checked
  // before desktop commands; extra commands (test and benchmark hosts) are
  // granted wherever get_desktop_info is.
  CommandChannel(const PermissionTable& permissions, std::string key, CommandSet shell, CommandSet desktop,
                 CommandSet extra = {});

  // Answers `request` exactly once with the response body ({"ok": ...} or
  // {"err": ...}); `reply` may be called before handle returns or later, from
  // any thread. An answer that never comes (a lost AnswerFn) still replies
  // with an error.
  void handle(const ChannelRequest& request, std::function<void(std::string)> reply) const;

  // The same for a request whose body is not read yet (`request.body` is
  // ignored): `read_body` is called only when the key, the name and the
  // permission pass, with kMaxBodyBytes as its limit. The channel must
  // outlive the read.
  void handle_unread(const ChannelRequest& request, const BodyReader& read_body,
                     std::function<void(std::string)> reply) const;

 private:
  class PendingReply;

  // The command set that serves `request`, or the message of its refusal
  // (key, name, permission), decided without its body.
  Result<const CommandSet*> admit(const ChannelRequest& request) const;
  // Parses `body` and runs the command; answers exactly once.
  void run(const CommandSet& set, const std::string& name, std::string_view body,
           std::shared_ptr<PendingReply> pending) const;

  const PermissionTable& permissions_;
  std::string key_;
  CommandSet shell_;
  CommandSet desktop_;
  CommandSet extra_;
};

}  // namespace corvalent
