/*
 * Decides whether a page's request may run, parses its arguments and hands them to the command set
 * that serves it. Both entry points call admit() first and then share run(); they differ in
 * whether the body is at hand or has to be fetched by a reader. From admission on, the reply lives
 * in a PendingReply shared by the callbacks, which is what holds the answer to exactly one.
 */
#include "shell/command_channel.h"

#include <atomic>
#include <memory>
#include <utility>

#include "shell/channel_key.h"
#include "util/bounded_json.h"

namespace corvalent {

// Holds one request's reply until it is given; the last copy of an AnswerFn
// (or of a body reader's callback) that never answered replies with an
// error, so no call is left hanging.
class CommandChannel::PendingReply {
 public:
  PendingReply(std::string command, std::function<void(std::string)> reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Does nothing when an answer was already given, as give() lets only the first through.
  ~PendingReply() { give(err("command " + command_ + " ended without an answer")); }

  void give(const CommandOutcome& outcome) {
    // The atomic exchange picks one winner even when two threads answer at once; later answers are
    // dropped.
    if (answered_.exchange(true)) return;
    reply_(answer_body(outcome));
  }

 private:
  std::string command_;
  std::function<void(std::string)> reply_;
  std::atomic<bool> answered_{false};
};

namespace {

bool knows(const CommandSet& set, std::string_view name) { return set.knows && set.knows(name); }

}  // namespace

CommandChannel::CommandChannel(const PermissionTable& permissions, std::string key, CommandSet shell,
                               CommandSet desktop, CommandSet extra)
    : permissions_(permissions), key_(std::move(key)), shell_(std::move(shell)), desktop_(std::move(desktop)),
      extra_(std::move(extra)) {}

std::string body_too_large(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: the body is larger than the channel's limit of " +
         std::to_string(kMaxBodyBytes) + " bytes (" + std::to_string(kMaxBodyBytes >> 20) + " MiB)";
}

// Checks the key before the name, so a caller without it cannot learn which commands exist.
Result<const CommandSet*> CommandChannel::admit(const ChannelRequest& request) const {
  const std::string& name = request.command;
  if (!channel_keys_equal(key_, request.key)) {
    return err(command_not_allowed(name, request.window_label, request.origin) +
               ": the request did not come from the window's own script");
  }
  // The first set that knows the name wins, so a shell command hides a desktop or extra one of the
  // same name.
  const CommandSet* set = knows(shell_, name)     ? &shell_
                          : knows(desktop_, name) ? &desktop_
                          : knows(extra_, name)   ? &extra_
                                                  : nullptr;
  if (set == nullptr) return err(command_not_found(name));
  const std::string_view checked_name = set == &extra_ ? std::string_view("get_desktop_info") : name;
  if (!permissions_.allows(checked_name, request.window_label, request.origin)) {
    return err(command_not_allowed(name, request.window_label, request.origin));
  }
  return set;
}

void CommandChannel::run(const CommandSet& set, const std::string& name, std::string_view body,
                         std::shared_ptr<PendingReply> pending) const {
  const auto refuse = [&](const std::string& message) { pending->give(err(message)); };
  // Needed for handle(), whose body no reader has limited. Exactly 134217728 bytes still pass.
  if (body.size() > kMaxBodyBytes) return refuse(body_too_large(name));
  // No body counts as {}, so commands without arguments can be called bare.
  auto args = body.empty() ? Result<nlohmann::json>(nlohmann::json::object())
                           : bounded_json::parse<nlohmann::json>(body);
  if (!args && args.error() == bounded_json::too_deep_message()) {
    return refuse("invalid args for command `" + name + "`: " + args.error());
  }
  // Covers both broken JSON and valid JSON of another kind, such as [1].
  if (!args || !args->is_object()) {
    return refuse("invalid args for command `" + name + "`: the body is not a JSON object");
  }
  // The command's callback shares `pending`; if its last copy is dropped unused, the destructor
  // answers.
  set.run(name, std::move(*args), [pending](CommandOutcome outcome) { pending->give(outcome); });
}

void CommandChannel::handle(const ChannelRequest& request, std::function<void(std::string)> reply) const {
  auto set = admit(request);
  if (!set) return reply(answer_body(err(set.error())));
  run(**set, request.command, request.body, std::make_shared<PendingReply>(request.command, std::move(reply)));
}

void CommandChannel::handle_unread(const ChannelRequest& request, const BodyReader& read_body,
                                   std::function<void(std::string)> reply) const {
  auto set = admit(request);
  if (!set) return reply(answer_body(err(set.error())));
  auto pending = std::make_shared<PendingReply>(request.command, std::move(reply));
  if (!read_body) return run(**set, request.command, std::string(), pending);
  // The name is copied because `request` may be gone when the body arrives. `body` keeps the bytes
  // alive during run(), which parses them before the command starts.
  read_body(kMaxBodyBytes, [this, commands = *set, name = request.command, pending](Result<ReadBody> body) {
    if (!body) return pending->give(err("invalid args for command `" + name + "`: the body could not be read: " +
                                        body.error()));
    if (body->over_limit) return pending->give(err(body_too_large(name)));
    run(*commands, name, body->bytes, pending);
  });
}

}  // namespace corvalent
