// Hand-written parser for the Redis URL forms; small enough that a general URL library would add
// more than it saves, and it lets every refusal say exactly what is wrong.
#include "net/redis_url.hpp"
#include "util/text_template.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <vector>

namespace orvane {
namespace {

// Refusal texts used by more than one check below.
constexpr std::string_view kNotARedisUrl = "Redis URL did not parse: expected redis://host[:port][/db] or unix:///socket/path";
constexpr std::string_view kBadHost = "Redis URL did not parse: invalid host name";
constexpr std::string_view kBadDatabase = "Redis URL did not parse: invalid database number";
constexpr std::string_view kBadPercentEncoding = "Redis URL did not parse: invalid percent-encoding";

// Accepts hex digits in either case; -1 tells percent_decode the escape is malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end is refused, while "%41" decodes to one
    // byte; decoded bytes are not checked further.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

// The text must be digits only: from_chars takes a leading '-', which the value < 0 check refuses,
// never takes '+', reports overflow as an error, and "3x" fails the end check.
std::optional<int64_t> parse_database(std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Splits "a=1&b=2" into pairs; values are percent-decoded.
Result<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  // Empty items from "&&" or a trailing '&' are skipped, and an item without '=' gets an empty
  // value. For example, "db=2&&user=a%20b" gives (db, "2") and (user, "a b").
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto name = percent_decode(item.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!name || !value) return Err(std::string(kBadPercentEncoding));
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

Result<RedisConnectionInfo> parse_tcp(std::string_view rest) {
  RedisConnectionInfo info;
  // rest = authority [path] [?query] [#fragment]
  rest = rest.substr(0, rest.find('#'));
  // The authority ends at the first '/' or '?'; for TCP only the path is read from the tail, and
  // the query is not parsed.
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  std::string_view path = tail.substr(0, tail.find('?'));

  // The last '@' separates the credentials, so an '@' inside them is kept; the password starts
  // after the first ':'. For example, ":secret@host" sets no username and the password "secret",
  // and "u:@host" sets an empty password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return Err(std::string(kBadPercentEncoding));
    if (!user->empty()) info.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return Err(std::string(kBadPercentEncoding));
      info.password = std::move(*password);
    }
  }

  std::string_view port_text;
  bool has_port = false;
  // A bracketed IPv6 address must hold only hex digits, ':' and '.', with at least one ':'. It is
  // stored without its brackets, and after ']' only ":port" may follow.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string(kBadHost));
    std::string_view address = authority.substr(1, close - 1);
    if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }) || address.find(':') == std::string_view::npos) {
      return Err(std::string(kBadHost));
    }
    info.host = std::string(address);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Err(std::string(kBadHost));
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Without brackets, the first ':' starts the port, so an unbracketed "::1" leaves an empty
    // host and is refused.
    size_t colon = authority.find(':');
    info.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (info.host.empty()) return Err(std::string("Redis URL did not parse: missing host name"));
    if (!std::all_of(info.host.begin(), info.host.end(), is_host_char)) return Err(std::string(kBadHost));
  }
  // Only 1 to 65535 is accepted, and "host:" with nothing after the colon is refused; a URL
  // without a port keeps the struct's default.
  if (has_port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return Err(std::string("Redis URL did not parse: invalid port number"));
    }
    info.port = static_cast<uint16_t>(value);
  }

  // An empty path or a lone "/" keeps database 0; "/2" selects 2, while "/2/x" is refused.
  if (path.size() > 1) {
    auto database = parse_database(path.substr(1));
    if (!database) return Err(std::string(kBadDatabase));
    info.database = *database;
  }
  return info;
}

Result<RedisConnectionInfo> parse_unix(std::string_view rest) {
  RedisConnectionInfo info;
  info.transport = RedisConnectionInfo::Transport::UnixSocket;
  info.host.clear();
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  std::string_view location = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  // "unix:///path": an empty authority, then the absolute path. "unix:/path" is accepted too.
  if (location.starts_with("//")) {
    location.remove_prefix(2);
    // After "//", anything other than '/' is an authority, and only "localhost" is allowed. For
    // example, "//localhost/tmp/r.sock" leaves "/tmp/r.sock".
    if (!location.empty() && location[0] != '/') {
      std::string_view authority = location.substr(0, location.find('/'));
      if (authority != "localhost") {
        return Err(std::string("Redis URL did not parse: a unix socket URL takes no host (use unix:///path)"));
      }
      location.remove_prefix(authority.size());
    }
  }
  // Decoding happens after the authority is removed, and the decoded path must be absolute.
  auto path = percent_decode(location);
  if (!path) return Err(std::string(kBadPercentEncoding));
  if (path->empty() || path->front() != '/') return Err(std::string("Redis URL did not parse: missing socket path"));
  info.socket_path = std::move(*path);

  auto pairs = parse_query(query);
  if (!pairs.ok()) return Err(std::move(pairs.error()));
  // Unknown names are ignored, and a repeated name overwrites the earlier value. An empty user
  // leaves the username unset, while an empty password is stored as "".
  for (auto& [name, value] : pairs.value()) {
    if (name == "db") {
      auto database = parse_database(value);
      if (!database) return Err(std::string(kBadDatabase));
      info.database = *database;
    } else if (name == "user" || name == "username") {
      if (!value.empty()) info.username = value;
    } else if (name == "pass" || name == "password") {
      info.password = value;
    }
  }
  return info;
}

}  // namespace

// An address containing ':' is taken as IPv6 and bracketed, e.g. host "::1" with port 6379 gives
// "[::1]:6379".
std::string RedisConnectionInfo::address() const {
  if (transport == Transport::UnixSocket) return socket_path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<RedisConnectionInfo> parse_redis_url(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos) {
    // "unix:/path" has no double slash.
    if (url.size() > 5 && std::equal(url.begin(), url.begin() + 5, "unix:", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return parse_unix(url.substr(5));
    }
    return Err(std::string(kNotARedisUrl));
  }
  std::string scheme(url.substr(0, separator));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "redis") return parse_tcp(url.substr(separator + 3));
  if (scheme == "unix" || scheme == "redis+unix") return parse_unix(url.substr(separator + 1));
  if (scheme == "rediss") {
    return Err(std::string("Redis URL refused: TLS (rediss://) is not supported; use redis:// or a unix:// socket"));
  }
  // A scheme that is empty or has characters outside letters, digits, '+', '-' and '.' gets the
  // general refusal. A well-formed unknown scheme such as "http" is named in its own message.
  if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return Err(std::string(kNotARedisUrl));
  }
  return Err(
      fill_template("Redis URL did not parse: unknown scheme \"{}\" (expected redis, unix or redis+unix)", scheme));
}

}  // namespace orvane
