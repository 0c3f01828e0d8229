#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_context.h"
#include "platform/parallel.h"
#include "support/fixture_server.h"
#include "support/waiting.h"

namespace priceloom::http {
namespace {

using fixture::FixtureRequest;
using fixture::FixtureResponse;
using fixture::FixtureServer;

using fixture::gzip;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Runs `fn` and returns the error it raised (fails the test when it raised none).
template <class Fn>
std::exception_ptr raised(Fn fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "no error raised";
  return nullptr;
}

std::pair<std::string, std::string> type_and_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {error_type_name(ex), ex.what()};
  }
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------------
// CurlTransport against a loopback server

class CurlTransportTest : public ::testing::Test {
 protected:
  FixtureServer server;
  CurlTransport curl;

  Response get(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Request r;
    r.url = server.url(path);
    r.timeout = timeout;
    return curl.send(r);
  }
};

TEST_F(CurlTransportTest, EveryStatusGivesAResponseWithItsBody) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, R"({"ok": true})"}, {404, R"({"code": "NOT_FOUND"})"}, {500, "oops"}, {204, ""}};
  for (const auto& c : cases) {
    server.route("GET", "/s" + std::to_string(c.status), FixtureResponse{c.status, c.body});
  }
  for (const auto& c : cases) {
    Response r = get("/s" + std::to_string(c.status));
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.content, c.body);
    EXPECT_EQ(r.url, server.url("/s" + std::to_string(c.status)));
  }
  Response nf = get("/s404");
  EXPECT_EQ(nf.json()["code"], "NOT_FOUND");
  EXPECT_FALSE(nf.ok());
  EXPECT_EQ(nf.header("Content-Type").value_or(""), "application/json; charset=utf-8");
}

TEST_F(CurlTransportTest, GzipBodyIsDecompressedAndAcceptEncodingSent) {
  std::string original = std::string(2000, 'a') + "주가";
  server.route("GET", "/z", FixtureResponse{200, gzip(original), "application/octet-stream", {{"Content-Encoding", "gzip"}}});
  Response r = get("/z");
  EXPECT_EQ(r.content, original);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("accept-encoding"), "gzip, deflate");
}

TEST_F(CurlTransportTest, RedirectsAreFollowedAndTheFinalUrlKept) {
  server.route("GET", "/old", FixtureResponse{302, "", "text/plain", {{"Location", "/mid?x=1"}}});
  server.route("GET", "/mid", FixtureResponse{301, "", "text/plain", {{"Location", "/company/005930"}}});
  server.route("GET", "/company/005930", FixtureResponse{200, "here", "text/plain", {{"X-Final", "yes"}}});
  Response r = get("/old");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.content, "here");
  EXPECT_EQ(r.url, server.url("/company/005930"));
  // headers are those of the final answer only
  EXPECT_EQ(r.header("x-final").value_or(""), "yes");
  EXPECT_FALSE(r.header("location"));

  Request no_follow;
  no_follow.url = server.url("/old");
  no_follow.follow_redirects = false;
  Response first = curl.send(no_follow);
  EXPECT_EQ(first.status_code, 302);
  EXPECT_EQ(first.header("location").value_or(""), "/mid?x=1");

  server.route("GET", "/loop", FixtureResponse{302, "", "text/plain", {{"Location", "/loop"}}});
  auto e = raised([&] { get("/loop"); });
  EXPECT_EQ(type_and_message(e).first, "TooManyRedirects");
}

TEST_F(CurlTransportTest, RedirectsStayOnTheConfiguredHostAndScheme) {
  FixtureServer other;  // same address, another port: another origin
  other.route("GET", "/meta", FixtureResponse{200, "other host's page", "text/plain"});
  server.route("GET", "/away", FixtureResponse{302, "", "text/plain", {{"Location", other.url("/meta")}}});
  server.route("GET", "/abs", FixtureResponse{302, "", "text/plain", {{"Location", server.url("/here")}}});
  server.route("GET", "/here", FixtureResponse{200, "mine", "text/plain"});
  server.route("GET", "/file", FixtureResponse{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});

  EXPECT_EQ(get("/abs").content, "mine");
  for (const char* path : {"/away", "/file"}) {
    auto [type, message] = type_and_message(raised([&] { get(path); }));
    EXPECT_EQ(type, "RedirectRefused") << path;
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  }
  EXPECT_EQ(other.count("/meta"), 0u);
  // fetch does not ask again
  EXPECT_THROW(fetch(server.url("/away")), RedirectRefusedError);
  EXPECT_EQ(server.count("/away"), 2u);

  // the source's other configured hosts are fine
  Request r;
  r.url = server.url("/away");
  r.redirect_hosts = {other.base_url()};
  EXPECT_EQ(curl.send(r).content, "other host's page");

  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {{"https://a.test/x", "https://a.test:443/y", true},  {"https://a.test/x", "http://a.test/y", false},
               {"https://a.test/x", "https://b.test/y", false},     {"https://a.test/x", "https://A.TEST/y", true},
               {"http://a.test:8080/", "http://a.test/", false},    {"https://a.test/x", "https://u@169.254.169.254/", false},
               {"https://a.test/x", "https://www.sec.test/z", true}};
  for (const auto& c : cases)
    EXPECT_EQ(redirect_allowed(c.from, c.to, {"www.sec.test"}), c.allowed) << c.from << " -> " << c.to;
}

TEST_F(CurlTransportTest, BodyCapStopsHugeAndGzipBombAnswersAndTheClientStaysUsable) {
  constexpr std::size_t kCap = 1 << 20;
  server.route("GET", "/exact", FixtureResponse{200, std::string(kCap, 'x'), "text/plain"});
  server.route("GET", "/over", FixtureResponse{200, std::string(kCap + 1, 'x'), "text/plain"});
  // 64 MB of zeros squeezed into about 64 KB
  server.route("GET", "/bomb", FixtureResponse{200, gzip(std::string(64u << 20, '\0')), "application/octet-stream",
                                               {{"Content-Encoding", "gzip"}}});
  server.route("GET", "/small", FixtureResponse{200, "fine", "text/plain"});
  Request r;
  r.max_body_bytes = kCap;
  r.url = server.url("/exact");
  EXPECT_EQ(curl.send(r).content.size(), kCap);
  for (const char* path : {"/over", "/bomb"}) {
    r.url = server.url(path);
    auto [type, message] = type_and_message(raised([&] { curl.send(r); }));
    EXPECT_EQ(type, "ResponseTooLarge") << path;
    EXPECT_NE(message.find(std::to_string(kCap)), std::string::npos) << message;
    // the next request on the same client works
    EXPECT_EQ(get("/small").content, "fine");
  }
  FetchOptions capped;
  capped.max_body_bytes = kCap;
  EXPECT_THROW(fetch(server.url("/bomb"), capped), ResponseTooLargeError);
  EXPECT_EQ(server.count("/bomb"), 2u);  // not retried
}

// Bodies held at once share one process budget, counted as they arrive decoded: answers each
// within their own cap cannot together take more, and room comes back with the answers.
TEST_F(CurlTransportTest, BodiesInMemoryShareOneBudget) {
  constexpr std::size_t kMiB = 1 << 20;
  testing::set_body_budget(10 * kMiB, std::chrono::milliseconds(300));
  struct Restore {
    ~Restore() { testing::set_body_budget(std::nullopt); }
  } restore;
  const std::size_t before = body_bytes_in_memory();
  server.route("GET", "/six", FixtureResponse{200, std::string(6 * kMiB, 'x'), "text/plain"});
  server.route("GET", "/bomb", FixtureResponse{200, gzip(std::string(6 * kMiB, '\0')), "application/octet-stream",
                                               {{"Content-Encoding", "gzip"}}});
  server.route("GET", "/small", FixtureResponse{200, "fine", "text/plain"});
  std::optional<Response> kept = get("/six");
  const std::size_t holding = body_bytes_in_memory();
  EXPECT_GE(holding, before + 6 * kMiB);
  EXPECT_LE(holding, before + 8 * kMiB);
  for (const char* path : {"/six", "/bomb"}) {
    Request r;
    r.url = server.url(path);
    auto [type, message] = type_and_message(raised([&] { curl.send(r); }));
    EXPECT_EQ(type, "ResponseTooLarge") << path;
    EXPECT_NE(message.find("budget"), std::string::npos) << message;
    EXPECT_EQ(body_bytes_in_memory(), holding) << path;  // the failed transfer gave its bytes back
  }
  EXPECT_EQ(get("/small").content, "fine");
  // a copy keeps the share until the last copy is gone
  std::optional<Response> copy = kept;
  kept.reset();
  EXPECT_EQ(body_bytes_in_memory(), holding);
  copy.reset();
  EXPECT_EQ(body_bytes_in_memory(), before);
  EXPECT_EQ(get("/bomb").content.size(), 6 * kMiB);
  // a transfer waiting for room goes on once another answer is dropped
  kept = get("/six");
  testing::set_body_budget(10 * kMiB, std::chrono::milliseconds(20000));
  const std::size_t waits = testing::body_budget_waits();
  std::thread later([&] {
    EXPECT_TRUE(fixture::wait_until([&] { return testing::body_budget_waits() == waits + 1; }));
    kept.reset();
  });
  EXPECT_EQ(get("/bomb").content.size(), 6 * kMiB);
  later.join();
  EXPECT_EQ(body_bytes_in_memory(), before);
}

// A body is taken at the length its answer states, in one piece; one larger than the whole
// budget is refused as never fitting (waiting cannot help), one that finds no room now as such.
TEST_F(CurlTransportTest, ABodyTakesItsStatedLengthAndOneOverTheWholeBudgetSaysSo) {
  constexpr std::size_t kMiB = 1 << 20;
  testing::set_body_budget(8 * kMiB, std::chrono::milliseconds(200));
  struct Restore {
    ~Restore() { testing::set_body_budget(std::nullopt); }
  } restore;
  server.route("GET", "/five", FixtureResponse{200, std::string(5 * kMiB, 'x'), "text/plain"});
  server.route("GET", "/nine", FixtureResponse{200, std::string(9 * kMiB, 'x'), "text/plain"});
  const auto send = [&](const char* path) {
    Request r;
    r.url = server.url(path);
    r.headers = {{"Accept-Encoding", "identity"}};  // the stated length is the body's own
    return curl.send(r);
  };
  const std::size_t before = body_bytes_in_memory();
  std::optional<Response> five = send("/five");
  EXPECT_EQ(five->content.size(), 5 * kMiB);
  EXPECT_EQ(five->content.capacity(), 5 * kMiB);  // no doubling past what was stated
  EXPECT_EQ(body_bytes_in_memory(), before + 5 * kMiB);
  const std::vector<std::pair<const char*, const char*>> refusals = {
      {"/nine", "response larger than the whole budget of 8388608 bytes"},  // never fits
      {"/five", "responses in memory over the budget of 8388608 bytes"},   // fits once /five is gone
  };
  for (const auto& [path, said] : refusals) {
    auto [type, message] = type_and_message(raised([&] { send(path); }));
    EXPECT_EQ(type, "ResponseTooLarge") << path;
    EXPECT_EQ(message, said) << path;
  }
  five.reset();
  EXPECT_EQ(send("/five").content.size(), 5 * kMiB);
}

// One source's large answers leave the others room: a host passes half of the budget only while
// no other host holds any, a small answer is always admitted, and a body's buffer grows no
// further than its request's cap.
TEST_F(CurlTransportTest, EachHostHasItsShareOfTheBudget) {
  constexpr std::size_t kMiB = 1 << 20;
  testing::set_body_budget(20 * kMiB, std::chrono::milliseconds(200));
  struct Restore {
    ~Restore() { testing::set_body_budget(std::nullopt); }
  } restore;
  server.route("GET", "/six", FixtureResponse{200, std::string(6 * kMiB, 'x'), "text/plain"});
  server.route("GET", "/four", FixtureResponse{200, std::string(4 * kMiB, 'f'), "text/plain"});
  server.route("GET", "/small", FixtureResponse{200, std::string(kMiB / 2, 's'), "text/plain"});
  const auto fetch_from = [&](const std::string& host, const char* path, std::size_t cap) {
    Request r;
    r.url = "http://" + host + ":" + std::to_string(server.port()) + path;
    r.max_body_bytes = cap;
    return curl.send(r);
  };
  const std::size_t before = body_bytes_in_memory();
  // the buffer stops at the cap instead of doubling past it
  std::optional<Response> a1 = fetch_from("127.0.0.1", "/six", 6 * kMiB);
  EXPECT_EQ(body_bytes_in_memory(), before + 6 * kMiB);
  // alone, a host may take more than its half
  std::optional<Response> a2 = fetch_from("127.0.0.1", "/six", 6 * kMiB);
  EXPECT_EQ(body_bytes_in_memory(), before + 12 * kMiB);
  a2.reset();
  std::optional<Response> b1 = fetch_from("localhost", "/six", 6 * kMiB);
  // another host holds some: a second large answer would pass the first host's half
  auto [type, message] = type_and_message(raised([&] { fetch_from("127.0.0.1", "/six", 6 * kMiB); }));
  EXPECT_EQ(type, "ResponseTooLarge");
  EXPECT_NE(message.find("budget"), std::string::npos) << message;
  // while the other host still has room within its own half
  std::optional<Response> b2 = fetch_from("localhost", "/four", 4 * kMiB);
  EXPECT_EQ(body_bytes_in_memory(), before + 16 * kMiB);
  // with the budget full, small answers still come
  testing::set_body_budget(body_bytes_in_memory(), std::chrono::milliseconds(200));
  for (const char* host : {"127.0.0.1", "localhost"}) EXPECT_EQ(fetch_from(host, "/small", 6 * kMiB).content.size(), kMiB / 2);
  a1.reset();
  b1.reset();
  b2.reset();
  EXPECT_EQ(body_bytes_in_memory(), before);
}

TEST_F(CurlTransportTest, HeaderWithALineBreakIsRefusedBeforeSending) {
  server.route("GET", "/h", FixtureResponse{200, "ok", "text/plain"});
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Key", "v\r\nX-Injected: 1"}, {"X-Key", "v\nX"}, {"X-Key", std::string("v\0x", 3)}, {"X\r\nY", "v"}, {"", "v"}}) {
    Request r;
    r.url = server.url("/h");
    r.headers = {header};
    EXPECT_THROW(curl.send(r), InvalidHeaderError);
    FakeTransport fake;
    EXPECT_THROW(fake.send(r), InvalidHeaderError);
  }
  EXPECT_EQ(server.count("/h"), 0u);
  Request https;
  https.url = server.url("/h");
  https.https_only = true;
  EXPECT_THROW(curl.send(https), TransportError);
  EXPECT_EQ(server.count("/h"), 0u);
}

TEST_F(CurlTransportTest, SlowAnswerRaisesTimeoutError) {
  // shared with the handler thread, which may still be waking up after the test body ends
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  server.route("GET", "/slow", [gate](const FixtureRequest&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->released; });
    return FixtureResponse{200, "late"};
  });
  auto e = raised([&] { get("/slow", std::chrono::milliseconds(200)); });
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  auto [type, message] = type_and_message(e);
  EXPECT_EQ(type, "TimeoutError");
  EXPECT_NE(lower(message).find("timed out"), std::string::npos);
}

TEST(CurlTransport, RefusedPortRaisesConnectError) {
  int port;
  {
    FixtureServer gone;
    port = gone.port();
  }
  CurlTransport curl;
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto [type, message] = type_and_message(raised([&] { curl.send(r); }));
  EXPECT_EQ(type, "ConnectError");
  EXPECT_NE(lower(message).find("connection refused"), std::string::npos);
}

TEST(CurlTransport, CurlFailuresMapToTheClassifiedTypes) {
  struct Case {
    CURLcode code;
    std::string curl_text, type, words;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 200 milliseconds", "TimeoutError", "timed out"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to h port 1: Connection refused", "ConnectError", "connection refused"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to h port 1: Connection timed out", "TimeoutError", "timed out"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", "ConnectError", "connection reset"},
      {CURLE_SEND_ERROR, "", "ConnectError", "connection reset"},
      {CURLE_GOT_NOTHING, "Empty reply from server", "ConnectError", "connection reset"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nowhere", "gaierror", "name or service not known"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", "SSLError",
       "certificate verify failed"},
      {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", "SSLError", "ssl"},
      {CURLE_TOO_MANY_REDIRECTS, "", "TooManyRedirects", "redirects"},
      {CURLE_URL_MALFORMAT, "", "TransportError", "url"},
  };
  for (const auto& c : cases) {
    auto [type, message] = type_and_message(raised([&] { detail::raise_curl_error(c.code, c.curl_text, "h"); }));
    EXPECT_EQ(type, c.type) << c.code;
    EXPECT_NE(lower(message).find(c.words), std::string::npos) << message;
  }
}

TEST_F(CurlTransportTest, FetchSendsFormPostAndEncodedQuery) {
  set_transport(nullptr);  // the process transport: curl
  server.route("POST", "/form", FixtureResponse{200, "ok", "text/plain"});
  server.route("GET", "/search", FixtureResponse{200, "[]"});

  FetchOptions post;
  post.data = Fields{{"query", "삼성 전자"}, {"a&b", "x=y/z"}};
  post.headers = {{"Referer", "https://example.test/"}};
  Response r = fetch(server.url("/form"), post);
  EXPECT_EQ(r.status_code, 200);

  FetchOptions get;
  get.params = {{"query", "조선 주가"}, {"page", "1"}, {"k~", "a+b"}};
  get.headers = {{"User-Agent", "own-agent"}};
  fetch(server.url("/search"), get);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "query=%EC%82%BC%EC%84%B1+%EC%A0%84%EC%9E%90&a%26b=x%3Dy%2Fz");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("referer"), "https://example.test/");
  EXPECT_NE(reqs[0].header("user-agent").find("Mozilla/5.0"), std::string::npos);
  EXPECT_EQ(reqs[0].header("expect"), "");

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].query, "query=%EC%A1%B0%EC%84%A0+%EC%A3%BC%EA%B0%80&page=1&k~=a%2Bb");
  EXPECT_EQ(reqs[1].param("query"), "조선 주가");
  EXPECT_EQ(reqs[1].header("user-agent"), "own-agent");
}

TEST_F(CurlTransportTest, ConcurrentRequestsShareTheTransport) {
  server.route("GET", "/n", [](const FixtureRequest& r) { return FixtureResponse{200, r.param("i"), "text/plain"}; });
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  auto out = parallel_map(items, [&](int i) {
    Request r;
    r.url = server.url("/n?i=" + std::to_string(i));
    return curl.send(r).content;
  }, 8);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i].get(), std::to_string(i));
}

TEST_F(CurlTransportTest, ConnectionsAreReusedAcrossRequestsAndRedirectHops) {
  server.route("GET", "/n", FixtureResponse{200, "n", "text/plain"});
  server.route("GET", "/hop", FixtureResponse{302, "", "text/plain", {{"Location", "/n"}}});
  EXPECT_EQ(get("/n").content, "n");
  EXPECT_EQ(get("/n").content, "n");
  EXPECT_EQ(get("/hop").content, "n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.remote_port, reqs[0].remote_port) << r.target;
}

// A server on 127.0.0.1 that reads each request and never answers, or answers with `say` (the
// start of an answer) and says more only when told (say_more).
class SilentServer {
 public:
  explicit SilentServer(std::string say = {}) : say_(std::move(say)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        for (std::size_t sent = 0; sent < say_.size();) {
          const ssize_t n = ::send(c, say_.data() + sent, say_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(mu_);
        held_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stall"; }
  // `n` requests read and answered with `say` (the client has read it, all but what the sockets hold)
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }
  // sends `more` on every connection held, and ends them when `end`
  void say_more(std::string_view more, bool end) {
    std::lock_guard lock(mu_);
    for (int c : held_) {
      for (std::size_t sent = 0; sent < more.size();) {
        const ssize_t n = ::send(c, more.data() + sent, more.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (end) ::shutdown(c, SHUT_WR);
    }
  }

 private:
  std::string say_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
};

// A call that stops ends its transfer in flight, also while the source says nothing at all;
// the transport stays usable. (The bound is loose on purpose: the server would stall 30 s.)
TEST(CurlTransportStop, AStoppedCallEndsItsTransferOnASilentServer) {
  using namespace std::chrono;
  enum class Stop { cancel, end_of_input, by_time };
  struct Case {
    const char* name;
    Stop stop;
    milliseconds budget;  // of the call; zero: none
    bool fans_out;        // a fan-out stops at its wrap-up time, ahead of the deadline
  } cases[] = {{"cancel", Stop::cancel, milliseconds(0), false},
               {"end of input", Stop::end_of_input, milliseconds(0), false},
               {"deadline", Stop::by_time, milliseconds(1500), false},
               {"wrap-up of a fan-out", Stop::by_time, milliseconds(2000), true}};
  SilentServer silent;
  FixtureServer healthy;
  healthy.route("GET", "/ok", FixtureResponse{200, "ok", "text/plain"});
  CurlTransport curl;
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const auto made = steady_clock::now();
    CallContext call(c.budget);
    if (c.fans_out) call.add_work(1);
    std::exception_ptr error;
    steady_clock::time_point ended;
    std::thread transfer([&] {
      CallScope scope(&call);
      Request r;
      r.url = silent.url();
      r.timeout = seconds(30);
      try {
        curl.send(r);
      } catch (...) {
        error = std::current_exception();
      }
      ended = steady_clock::now();
    });
    ASSERT_TRUE(silent.wait_for_requests(++sent)) << c.name;
    auto asked = steady_clock::now();
    if (c.stop == Stop::cancel) call.cancel();
    if (c.stop == Stop::end_of_input) call.end_of_input();
    if (c.stop == Stop::by_time) asked = made + c.budget - (c.fans_out ? CallContext::wrap_up_time(c.budget) : milliseconds(0));
    transfer.join();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(type_and_message(error).first, "CancelledError") << c.name;
    EXPECT_LT(ended - asked, seconds(2)) << c.name;
  }
  Request ok;
  ok.url = healthy.url("/ok");
  EXPECT_EQ(curl.send(ok).content, "ok");
}

// ---------------------------------------------------------------------------------------------
// The source's time and the wait for memory

// A transfer's time-out measures its source: a wait for room in the budget of bodies in memory
// many times longer than it is not counted, whether the body's length is stated or grows as it
// comes (compressed), inside a call with a deadline (waiting in line) or outside any call.
class SourceTime : public ::testing::Test {
 protected:
  static constexpr std::size_t kMiB = std::size_t{1} << 20;
  static constexpr std::chrono::milliseconds kSourceTime{700};
  FixtureServer server;
  CurlTransport curl;
  void SetUp() override {
    ASSERT_EQ(body_bytes_in_memory(), 0u);
    testing::set_body_budget(10 * kMiB, std::chrono::seconds(30));
    server.route("GET", "/stated", FixtureResponse{200, std::string(6 * kMiB, 'x'), "text/plain"});
    server.route("GET", "/growing", FixtureResponse{200, gzip(std::string(6 * kMiB, 'x')), "text/plain",
                                                    {{"Content-Encoding", "gzip"}}});
  }
  void TearDown() override {
    testing::set_body_budget(std::nullopt);
    EXPECT_EQ(body_bytes_in_memory(), 0u);
  }
  // sends `path` with kSourceTime on a thread of its own, inside `call` (none: outside any call)
  std::thread send(const std::string& path, CallContext* call, std::optional<Response>& got, std::exception_ptr& error) {
    return std::thread([this, path, call, &got, &error] {
      CallScope scope(call);
      Request r;
      r.url = server.url(path);
      r.timeout = kSourceTime;
      try {
        got = curl.send(r);
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
};

TEST_F(SourceTime, AWaitForMemoryLongerThanTheTimeOutIsNotTheSourcesTime) {
  // the source sends half of the body at once and the rest once the first half was read (after
  // the wait), so the transfer still runs when the wait is over
  const std::string half(3 * kMiB, 'x');
  for (const bool stated : {true, false}) {
    for (const bool in_call : {true, false}) {
      SCOPED_TRACE(std::string(stated ? "stated length" : "length unknown") + (in_call ? ", in a call" : ", outside any call"));
      SilentServer source("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
                          (stated ? "Content-Length: " + std::to_string(2 * half.size()) + "\r\n" : std::string("Connection: close\r\n")) +
                          "\r\n" + half);
      CallContext call(std::chrono::minutes(2));
      ASSERT_TRUE(take_body_budget(8 * kMiB, 0));  // memory someone else holds
      const std::size_t waits = testing::body_budget_waits();
      std::optional<Response> got;
      std::exception_ptr error;
      std::thread t([&] {
        CallScope scope(in_call ? &call : nullptr);
        Request r;
        r.url = source.url();
        r.timeout = kSourceTime;
        try {
          got = curl.send(r);
        } catch (...) {
          error = std::current_exception();
        }
      });
      ASSERT_TRUE(fixture::wait_until([&] { return testing::body_budget_waits() > waits; }));
      // the transfer waits for memory for twice its time-out
      std::this_thread::sleep_for(2 * kSourceTime);
      give_body_budget(8 * kMiB, 0);
      EXPECT_TRUE(source.wait_for_requests(1));
      source.say_more(half, true);
      t.join();
      if (error) ADD_FAILURE() << type_and_message(error).first << ": " << type_and_message(error).second;
      ASSERT_TRUE(got);
      EXPECT_EQ(got->content.size(), 2 * half.size());
      EXPECT_FALSE(call.held_up_by_memory());
    }
  }
}

// Time the source takes after a wait for memory is still its time: one that stops sending
// mid-body fails with TimeoutError, as without the wait (curl's own time-out is not set).
TEST_F(SourceTime, ASourceThatStallsAfterAWaitForMemoryStillTimesOut) {
  SilentServer stalling("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(6 * kMiB) +
                        "\r\n\r\n" + std::string(kMiB, 'x'));
  CallContext call(std::chrono::minutes(2));
  ASSERT_TRUE(take_body_budget(8 * kMiB, 0));
  const std::size_t waits = testing::body_budget_waits();
  std::exception_ptr error;
  std::thread t([&] {
    CallScope scope(&call);
    Request r;
    r.url = stalling.url();
    r.timeout = kSourceTime;
    try {
      curl.send(r);
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(fixture::wait_until([&] { return testing::body_budget_waits() > waits; }));
  std::this_thread::sleep_for(2 * kSourceTime);
  give_body_budget(8 * kMiB, 0);
  t.join();
  ASSERT_TRUE(error);
  const auto [type, message] = type_and_message(error);
  EXPECT_EQ(type, "TimeoutError");
  EXPECT_NE(lower(message).find("timed out"), std::string::npos) << message;
  EXPECT_FALSE(call.stopped());
}

// A call whose own deadline passes while it waits for memory says that it waited for memory and
// names the setting, never that the source was slow; the source's time-out never fires meanwhile.
TEST_F(SourceTime, ADeadlinePassingInAWaitForMemorySaysSoAndNamesTheSetting) {
  for (const char* path : {"/stated", "/growing"}) {
    SCOPED_TRACE(path);
    CallContext call(std::chrono::milliseconds(1500));
    ASSERT_TRUE(take_body_budget(8 * kMiB, 0));  // held until the call is over
    std::optional<Response> got;
    std::exception_ptr error;
    send(path, &call, got, error).join();
    give_body_budget(8 * kMiB, 0);
    ASSERT_TRUE(error);
    const auto [type, message] = type_and_message(error);
    EXPECT_EQ(type, "CancelledError");
    EXPECT_EQ(message, call.stop_message());
    EXPECT_EQ(message,
              "조회가 제한 시간(1초) 안에 끝나지 않아 작업을 멈췄어요. 응답을 담을 메모리 한도(10MB)가 차서 자리가 나기를 "
              "기다리던 중이었어요. 동시에 하는 조회를 줄이거나 PRICELOOM_HTTP_BODY_BUDGET_MB 값을 더 크게 올린 뒤 다시 "
              "시도해 주세요.");
    EXPECT_TRUE(call.held_up_by_memory());
  }
}

// ---------------------------------------------------------------------------------------------
// Response helpers

// Calls with a deadline that find no room in the budget wait their turn instead of failing; when
// every call holding part of it waits, the youngest gives way so that the older ones go on; a
// claim that could never fit fails at once, without waiting.
class BodyBudgetLine : public ::testing::Test {
 protected:
  static constexpr std::size_t kMiB = std::size_t{1} << 20;
  void SetUp() override {
    ASSERT_EQ(body_bytes_in_memory(), 0u);
    testing::set_body_budget(10 * kMiB);
    base_ = testing::body_budget_waits();
  }
  void TearDown() override {
    testing::set_body_budget(std::nullopt);
    EXPECT_EQ(body_bytes_in_memory(), 0u);
  }
  // until `n` claims have started waiting
  void until_waiting(std::size_t n) {
    ASSERT_TRUE(fixture::wait_until([&] { return waits() >= n; }));
  }
  // claims that have started waiting since the test began
  std::size_t waits() const { return testing::body_budget_waits() - base_; }
  // a claim of `bytes` made inside `call` on a thread of its own; its outcome in `got`
  static std::thread claim(CallContext& call, std::size_t bytes, bool& got) {
    return std::thread([&call, bytes, &got] {
      CallScope scope(&call);
      got = take_body_budget(bytes, call.id());
    });
  }
  static bool take_in(CallContext& call, std::size_t bytes) {
    CallScope scope(&call);
    return take_body_budget(bytes, call.id());
  }

 private:
  std::size_t base_ = 0;
};

// A waiting claim is given its room once another call lets go, or leaves the line when its own
// call stops first.
TEST_F(BodyBudgetLine, AWaitingClaimGoesOnWhenRoomComesOrLeavesWhenItsCallStops) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    CallContext working(std::chrono::minutes(1)), waiting(std::chrono::minutes(1));
    ASSERT_TRUE(take_in(working, 8 * kMiB));
    bool got = stopped;
    const std::size_t before = waits();
    std::thread t = claim(waiting, 6 * kMiB, got);
    until_waiting(before + 1);
    if (stopped)
      waiting.cancel();
    else
      give_body_budget(8 * kMiB, working.id());
    t.join();
    EXPECT_EQ(got, !stopped);
    EXPECT_FALSE(waiting.take_gave_way());
    EXPECT_EQ(body_bytes_in_memory(), stopped ? 8 * kMiB : 6 * kMiB);
    if (stopped)
      give_body_budget(8 * kMiB, working.id());
    else
      give_body_budget(6 * kMiB, waiting.id());
  }
}

TEST_F(BodyBudgetLine, WhenEveryHolderWaitsTheYoungestGivesWayAndTheOldestGoesOn) {
  // whichever comes to wait first, the younger call gives way
  for (const bool older_waits_first : {true, false}) {
    SCOPED_TRACE(older_waits_first);
    CallContext older(std::chrono::minutes(1)), younger(std::chrono::minutes(1));
    ASSERT_TRUE(take_in(older, 4 * kMiB));
    ASSERT_TRUE(take_in(younger, 4 * kMiB));
    bool older_got = false, younger_got = true;
    const std::size_t before = waits();
    std::thread first = older_waits_first ? claim(older, 4 * kMiB, older_got) : claim(younger, 4 * kMiB, younger_got);
    until_waiting(before + 1);
    std::thread second = older_waits_first ? claim(younger, 4 * kMiB, younger_got) : claim(older, 4 * kMiB, older_got);
    (older_waits_first ? second : first).join();
    EXPECT_FALSE(younger_got);
    EXPECT_EQ(younger.take_gave_way(), 8 * kMiB);  // what it held, the refused claim included
    // it lets go of what it held, and the older call is given its claim
    give_body_budget(4 * kMiB, younger.id());
    (older_waits_first ? first : second).join();
    EXPECT_TRUE(older_got);
    EXPECT_FALSE(older.take_gave_way());
    EXPECT_EQ(body_bytes_in_memory(), 8 * kMiB);
    give_body_budget(8 * kMiB, older.id());
  }
}

TEST_F(BodyBudgetLine, ClaimsThatCouldNeverFitFailAtOnce) {
  CallContext call(std::chrono::minutes(1));
  EXPECT_FALSE(take_in(call, 11 * kMiB));  // more than the whole budget
  ASSERT_TRUE(take_in(call, 6 * kMiB));
  EXPECT_FALSE(take_in(call, 5 * kMiB));  // its own call holds the rest
  // its other claims may wait for another call's memory, never for its own
  EXPECT_EQ(waits(), 0u);
  EXPECT_FALSE(call.take_gave_way());
  give_body_budget(6 * kMiB, call.id());
}

TEST(Response, TextFollowsTheDeclaredCharset) {
  std::string cp949 = "\xBB\xEF\xBC\xBA";  // "삼성" in EUC-KR
  EXPECT_EQ(make_response(200, cp949, "text/html; charset=EUC-KR").text(), "삼성");
  EXPECT_EQ(make_response(200, cp949, "text/html;charset=\"euc-kr\"").text(), "삼성");
  EXPECT_EQ(make_response(200, cp949, "text/plain; charset=ks_c_5601-1987").text(), "삼성");
  EXPECT_EQ(make_response(200, "삼성", "text/html").text(), "삼성");
  EXPECT_EQ(make_response(200, "삼성", "").text(), "삼성");
}

TEST(Response, JsonAndHeaders) {
  Response r = make_response(200, "\xEF\xBB\xBF{\"b\": 1, \"a\": [1.5, null]}");
  Json j = r.json();
  EXPECT_EQ(j.begin().key(), "b");
  EXPECT_TRUE(j["a"][0].is_number_float());
  r.headers.emplace_back("set-cookie", "a=1");
  r.headers.emplace_back("set-cookie", "b=2");
  EXPECT_EQ(r.header("Set-Cookie").value_or(""), "a=1, b=2");
  EXPECT_FALSE(r.header("x-none"));
  EXPECT_ANY_THROW(make_response(200, "<html>").json());
}

TEST(Response, RaiseForStatus) {
  struct Case {
    int status;
    std::string url, message;
  } cases[] = {
      {404, "https://h.test/a?b=1", "Client error '404 Not Found' for url 'https://h.test/a?b=1'"},
      {403, "https://h.test/", "Client error '403 Forbidden' for url 'https://h.test/'"},
      {429, "https://h.test/", "Client error '429 Too Many Requests' for url 'https://h.test/'"},
      {503, "https://h.test/", "Server error '503 Service Unavailable' for url 'https://h.test/'"},
      {599, "https://h.test/", "Server error '599' for url 'https://h.test/'"},
      // credentials in the address never reach a message
      {401, "https://u:pw@h.test/x?apikey=SECRET&q=1&access_token=T0K#f",
       "Client error '401 Unauthorized' for url 'https://***@h.test/x?apikey=***&q=1&access_token=***#f'"},
  };
  for (const auto& c : cases) {
    Response r = make_response(c.status, "");
    r.url = c.url;
    try {
      r.raise_for_status();
      ADD_FAILURE() << c.status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.type_name(), "HTTPStatusError");
    }
  }
  for (int ok : {200, 204, 302}) EXPECT_NO_THROW(make_response(ok, "").raise_for_status());
}

// ---------------------------------------------------------------------------------------------
// URL helpers

TEST(Url, BuildUrl) {
  struct Case {
    std::string base;
    Fields params;
    std::string want;
  } cases[] = {
      {"https://h.test/p", {}, "https://h.test/p"},
      {"https://h.test/p", {{"a", "1"}, {"b", "x y"}}, "https://h.test/p?a=1&b=x+y"},
      {"https://h.test/p?z=0", {{"a", "1"}}, "https://h.test/p?z=0&a=1"},
      {"https://h.test/p?", {{"a", "1"}}, "https://h.test/p?a=1"},
      {"https://h.test/p#frag", {{"a", "1"}}, "https://h.test/p?a=1#frag"},
      {"https://h.test/p", {{"q", "삼성"}}, "https://h.test/p?q=%EC%82%BC%EC%84%B1"},
      {"https://h.test/p", {{"a&b=c", "/?#%+"}}, "https://h.test/p?a%26b%3Dc=%2F%3F%23%25%2B"},
      {"https://h.test/p", {{"a", "1"}, {"a", "2"}}, "https://h.test/p?a=1&a=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url(c.base, c.params), c.want);
}

TEST(Url, SegmentsAndParts) {
  EXPECT_EQ(path_segment("005930"), "005930");
  EXPECT_EQ(path_segment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("..a"), "..a");
  EXPECT_EQ(path_segment("삼 성"), "%EC%82%BC%20%EC%84%B1");
  EXPECT_EQ(form_body({{"a", "1 2"}, {"b", "&"}}), "a=1+2&b=%26");

  struct Case {
    std::string url, host, path;
  } cases[] = {
      {"https://API.h.test/a/b?x=1#f", "api.h.test", "/a/b"},
      {"http://127.0.0.1:8080", "127.0.0.1", "/"},
      {"http://u:p@h.test:81/x", "h.test", "/x"},
      {"http://[::1]:81/x", "::1", "/x"},
      {"https://h.test?x=/y", "h.test", "/"},
      {"/local/path?x=1", "", "/local/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(url_path(c.url), c.path) << c.url;
  }
}

// ---------------------------------------------------------------------------------------------
// FakeTransport

TEST(FakeTransport, RoutesByMethodAndPathOrUrlPrefixAndRecords) {
  FakeTransport fake;
  fake.route("GET", "/api/x", make_response(200, "path"));
  fake.route("GET", "https://b.test/api/", make_response(200, "prefix"));
  fake.route("POST", "/api/x", make_response(201, "post"));
  fake.route("GET", "/api/y", make_response(200, "first"));
  fake.route("GET", "/api/y", [](const Request& r) { return make_response(200, "second " + r.url); });
  fake.fail("GET", "/down", [] { throw ConnectError("[Errno 111] Connection refused"); });

  auto send = [&](std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return fake.send(r);
  };
  EXPECT_EQ(send("GET", "https://a.test/api/x?q=1").content, "path");
  EXPECT_EQ(send("GET", "https://b.test/api/x").content, "prefix");  // later route wins
  EXPECT_EQ(send("POST", "https://a.test/api/x").status_code, 201);
  EXPECT_EQ(send("GET", "https://a.test/api/y").content, "second https://a.test/api/y");
  Response missing = send("DELETE", "https://a.test/api/x");
  EXPECT_EQ(missing.status_code, 404);
  EXPECT_EQ(missing.content, "");
  EXPECT_EQ(missing.url, "https://a.test/api/x");
  EXPECT_THROW(send("GET", "https://a.test/down"), ConnectError);

  EXPECT_EQ(fake.requests().size(), 6u);
  EXPECT_EQ(fake.count("/api/x"), 4u);
  EXPECT_EQ(fake.count("https://b.test/"), 1u);
  fake.clear_requests();
  EXPECT_EQ(fake.requests().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// fetch

class FetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  void SetUp() override { set_transport(fake); }
  void TearDown() override { set_transport(nullptr); }
};

TEST_F(FetchTest, RetriesOn503ThenSucceeds) {
  std::atomic<int> calls{0};
  fake->route("GET", "/flaky", [&](const Request&) {
    return ++calls < 3 ? make_response(503, "busy") : make_response(200, "fine");
  });
  Response r = fetch("https://h.test/flaky");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.content, "fine");
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(FetchTest, GivesUpAfterMaxRetriesWithTheLastAnswerOrError) {
  std::atomic<int> calls{0};
  fake->route("GET", "/busy", [&](const Request&) {
    ++calls;
    return make_response(502, "bad gateway");
  });
  FetchOptions once;
  once.max_retries = 1;
  EXPECT_EQ(fetch("https://h.test/busy", once).status_code, 502);
  EXPECT_EQ(calls.load(), 2);

  // other error statuses are answers, not retried
  fake->route("GET", "/nf", make_response(404, "{}"));
  EXPECT_EQ(fetch("https://h.test/nf").status_code, 404);
  EXPECT_EQ(fake->count("/nf"), 1u);

  fake->fail("GET", "/down", [] { throw ConnectError("[Errno 111] Connection refused"); });
  EXPECT_THROW(fetch("https://h.test/down", once), ConnectError);
  EXPECT_EQ(fake->count("/down"), 2u);

  fake->fail("GET", "/tls", [] { throw SslError("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed"); });
  EXPECT_THROW(fetch("https://h.test/tls"), SslError);
  EXPECT_EQ(fake->count("/tls"), 1u);
}

TEST_F(FetchTest, TransportErrorThenSuccess) {
  std::atomic<int> calls{0};
  fake->route("GET", "/t", [&](const Request&) -> Response {
    if (++calls == 1) throw TimeoutError("timed out");
    return make_response(200, "ok");
  });
  EXPECT_EQ(fetch("https://h.test/t").content, "ok");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(FetchTest, BuildsTheRequest) {
  fake->route("*", "/r", make_response(200, "{}"));
  FetchOptions json;
  json.json_body = R"({"a": 1})";
  json.params = {{"x", "1"}};
  json.timeout = std::chrono::milliseconds(1234);
  fetch("https://h.test/r", json);
  fake->route("PUT", "/r", make_response(200, "{}"));
  FetchOptions put;
  put.method = "PUT";
  fetch("https://h.test/r", put);

  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://h.test/r?x=1");
  EXPECT_EQ(*reqs[0].body, R"({"a": 1})");
  EXPECT_EQ(reqs[0].timeout, std::chrono::milliseconds(1234));
  auto has = [](const Request& r, const std::string& k, const std::string& v) {
    return std::find(r.headers.begin(), r.headers.end(), std::make_pair(k, v)) != r.headers.end();
  };
  EXPECT_TRUE(has(reqs[0], "Content-Type", "application/json"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_FALSE(reqs[1].body);
}

TEST_F(FetchTest, RequestsInFlightPerHostNeverExceedTheCap) {
  EnvVar cap("PRICELOOM_HTTP_MAX_PER_HOST", "3");
  // each request waits (boundedly) until three of its host run at once: a fourth is a fault
  std::map<std::string, fixture::SideBySide> load;
  load.try_emplace("a.test", 3);
  load.try_emplace("b.test", 3);
  fake->route("GET", "/w", [&](const Request& r) {
    std::string host = url_host(r.url);
    fixture::SideBySide::Inside inside(load.at(host));
    return make_response(200, host);
  });
  std::vector<std::string> urls;
  for (int i = 0; i < 24; ++i) urls.push_back(i % 2 ? "https://a.test/w" : "https://b.test/w");
  auto out = parallel_map(urls, [](const std::string& u) { return fetch(u).content; }, 0);
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(out[i].get(), url_host(urls[i]));
  for (const char* host : {"a.test", "b.test"}) EXPECT_EQ(load.at(host).peak(), 3) << host;
}

}  // namespace
}  // namespace priceloom::http
