/*
 * Splits an absolute address into its parts and builds a normalised form or an origin from them.
 * The internal parse does all the checking, working left to right: scheme, authority, path, query,
 * fragment. It also keeps the user info and fragment, which normalize_url writes back but
 * parse_url leaves out of its result. url_origin builds on parse_url, so an origin never carries
 * user info, and a failed parse becomes an empty string there.
 */
#include "base/url.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace quillory {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Changes ASCII letters only; other bytes stay as they are, whatever the locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Bytes no address may carry: controls, space, DEL.
bool has_junk(std::string_view url) {
  // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
  // as controls.
  return std::ranges::any_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

// Host names: no byte that separates or quotes parts of an address.
bool valid_host_name(std::string_view host) {
  return host.find_first_of("/:#?!@{}[]\\$'\"^`*<>=;,+&()%|") == std::string_view::npos;
}

// Takes the text between the brackets. A '%' is not among the accepted characters, so an address
// with a zone id is refused.
bool valid_ipv6_literal(std::string_view inner) {
  if (inner.empty()) return false;
  return std::ranges::all_of(inner, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// Removes "." and ".." segments of a path (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  // Works as a stack of kept segments: "/a/b/../c/." pushes a and b, drops b, pushes c, and the
  // final "." asks for a closing slash, giving "/a/c/".
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::size_t pos = 1;  // the path starts with '/'
  // The bound includes path.size() so that a path ending in '/' yields one last empty segment,
  // which keeps its slash: "/a/" stays "/a/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result;
  for (auto s : out) {
    result += '/';
    result += s;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

struct Parsed {
  UrlParts parts;
  std::string user_info;  // with its '@'
  std::string fragment;   // with its '#'
};

Result<Parsed> parse(std::string_view url) {
  if (has_junk(url)) return fail("Malformed input to a URL function");
  // scheme "://": only absolute addresses with an authority part are taken.
  std::size_t colon = url.find(':');
  // The scheme must start with a letter. Requiring "//" here also guarantees that the substr at
  // colon + 3 below stays within the text.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]) ||
      !std::ranges::all_of(
          url.substr(0, colon),
          [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }) ||
      url.substr(colon + 1, 2) != "//")
    return fail("Bad scheme");
  Parsed out;
  out.parts.scheme = lowered(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);

  // The authority is cut off before '@' and ':' are looked for, so those characters in a path or
  // query cannot be taken for user info or a port.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // Splits at the first '@'; a second one stays in the host and makes valid_host_name refuse it.
  if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
    out.user_info = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed address contains colons of its own, so its port is looked for only after the ']':
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1)))
      return fail("Bad IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("Bad IPv6 address");
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // The last colon splits off the port; an earlier one remains in the host, so "a:b:80" fails as
    // a bad hostname.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  const bool file = out.parts.scheme == "file";
  if (host.empty() && !file) return fail("No host part in the URL");
  if (!host.starts_with('[') && !valid_host_name(host)) return fail("Bad hostname");
  // A bare "host:" counts as having no port. parse_decimal limits the value to 16 bits but takes a
  // leading '+', which is refused separately. The port is kept as text, so "080" stays "080".
  if (!port.empty()) {
    if (!parse_decimal<std::uint16_t>(port) || port.front() == '+')
      return fail("Port number was not a decimal number between 0 and 65535");
    out.parts.port = std::string(port);
  }
  out.parts.host = std::string(host);  // as written: WebKit hands over lower-case hosts

  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  out.parts.path = remove_dot_segments(rest.substr(0, path_end).empty() ? std::string_view("/")
                                                                        : rest.substr(0, path_end));
  rest.remove_prefix(path_end);
  if (rest.starts_with('?')) {
    const std::size_t query_end = std::min(rest.find('#'), rest.size());
    // The query is stored without its '?', so "/p?" and "/p" give the same parts and the same
    // normalised text.
    out.parts.query = std::string(rest.substr(1, query_end - 1));
    rest.remove_prefix(query_end);
  }
  if (rest.size() > 1) out.fragment = std::string(rest);  // an empty '#' is dropped
  return out;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->parts);
}

// Fails with the same error text as parse_url. The host option affects the host alone; path, query
// and user info keep their case.
Result<std::string> normalize_url(std::string_view url, UrlHost host) {
  auto parsed = parse(url);
  if (!parsed) return fail(parsed.error());
  const UrlParts& p = parsed->parts;
  std::string out = p.scheme + "://" + parsed->user_info +
                    (host == UrlHost::lower_case ? lowered(p.host) : p.host);
  if (!p.port.empty()) out += ":" + p.port;
  out += p.path;
  if (!p.query.empty()) out += "?" + p.query;
  out += parsed->fragment;
  return out;
}

std::string url_origin(std::string_view url) {
  auto parts = parse_url(url);
  // A file address without a host parses but has no origin.
  if (!parts || parts->host.empty()) return {};
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

}  // namespace quillory
