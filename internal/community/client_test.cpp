/*
 * Tests of the community client run against a loopback HTTP server that records every request it
 * gets. The ClientTest fixture points the machine-ID variable at a fixed file and the endpoint
 * variable at that server, and clears the proxy variables. Each test calls SyncCommunityProfile,
 * doCommunityRequest or FetchGravatarImage, then checks two things: the value or error that came
 * back, and the exact request the server saw (method, path, body, header names). BuiltIns swaps
 * the built-in addresses and time-outs for one scope and puts the old ones back. ClosedPort
 * supplies an address that refuses connections, which forces a transport failure and so a fallback
 * retry.
 */
#include "internal/community/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/community/machine_id.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::community {
namespace {

using testsupport::LoopbackServer;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using Reply = LoopbackServer::Reply;

// printf %s user@example.com | sha256sum
constexpr const char* kUserID = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";
// The UUID derived from the machine ID below (python3 hashlib, see machine_id_test.cpp).
constexpr const char* kMachineUUID = "6595d3d2-d8b0-5375-a67f-9b5871822802";

// A loopback address where nothing listens: a bound socket that never listens
// refuses every connection, and keeps the port from being reused meanwhile.
class ClosedPort {
 public:
  // Port 0 lets the system pick any free port, and getsockname then reads the chosen one back into
  // addr. If socket() returns -1, bind fails on it and the constructor throws.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The exception ends the test that builds the ClosedPort, so no case runs against an address
      // that was never bound.
      throw std::runtime_error("cannot bind a loopback socket");
    }
    // ntohs turns the port back into host order. The URL has no path, so callers append
    // "/api/community" themselves.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // Closing the socket frees the port, so the object must outlive every request that uses URL().
  ~ClosedPort() { ::close(fd_); }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// The built-in addresses and time-outs replaced for one test.
class BuiltIns {
 public:
  // The members are built in declaration order, so the addresses are swapped before the time-outs.
  // Each setter returns the values it replaced, and those are kept for the destructor. A defaulted
  // `t` restores the stock 7000 ms and 5000 ms time-outs.
  BuiltIns(BuiltInAddresses a, ClientTimeouts t = {}) : oldAddresses_(SetBuiltInAddresses(std::move(a))),
                                                        oldTimeouts_(SetClientTimeouts(t)) {}
  // Several BuiltIns in one test are destroyed in reverse order, so the earliest saved values are
  // the ones left in place when the test ends.
  ~BuiltIns() {
    SetBuiltInAddresses(oldAddresses_);
    SetClientTimeouts(oldTimeouts_);
  }

 private:
  BuiltInAddresses oldAddresses_;
  ClientTimeouts oldTimeouts_;
};

// A community server on the loopback address named by the environment, a
// fixed machine identity, and no proxy in the way.
class ClientTest : public testing::Test {
 protected:
  // The body runs after every member is built, so machineID_ already names this file when it is
  // written. The file exists before any test calls SyncCommunityProfile.
  ClientTest() { testsupport::WriteFile(idFile_ / "machine-id", "4c4c4544003957108052b4c04f4e4d32\n"); }

  // There is no trailing slash. Tests also pass this string as the built-in default, where
  // doCommunityRequest compares it with the endpoint after dropping one trailing slash.
  std::string Base() const { return server.URL() + "/api/community"; }

  // server must be declared before endpoint_, because endpoint_'s initializer calls Base(), which
  // reads server.URL().
  LoopbackServer server;
  TempDir idFile_;
  // This is declared after idFile_, because its value is built from that directory.
  ScopedEnv machineID_{"DIZEZUD_MACHINE_ID_PATH", idFile_ / "machine-id"};
  ScopedEnv endpoint_{"DIZEZUD_COMMUNITY_ENDPOINT", Base()};
  ScopedEnv census_{"CENSUS_COMMUNITY_URL", std::nullopt};
  ScopedEnv proxies_[6] = {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};
};

// The keys are in alphabetical order, as a dumped nlohmann::json object writes them. `email` must
// already be trimmed and lower-cased, as the client sends it.
std::string putBody(const std::string& email) {
  return std::string(R"({"author_id":")") + kUserID + R"(","email":")" + email + R"(","enabled":true,"uuid":")" +
         kMachineUUID + R"("})";
}
// A removal body has no e-mail member.
const std::string kDeleteBody =
    std::string(R"({"author_id":")") + kUserID + R"(","enabled":false,"uuid":")" + kMachineUUID + R"("})";

// Only the names are collected, so a set comparison catches any extra header, such as the Accept
// or Expect that curl would add.
std::set<std::string> headerNames(const LoopbackServer::Request& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  return names;
}

// Every status rule of connect and removal, with the exact request each sends.
// Once the status line is in, the server has taken the request: a body that
// breaks off or passes the bound is used as far as it was read (reading stops
// at the bound), never reported as a network error.
TEST_F(ClientTest, StatusTable) {
  // `exact` is head, then padding, then the closing quote and brace (the 2). Its size is exactly
  // kMaxServerReply, 65536 bytes, so it is read whole with nothing cut. `over` adds 100000 blanks:
  // reading stops at 65536 with the object already complete, and the reply is marked cut.
  const std::string head = R"({"token":"tok-9","pad":")";
  const std::string exact = head + std::string(kMaxServerReply - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxServerReply);
  const std::string over = exact + std::string(100000, ' ');
  // In lateToken the token member starts after 8 + 65536 bytes, past the bound, so the parser
  // never meets it.
  const std::string lateToken = R"({"pad":")" + std::string(kMaxServerReply, 'x') + R"(","token":"late"})";
  // With 65546 bytes, the error text keeps only the first 65536.
  const std::string text(kMaxServerReply + 10, 'e');
  // Builds a reply whose body the server sends only up to `after` bytes.
  auto cut = [](int status, std::string body, size_t after) {
    Reply r{status, std::move(body)};
    r.cutAfter = after;
    return r;
  };
  // Traces for the cut cases: head.size() + 3 ends three x's into "pad", after "token" was read
  // whole, so tok-9 is returned. A cut at 12 bytes ends at `{"token":"to`, inside the value, so no
  // member counts. "overloaded" is exactly 10 bytes, and a cut at 8 of "database down" leaves
  // "database".
  struct Case {
    const char* name;
    bool enabled;
    const char* token;
    Reply reply;
    std::string wantToken;  // on success
    std::string wantErr;    // empty: success
  } cases[] = {
      {"connect 200 with artisan_token", true, "", {200, R"({"artisan_token":"  tok-1 \n"})"}, "tok-1", ""},
      {"connect 201: token text wins over a number", true, "", {201, R"({"artisan_token":5,"token":"tok-2","narvel_pat":"p"})"}, "tok-2", ""},
      {"connect 200 with narvel_pat only", true, "", {200, R"({"narvel_pat":"pat-3"})"}, "pat-3", ""},
      {"connect 200 with blank tokens", true, "tok", {200, R"({"artisan_token":" ","token":"","narvel_pat":"\t"})"}, "", ""},
      {"connect 200 not JSON", true, "tok", {200, "<html>ok</html>", "text/html"}, "", ""},
      {"connect 200 JSON list", true, "tok", {200, R"(["token"])"}, "", ""},
      {"connect 200: a token with a control character is passed over", true, "",
       {200, R"({"artisan_token":"a\u001b[2Jb","token":"next"})"}, "next", ""},
      {"connect 200: a line break inside the only token", true, "", {200, R"({"token":"tok\r\nX-Evil: 1"})"}, "", ""},
      {"connect 200: a DEL inside the only token", true, "", {200, R"({"narvel_pat":"to\u007fk"})"}, "", ""},
      {"connect 200: a complete body that is no JSON object", true, "", {200, R"({"token":"t"} trailing)"}, "", ""},
      {"connect 204", true, "tok", {204, ""}, "", "server error (204): "},
      {"connect 401", true, "", {401, "taken"}, "", ErrUnauthorizedEmail.Message()},
      {"connect 404", true, "tok", {404, "  no such machine \n", "text/plain"}, "", "server error (404): no such machine"},
      {"connect 500", true, "tok", {500, "boom"}, "", "server error (500): boom"},
      {"remove 200", false, "tok", {200, "{}"}, "", ""},
      {"remove 204", false, "tok", {204, ""}, "", ""},
      {"remove 404", false, "tok", {404, "gone"}, "", ""},
      {"remove 401", false, "tok", {401, "no"}, "", "invalid narvel-pat token. Unable to remove machine"},
      {"remove 500", false, "tok", {500, " \tdown\n"}, "", "server error (500): down"},
      {"connect: exactly the bound", true, "tok", {200, exact}, "tok-9", ""},
      {"connect: past the bound, token in the part read", true, "tok", {200, over}, "tok-9", ""},
      {"connect: past the bound, token beyond it", true, "tok", {201, lateToken}, "", ""},
      {"connect: cut after the token", true, "", cut(200, head + "xxxxxxxx\"}", head.size() + 3), "tok-9", ""},
      {"connect: cut inside the token", true, "", cut(201, head + "\"}", 12), "", ""},
      {"connect: cut before any body", true, "", cut(200, head + "\"}", 0), "", ""},
      {"connect: 500 cut", true, "tok", cut(500, "overloaded, try later", 10), "", "server error (500): overloaded"},
      {"connect: 500 past the bound", true, "tok", {500, text}, "",
       "server error (500): " + text.substr(0, kMaxServerReply)},
      {"connect: 401 cut", true, "", cut(401, "taken by someone", 5), "", ErrUnauthorizedEmail.Message()},
      {"remove: 200 cut", false, "tok", cut(200, R"({"status":"removed"})", 4), "", ""},
      {"remove: 404 cut", false, "tok", cut(404, "no such machine", 2), "", ""},
      {"remove: 200 past the bound", false, "tok", {200, text}, "", ""},
      {"remove: 500 cut", false, "tok", cut(500, "database down", 8), "", "server error (500): database"},
  };
  // `before` is read on each pass so that each case is shown to send exactly one request, with no
  // retry.
  for (const Case& c : cases) {
    const size_t before = server.Count();
    server.SetHandler([&](const auto&) { return c.reply; });
    // The fields in order are author ID, e-mail, enabled and token. The blank author ID makes the
    // client derive it from the padded, mixed-case e-mail, which must still give kUserID. The
    // blanks around the token must not reach the headers.
    auto got = SyncCommunityProfile({"", " User@Example.COM ", c.enabled, std::string("  ") + c.token + " "});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.wantToken) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
    }
    ASSERT_EQ(server.Count(), before + 1) << c.name;
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method, c.enabled ? "PUT" : "DELETE") << c.name;
    EXPECT_EQ(req.path, std::string("/api/community/") + kUserID) << c.name;
    // The e-mail goes out trimmed and lower-cased, whatever case and blanks were given.
    EXPECT_EQ(req.body, c.enabled ? putBody("user@example.com") : kDeleteBody) << c.name;
    // Both connect and removal carry a JSON body, so both carry this type, the DELETE included.
    EXPECT_EQ(req.Header("Content-Type"), "application/json") << c.name;
    // The expected names are lower-case. No User-Agent is expected, because the community request
    // never asks for one.
    std::set<std::string> want = {"host", "content-type", "content-length"};
    // An empty token sends neither of the two token headers.
    if (*c.token != '\0') {
      EXPECT_EQ(req.Header("X-Dizezud-Artisan-Token"), c.token) << c.name;
      EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + c.token) << c.name;
      want.insert({"x-dizezud-artisan-token", "authorization"});
    }
    EXPECT_EQ(headerNames(req), want) << c.name;
  }
}

// The test checks that the error is the shared sentinel, not just a text equal to its message.
TEST_F(ClientTest, UnauthorizedIsTheSharedValue) {
  server.SetHandler([](const auto&) { return Reply{401, ""}; });
  auto got = SyncCommunityProfile({"", "user@example.com", true, ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrUnauthorizedEmail));
  EXPECT_FALSE(got.error().Is(ErrTokenRequired));
}

TEST_F(ClientTest, RefusedBeforeAnyRequest) {
  server.SetHandler([](const auto&) { return Reply{200, "{}"}; });
  struct Case {
    const char* name;
    CommunityData data;
    const platform::Error* want;  // the shared value, or nullptr for the text below
    std::string wantText;  // the message, or its start before curl's own reason
  } cases[] = {
      {"no author ID and no e-mail", {" ", " \t", true, "tok"}, &ErrMissingEmail, ""},
      {"remove with a blank token", {"", "user@example.com", false, " \n "}, &ErrTokenRequired, ""},
      {"remove with a line break in the token", {"", "user@example.com", false, "tok\r\nX-Evil: 1"}, nullptr,
       "invalid narvel-pat token: it must not contain line breaks or other control characters"},
      {"connect with a control character in the token", {"", "user@example.com", true, "to\x01k"}, nullptr,
       "invalid narvel-pat token: it must not contain line breaks or other control characters"},
  };
  for (const Case& c : cases) {
    auto got = SyncCommunityProfile(c.data);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want) {
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_TRUE(got.error().Message().starts_with(c.wantText)) << c.name << ": " << got.error().Message();
    }
  }
  // No case reached the server: every refusal happens before a request is built.
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(ClientTest, AuthorIDAndAddressAsGiven) {
  server.SetHandler([](const auto&) { return Reply{200, "{}"}; });
  // A given author ID is trimmed and used as is; the e-mail still goes out
  // lower-cased and trimmed.
  ASSERT_TRUE(SyncCommunityProfile({" given-id ", " Someone@Example.org ", true, ""}));
  auto req = server.Requests().back();
  EXPECT_EQ(req.path, "/api/community/given-id");
  EXPECT_EQ(req.body, std::string(R"({"author_id":"given-id","email":"someone@example.org","enabled":true,"uuid":")") +
                          kMachineUUID + R"("})");
  // Removal of a profile known only by its author ID.
  ASSERT_TRUE(SyncCommunityProfile({"given-id", "", false, "tok"}));
  EXPECT_EQ(server.Requests().back().body,
            std::string(R"({"author_id":"given-id","enabled":false,"uuid":")") + kMachineUUID + R"("})");

  // One "/" between base and suffix; a base ending in "//" keeps one.
  struct Case {
    // joinURL drops one leading slash of the suffix and puts one slash between, after
    // doCommunityRequest has dropped one trailing slash of the base. For example,
    // "/api/community//" becomes "/api/community/", then "/", then "abc", which gives "//abc".
    std::string base, suffix, wantPath;
  } joins[] = {
      {"/api/community/", "/abc", "/api/community/abc"},
      {"/api/community//", "abc", "/api/community//abc"},
      {"/api/community", "abc", "/api/community/abc"},
  };
  for (const Case& c : joins) {
    // The variable is scoped to this pass, so each case sees only its own endpoint.
    ScopedEnv env("DIZEZUD_COMMUNITY_ENDPOINT", server.URL() + c.base);
    // A GET without a payload sends no body, and so no Content-Type.
    auto resp = doCommunityRequest("GET", c.suffix, "", std::nullopt);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(server.Requests().back().path, c.wantPath) << c.base << " + " << c.suffix;
    EXPECT_EQ(server.Requests().back().Header("Content-Type"), "") << "no body, no type";
  }
}

TEST_F(ClientTest, RedirectIsNotFollowed) {
  server.SetHandler([&](const LoopbackServer::Request& r) {
    if (r.path == "/elsewhere") return Reply{200, R"({"token":"stolen"})"};
    // The 302 points at a path that would hand over a token, so a followed redirect would show up
    // as a success with "stolen".
    return Reply{302, "moved", "text/plain", {}, {{"Location", server.URL() + "/elsewhere"}}};
  });
  auto got = SyncCommunityProfile({"", "user@example.com", true, "tok"});
  ASSERT_FALSE(got.has_value());
  // The redirect's status and body come back as an ordinary server error.
  EXPECT_EQ(got.error().Message(), "server error (302): moved");
  EXPECT_EQ(server.Count(), 1u);
}

// A reply cut short at the built-in default is an answer, not a transport
// failure: it is not tried again at the fallback.
TEST_F(ClientTest, CutReplyAtTheDefaultIsNotRetried) {
  LoopbackServer fallback([](const auto&) { return Reply{201, R"({"token":"from-fallback"})"}; });
  // With the variable unset, the request goes to Base(), now the built-in default. That makes the
  // retry rule apply, so only the cut reply's status can keep it from reaching the fallback.
  BuiltIns builtIns({Base(), fallback.URL() + "/api/community", ""});
  ScopedEnv unset("DIZEZUD_COMMUNITY_ENDPOINT", std::nullopt);
  server.SetHandler([](const auto&) {
    Reply r{201, R"({"token":"first","pad":"xxxxxxxxxxxxxxxxxxxxxxxx"})"};
    // 20 bytes is `{"token":"first","pa`: the token member is whole before the cut.
    r.cutAfter = 20;
    return r;
  });
  auto got = SyncCommunityProfile({"", "user@example.com", true, ""});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "first");
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_EQ(fallback.Count(), 0u);
}

// A server that echoes the request puts the token into its reply; the error
// built from that reply shows "[token]" in its place.
TEST_F(ClientTest, TheTokenNeverReachesAnErrorText) {
  // The handler echoes both token headers and the body, so the token appears in the reply once per
  // header.
  server.SetHandler([](const LoopbackServer::Request& r) {
    return Reply{500, "echo: Authorization: " + r.Header("Authorization") +
                          "; X-Dizezud-Artisan-Token: " + r.Header("X-Dizezud-Artisan-Token") + "; body " + r.body};
  });
  struct Case {
    const char* name;
    bool enabled;
    std::string token;
  } cases[] = {
      {"connect", true, "narvel-pat-Secret1"},
      {"remove", false, "narvel-pat-Secret1"},
      {"token with blanks around it", false, "  narvel-pat-Secret1\t"},
  };
  for (const Case& c : cases) {
    auto got = SyncCommunityProfile({"", "user@example.com", c.enabled, c.token});
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string& msg = got.error().Message();
    EXPECT_EQ(msg.find("Secret1"), std::string::npos) << c.name << ": " << msg;
    // Both echoed headers show "[token]". The token with blanks around it is trimmed before it is
    // sent and before it is searched for, so the echo still matches.
    EXPECT_TRUE(msg.starts_with("server error (500): echo: Authorization: Bearer [token]; X-Dizezud-Artisan-Token: "
                                "[token]; body {\"author_id\":\"" + std::string(kUserID)))
        << c.name << ": " << msg;
  }
  // Without a token the reply is shown as it came.
  auto got = SyncCommunityProfile({"", "user@example.com", true, ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with(
      "server error (500): echo: Authorization: ; X-Dizezud-Artisan-Token: ; body"))
      << got.error().Message();
}

// Echoed in other forms: escaped in JSON, and cut off by the reply's bound
// in the middle of the token.
TEST_F(ClientTest, TheTokenNeverReachesAnErrorTextInOtherForms) {
  // The quote and the backslash make the token's JSON-escaped form differ from the raw one, so the
  // two forms are searched for separately.
  const std::string token = "narvel\"pat\\Secret1";
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"escaped in JSON", R"({"error":"bad token \"narvel\"pat\\Secret1\""})"},
      {"cut at the bound", std::string(64 * 1024 - 9, 'x') + token + " and more"},
  };
  // In the second case, 65536 - 9 x's leave room for only the first 9 bytes of the 18-byte token,
  // `narvel"pa`. That partial match at the end of a cut reply is replaced too.
  for (const Case& c : cases) {
    server.SetHandler([&](const auto&) { return Reply{500, c.reply}; });
    for (bool enabled : {true, false}) {
      auto got = SyncCommunityProfile({"", "user@example.com", enabled, token});
      ASSERT_FALSE(got.has_value()) << c.name;
      const std::string& msg = got.error().Message();
      EXPECT_EQ(msg.find("narvel"), std::string::npos) << c.name << ": " << msg.substr(msg.size() - 40);
      // The escaped case ends with the reply's own closing quote, quote and brace after "[token]".
      EXPECT_TRUE(msg.ends_with("[token]") || msg.ends_with("[token]\\\"\"}")) << c.name;
    }
  }
}

// The author ID is one path segment: a stored "../x" or "?" cannot move the
// request, with its token headers, to another path or query.
TEST_F(ClientTest, AuthorIDIsEscapedInThePath) {
  server.SetHandler([](const auto&) { return Reply{200, "{}"}; });
  struct Case {
    std::string id, wantSegment;
  } cases[] = {
      {kUserID, kUserID},
      {"A-Za-z0-9._~", "A-Za-z0-9._~"},
      {"../x", "..%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b=c#d", "a%3Fb%3Dc%23d"},
      {"a b/c%d", "a%20b%2Fc%25d"},
      {"abc\ndef", "abc%0Adef"},
      {"ü", "%C3%BC"},
  };
  for (const Case& c : cases) {
    for (bool enabled : {true, false}) {
      // A given author ID is used as is, so the empty e-mail is never needed.
      auto got = SyncCommunityProfile({c.id, "", enabled, "tok"});
      ASSERT_TRUE(got.has_value()) << c.id << ": " << got.error().Message();
      const auto req = server.Requests().back();
      EXPECT_EQ(req.method, enabled ? "PUT" : "DELETE");
      // The dots of "../x" stay because the whole ID is not "." or "..", but the slash is escaped.
      // "ü" is two UTF-8 bytes, and each is escaped.
      EXPECT_EQ(req.path, "/api/community/" + c.wantSegment) << c.id;
    }
  }
}

TEST_F(ClientTest, TimeOutIsATransportFailure) {
  // The current addresses are kept, so only the community time-out changes. The avatar time-out
  // stays at its default 5000 ms.
  BuiltIns builtIns(GetBuiltInAddresses(), {.Community = std::chrono::milliseconds(300)});
  // The reply is held for 60 s, well past the 300 ms time-out, so curl gives up before any status
  // line arrives.
  server.SetHandler([](const auto&) { return Reply{200, "{}", "application/json", std::chrono::seconds(60)}; });
  auto got = SyncCommunityProfile({"", "user@example.com", false, "tok"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("network error during removal: DELETE " + Base() + "/" + kUserID + ": "))
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("timed out"), std::string::npos) << got.error().Message();
  // The wrapped error keeps curl's error as its cause.
  ASSERT_NE(got.error().Cause(), nullptr);  // the cause stays inspectable
  EXPECT_EQ(server.Count(), 1u);            // another address than the default: no retry
  server.ReleaseHeld();
}

TEST_F(ClientTest, RetryAtTheFallbackOnlyAfterATransportFailureAtTheDefault) {
  ClosedPort closed;
  LoopbackServer fallback([](const auto&) { return Reply{201, R"({"token":"from-fallback"})"}; });
  // The default refuses every connection, which is a transport failure, and the fallback answers
  // 201 with a token.
  BuiltIns builtIns({closed.URL() + "/api/community", fallback.URL() + "/api/community", ""});

  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    bool wantRetry;
  } cases[] = {
      {"built-in default", std::nullopt, true},
      {"variable equal to the default", closed.URL() + "/api/community", true},
      {"variable equal to the default with a trailing slash", closed.URL() + "/api/community/", true},
      {"variable naming another address", closed.URL() + "/api", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("DIZEZUD_COMMUNITY_ENDPOINT", c.endpoint);
    const size_t before = fallback.Count();
    auto got = SyncCommunityProfile({"", "user@example.com", true, "tok"});
    if (c.wantRetry) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "from-fallback") << c.name;
      ASSERT_EQ(fallback.Count(), before + 1) << c.name;
      const auto req = fallback.Requests().back();
      EXPECT_EQ(req.path, std::string("/api/community/") + kUserID) << c.name;
      EXPECT_EQ(req.body, putBody("user@example.com")) << c.name;
      // The retry sends the same path, body and token headers, only at the fallback's address.
      EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with("network error during update: PUT " + closed.URL() + "/api/"))
          << got.error().Message();
      EXPECT_EQ(fallback.Count(), before) << c.name;
    }
  }

  // An HTTP error from the default is an answer: never retried.
  server.SetHandler([](const auto&) { return Reply{500, "busy"}; });
  // This is built while builtIns is still alive. It is destroyed first, which puts back the
  // addresses saved by builtIns.
  BuiltIns answering({Base(), fallback.URL() + "/api/community", ""});
  ScopedEnv unset("DIZEZUD_COMMUNITY_ENDPOINT", std::nullopt);
  const size_t before = fallback.Count();
  auto got = SyncCommunityProfile({"", "user@example.com", false, "tok"});
  ASSERT_FALSE(got.has_value());
  // A 500 comes with a status line, so it is an answer, and the fallback count stays unchanged.
  EXPECT_EQ(got.error().Message(), "server error (500): busy");
  EXPECT_EQ(fallback.Count(), before);

  // Both unreachable: the first attempt's error.
  ClosedPort closed2;
  // The second attempt also gets no status, so the first attempt's outcome and its address are
  // kept.
  BuiltIns neither({closed.URL() + "/api/community", closed2.URL() + "/api/community", ""});
  got = SyncCommunityProfile({"", "user@example.com", true, ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("network error during update: PUT " + closed.URL() + "/"))
      << got.error().Message();
}

// An empty machine UUID comes only from a census file of blanks in /etc.
TEST(SyncCommunityProfile, EmptyMachineUUIDFailsWithoutRequest) {
  // /etc is overlaid inside a private mount namespace, so the census file is replaced for this
  // test only.
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  std::filesystem::create_directories("/etc/velmoras-dizezud");
  testsupport::ReplaceFile("/etc/velmoras-dizezud/census.json", R"({"uuid":"          "})");
  LoopbackServer server;
  ScopedEnv machineID("DIZEZUD_MACHINE_ID_PATH", std::nullopt);
  ScopedEnv endpoint("DIZEZUD_COMMUNITY_ENDPOINT", server.URL());
  auto got = SyncCommunityProfile({"", "user@example.com", true, "tok"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unable to determine machine UUID");
  // The missing UUID stops the call before any request is sent.
  EXPECT_EQ(server.Count(), 0u);
}

TEST(FetchGravatarImage, StatusesBoundAndRequest) {
  LoopbackServer avatar;
  // The first two addresses are empty: only the avatar base is used here.
  BuiltIns builtIns({"", "", avatar.URL()});
  ScopedEnv proxy("http_proxy", std::nullopt);
  // The size is given because the literal holds NUL bytes. The eight signature bytes plus the two
  // NULs make 10, and the rest would be lost at the first NUL.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "image";

  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> want;  // none: an error
    std::string wantErr;
  } cases[] = {
      {"200", {200, png, "image/png"}, png, ""},
      {"200 of exactly 1 MiB", {200, std::string(kMaxAvatarReply, 'x'), "image/png"}, std::string(kMaxAvatarReply, 'x'), ""},
      {"404", {404, "nope"}, std::nullopt, "gravatar returned status 404"},
      {"redirect", {302, "", "text/plain", {}, {{"Location", avatar.URL() + "/other"}}}, std::nullopt,
       "gravatar returned status 302"},
      {"beyond 1 MiB", {200, std::string(kMaxAvatarReply + 1, 'x'), "image/png"}, std::nullopt, "reply larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    avatar.SetHandler([&](const auto&) { return c.reply; });
    const size_t before = avatar.Count();
    auto got = FetchGravatarImage(" User@Example.com ", 80);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Message().ends_with(c.wantErr)) << c.name << ": " << got.error().Message();
    }
    ASSERT_EQ(avatar.Count(), before + 1) << c.name;
    const auto req = avatar.Requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, std::string("/avatar/") + kUserID + "?s=80&d=identicon");
    EXPECT_EQ(req.Header("User-Agent"), "velmoras-gui/1.0");
    // Only host and user-agent are expected, since there is no body and curl's Accept is dropped.
    EXPECT_EQ(headerNames(req), (std::set<std::string>{"host", "user-agent"}));
  }

  // This swaps only the avatar time-out, to 300 ms, on top of the BuiltIns above it.
  BuiltIns slow({"", "", avatar.URL()}, {.Avatar = std::chrono::milliseconds(300)});
  avatar.SetHandler([](const auto&) { return Reply{200, "late", "image/png", std::chrono::seconds(60)}; });
  auto got = FetchGravatarImage("", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("timed out"), std::string::npos) << got.error().Message();
  // An empty e-mail is expected to give 64 zeros, and a size of 0 the size 96.
  EXPECT_EQ(avatar.Requests().back().path, "/avatar/" + std::string(64, '0') + "?s=96&d=identicon");
  avatar.ReleaseHeld();
}

}  // namespace
}  // namespace velmoras::community
