// The commands the shell serves itself, after the channel's permission check.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "shell/app_impl.h"
#include "shell/system_handoff.h"

namespace corvalent {
namespace {

namespace cmd = shell_commands;
using nlohmann::json;

// Success values travel as JSON text, so a string answer keeps its quotes and nullptr becomes
// null.
CommandOutcome ok(const json& value) { return to_json_text(value); }

// Arguments that are not a JSON object hold no keys for find, so they are reported as a missing
// key instead of throwing.
Result<std::string> string_arg(std::string_view command, const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return err(invalid_args(command, key, std::string("missing required key ") + key));
  if (!it->is_string()) return err(invalid_args(command, key, std::string("expected a string, found ") + it->type_name()));
  return it->get<std::string>();
}

Result<std::uint64_t> id_arg(std::string_view command, const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return err(invalid_args(command, key, std::string("missing required key ") + key));
  // The parser stores non-negative integers as unsigned, so 7 passes while -1, 7.0 and "7" are
  // refused.
  if (!it->is_number_unsigned()) {
    return err(invalid_args(command, key, std::string("expected an unsigned integer, found ") + it->type_name()));
  }
  return it->get<std::uint64_t>();
}

// An event emitted by the page itself reaches the listeners of "main".
CommandOutcome emit_from_page(App::Impl& app, std::string_view command, const json& args) {
  auto event = string_arg(command, args, "event");
  if (!event) return err(event.error());
  if (!EventHub::valid_event_name(event.value())) return err("invalid event name `" + event.value() + "`");
  const auto payload = args.find("payload");
  // An absent payload is delivered as null. With the window closed, emit does nothing and the
  // command still succeeds.
  app.window->emit(event.value(), payload == args.end() ? "null" : to_json_text(*payload));
  return ok(nullptr);
}

// The target may be the label itself or an object with a string label. Anything else, an absent
// target included, is no match, and the caller then answers success without delivering.
bool targets_main(const App::Impl& app, const json& args) {
  const auto target = args.find("target");
  if (target == args.end()) return false;
  if (target->is_string()) return target->get<std::string>() == app.window->label();
  if (target->is_object()) {
    const auto label = target->find("label");
    return label != target->end() && label->is_string() && label->get<std::string>() == app.window->label();
  }
  return false;
}

// GTK allocations are in logical units, so the scale factor turns them into device pixels: 800 x
// 600 at scale 2 gives 1600 x 1200.
json window_size(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  const int scale = gtk_widget_get_scale_factor(widget);
  return json{{"width", allocation.width * scale}, {"height", allocation.height * scale}};
}

json outer_size(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  // An unrealized window has no GdkWindow and so no frame to measure; its allocation is reported
  // instead.
  if (gdk_window == nullptr) return window_size(GTK_WIDGET(window));
  GdkRectangle frame;
  // Frame extents include the window manager's decorations, which the widget's allocation leaves
  // out.
  gdk_window_get_frame_extents(gdk_window, &frame);
  return json{{"width", frame.width * scale}, {"height", frame.height * scale}};
}

CommandOutcome open_url_in_scope(App::Impl& app, std::string_view command, const json& args) {
  auto url = string_arg(command, args, "url");
  if (!url) return err(url.error());
  const auto with = args.find("with");
  // An explicit null counts as absent. When the page calls openUrl without a second argument,
  // JSON.stringify drops the undefined member, so the key does not arrive at all.
  if (with != args.end() && !with->is_null()) return err("opening a URL with a named application is not supported");
  // This must stay ahead of the hand-off, because open_url applies no permission check of its own.
  if (auto refusal = opener_url_refusal(app.context.permissions, command, url.value())) return err(*refusal);
  if (auto error = app.handle->open_url(url.value())) return err(*error);
  return ok(nullptr);
}

CommandOutcome reveal_item_in_dir(App::Impl& app, std::string_view command, const json& args) {
  auto path = string_arg(command, args, "path");
  if (!path) return err(path.error());
  // The file system calls below read the path as a C string and would stop at a NUL, testing a
  // different path from the one named in the messages.
  if (auto refusal = nul_byte_refusal(command, "path", path.value())) return err(*refusal);
  const std::filesystem::path item(path.value());
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so an unreadable location is
  // reported like a missing one. Relative paths get the same answer.
  if (!item.is_absolute() || !std::filesystem::exists(item, ec)) return err("path " + path.value() + " does not exist");
  gchar* uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
  if (uri == nullptr) return err("path " + path.value() + " cannot be shown");
  // Copying the text lets the GLib buffer be freed at once, so the returns below need no cleanup.
  const std::string folder_uri(uri);
  g_free(uri);
  if (auto error = app.handle->open_url(folder_uri)) return err(*error);
  return ok(nullptr);
}

CommandOutcome exit_code_request(App::Impl& app, std::string_view command, const json& args) {
  const auto code = args.find("code");
  int value = 0;
  if (code != args.end() && !code->is_null()) {
    if (!code->is_number_integer()) {
      return err(invalid_args(command, "code", std::string("expected an integer, found ") + code->type_name()));
    }
    // Keeps the low eight bits, the range of a process exit status: 256 becomes 0 and -1 becomes
    // 255.
    value = static_cast<int>(code->get<std::int64_t>() & 0xFF);
  }
  app.request_exit(value, false);
  return ok(nullptr);
}

// Maps a name to its handler, with the commands that work without a live window placed first. The
// order matters around the alive() test, since the window queries pass widget pointers straight to
// GTK.
CommandOutcome run_on_main(App::Impl& app, std::string_view name, const json& args) {
  if (name == cmd::kEventListen || name == cmd::kEventUnlisten) {
    auto event = string_arg(name, args, "event");
    if (!event) return err(event.error());
    // The bridge sends the same id under two keys: "handler" when it registers and "eventId" when
    // it unregisters.
    auto id = id_arg(name, args, name == cmd::kEventListen ? "handler" : "eventId");
    if (!id) return err(id.error());
    if (name == cmd::kEventUnlisten) {
      app.window->events().unlisten(event.value(), id.value());
      return ok(nullptr);
    }
    auto listened = app.window->events().listen(event.value(), id.value());
    if (!listened) return err(listened.error());
    // The id was chosen by the page and is echoed back. The bridge's listen ignores it and
    // resolves to an unlisten function.
    return ok(id.value());
  }
  if (name == cmd::kEventEmit) return emit_from_page(app, name, args);
  if (name == cmd::kEventEmitTo) return targets_main(app, args) ? emit_from_page(app, name, args) : ok(nullptr);
  if (name == cmd::kAppName) return ok(app.context.identity.product_name);
  if (name == cmd::kAppVersion) return ok(app.context.identity.version);
  if (name == cmd::kAppIdentifier) return ok(app.context.identity.identifier);
  // From here on a closed window refuses the command, opener and process commands included,
  // because its widget pointers are null.
  if (!app.window->alive()) return err("the window \"" + app.window->label() + "\" is closed");
  if (name == cmd::kWindowTitle) return ok(gtk_window_get_title(app.window->window()));
  if (name == cmd::kWindowInnerSize) return ok(window_size(GTK_WIDGET(app.window->view())));
  if (name == cmd::kWindowOuterSize) return ok(outer_size(app.window->window()));
  if (name == cmd::kWindowIsFocused) return ok(static_cast<bool>(gtk_window_is_active(app.window->window())));
  if (name == cmd::kWindowScaleFactor) {
    return ok(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(app.window->window()))));
  }
  if (name == cmd::kOpenerOpenUrl) return open_url_in_scope(app, name, args);
  if (name == cmd::kOpenerRevealItemInDir) return reveal_item_in_dir(app, name, args);
  if (name == cmd::kProcessExit) return exit_code_request(app, name, args);
  if (name == cmd::kProcessRestart) {
    app.request_exit(0, true);
    return ok(nullptr);
  }
  return err(command_not_found(name));
}

}  // namespace

// Core names are known regardless of plugins; opener and process names need their plugin.
// run_on_main does not look at plugins, so their presence counts only here. A new command needs an
// entry both here and there.
bool knows_shell_command(const App::Impl& app, std::string_view name) {
  for (const std::string_view core : {cmd::kEventListen, cmd::kEventUnlisten, cmd::kEventEmit, cmd::kEventEmitTo,
                                      cmd::kAppName, cmd::kAppVersion, cmd::kAppIdentifier, cmd::kWindowTitle,
                                      cmd::kWindowInnerSize, cmd::kWindowOuterSize, cmd::kWindowIsFocused,
                                      cmd::kWindowScaleFactor}) {
    if (name == core) return true;
  }
  if (app.plugins.contains(Plugin::kOpener) && (name == cmd::kOpenerOpenUrl || name == cmd::kOpenerRevealItemInDir)) {
    return true;
  }
  return app.plugins.contains(Plugin::kProcess) && (name == cmd::kProcessExit || name == cmd::kProcessRestart);
}

// The answer is given before this returns, and once, since run_on_main yields a single outcome on
// each path. It touches GTK widgets, so it belongs on the main thread.
void run_shell_command(App::Impl& app, std::string_view name, const nlohmann::json& args, AnswerFn answer) {
  answer(run_on_main(app, name, args));
}

}  // namespace corvalent
