#include "shell/command_channel.h"

#include <atomic>
#include <memory>
#include <utility>

#include "shell/channel_key.h"
#include "util/bounded_json.h"

namespace corvalent {
namespace {

// Holds one request's reply until it is given; the last copy of an AnswerFn
// that never answered replies with an error, so no call is left hanging.
class PendingReply {
 public:
  PendingReply(std::string command, std::function<void(std::string)> reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { give(err("command " + command_ + " ended without an answer")); }

  void give(const CommandOutcome& outcome) {
    if (answered_.exchange(true)) return;
    reply_(answer_body(outcome));
  }

 private:
  std::string command_;
  std::function<void(std::string)> reply_;
  std::atomic<bool> answered_{false};
};

bool knows(const CommandSet& set, std::string_view name) { return set.knows && set.knows(name); }

}  // namespace

CommandChannel::CommandChannel(const PermissionTable& permissions, std::string key, CommandSet shell,
                               CommandSet desktop, CommandSet extra)
    : permissions_(permissions), key_(std::move(key)), shell_(std::move(shell)), desktop_(std::move(desktop)),
      extra_(std::move(extra)) {}

void CommandChannel::handle(const ChannelRequest& request, std::function<void(std::string)> reply) const {
  const std::string& name = request.command;
  const auto refuse = [&](const std::string& message) { reply(answer_body(err(message))); };

  if (!channel_keys_equal(key_, request.key)) {
    return refuse(command_not_allowed(name, request.window_label, request.origin) +
                  ": the request did not come from the window's own script");
  }
  const CommandSet* set = knows(shell_, name)     ? &shell_
                          : knows(desktop_, name) ? &desktop_
                          : knows(extra_, name)   ? &extra_
                                                  : nullptr;
  if (set == nullptr) return refuse(command_not_found(name));
  const std::string_view checked_name = set == &extra_ ? std::string_view("get_desktop_info") : name;
  if (!permissions_.allows(checked_name, request.window_label, request.origin)) {
    return refuse(command_not_allowed(name, request.window_label, request.origin));
  }

  auto args = request.body.empty() ? Result<nlohmann::json>(nlohmann::json::object())
                                   : bounded_json::parse<nlohmann::json>(request.body);
  if (!args && args.error() == bounded_json::too_deep_message()) {
    return refuse("invalid args for command `" + name + "`: " + args.error());
  }
  if (!args || !args->is_object()) {
    return refuse("invalid args for command `" + name + "`: the body is not a JSON object");
  }

  auto pending = std::make_shared<PendingReply>(name, std::move(reply));
  set->run(name, std::move(*args), [pending](CommandOutcome outcome) { pending->give(outcome); });
}

}  // namespace corvalent
