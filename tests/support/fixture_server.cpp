/*
 * Runs an httplib server on a background thread. The methods registered in the constructor lead to
 * Impl::handle, which copies the request into the fixture's own form, records it and picks a route
 * under one mutex, then runs the handler outside it. The test's thread adds routes and reads the
 * record under that same mutex, so both may happen while requests arrive. The gzip helpers at the
 * end stand apart and only build compressed bodies.
 */
#include "support/fixture_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <zlib.h>

#include "platform/encoding.h"

namespace priceloom::fixture {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // for which it is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "a=1&&b&c=x=y" gives (a, 1), (b, ""), (c, "x=y"): empty pieces are dropped and only the first
// '=' splits. Splitting comes before decoding, so an encoded '&' or '=' stays inside its value.
Pairs parse_query(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      // npos + 1 wraps to 0, so without this check a bare name would become its own value.
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(encoding::percent_decode(k, true), encoding::percent_decode(v, true));
    }
    // Ends the loop at the last pair; going on would remove npos + 1 = 0 characters and never
    // finish.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The first match wins when a name repeats, and a present but empty value reads the same as an
// absent one.
std::string find_pair(const Pairs& pairs, std::string_view name, bool fold_case) {
  for (const auto& [k, v] : pairs) {
    if (fold_case ? lower(k) == lower(name) : k == name) return v;
  }
  return {};
}

}  // namespace

std::string FixtureRequest::header(std::string_view name) const { return find_pair(headers, name, true); }
std::string FixtureRequest::param(std::string_view name) const { return find_pair(params, name, false); }

struct FixtureServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards routes, requests and stopped. port needs no lock: it is written before the thread
  // starts and only read afterwards.
  mutable std::mutex mu;
  struct Route {
    std::string method, path;
    Handler handler;
  };
  std::vector<Route> routes;
  std::vector<FixtureRequest> requests;
  bool stopped = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    FixtureRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.params = parse_query(r.query);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    r.body = req.body;
    r.remote_port = req.remote_port;
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Recorded before the lookup, so unrouted requests show up in requests() and count() too,
      // and a handler already finds its own request there.
      requests.push_back(r);
      // Newest first, so a later "*" route hides an earlier "GET" one on the same path. HEAD also
      // matches GET routes.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        bool method_ok = it->method == "*" || it->method == r.method || (r.method == "HEAD" && it->method == "GET");
        if (method_ok && it->path == r.path) {
          // A copy, because route() may grow the vector and move its elements once the lock is
          // gone.
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    FixtureResponse out = handler(r);  // unlocked: handlers may wait
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // set_content would add a Content-Type header; with an empty type the answer has one only if
    // the handler's headers name it.
    if (out.content_type.empty()) {
      res.body = std::move(out.body);
    } else {
      res.set_content(out.body, out.content_type);
    }
  }
};

FixtureServer::FixtureServer() : impl_(std::make_unique<Impl>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  const std::string any = ".*";
  impl_->server.Get(any, h);
  impl_->server.Post(any, h);
  impl_->server.Put(any, h);
  impl_->server.Patch(any, h);
  impl_->server.Delete(any, h);
  impl_->server.Options(any, h);
  // pooled client connections would hold stop() for the whole keep-alive wait
  impl_->server.set_keep_alive_timeout(1);
  // an answer's head and body go out at once, not the body after the client's delayed ACK (tens
  // of milliseconds on a reused connection)
  impl_->server.set_tcp_nodelay(true);
  // Binding here, before the thread exists, makes the port known to the caller and lets a failure
  // throw with no thread left to join.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fixture server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is only effective once the accept loop runs
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FixtureServer::~FixtureServer() { stop(); }

// The flag is claimed under the lock, but the join happens outside it: a request still in handle()
// needs mu to finish, and waiting for it while holding mu would deadlock.
void FixtureServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FixtureServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

void FixtureServer::route(std::string method, std::string path, FixtureResponse response) {
  route(std::move(method), std::move(path), [response](const FixtureRequest&) { return response; });
}

int FixtureServer::port() const { return impl_->port; }
std::string FixtureServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FixtureServer::url(std::string_view path) const { return base_url() + std::string(path); }

std::vector<FixtureRequest> FixtureServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FixtureServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const FixtureRequest& r) { return r.path == path; }));
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the shorter zlib wrapper; the extra 64 bytes leave room for gzip's,
  // so one Z_FINISH call can write everything.
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gzip_repeated(std::string_view head, std::string_view unit, std::size_t bytes, std::string_view tail) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out, slice;
  while (slice.size() < (std::size_t{1} << 20)) slice.append(unit);
  char buffer[1 << 16];
  const auto feed = [&](std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // A full buffer means more output may be pending; room left over means deflate has taken all
    // the input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  // `bytes` counts the head but not the tail, and is passed by whole slices. With a 10-byte head,
  // a 1024-byte unit (slices of 1,048,576) and `bytes` 3,000,000, three slices go in, giving
  // 3,145,738 bytes before the tail.
  for (std::size_t sent = head.size(); sent < bytes; sent += slice.size()) feed(slice, Z_NO_FLUSH);
  // Needed even for an empty tail: Z_FINISH flushes what deflate still holds and writes the gzip
  // trailer.
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace priceloom::fixture
