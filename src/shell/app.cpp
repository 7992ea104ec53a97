/*
 * Builds the desktop application around one App::Impl and runs its GTK loop until the process
 * ends. A page call arrives as a request of the ipc scheme, becomes a ChannelRequest, passes the
 * command channel and is served by the shell, desktop or extra command set; its answer travels
 * back to the main thread to finish the request. The other scheme serves assets from the
 * application context. Scheme callbacks, command sets and the window's close callback all hold the
 * raw Impl pointer, so the Impl must not move or die while the loop runs.
 */
#include "shell/app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "shell/app_impl.h"
#include "shell/channel_key.h"
#include "shell/page_script.h"
#include "shell/ui_thread.h"
#include "shell/webkit_compat.h"
#include "util/runtime.h"

namespace corvalent {
namespace {

constexpr const char* kIpcScheme = "ipc";
constexpr const char* kLocalScheme = "corvalent";

// Drops one leading slash and undoes percent escapes, so "/a%7Cb" gives "a|b". When GLib rejects
// an escape, the text is returned undecoded and is then looked up as it stands.
std::string decode_command(const char* path) {
  std::string raw = path == nullptr ? "" : path;
  if (!raw.empty() && raw.front() == '/') raw.erase(0, 1);
  char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
  if (decoded == nullptr) return raw;
  std::string command(decoded);
  g_free(decoded);
  return command;
}

// Finishes an ipc request on the main thread, with the CORS headers that let
// the calling page read its answer.
void finish_ipc(WebKitURISchemeRequest* request, const std::string& origin, int status, std::string body) {
  // The key header is not one a page may send across origins by default, so the preflight answer
  // has to list it or the browser would block the call.
  const std::string allow_headers = std::string("Content-Type, ") + kChannelKeyHeader;
  if (origin.empty()) {
    compat::finish_request(request, status, "application/json", std::move(body), {{"Cache-Control", "no-store"}});
  } else {
    // The caller's own origin is echoed back, hence Vary: an answer made for one origin must not
    // be reused for another.
    compat::finish_request(request, status, "application/json", std::move(body),
                           {{"Access-Control-Allow-Origin", origin},
                            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                            {"Access-Control-Allow-Headers", allow_headers},
                            {"Vary", "Origin"},
                            {"Cache-Control", "no-store"}});
  }
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  std::string origin = compat::request_header(request, "Origin");
  // A preflight carries the names of custom headers but not the key itself, so it is answered
  // before the channel, which would refuse it.
  if (compat::request_method(request) == "OPTIONS") return finish_ipc(request, origin, 204, "");

  ChannelRequest call;
  call.command = decode_command(webkit_uri_scheme_request_get_path(request));
  call.origin = origin;
  // alive() comes first so that view() is not asked of a closed window. A request from another web
  // view gets an empty label, and the permission check then sees that.
  const bool from_main = app->window->alive() && webkit_uri_scheme_request_get_web_view(request) == app->window->view();
  call.window_label = from_main ? app->window->label() : std::string();
  call.key = compat::request_header(request, kChannelKeyHeader);

  // The request stays referenced until its one reply has been sent; the body
  // reader relies on that too.
  g_object_ref(request);
  // Each call gives back the one reference taken above, so a second call would release the request
  // too often. The channel's PendingReply ensures there is just one.
  auto reply = [request, origin](std::string body) {
    auto finish = [request, origin, body = std::move(body)]() mutable {
      finish_ipc(request, origin, 200, std::move(body));
      g_object_unref(request);
    };
    // Commands may answer from any thread, while WebKit requests must be finished on the main one.
    if (ui::on_main_thread()) {
      finish();
    } else {
      ui::post(std::move(finish));
    }
  };
  BodyReader read_body = [request](std::size_t limit, std::function<void(Result<ReadBody>)> done) {
    compat::read_request_body(request, limit, std::move(done));
  };
  // Until the setup hook has returned, not even the key is checked. The stored closure owns copies
  // of the call and both callbacks, since this function's locals are gone when it runs.
  if (!app->setup_done) {
    app->deferred.emplace_back([app, call = std::move(call), read_body, reply] {
      app->channel->handle_unread(call, read_body, reply);
    });
    return;
  }
  app->channel->handle_unread(call, read_body, reply);
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string local_prefix = std::string(kLocalOrigin);
  // The origin must be followed by the end of the text or a slash; a prefix match alone would also
  // accept a longer host name that merely begins with the local one.
  const bool local_host = uri.compare(0, local_prefix.size(), local_prefix) == 0 &&
                          (uri.size() == local_prefix.size() || uri[local_prefix.size()] == '/');
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = local_host ? app->context.asset_for_path(path == nullptr ? "" : path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local asset for %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  compat::finish_request(request, 200, asset->mime_type.c_str(), std::move(asset->content), {});
}

// Marking the schemes secure keeps calls from https pages from being blocked as mixed content, and
// CORS enabling lets pages of other origins request them. The null last argument means WebKit does
// not free `app`.
void register_schemes(WebKitWebContext* web_context, App::Impl* app) {
  webkit_web_context_register_uri_scheme(web_context, kIpcScheme, on_ipc_request, app, nullptr);
  webkit_web_context_register_uri_scheme(web_context, kLocalScheme, on_local_request, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
}

// An unset `knows` means no desktop commands. `run` is called untested, so a handler that sets one
// must set both. The handle is looked up at call time.
CommandSet desktop_commands(App::Impl* app) {
  return {[app](std::string_view name) { return app->handler.knows && app->handler.knows(name); },
          [app](std::string_view name, nlohmann::json args, AnswerFn answer) {
            app->handler.run(*app->handle, name, std::move(args), std::move(answer));
          }};
}

CommandSet shell_command_set(App::Impl* app) {
  return {[app](std::string_view name) { return knows_shell_command(*app, name); },
          [app](std::string_view name, nlohmann::json args, AnswerFn answer) {
            run_shell_command(*app, name, args, std::move(answer));
          }};
}

CommandSet extra_commands(App::Impl* app) {
  return {[app](std::string_view name) { return app->extensions.commands.contains(name); },
          [app](std::string_view name, nlohmann::json args, AnswerFn answer) {
            // The lookup needs no end check because the channel runs a name only after `knows`
            // accepted it. The function is copied, so the task does not depend on the map.
            auto command = app->extensions.commands.find(name)->second;
            runtime::spawn([command, args = std::move(args), answer = std::move(answer)] {
              // An exception from the command becomes its error answer instead of escaping the
              // task.
              try {
                answer(command(args));
              } catch (const std::exception& e) {
                answer(err(e.what()));
              }
            });
          }};
}

}  // namespace

// The code and restart flag are stored before the task is posted, so they are in place when run()
// reads them after the loop. Closing the window quits the loop through the callback given to it in
// build().
void App::Impl::request_exit(int code, bool restart_after) {
  exit_code = code;
  restart = restart_after;
  ui::post([this] {
    if (window->alive()) {
      window->close();
    } else {
      // With no window left, no close callback would come to quit the loop.
      gtk_main_quit();
    }
  });
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.insert(plugin);
  return *this;
}

// A later call replaces the earlier hook, unlike plugin(), which accumulates.
AppBuilder& AppBuilder::setup(std::function<void(AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::extensions(ShellExtensions extensions) {
  extensions_ = std::move(extensions);
  return *this;
}

// The steps that can fail, display and key, come before anything is built, so an error leaves no
// half-made application.
Result<std::unique_ptr<App>> AppBuilder::build(ApplicationContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return err(std::string("failed to initialize GTK: cannot open display ") +
               (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)"));
  }
  auto key = make_channel_key();
  if (!key) return err(key.error());
  ui::mark_main_thread();
  g_set_prgname("corvalent-desktop");
  // The name is read here because `context` is moved from just below.
  g_set_application_name(context.identity.product_name.c_str());

  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->plugins = plugins_;
  impl->setup = setup_;
  impl->handler = handler_;
  impl->extensions = extensions_;
  // Stays valid after `impl` is moved into the App: only the owning pointer changes hands, not the
  // object.
  App::Impl* raw = impl.get();

  WebKitWebContext* web_context = webkit_web_context_get_default();
  // Must precede the window, which starts loading its first page when created and may need these
  // schemes at once.
  register_schemes(web_context, raw);
  impl->window = std::make_unique<MainWindow>(web_context, impl->context.window,
                                              impl->context.default_window_icon_rgba(), bridge_script(key.value()),
                                              impl->extensions.page_scripts, [raw] {
                                                // `on_event` stays empty until run() sets it, so a
                                                // window closed earlier reports nothing.
                                                if (raw->on_event) raw->on_event(*raw->handle, RunEvent::kExitRequested);
                                                gtk_main_quit();
                                              });
  impl->handle = std::make_unique<GtkAppHandle>(*impl->window);
  // The channel keeps a reference to the permissions inside the Impl's context, not to the
  // caller's. Its key must be the one given to the bridge script, or every page call would be
  // refused.
  impl->channel = std::make_unique<CommandChannel>(impl->context.permissions, key.value(), shell_command_set(raw),
                                                   desktop_commands(raw), extra_commands(raw));
  return std::make_unique<App>(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full definition, which app.h only declares.
App::~App() = default;

AppHandle& App::handle() { return *impl_->handle; }

void App::run(std::function<void(AppHandle&, RunEvent)> on_event) {
  Impl* app = impl_.get();
  app->on_event = std::move(on_event);
  // Posted rather than called, so the hook runs inside the loop started below.
  ui::post([app] {
    if (app->setup) app->setup(*app->handle);
    app->setup_done = true;
    // The waiting calls run in order of arrival. The flag is already set, so new calls go straight
    // to the channel and do not grow the list.
    for (auto& request : std::exchange(app->deferred, {})) request();
  });
  gtk_main();

  app->on_event(*app->handle, RunEvent::kExit);
  // Neither execv nor _exit writes out stdio buffers, so unflushed output would be lost.
  std::fflush(nullptr);
  if (app->restart) {
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    // On success this does not return: the same process starts the program afresh, without its
    // former arguments. On failure control falls through to _exit.
    execv(exe, argv);
  }
  // Tasks still running (downloads, sign-in) are not waited for.
  _exit(app->exit_code);
}

}  // namespace corvalent
