// Version shims for WebKitGTK and libsoup: the only place that knows which
// release introduced what. The host needs WebKitGTK 2.40 or later (request
// bodies of custom schemes, evaluate_javascript).
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is required"
#endif

namespace corvalent::compat {

// The whole body of a custom-scheme request; empty when it has none.
std::string request_body(WebKitURISchemeRequest* request);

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
