/*
 * Runs an httplib server on a loopback port in a thread of its own and sends every request,
 * whatever its method or path, through one route. The route copies the request into a Request and
 * passes it to serve, which records it and asks the current handler for a Reply, then turns that
 * Reply into httplib's response. The handler and the record sit behind mu_, so a test may swap the
 * handler and read the requests while the server thread answers. A delayed reply waits on
 * released_ until its delay passes or ReleaseHeld sets releasing_, and the destructor calls
 * ReleaseHeld before stopping and joining.
 */
#include "tests/support/loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velmoras::testsupport {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string LoopbackServer::Request::Header(const std::string& name) const {
  // The route stores names lower-cased, so the lookup lowers `name` too: Header("Content-Type")
  // finds "content-type".
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

LoopbackServer::LoopbackServer(Handler handler)
    : server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  auto route = [this](const httplib::Request& in, httplib::Response& out) {
    // in.target is the request target as sent, so "/a?b=1" keeps its query.
    Request req{.method = in.method, .path = in.target, .body = in.body};
    for (const auto& [name, value] : in.headers) {
      // httplib adds these for its own bookkeeping; they were never sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      // A header sent twice keeps whichever value httplib's multimap lists last.
      req.headers[lower(name)] = value;
    }
    const Reply reply = serve(req);
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    if (!reply.cutAfter) {
      out.set_content(reply.body, reply.contentType);
      return;
    }
    // Shared, so the body outlives the route for as long as httplib keeps the provider.
    auto body = std::make_shared<const std::string>(reply.body);
    // Clamped to the body: a cutAfter of 500 on a 100-byte body sends the whole body, while 40
    // announces 100 bytes, writes no byte past 40, and ends the connection on the next call.
    const size_t cut = std::min(*reply.cutAfter, body->size());
    out.set_content_provider(body->size(), reply.contentType,
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Refusing to go on makes the server drop the connection.
                               if (offset >= cut) return false;
                               return sink.write(body->data() + offset, std::min(length, cut - offset));
                             });
  };
  // Any path, a decoded line break included.
  const std::string any = "[\\s\\S]*";
  server_->Get(any, route).Post(any, route).Put(any, route).Delete(any, route);
  // The system picks a free port; only the loopback address listens.
  const int port = server_->bind_to_any_port("127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  // The socket listens already; connections wait until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs: a server stopped before that
  // would never end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  // Held replies are let go first, so stop and join do not wait out their delays.
  ReleaseHeld();
  server_->stop();
  thread_.join();
}

LoopbackServer::Reply LoopbackServer::serve(const Request& req) {
  // With no handler every request still gets recorded and answered 404 with an empty body.
  Reply reply{.status = 404, .contentType = "text/plain"};
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Copied under the lock and called outside it, so a slow handler does not block SetHandler,
    // Requests or Count.
    handler = handler_;
  }
  if (handler) reply = handler(req);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Returns at once if ReleaseHeld already ran, since releasing_ is never reset.
    released_.wait_for(lock, reply.delay, [this] { return releasing_; });
  }
  return reply;
}

void LoopbackServer::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    releasing_ = true;
  }
  released_.notify_all();
}

void LoopbackServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<LoopbackServer::Request> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LoopbackServer::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace velmoras::testsupport
