// Hosts of URLs, read as the WHATWG URL Standard (which WebKit follows) reads
// them: IPv6 in brackets, IPv4 in any of its number forms, ASCII domains and
// the opaque hosts of other schemes. Used by the URL reader of net/url.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvalent::net::url_detail {

// Percent-encode sets of the URL Standard; kForm is that of
// application/x-www-form-urlencoded (all but ASCII alphanumerics and *-._).
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kForm };

// Appends `byte` to `out`, as %XX (upper case) when the set holds it. Bytes
// above 0x7F are always escaped: the text is UTF-8, so this is the standard's
// UTF-8 percent-encoding of the code point they make.
void percent_encode_into(std::string& out, char byte, EncodeSet set);

// Every "%" followed by two hexadecimal digits replaced by that byte.
std::string percent_decode(std::string_view input);

// The host text of a special URL (http, https, ws, wss, ftp, file) as the
// browser serializes it: "[...]" in compressed form for IPv6, dotted decimal
// for IPv4, else the domain in lower case. Refuses what the browser refuses,
// and a domain that is not ASCII once percent-decoded: reading that the
// browser's way takes IDNA processing, which this reader does not do.
// `allow_percent` false also refuses any percent escape in the host.
// "xn--" labels are taken as written, without Punycode checks.
Result<std::string> parse_special_host(std::string_view input, bool allow_percent);

// The host of a URL of any other scheme: "[...]" IPv6, else the text
// percent-encoded with the C0 control set; refuses forbidden host code points.
Result<std::string> parse_opaque_host(std::string_view input);

}  // namespace corvalent::net::url_detail
