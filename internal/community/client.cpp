#include "internal/community/client.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/community/fold.hpp"
#include "internal/community/machine_id.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::community {

const platform::Error ErrUnauthorizedEmail = platform::Error::Sentinel(
    "this email is already registered. Please paste your valid narvel-pat token to associate this machine");
const platform::Error ErrTokenRequired =
    platform::Error::Sentinel("your narvel-pat token is required to deactivate and remove this machine from the server");
const platform::Error ErrMissingEmail = platform::Error::Sentinel("please enter a valid email address");

namespace {

constexpr const char* kTokenRefused =
    "invalid narvel-pat token: it must not contain line breaks or other control characters";

std::mutex timeoutsMu;
ClientTimeouts timeouts;

// One HTTP exchange.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;
  std::chrono::milliseconds timeout;
  size_t limit;
  const char* limitText;  // "64 KiB"
};

// What came back: a status when a reply arrived (0 when none did) and an
// error when the exchange failed; `transport` when it failed before any reply,
// `cut` when the body broke off or passed the bound after the status line.
struct Outcome {
  long status = 0;
  std::string body;
  std::optional<platform::Error> err;
  bool transport = false;
  bool cut = false;
};

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = sink->limit - sink->body->size();
  if (len > room) {
    sink->body->append(data, room);
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Refuses addresses that curl would not parse, so a malformed one counts as a
// request that could not be built rather than a transport failure.
platform::Status checkURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return platform::Error("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return platform::Error("invalid address " + url + ": " + curl_url_strerror(rc));
  }
  return std::nullopt;
}

Outcome perform(const Request& r) {
  initCurl();
  Outcome out;
  if (auto err = checkURL(r.url)) {
    out.err = std::move(err);
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs(nullptr, curl_slist_free_all);
  if (!h) {
    out.err = platform::Error("cannot create an HTTP client");
    return out;
  }
  // Only the headers asked for: curl's own Accept and Expect are dropped.
  for (const std::string& line : r.headers) hdrs.reset(curl_slist_append(hdrs.release(), line.c_str()));
  for (const char* drop : {"Accept:", "Expect:"}) hdrs.reset(curl_slist_append(hdrs.release(), drop));
  if (!hdrs) {
    out.err = platform::Error("out of memory");
    return out;
  }
  Sink sink{&out.body, r.limit};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  if (r.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the token headers elsewhere: never followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals are no time-out mechanism in threads
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.cut = out.status != 0 && (sink.overflow || rc != CURLE_OK);
  if (sink.overflow) {
    out.err = platform::Error(r.method + " " + r.url + ": reply larger than " + r.limitText);
  } else if (rc != CURLE_OK) {
    out.err = platform::Error(r.method + " " + r.url + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    out.transport = out.status == 0;
  }
  return out;
}

std::string joinURL(std::string_view base, std::string_view suffix) {
  if (suffix.starts_with('/')) suffix.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += suffix;
  return url;
}

// A server that echoes the request must not put the user's token into an
// error text, and so into a dialog or the log: neither as it was sent, nor
// escaped in JSON, nor, where the reply was cut off, its first part at the end.
std::string withoutToken(std::string_view text, std::string_view token, bool cut) {
  if (token.empty()) return std::string(text);
  std::string escaped = nlohmann::json(std::string(token)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  escaped = escaped.substr(1, escaped.size() - 2);
  std::string out(text);
  for (std::string_view form : {token, std::string_view(escaped)}) {
    std::string rest = std::move(out);
    out.clear();
    std::string_view in = rest;
    for (size_t at; (at = in.find(form)) != std::string_view::npos;) {
      out.append(in.substr(0, at));
      out += "[token]";
      in.remove_prefix(at + form.size());
    }
    out.append(in);
    if (!cut) continue;
    for (size_t n = std::min(form.size() - 1, out.size()); n > 0; --n) {
      if (out.ends_with(form.substr(0, n))) {
        out.replace(out.size() - n, n, "[token]");
        break;
      }
    }
  }
  return out;
}

std::string serverError(const CommunityResponse& resp, std::string_view token) {
  return "server error (" + std::to_string(resp.Status) + "): " +
         withoutToken(platform::TrimSpace(resp.Body), token, resp.Cut);
}

// The author ID as one path segment: every byte outside A-Za-z0-9._~- is
// escaped, and so are the dots of a "." or "..", which would climb the path.
std::string pathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots = id == "." || id == "..";
  std::string out;
  for (unsigned char c : id) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '~' || (c == '.' && !dots)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return out;
}

// The text members at the top level of a JSON object, as the parser meets
// them: a reply cut short still yields the members read whole.
struct TopLevelTexts {
  using json = nlohmann::json;
  int depth = 0;
  bool object = false;
  std::string name;  // of the member whose value comes next
  std::map<std::string, std::string> texts;

  // A later member of the same name replaces an earlier one.
  bool other() {
    if (depth == 1) texts.erase(name);
    return true;
  }
  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(json::number_integer_t) { return other(); }
  bool number_unsigned(json::number_unsigned_t) { return other(); }
  bool number_float(json::number_float_t, const json::string_t&) { return other(); }
  bool binary(json::binary_t&) { return other(); }
  bool string(json::string_t& s) {
    if (depth == 1) texts[name] = s;
    return true;
  }
  bool start_object(std::size_t) {
    if (depth == 0) object = true;
    other();
    ++depth;
    return true;
  }
  bool start_array(std::size_t) {
    other();
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() { return end_object(); }
  bool key(json::string_t& k) {
    if (depth == 1) name = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

// The new token of a connect reply: the first non-blank text member among
// "artisan_token", "token" and "narvel_pat"; one holding a control character
// counts as none, as a token typed with one is refused. A body cut short
// gives the members read before the cut.
std::string replyToken(const CommunityResponse& resp) {
  TopLevelTexts top;
  const bool whole = nlohmann::json::sax_parse(resp.Body, &top);
  if (!top.object || (!whole && !resp.Cut)) return {};
  for (const char* name : {"artisan_token", "token", "narvel_pat"}) {
    auto it = top.texts.find(name);
    if (it == top.texts.end()) continue;
    std::string_view tok = platform::TrimSpace(it->second);
    if (!tok.empty() && !hasControl(tok)) return std::string(tok);
  }
  return {};
}

std::string compactJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ClientTimeouts GetClientTimeouts() {
  std::lock_guard lock(timeoutsMu);
  return timeouts;
}

ClientTimeouts SetClientTimeouts(ClientTimeouts t) {
  std::lock_guard lock(timeoutsMu);
  std::swap(timeouts, t);
  return t;
}

platform::Result<CommunityResponse> doCommunityRequest(std::string_view method, std::string_view pathSuffix,
                                                       std::string_view token,
                                                       std::optional<std::string_view> payload) {
  if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
    return platform::Fail("invalid HTTP method");
  }
  if (hasControl(token)) return platform::Fail(kTokenRefused);

  std::string base = Endpoint();
  if (base.ends_with('/')) base.pop_back();
  const BuiltInAddresses builtIn = GetBuiltInAddresses();

  Request req{.method = std::string(method),
              .body = payload,
              .timeout = GetClientTimeouts().Community,
              .limit = kMaxServerReply,
              .limitText = "64 KiB"};
  if (payload) req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) {
    req.headers.push_back("X-Dizezud-Artisan-Token: " + std::string(token));
    req.headers.push_back("Authorization: Bearer " + std::string(token));
  }

  req.url = joinURL(base, pathSuffix);
  Outcome out = perform(req);
  // Only a transport failure (no reply at all) at the built-in default
  // address is tried once more at the fallback.
  if (out.transport && base == builtIn.CommunityDefault) {
    req.url = joinURL(builtIn.CommunityFallback, pathSuffix);
    if (Outcome second = perform(req); second.status != 0) out = std::move(second);
  }
  // Once the status line is in, the server has taken the request: a body
  // that breaks off or passes the bound is used as far as it was read.
  if (out.status == 0 && out.err) return platform::Fail(std::move(*out.err));
  return CommunityResponse{out.status, std::move(out.body), out.cut};
}

platform::Result<std::string> SyncCommunityProfile(const CommunityData& data) {
  const std::string uuid = GetMachineUUID();
  if (uuid.empty()) return platform::Fail("unable to determine machine UUID");
  std::string authorID(platform::TrimSpace(data.AuthorID));
  if (authorID.empty()) authorID = ComputeAuthorID(data.Email);
  if (authorID.empty()) return platform::Fail(ErrMissingEmail);
  const std::string token(platform::TrimSpace(data.ArtisanToken));

  if (!data.Enabled) {
    if (token.empty()) return platform::Fail(ErrTokenRequired);
    if (hasControl(token)) return platform::Fail(kTokenRefused);
    const std::string body = compactJSON({{"author_id", authorID}, {"enabled", false}, {"uuid", uuid}});
    auto resp = doCommunityRequest("DELETE", pathSegment(authorID), token, body);
    if (!resp) return platform::Fail(platform::Error::Wrap("network error during removal", resp.error()));
    switch (resp->Status) {
      case 401:
        return platform::Fail("invalid narvel-pat token. Unable to remove machine");
      case 200:
      case 204:
      case 404:
        return std::string();
      default:
        return platform::Fail(serverError(*resp, token));
    }
  }

  if (hasControl(token)) return platform::Fail(kTokenRefused);
  const std::string body = compactJSON(
      {{"author_id", authorID}, {"email", TrimLower(data.Email)}, {"enabled", true}, {"uuid", uuid}});
  auto resp = doCommunityRequest("PUT", pathSegment(authorID), token, body);
  if (!resp) return platform::Fail(platform::Error::Wrap("network error during update", resp.error()));
  switch (resp->Status) {
    case 401:
      return platform::Fail(ErrUnauthorizedEmail);
    case 200:
    case 201:
      return replyToken(*resp);
    default:
      return platform::Fail(serverError(*resp, token));
  }
}

platform::Result<std::string> FetchGravatarImage(std::string_view email, int size) {
  Request req{.method = "GET",
              .url = GravatarURL(email, size),
              .headers = {"User-Agent: velmoras-gui/1.0"},
              .timeout = GetClientTimeouts().Avatar,
              .limit = kMaxAvatarReply,
              .limitText = "1 MiB"};
  Outcome out = perform(req);
  if (out.status != 0 && out.status != 200) {
    return platform::Fail("gravatar returned status " + std::to_string(out.status));
  }
  if (out.err) return platform::Fail(std::move(*out.err));
  return std::move(out.body);
}

}  // namespace velmoras::community
