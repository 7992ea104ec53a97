/*
 * Reads request bodies of custom URI schemes piece by piece and builds the responses to such
 * requests. A read is a chain of callbacks: read_request_body allocates one BodyReading,
 * read_next_piece starts an asynchronous read, and on_piece_read either starts the next one or
 * ends the chain in finish_reading. The BodyReading travels as the callback's user data and has at
 * most one read outstanding, so its fields need no lock.
 */
#include "shell/webkit_compat.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "shell/body_buffer.h"

namespace corvalent::compat {

namespace {

constexpr std::size_t kBodyPiece = std::size_t{1} << 20;

// One body being read, into a private anonymous mapping of limit + 1 bytes
// that ends at a guard page: only the pages written take memory, nothing is
// copied to grow it, the body is parsed where it lies, and a read past the end
// faults rather than overwriting other memory. Frees itself when `done` has run.
struct BodyReading {
  GInputStream* stream = nullptr;
  std::size_t limit = 0;
  std::shared_ptr<char> buffer;  // limit + 1 bytes, unmapped with its last owner
  std::size_t filled = 0;
  std::function<void(Result<ReadBody>)> done;

  ~BodyReading() { g_object_unref(stream); }
};

// Ends the chain; `reading` is gone afterwards. The callback is moved out first because the delete
// destroys its member, and the stream is released before the callback runs. A body that was read
// keeps the buffer mapped through its own shared pointer.
void finish_reading(BodyReading* reading, Result<ReadBody> result) {
  auto done = std::move(reading->done);
  delete reading;
  done(std::move(result));
}

void read_next_piece(BodyReading* reading);

void on_piece_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reading = static_cast<BodyReading*>(data);
  GError* error = nullptr;
  const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (read < 0) {
    std::string message = error != nullptr ? error->message : "the stream failed";
    if (error != nullptr) g_error_free(error);
    return finish_reading(reading, err(std::move(message)));
  }
  // Zero bytes means end of stream. The view points into the buffer, so the body carries a share
  // of the buffer with it.
  if (read == 0) {
    ReadBody body{std::string_view(reading->buffer.get(), reading->filled), reading->buffer, false};
    return finish_reading(reading, std::move(body));
  }
  reading->filled += static_cast<std::size_t>(read);
  // The one spare byte tells a full body from one that is too long: with a limit of 10, ten bytes
  // followed by a zero read pass, while an eleventh byte lands here.
  if (reading->filled > reading->limit) return finish_reading(reading, ReadBody{{}, nullptr, true});
  read_next_piece(reading);
}

void read_next_piece(BodyReading* reading) {
  // At least 1, since `filled` is at most `limit` here; a read of zero bytes would look like the
  // end of the stream.
  const std::size_t piece = std::min(kBodyPiece, reading->limit + 1 - reading->filled);
  g_input_stream_read_async(reading->stream, reading->buffer.get() + reading->filled, piece, G_PRIORITY_DEFAULT,
                            nullptr, on_piece_read, reading);
}

}  // namespace

void read_request_body(WebKitURISchemeRequest* request, std::size_t limit,
                       std::function<void(Result<ReadBody>)> done) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // Here and on the failed mapping below, `done` runs before this function returns.
  if (stream == nullptr) return done(ReadBody{});
  auto buffer = map_guarded_buffer(limit + 1);
  if (!buffer) {
    g_object_unref(stream);
    return done(err("no memory for the body"));
  }
  read_next_piece(new BodyReading{stream, limit, std::move(buffer), 0, std::move(done)});
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  // For a header that occurs more than once, libsoup gives the last value.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string request_method(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method == nullptr ? std::string("GET") : std::string(method);
}

void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  const auto length = static_cast<gint64>(body.size());
  // The bytes are not copied: the GBytes points into this heap string and deletes it when the last
  // reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* extra = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // A string_view need not end in a NUL, so each is copied for the C call.
    soup_message_headers_append(extra, std::string(name).c_str(), std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, extra);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void evaluate_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace corvalent::compat
