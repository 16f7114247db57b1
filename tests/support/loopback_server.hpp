#pragma once

// An HTTP server on 127.0.0.1 for tests of code that talks to a web service:
// it records every request and answers as the test's handler says.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmoras::testsupport {

class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The value of header `name` (any case); "" when absent.
    std::string Header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Held back this long, unless released or the server stops.
    std::chrono::milliseconds delay{0};
    // Further reply headers (a redirect's "Location").
    std::map<std::string, std::string> headers;
    // The whole length is announced, but the connection closes after this
    // many bytes of the body.
    std::optional<size_t> cutAfter;
  };
  using Handler = std::function<Reply(const Request&)>;

  // Answers every request with `handler` (by default 404 with an empty body).
  explicit LoopbackServer(Handler handler = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void SetHandler(Handler handler);
  // Ends the replies held back now, and holds none from now on.
  void ReleaseHeld();
  // "http://127.0.0.1:<port>"
  std::string URL() const { return url_; }
  std::vector<Request> Requests() const;
  size_t Count() const;

 private:
  Reply serve(const Request& req);

  std::unique_ptr<httplib::Server> server_;
  std::string url_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool releasing_ = false;
  Handler handler_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace velmoras::testsupport
