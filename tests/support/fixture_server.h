#pragma once
// A small HTTP server on 127.0.0.1 (random port) for tests: routes registered by the test,
// every request recorded. Runs in a background thread; stops when destroyed.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace priceloom::fixture {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FixtureRequest {
  std::string method;
  std::string path;    // decoded path, no query
  std::string target;  // path and query as sent
  std::string query;   // raw query text after '?', as sent
  Pairs params;        // decoded query parameters (order as sent)
  Pairs headers;       // names lower-cased
  std::string body;
  int remote_port = 0;  // the client's side of the connection: the same port, the same connection
  std::string header(std::string_view name) const;  // "" when absent
  std::string param(std::string_view name) const;   // "" when absent
};

struct FixtureResponse {
  FixtureResponse() = default;
  FixtureResponse(int status, std::string body, std::string content_type = "application/json; charset=utf-8",
                  Pairs headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  Pairs headers;  // extra headers ("Location", "Content-Encoding", ...)
};

class FixtureServer {
 public:
  using Handler = std::function<FixtureResponse(const FixtureRequest&)>;

  FixtureServer();  // listening when the constructor returns
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // `method` such as "GET" or "*" for any; `path` matched exactly. Later routes win.
  // Unrouted requests get 404 with an empty body.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, FixtureResponse response);

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  std::vector<FixtureRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void stop();  // idempotent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// gzip of `data` (level 6), for answers that arrive compressed
std::string gzip(std::string_view data);
// gzip of `head`, `unit` repeated until `bytes`, then `tail`, made in slices (never whole in
// memory): a small answer that inflates to a large one
std::string gzip_repeated(std::string_view head, std::string_view unit, std::size_t bytes, std::string_view tail);

}  // namespace priceloom::fixture
