// The HTTP client over Beast: one exchange per request, idle connections kept per endpoint.
//
// An exchange, in order:
//   idle connection of the endpoint that the peer has not closed ─┐
//   or: resolve ─► connect ─► TLS handshake (one deadline: phase)  ├─► write ─► read header
//   and body, each read under its own limit (read) ─► answer; the connection goes back to
//   the idle list when both sides keep it alive and the body was read to its end.
#include "helper/net/http_client.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <map>
#include <variant>

#include "base/utf8.h"
#include "helper/net/tls.h"

namespace tg::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using Body = http::vector_body<std::uint8_t>;

// A TLS connection whose records OpenSSL reads from and writes to the socket itself. Asio's own
// TLS stream passes every record through a pair of memory buffers on its way, two more copies
// of each byte of a long answer. Waits go through the socket's readiness on the loop; nothing
// here blocks. A read or write that finds OpenSSL able to go on at once still completes through
// the loop, never inside the call that started it.
class DirectTls {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  DirectTls(asio::io_context& io, ssl::context& context)
      : tcp_(io), ssl_(SSL_new(context.native_handle())) {}
  ~DirectTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  DirectTls(const DirectTls&) = delete;
  DirectTls& operator=(const DirectTls&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  beast::tcp_stream& tcp() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  // Hands the connected socket to OpenSSL. False when OpenSSL could not take it.
  bool attach() {
    if (ssl_ == nullptr) return false;
    auto& socket = tcp_.socket();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    BIO* bio = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
    if (bio == nullptr) return false;
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
  }

  template <typename Token>
  auto async_handshake(Token&& token) {
    return start(
        [](SSL* ssl, std::size_t, std::size_t& done) {
          done = 0;
          return SSL_do_handshake(ssl);
        },
        std::forward<Token>(token), 1, false);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // One read takes every record that has arrived, up to the room given: OpenSSL answers one
    // record (16 KiB at most) a call.
    const asio::mutable_buffer room = *asio::buffer_sequence_begin(buffers);
    return start(
        [room](SSL* ssl, std::size_t at, std::size_t& done) {
          return SSL_read_ex(ssl, static_cast<char*>(room.data()) + at, room.size() - at, &done);
        },
        std::forward<Token>(token), room.size(), true);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Beast hands a message's head as several small pieces: they go out in one record.
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    asio::const_buffer first = *asio::buffer_sequence_begin(buffers);
    if (first.size() < kRecord && asio::buffer_size(buffers) > first.size()) {
      out->resize(std::min(kRecord, asio::buffer_size(buffers)));
      asio::buffer_copy(asio::buffer(*out), buffers);
      first = asio::buffer(*out);
    }
    return start(
        [first, out](SSL* ssl, std::size_t, std::size_t& done) {
          return SSL_write_ex(ssl, first.data(), first.size(), &done);
        },
        std::forward<Token>(token), first.size(), false);
  }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;

  // What a failed step means, as Asio's own TLS stream would have said it.
  error_code failure(int result) const {
    const int kind = SSL_get_error(ssl_, result);
    const unsigned long code = ERR_get_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (kind == SSL_ERROR_SYSCALL) {
      if (errno != 0 && code == 0) return {errno, boost::system::system_category()};
      if (code == 0) return ssl::error::stream_truncated;
    }
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return ssl::error::stream_truncated;
    }
    if (code == 0) return ssl::error::unspecified_system_error;
    return {static_cast<int>(code), asio::error::get_ssl_category()};
  }

  template <typename Step>
  struct Op {
    DirectTls& tls;
    Step step;
    std::size_t size;  // bytes asked for (0: the step completes at once)
    bool gather;       // go on while OpenSSL has more without waiting
    bool started = false;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        // Never completes inside the call that started it.
        return asio::post(tls.get_executor(), std::move(self));
      }
      if (ec) return self.complete(ec, 0);
      if (tls.failed_) return self.complete(tls.failed_, 0);
      if (size == 0) return self.complete({}, 0);
      std::size_t total = 0;
      for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t done = 0;
        const int result = step(tls.ssl_, total, done);
        if (result == 1) {
          total += done;
          if (gather && total < size) continue;
          return self.complete({}, total);
        }
        const int kind = SSL_get_error(tls.ssl_, result);
        const bool wants = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
        if (!wants) tls.failed_ = tls.failure(result);
        // What was read comes first; a failure after it comes with the next read.
        if (total > 0) return self.complete({}, total);
        if (!wants) return self.complete(tls.failed_, 0);
        return tls.tcp_.socket().async_wait(
            kind == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
            std::move(self));
      }
    }
  };

  template <typename Step, typename Token>
  auto start(Step step, Token&& token, std::size_t size, bool gather) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<Step>{*this, std::move(step), size, gather}, token, tcp_);
  }

  beast::tcp_stream tcp_;
  SSL* ssl_;
  error_code failed_;  // once OpenSSL failed, every later step fails the same
};

using PlainStream = beast::tcp_stream;
using TlsStream = DirectTls;

beast::tcp_stream& lowest(PlainStream& stream) {
  return stream;
}
beast::tcp_stream& lowest(TlsStream& stream) {
  return stream.tcp();
}

// A peer's end before the answer is whole reads the same whichever layer saw it: the end of the
// TCP stream, a TLS stream cut without its closing record, or the parser's message cut short.
constexpr std::string_view kCutShort = "the connection ended before the whole answer came";
constexpr std::string_view kNoAnswer = "the connection ended before an answer came";

bool ended_early(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::partial_message || ec == http::error::end_of_stream;
}

constexpr std::size_t kIdlePerEndpoint = 8;
constexpr std::size_t kReadRoom = 64 * 1024;
// Interim answers (100 Continue, 103 Early Hints) taken before the final one.
constexpr int kInterimBound = 16;

struct Connection {
  template <typename Stream, typename... Args>
  Connection(Endpoint where, std::in_place_type_t<Stream> kind, Args&&... args)
      : endpoint(std::move(where)), stream(kind, std::forward<Args>(args)...) {}

  Endpoint endpoint;
  std::variant<PlainStream, TlsStream> stream;

  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return lowest(s); }, stream);
  }
  // Whether the peer may still take a request: nothing to read and no end of stream yet.
  bool idle_and_open() {
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    char probe = 0;
    const ssize_t got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

std::string endpoint_key(const Endpoint& e) {
  return e.scheme + "://" + e.host + ":" + std::to_string(e.port);
}

std::string_view status_text(unsigned code) {
  const auto status = http::int_to_status(code);
  if (status == http::status::unknown) return {};
  return http::obsolete_reason(status);
}

class Client;

class Exchange final : public HttpCall, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Client> client, HttpRequest request, HttpClient::Done done);
  ~Exchange() override { forget_bearer(); }
  void start();
  void cancel() override;

 private:
  void resolved(const error_code& ec, const tcp::resolver::results_type& results);
  void connected(const error_code& ec);
  void handshaken(const error_code& ec);
  void write();
  void watch_reads();
  void limit_tls(asio::steady_timer::time_point until);
  void end_tls_limit();
  void new_parser();
  void read_some();
  void read_body();
  void body_read(const error_code& ec, std::size_t got);
  void read_done(const error_code& ec);
  void answer();
  void fail(std::string text);
  // Overwrites the session id in the request once it went out (or never will).
  void forget_bearer() noexcept;
  template <typename F>
  void with_stream(F&& f) {
    std::visit(std::forward<F>(f), connection_->stream);
  }
  std::string where() const { return origin_text(request_.endpoint); }

  // The client may go first (the runtime dropping its network): then nothing is kept idle.
  std::weak_ptr<Client> client_;
  asio::io_context& io_;
  NetTimes times_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<BodyPool> bodies_;
  HttpRequest request_;
  HttpClient::Done done_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::unique_ptr<Connection> connection_;
  http::request<Body> message_;
  std::optional<http::response_parser<Body>> parser_;
  beast::flat_buffer buffer_;
  bool cancelled_ = false;
  asio::steady_timer::time_point last_read_{};
  asio::steady_timer::time_point phase_end_{};
  unsigned tls_limit_ = 0;  // which limit of a TLS handshake or write the deadline keeps
  bool tls_limit_passed_ = false;
  std::size_t body_at_ = 0;  // bytes of the body read, once it is read straight into the answer
  bool read_timed_out_ = false;
  int interim_ = 0;
};

class Client final : public HttpClient, public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, const NetTimes& times, bool https_only,
         std::shared_ptr<ssl::context> tls, std::shared_ptr<BodyPool> bodies)
      : io_(io),
        times_(times),
        https_only_(https_only),
        tls_(std::move(tls)),
        bodies_(std::move(bodies)) {}

  std::shared_ptr<HttpCall> send(HttpRequest request, Done done) override {
    if (https_only_ && request.endpoint.scheme != "https") {
      auto text = "fetch failed: the helper sends only https requests, not " +
                  origin_text(request.endpoint);
      asio::post(io_, [done = std::move(done), text = std::move(text)] { done(Error{text}); });
      return nullptr;
    }
    auto exchange =
        std::make_shared<Exchange>(shared_from_this(), std::move(request), std::move(done));
    exchange->start();
    return exchange;
  }

  std::size_t idle_connections() const override {
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

  std::unique_ptr<Connection> take_idle(const Endpoint& endpoint) {
    auto it = idle_.find(endpoint_key(endpoint));
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto connection = std::move(list.back());
      list.pop_back();
      if (connection->idle_and_open()) return connection;
    }
    return nullptr;
  }

  void keep_idle(std::unique_ptr<Connection> connection) {
    auto& list = idle_[endpoint_key(connection->endpoint)];
    if (list.size() >= kIdlePerEndpoint) list.erase(list.begin());
    connection->tcp().expires_never();
    list.push_back(std::move(connection));
  }

  asio::io_context& io() { return io_; }
  const NetTimes& times() const { return times_; }
  const std::shared_ptr<ssl::context>& tls() const { return tls_; }
  const std::shared_ptr<BodyPool>& bodies() const { return bodies_; }

 private:
  asio::io_context& io_;
  NetTimes times_;
  bool https_only_;
  std::shared_ptr<ssl::context> tls_;  // null until the first https request needs it
  std::shared_ptr<BodyPool> bodies_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

Exchange::Exchange(std::shared_ptr<Client> client, HttpRequest request, HttpClient::Done done)
    : client_(client),
      io_(client->io()),
      times_(client->times()),
      tls_(client->tls()),
      bodies_(client->bodies()),
      request_(std::move(request)),
      done_(std::move(done)),
      resolver_(io_),
      deadline_(io_) {}

void Exchange::start() {
  if (auto client = client_.lock()) connection_ = client->take_idle(request_.endpoint);
  if (connection_) return write();
  deadline_.expires_after(times_.phase);
  deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->resolver_.cancel();
  });
  resolver_.async_resolve(
      std::string(bare_host(request_.endpoint.host)), std::to_string(request_.endpoint.port),
      [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
        self->resolved(ec, results);
      });
}

void Exchange::resolved(const error_code& ec, const tcp::resolver::results_type& results) {
  const bool timed_out = deadline_.expiry() <= asio::steady_timer::clock_type::now();
  deadline_.cancel();
  if (cancelled_) return fail("fetch: aborted");
  if (timed_out) return fail("fetch failed: looking up " + request_.endpoint.host + " timed out");
  if (ec) return fail("fetch failed: looking up " + request_.endpoint.host + ": " + ec.message());
  auto& io = io_;
  if (request_.endpoint.scheme == "https") {
    if (!tls_) return fail(tls_config().error());
    connection_ =
        std::make_unique<Connection>(request_.endpoint, std::in_place_type<TlsStream>, io, *tls_);
    SSL* native = std::get<TlsStream>(connection_->stream).native_handle();
    if (native == nullptr) return fail("helper: TLS: no connection could be made");
    if (auto aimed = aim_tls(native, request_.endpoint.host); !aimed) return fail(aimed.error());
  } else {
    connection_ =
        std::make_unique<Connection>(request_.endpoint, std::in_place_type<PlainStream>, io);
  }
  phase_end_ = asio::steady_timer::clock_type::now() + times_.phase;
  connection_->tcp().expires_at(phase_end_);
  connection_->tcp().async_connect(
      results, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
        self->connected(ec);
      });
}

void Exchange::connected(const error_code& ec) {
  if (cancelled_) return fail("fetch: aborted");
  if (ec) return fail("fetch failed: could not connect to " + where() + ": " + ec.message());
  // A request's last piece goes out at once rather than after the peer's delayed ack.
  error_code ignored;
  connection_->tcp().socket().set_option(tcp::no_delay(true), ignored);
  auto* tls = std::get_if<TlsStream>(&connection_->stream);
  if (tls == nullptr) return write();
  connection_->tcp().expires_never();
  if (!tls->attach()) return fail("helper: TLS: the connection could not be handed to OpenSSL");
  // The handshake finishes inside the connection's phase.
  limit_tls(phase_end_);
  tls->async_handshake(
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->handshaken(ec); });
}

void Exchange::handshaken(const error_code& ec) {
  const bool late = tls_limit_passed_;
  end_tls_limit();
  if (cancelled_) return fail("fetch: aborted");
  if (ec) {
    const auto refusal = certificate_refusal(
        std::get<TlsStream>(connection_->stream).native_handle(), request_.endpoint.host);
    const std::string cause = late      ? error_code(beast::error::timeout).message()
                              : refusal ? *refusal
                                        : ec.message();
    return fail("fetch failed: the TLS handshake with " + where() + " failed: " + cause);
  }
  write();
}

// A TLS connection waits on the socket itself, out of the stream's own timer: its handshake and
// its writes are kept to their limits here.
void Exchange::limit_tls(asio::steady_timer::time_point until) {
  const unsigned limit = ++tls_limit_;
  tls_limit_passed_ = false;
  deadline_.expires_at(until);
  deadline_.async_wait([self = shared_from_this(), limit](const error_code& ec) {
    if (ec || limit != self->tls_limit_ || !self->connection_) return;
    self->tls_limit_passed_ = true;
    error_code ignored;
    self->connection_->tcp().socket().cancel(ignored);
  });
}

void Exchange::end_tls_limit() {
  ++tls_limit_;
  deadline_.cancel();
}

void Exchange::write() {
  message_.version(11);
  message_.method_string(request_.method);
  message_.target(request_.target);
  message_.set(http::field::host, request_.host_header);
  message_.set(http::field::user_agent, kUserAgent);
  for (auto& [name, value] : request_.headers) message_.insert(name, value);
  // The session id now lives in the message alone.
  for (auto& [name, value] : request_.headers) cleanse(value);
  if (request_.has_body) message_.body() = std::move(request_.body);
  message_.prepare_payload();
  connection_->tcp().expires_after(times_.read);
  const bool tls = std::holds_alternative<TlsStream>(connection_->stream);
  if (tls) limit_tls(asio::steady_timer::clock_type::now() + times_.read);
  with_stream([self = shared_from_this(), tls](auto& stream) {
    http::async_write(stream, self->message_, [self, tls](const error_code& ec, std::size_t) {
      self->forget_bearer();
      const bool late = self->tls_limit_passed_;
      if (tls) self->end_tls_limit();
      if (self->cancelled_) return self->fail("fetch: aborted");
      if (ec) {
        const error_code cause = late ? error_code(beast::error::timeout) : ec;
        return self->fail("fetch failed: sending to " + self->where() + ": " + cause.message());
      }
      // Beast reads as much as the buffer has room for, and an empty buffer grows to 512 bytes:
      // a 10 MiB body took some 20,000 reads. With room for 64 KiB it takes 160.
      if (self->buffer_.capacity() < kReadRoom) self->buffer_.reserve(kReadRoom);
      // From here the read limit is kept by the watch below rather than by the stream's own
      // timer, which Beast arms and cancels around every read: two loop turns per TLS record.
      self->connection_->tcp().expires_never();
      self->new_parser();
      self->last_read_ = asio::steady_timer::clock_type::now();
      self->watch_reads();
      self->read_some();
    });
  });
}

void Exchange::watch_reads() {
  deadline_.expires_at(last_read_ + times_.read);
  deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->done_) return;
    if (asio::steady_timer::clock_type::now() < self->last_read_ + self->times_.read) {
      return self->watch_reads();  // data came meanwhile: the limit runs from the last read
    }
    self->read_timed_out_ = true;
    self->connection_->tcp().cancel();
  });
}

void Exchange::new_parser() {
  parser_.emplace();
  parser_->header_limit(kHeaderBound);
  parser_->body_limit(kAnswerBound);
  if (request_.method == "HEAD") parser_->skip(true);
}

void Exchange::read_some() {
  with_stream([self = shared_from_this()](auto& stream) {
    http::async_read_some(stream, self->buffer_, *self->parser_,
                          [self](const error_code& ec, std::size_t) { self->read_done(ec); });
  });
}

void Exchange::read_done(const error_code& ec) {
  if (cancelled_) return fail("fetch: aborted");
  last_read_ = asio::steady_timer::clock_type::now();
  if (ec == http::error::body_limit) return fail("fetch: the answer is larger than 64 MiB");
  if (ec) {
    const bool header_done = parser_->is_header_done();
    const std::string cause = read_timed_out_ || ec == beast::error::timeout
                                  ? "no data came within the read time limit"
                              : ended_early(ec) ? std::string(header_done ? kCutShort : kNoAnswer)
                                                : ec.message();
    if (header_done) return fail("fetch failed reading the answer: " + cause);
    return fail("fetch failed: " + where() + " did not answer: " + cause);
  }
  if (!parser_->is_done()) {
    // The rest of a long body of known length goes straight into the answer: the parser would
    // copy every piece out of the read buffer first. Its length passed the bound already.
    const auto remaining = parser_->content_length_remaining();
    if (parser_->is_header_done() && !parser_->chunked() && remaining && *remaining > kReadRoom &&
        buffer_.size() == 0) {
      auto& body = parser_->get().body();
      body_at_ = body.size();
      const std::size_t whole = body_at_ + static_cast<std::size_t>(*remaining);
      // A buffer a script let go of is warm: the parser's reservation is not yet touched.
      if (bodies_) {
        if (auto kept = bodies_->take(whole); kept.capacity() >= whole) {
          kept.assign(body.begin(), body.end());
          body.swap(kept);
        }
      }
      body.resize(whole);
      return read_body();
    }
    return read_some();
  }
  // An interim answer comes before the final one on the same connection, which would otherwise
  // be left for the next request to read as its own. A switch of protocols ends the exchange.
  const unsigned status = parser_->get().result_int();
  if (status == 101) return fail("fetch failed: " + where() + " switched protocols");
  if (status >= 100 && status < 200) {
    if (++interim_ > kInterimBound) {
      return fail("fetch failed: " + where() + " sent only interim answers");
    }
    new_parser();  // the buffer keeps what was read past the interim answer
    return read_some();
  }
  answer();
}

void Exchange::read_body() {
  auto& body = parser_->get().body();
  const asio::mutable_buffer room(body.data() + body_at_, body.size() - body_at_);
  with_stream([self = shared_from_this(), room](auto& stream) {
    stream.async_read_some(
        room, [self](const error_code& ec, std::size_t got) { self->body_read(ec, got); });
  });
}

void Exchange::body_read(const error_code& ec, std::size_t got) {
  if (cancelled_) return fail("fetch: aborted");
  last_read_ = asio::steady_timer::clock_type::now();
  body_at_ += got;
  if (ec) {
    const std::string cause = read_timed_out_   ? "no data came within the read time limit"
                              : ended_early(ec) ? std::string(kCutShort)
                                                : ec.message();
    return fail("fetch failed reading the answer: " + cause);
  }
  if (body_at_ < parser_->get().body().size()) return read_body();
  answer();
}

void Exchange::answer() {
  deadline_.cancel();
  auto message = parser_->release();
  HttpAnswer out;
  out.status = static_cast<std::uint16_t>(message.result_int());
  out.status_text = std::string(status_text(message.result_int()));
  // Every header in the order first seen, the values of one name together.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "set-cookie" || name == "set-cookie2") continue;
    auto [it, fresh] = values.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.push_back(utf8_lossy(field.value()));
  }
  for (const auto& name : order) {
    for (auto& value : values[name]) out.headers.emplace_back(name, std::move(value));
  }
  out.body = std::move(message.body());
  const bool reuse = message.keep_alive() && message_.keep_alive();
  if (auto client = client_.lock(); client && reuse) client->keep_idle(std::move(connection_));
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(out));
}

void Exchange::fail(std::string text) {
  if (!done_) return;
  deadline_.cancel();
  connection_.reset();  // never reused after a failure
  auto done = std::move(done_);
  done_ = nullptr;
  done(Error{std::move(text)});
}

void Exchange::forget_bearer() noexcept {
  auto field = message_.find(http::field::authorization);
  if (field == message_.end()) return;
  const auto value = field->value();
  OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
}

void Exchange::cancel() {
  if (cancelled_ || !done_) return;
  cancelled_ = true;
  resolver_.cancel();
  deadline_.cancel();
  if (connection_) connection_->tcp().cancel();
}

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(asio::io_context& io, const NetTimes& times,
                                                     bool https_only,
                                                     std::shared_ptr<BodyPool> bodies) {
  std::shared_ptr<ssl::context> tls;
  auto config = tls_config();
  if (config) {
    tls = *config;
  } else if (https_only) {
    return Error{config.error()};
  }
  // A plain-HTTP loopback record builds without TLS; an https request then fails with its text.
  try {
    return std::shared_ptr<HttpClient>(
        std::make_shared<Client>(io, times, https_only, tls, std::move(bodies)));
  } catch (const std::exception& cause) {
    return Error{std::string("helper: no HTTP client: ") + cause.what()};
  }
}

}  // namespace tg::net
