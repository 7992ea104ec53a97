#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "util/text.h"

namespace corvalent::net {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// ASCII only: the process locale (set by GTK) must not change URL text.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Result<UrlHandle> parse_handle(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return err("out of memory");
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
  if (code != CURLUE_OK) return err(curl_url_strerror(code));
  return handle;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::to_utf8_lossy(out);
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  auto handle = parse_handle(text);
  if (!handle) return err(handle.error());
  Url url;
  url.scheme = lower(part(handle->get(), CURLUPART_SCHEME).value_or(""));
  url.host = lower(part(handle->get(), CURLUPART_HOST).value_or(""));
  if (const auto port = part(handle->get(), CURLUPART_PORT)) {
    if (const auto number = text::parse_u64(*port); number && *number <= 65535) {
      url.port = static_cast<std::uint16_t>(*number);
    }
  }
  url.path = part(handle->get(), CURLUPART_PATH).value_or("");
  url.query = part(handle->get(), CURLUPART_QUERY);
  url.fragment = part(handle->get(), CURLUPART_FRAGMENT);
  url.text = part(handle->get(), CURLUPART_URL).value_or(std::string(text));
  return url;
}

Result<std::string> append_query(std::string_view url, const QueryPairs& pairs) {
  // The query is written into the URL text and parsed whole: setting the
  // query part through libcurl would lower-case the percent escapes.
  auto handle = parse_handle(url);
  if (!handle) return err(handle.error());
  const auto query = part(handle->get(), CURLUPART_QUERY);
  const auto fragment = part(handle->get(), CURLUPART_FRAGMENT);
  curl_url_set(handle->get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(handle->get(), CURLUPART_FRAGMENT, nullptr, 0);
  const auto base = part(handle->get(), CURLUPART_URL);
  if (!base) return err("URL could not be written");

  std::string text = *base + '?';
  if (query && !query->empty()) text += *query + '&';
  text += form_urlencode(pairs);
  if (fragment) text += '#' + *fragment;

  auto whole = parse_handle(text);
  if (!whole) return err(whole.error());
  auto written = part(whole->get(), CURLUPART_URL);
  if (!written) return err("URL could not be written");
  return *written;
}

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, value);
  }
  return out;
}

QueryPairs form_urldecode(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), "");
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace corvalent::net
