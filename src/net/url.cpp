/*
 * Parses an absolute URL with a state machine and writes it back in normalized form. A state
 * method looks at the character at a shared position and may change the state; the loop in read()
 * then moves one character on, so a state that wants its successor to see the same character steps
 * back first. Text collects in one shared buffer, which a finished part empties for the next, save
 * where a drive letter passes from file_host() to path(). The strict reading checks the raw text
 * before any clean-up, and append_query() cuts and extends the normalized text by the lengths of
 * the parsed parts.
 */
#include "net/url.h"

#include <cstddef>

#include "net/url_host.h"
#include "util/text.h"

namespace corvalent::net {
namespace {

using text::ascii_lower;
using text::is_ascii_alpha;
using text::is_ascii_digit;
using url_detail::EncodeSet;
using url_detail::percent_encode_into;

constexpr char kEof = '\0';  // only compared after checking for the end

// A scheme without a default gives nullopt, which differs from every number, so port() then keeps
// whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and count as
// a control.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Leading and trailing C0 controls and spaces dropped, tabs and newlines
// removed anywhere: the standard's first steps.
std::string preprocess(std::string_view text) {
  while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Must see the caller's own text, since preprocess() removes some of the very characters refused
// here.
Status check_strict(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return err("the URL contains white space or a control character");
    if (c == '\\') return err("the URL contains a backslash");
  }
  return {};
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// '%' is not encoded in a path, so a written "%2e" reaches this test unchanged.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_case_insensitive(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  for (const std::string_view form : {"..", ".%2e", "%2e.", "%2e%2e"}) {
    if (equals_ascii_case_insensitive(s, form)) return true;
  }
  return false;
}

// The basic URL parser without a base URL or a state override.
class Reader {
 public:
  Reader(std::string input, UrlReading reading) : input_(std::move(input)), strict_(reading == UrlReading::kStrict) {}

  Result<Url> read() {
    for (;;) {
      if (Status step = run_state(); !step) return err(step.error());
      if (at_ >= input_.size()) break;
      ++at_;
    }
    // An opaque path went straight into url_.path and leaves path_ empty, so nothing is added to
    // it here. Segments "a" and "" give "/a/".
    for (const std::string& segment : path_) url_.path += "/" + segment;
    url_.text = serialize();
    return std::move(url_);
  }

 private:
  enum class State {
    kSchemeStart, kScheme, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kPathOrAuthority,
    kAuthority, kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  bool eof() const { return at_ >= input_.size(); }
  char c() const { return eof() ? kEof : input_[at_]; }
  std::string_view remaining() const { return eof() ? std::string_view() : std::string_view(input_).substr(at_ + 1); }
  void back(std::size_t n = 1) { at_ -= n; }  // never before the scheme's ':', so never below 0
  bool special() const { return is_special_scheme(url_.scheme); }
  bool slash() const { return c() == '/' || (special() && c() == '\\'); }
  bool ends_authority() const { return eof() || slash() || c() == '?' || c() == '#'; }

  Status run_state() {
    switch (state_) {
      case State::kSchemeStart: return scheme_start();
      case State::kScheme: return scheme();
      case State::kSpecialAuthoritySlashes: return special_authority_slashes();
      case State::kSpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes();
      case State::kPathOrAuthority: return path_or_authority();
      case State::kAuthority: return authority();
      case State::kHost: return host();
      case State::kPort: return port();
      case State::kFile: return file();
      case State::kFileSlash: return file_slash();
      case State::kFileHost: return file_host();
      case State::kPathStart: return path_start();
      case State::kPath: return path();
      case State::kOpaquePath: return opaque_path();
      case State::kQuery: return query();
      case State::kFragment: return fragment();
    }
    return err("unreachable URL parser state");
  }

  Status scheme_start() {
    if (eof() || !is_ascii_alpha(c())) return err("not an absolute URL: it has no scheme");
    buffer_ += ascii_lower(c());
    state_ = State::kScheme;
    return {};
  }

  Status scheme() {
    if (!eof() && (is_ascii_alpha(c()) || is_ascii_digit(c()) || c() == '+' || c() == '-' || c() == '.')) {
      buffer_ += ascii_lower(c());
      return {};
    }
    if (eof() || c() != ':') return err("not an absolute URL: it has no scheme");
    url_.scheme = std::exchange(buffer_, {});
    // "file" is special as well, so it has to be tested first or it would go to the authority
    // states.
    if (url_.scheme == "file") {
      state_ = State::kFile;
    } else if (special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++at_;
    } else {
      opaque_ = true;
      state_ = State::kOpaquePath;
    }
    return {};
  }

  Status special_authority_slashes() {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    if (c() == '/' && remaining().starts_with('/')) {
      ++at_;
    } else {
      back();
    }
    return {};
  }

  Status special_authority_ignore_slashes() {
    if (c() != '/' && c() != '\\') {
      state_ = State::kAuthority;
      back();
    }
    return {};
  }

  Status path_or_authority() {
    if (c() == '/') {
      state_ = State::kAuthority;
    } else {
      // Only one slash followed the scheme, so there is no host and has_host_ stays false.
      state_ = State::kPath;
      back();
    }
    return {};
  }

  // Collects text without knowing yet whether it is user information or a host; only an '@' or the
  // end of the authority settles that.
  Status authority() {
    if (!eof() && c() == '@') {
      if (strict_) return err("the URL carries user information");
      // The earlier '@' was itself part of the user information: in "a@b@h" the buffer holds "b"
      // at the second one, and the user name ends up as "a%40b".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char code : buffer_) {
        // Only the first ':' separates. The flag outlasts this call, so text before a further '@'
        // continues the password.
        if (code == ':' && !password_seen_) {
          password_seen_ = true;
          continue;
        }
        percent_encode_into(password_seen_ ? url_.password : url_.username, code, EncodeSet::kUserinfo);
      }
      buffer_.clear();
      return {};
    }
    if (ends_authority()) {
      if (at_sign_seen_ && buffer_.empty()) return err("the URL has user information but no host");
      back(buffer_.size() + 1);
      buffer_.clear();
      state_ = State::kHost;
      return {};
    }
    buffer_ += c();
    return {};
  }

  Status take_host() {
    if (special() && buffer_.empty()) return err("the URL has no host");
    auto parsed = special() ? url_detail::parse_special_host(buffer_, !strict_) : url_detail::parse_opaque_host(buffer_);
    if (!parsed) return err(parsed.error());
    url_.host = std::move(*parsed);
    has_host_ = true;
    buffer_.clear();
    return {};
  }

  Status host() {
    // Inside brackets a colon belongs to the IPv6 address: in "[::1]:80" only the last one starts
    // the port.
    if (!eof() && c() == ':' && !inside_brackets_) {
      if (buffer_.empty()) return err("the URL has no host");
      state_ = State::kPort;
      return take_host();
    }
    if (ends_authority()) {
      back();
      state_ = State::kPathStart;
      return take_host();
    }
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_ += c();
    return {};
  }

  Status port() {
    if (!eof() && is_ascii_digit(c())) {
      buffer_ += c();
      return {};
    }
    if (!ends_authority()) return err("invalid port");
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (const char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        // Tested after each digit, so value cannot overflow however long the digits run.
        if (value > 65535) return err("invalid port");
      }
      const auto number = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) != number) url_.port = number;
      buffer_.clear();
    }
    state_ = State::kPathStart;
    back();
    return {};
  }

  Status file() {
    url_.scheme = "file";
    has_host_ = true;  // the empty host
    if (!eof() && (c() == '/' || c() == '\\')) {
      state_ = State::kFileSlash;
    } else {
      state_ = State::kPath;
      back();
    }
    return {};
  }

  Status file_slash() {
    if (!eof() && (c() == '/' || c() == '\\')) {
      state_ = State::kFileHost;
    } else {
      state_ = State::kPath;
      back();
    }
    return {};
  }

  Status file_host() {
    if (!eof() && c() != '/' && c() != '\\' && c() != '?' && c() != '#') {
      buffer_ += c();
      return {};
    }
    back();
    if (is_windows_drive_letter(buffer_)) {
      state_ = State::kPath;  // the buffer is the path's first segment
      return {};
    }
    state_ = State::kPathStart;
    if (buffer_.empty()) return {};
    if (Status taken = take_host(); !taken) return taken;
    if (url_.host == "localhost") url_.host.clear();
    return {};
  }

  Status path_start() {
    if (special()) {
      state_ = State::kPath;
      if (c() != '/' && c() != '\\') back();
    } else if (!eof() && c() == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (!eof() && c() == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (!eof()) {
      state_ = State::kPath;
      if (c() != '/') back();
    }
    return {};
  }

  Status path() {
    if (!eof() && !slash() && c() != '?' && c() != '#') {
      percent_encode_into(buffer_, c(), EncodeSet::kPath);
      return {};
    }
    // True when a slash ended this segment, which means that another one follows, even if it is
    // empty.
    const bool more = !eof() && slash();
    // A dot segment at the very end leaves an empty segment to keep the trailing slash: "/a/b/.."
    // gives "/a/", whereas "/a/../b" gives just "/b".
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!more) path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!more) path_.emplace_back();
    } else {
      // Only the first segment can be a drive. "C|" becomes "C:", the form that shorten_path()
      // recognizes.
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      path_.push_back(buffer_);
    }
    buffer_.clear();
    if (!eof() && c() == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (!eof() && c() == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
    return {};
  }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }

  Status opaque_path() {
    if (eof()) return {};
    if (c() == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c() == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c() == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
      // The set used below leaves spaces bare, so this one before the mark is encoded by hand:
      // "a:b ?q" has the path "b%20".
      url_.path += "%20";
    } else {
      percent_encode_into(url_.path, c(), EncodeSet::kC0Control);
    }
    return {};
  }

  Status query() {
    if (!eof() && c() != '#') {
      buffer_ += c();
      return {};
    }
    // An apostrophe becomes %27 only in special URLs. '%' is in neither set, so escapes already
    // written are not encoded twice.
    const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
    for (const char code : buffer_) percent_encode_into(*url_.query, code, set);
    buffer_.clear();
    if (!eof()) {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
    return {};
  }

  Status fragment() {
    if (!eof()) percent_encode_into(*url_.fragment, c(), EncodeSet::kFragment);
    return {};
  }

  std::string serialize() const {
    std::string out = url_.scheme + ":";
    // Tests the flag and not the text, because a file URL needs its "//" even when the host is
    // empty.
    if (has_host_) {
      out += "//";
      if (!url_.username.empty() || !url_.password.empty()) {
        out += url_.username;
        if (!url_.password.empty()) out += ":" + url_.password;
        out += "@";
      }
      out += url_.host;
      if (url_.port) out += ":" + std::to_string(*url_.port);
    } else if (!opaque_ && path_.size() > 1 && path_[0].empty()) {
      out += "/.";  // else the path's "//" would read back as a host
    }
    out += url_.path;
    if (url_.query) out += "?" + *url_.query;
    if (url_.fragment) out += "#" + *url_.fragment;
    return out;
  }

  std::string input_;
  bool strict_;
  // Index of the character the current state looks at; equal to the input's size at the end.
  std::size_t at_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;
  bool has_host_ = false;
  bool opaque_ = false;
  // Segments without their slashes; an empty last one stands for a trailing slash.
  std::vector<std::string> path_;
  Url url_;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

Result<Url> parse_url(std::string_view text, UrlReading reading) {
  if (reading == UrlReading::kStrict) {
    if (Status clean = check_strict(text); !clean) return err(clean.error());
  }
  return Reader(preprocess(text), reading).read();
}

Result<std::string> append_query(std::string_view url, const QueryPairs& pairs) {
  auto parsed = parse_url(url);
  if (!parsed) return err(parsed.error());
  std::string text = parsed->text;
  if (parsed->fragment) text.resize(text.size() - parsed->fragment->size() - 1);
  if (parsed->query) text.resize(text.size() - parsed->query->size() - 1);
  text += '?';
  if (parsed->query && !parsed->query->empty()) text += *parsed->query + '&';
  text += form_urlencode(pairs);
  if (parsed->fragment) text += '#' + *parsed->fragment;
  return text;
}

}  // namespace corvalent::net
