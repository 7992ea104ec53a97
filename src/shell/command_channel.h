// The gate of the command channel: every request from a page passes here,
// GTK-free, between the scheme handler and the command that serves it.
//
// In order: the channel key (only the injected top-frame script has it), the
// command name (unknown names are not found), the permission table (for the
// calling window and origin), the argument body (a JSON object nested at
// most bounded_json::kMaxDepth deep), then the command. Every request gets
// exactly one reply.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "shell/command_types.h"

namespace corvalent {

class AppHandle;

struct ChannelRequest {
  std::string command;       // percent-decoded from the request path
  std::string origin;        // the Origin header WebKit set
  std::string window_label;  // of the web view that sent it; empty when unknown
  std::string key;           // the channel key header
  std::string body;          // the JSON arguments
};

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

 private:
  const PermissionTable& permissions_;
  std::string key_;
  CommandSet shell_;
  CommandSet desktop_;
  CommandSet extra_;
};

}  // namespace corvalent
