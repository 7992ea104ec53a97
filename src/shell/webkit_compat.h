// Version shims for WebKitGTK and libsoup: the only place that knows which
// release introduced what. The host needs WebKitGTK 2.40 or later (request
// bodies of custom schemes, evaluate_javascript).
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/command_channel.h"

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is required"
#endif

namespace corvalent::compat {

// Reads the body of a custom-scheme request without blocking the main
// thread: asynchronously, in pieces, straight into one buffer that is never
// copied. WebKit tells neither the size nor a Content-Length beforehand, so a
// body above `limit` is read up to `limit` + 1 bytes, then dropped and
// reported as over the limit. `done` runs once, on the main thread; no body
// reads as an empty one. The request must stay alive until then.
void read_request_body(WebKitURISchemeRequest* request, std::size_t limit,
                       std::function<void(Result<ReadBody>)> done);

// The request header `name` (case-insensitive), empty when absent.
std::string request_header(WebKitURISchemeRequest* request, const char* name);

// The request's HTTP method ("GET" when WebKit reports none).
std::string request_method(WebKitURISchemeRequest* request);

// Finishes `request` with `status`, `content_type`, `body` and extra headers
// given as name/value pairs.
void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> headers);

// Runs `script` in the main world of the web view's page; the result is dropped.
void evaluate_script(WebKitWebView* view, const std::string& script);

}  // namespace corvalent::compat
