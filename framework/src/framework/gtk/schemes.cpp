// The app scheme (the embedded pages and the reserved routes, among them the invoke road for
// raw byte bodies) and the asset scheme (stored files within the asset protocol's scope).
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/percent.h"
#include "framework/acl.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/gtk_window.h"
#include "framework/main_thread.h"

namespace tg::fw {

// A route that drops its responder unanswered still ends the request, with a 500, so the page's
// fetch does not hang.
SchemeResponder::~SchemeResponder() {
  if (sink_)
    respond(
        SchemeResponse::of(500, "text/plain", Bytes{'n', 'o', ' ', 'a', 'n', 's', 'w', 'e', 'r'}));
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!sink_) return;
  // sink_ is emptied before delivery, so later calls and the destructor do nothing. Off the main
  // thread the sink and the response move into the posted task, which needs nothing from this
  // object and may outlive it.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  if (on_main_thread()) {
    sink->deliver(std::move(response));
    return;
  }
  post_to_main_thread([sink = std::move(sink), response = std::move(response)]() mutable {
    sink->deliver(std::move(response));
  });
}

namespace gtk {
namespace {

// 8 MiB, or 8388608 bytes: the most that one range answer holds in memory.
constexpr std::size_t kMaxRangeBytes = 8u << 20;

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A missing header and an empty one both come back as "", so callers cannot tell them apart.
std::string header(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

// Reads the whole body in blocking chunks of up to 64 KiB. A request without a body gives empty
// bytes. The stream comes with a reference of its own, which is released at the end.
Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  guint8 chunk[64 * 1024];
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), chunk, chunk + n);
  }
  g_object_unref(stream);
  return body;
}

// The last step of every answer in these schemes. The caller keeps its own reference to the stream
// and must release it after the call; length has to be the number of bytes the stream will yield.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
            gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  }
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's type alone does not reach the page's view of the headers.
  if (!content_type.empty()) {
    soup_message_headers_append(soup, "Content-Type", std::string(content_type).c_str());
  }
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                  const std::vector<std::pair<std::string, std::string>>& headers, Bytes bytes) {
  // The length is taken before the move, which leaves bytes empty. The vector then lives on the
  // heap, because WebKit may read the stream after this function has returned; the GBytes free
  // function deletes it when the last reference goes.
  const gint64 length = static_cast<gint64>(bytes.size());
  auto* owned = new Bytes(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish(request, status, content_type, headers, stream, length);
  g_object_unref(stream);
}

// Like finish_bytes, but without copying the body: the heap-held shared_ptr keeps the owner alive
// until the GBytes is freed. The view must point into memory which that owner keeps valid.
void finish_shared(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::shared_ptr<const void> owner, std::span<const std::uint8_t> view) {
  auto* held = new std::shared_ptr<const void>(std::move(owner));
  GBytes* data = g_bytes_new_with_free_func(
      view.data(), view.size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish(request, status, content_type, headers, stream, static_cast<gint64>(view.size()));
  g_object_unref(stream);
}

// Answers a route request with whatever the route's responder is given.
class RouteSink final : public SchemeResponder::Sink {
 public:
  RouteSink(WebKitURISchemeRequest* request, std::string cors_origin)
      : request_(GObjectPtr<WebKitURISchemeRequest>::share(request)),
        cors_origin_(std::move(cors_origin)) {}
  void deliver(SchemeResponse response) override {
    if (!cors_origin_.empty()) {
      response.headers.emplace_back("Access-Control-Allow-Origin", cors_origin_);
      response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Type");
    }
    // A set body_owner selects the shared view as the body, and response.body is then ignored.
    if (response.body_owner) {
      finish_shared(request_.get(), response.status, response.content_type, response.headers,
                    std::move(response.body_owner), response.body_view);
      return;
    }
    finish_bytes(request_.get(), response.status, response.content_type, response.headers,
                 std::move(response.body));
  }

 private:
  GObjectPtr<WebKitURISchemeRequest> request_;
  std::string cors_origin_;
};

// Answers a call made with a raw byte body: 200 with the bytes or the JSON text, or 400
// with the error text, which the bridge turns into the rejection.
class BytesReplySink final : public ReplySink {
 public:
  explicit BytesReplySink(SchemeResponder responder) : responder_(std::move(responder)) {}
  void deliver(Result<Reply> answer) override {
    if (!answer) {
      responder_.respond(
          SchemeResponse::of(400, "text/plain; charset=utf-8", to_bytes(answer.error())));
    } else if (auto* bytes = std::get_if<Bytes>(&answer.value())) {
      responder_.respond(SchemeResponse::of(200, "application/octet-stream", std::move(*bytes)));
    } else {
      // The text is compact, with no indentation. Invalid UTF-8 is replaced rather than thrown on,
      // so a bad string in a reply cannot end the call without an answer.
      const std::string text = std::get<JsonValue>(answer.value())
                                   .dump(-1, ' ', false, JsonValue::error_handler_t::replace);
      responder_.respond(SchemeResponse::of(200, "application/json", to_bytes(text)));
    }
  }

 private:
  SchemeResponder responder_;
};

}  // namespace

void on_app_scheme(WebKitURISchemeRequest* request, gpointer app) {
  static_cast<GtkApp*>(app)->serve_app_scheme(request);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer app) {
  static_cast<GtkApp*>(app)->serve_asset_scheme(request);
}

// Answers in this order: a wrong origin is refused, reserved routes go to serve_route, and
// whatever is left is looked up among the embedded pages.
void GtkApp::serve_app_scheme(WebKitURISchemeRequest* request) {
  WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request);
  GtkWindowImpl* window = webview ? window_of(webview) : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path && *raw_path ? raw_path : "/";
  if (!uri || !std::string_view(uri).starts_with(app_origin_)) {
    finish_bytes(request, 404, "text/plain", {}, to_bytes("no such page"));
    return;
  }
  // Routes branch off before the method check below, since they also take POST and OPTIONS while
  // pages take only GET and HEAD.
  if (path.starts_with("/__tg/")) {
    serve_route(request, window, path);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish_bytes(request, 405, "text/plain", {{"Allow", "GET, HEAD"}}, to_bytes("pages are read"));
    return;
  }
  auto resolved = resolve_page_request(*context_.assets, path);
  if (!resolved) {
    finish_bytes(request, 404, "text/plain", {}, to_bytes("no such page"));
    return;
  }
  finish_bytes(request, 200, resolved->mime_type.value_or(""), {}, std::move(resolved->bytes));
}

// Copies what a handler needs out of the WebKit request into a SchemeRequest, decides whether it
// is trusted, and hands it on with a responder. With no window, the label, the id and the trusted
// flag keep their defaults.
void GtkApp::serve_route(WebKitURISchemeRequest* request, GtkWindowImpl* window,
                         std::string_view path) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const std::string origin = header(headers, "Origin");
  std::string own_origin = app_origin_;
  // app_origin_ and dev_origin_ are kept with a closing character that an Origin header does not
  // carry, so it is cut off before comparing. An empty dev_origin_ means there is no development
  // page, and pop_back on an empty string would be undefined.
  own_origin.pop_back();
  std::string dev_origin = dev_origin_;
  if (!dev_origin.empty()) dev_origin.pop_back();
  const bool from_dev_page = !dev_origin.empty() && origin == dev_origin;
  // Left empty for the app's own pages, in which case RouteSink adds no cross-origin headers.
  const std::string cors_origin = from_dev_page ? dev_origin : std::string();

  SchemeRequest scheme_request;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) {
    scheme_request.method = method;
  }
  if (scheme_request.method == "OPTIONS") {
    // Only the development page (another origin) asks before a call with the token header.
    if (from_dev_page) {
      finish_bytes(request, 204, "",
                   {{"Access-Control-Allow-Origin", cors_origin},
                    {"Access-Control-Allow-Methods", "GET, POST"},
                    {"Access-Control-Allow-Headers", "X-TG-Token, Content-Type"}},
                   {});
    } else {
      finish_bytes(request, 403, "text/plain", {}, to_bytes("refused"));
    }
    return;
  }
  scheme_request.path = std::string(path);
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
    const std::string_view text(uri);
    if (auto q = text.find('?'); q != std::string_view::npos) {
      // Takes the text between "?" and "#": in "a?b=1#c" q is 1 and "#" is at 5, so 3 characters,
      // "b=1", remain. Without a "#" the count is huge and substr stops at the end.
      scheme_request.query = std::string(text.substr(q + 1, text.find('#', q) - q - 1));
    }
  }
  if (headers) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      scheme_request.headers.emplace_back(name, value);
    }
  }
  scheme_request.body = read_body(request);
  if (window) {
    scheme_request.window_label = window->label();
    scheme_request.webview_id = window->webview_id();
    const char* page = webkit_web_view_get_uri(window->webview());
    // All three must hold: the window's own token, an acceptable origin, and an allowed page
    // currently loaded in the webview. An empty Origin passes because browsers leave the header
    // out of plain same-origin reads.
    scheme_request.trusted = header(headers, "X-TG-Token") == window->token() &&
                             (origin.empty() || origin == own_origin || from_dev_page) && page &&
                             is_allowed_page(page);
  }

  // From here on the responder owns the answer, so a handler may keep it and reply after this
  // function has returned.
  SchemeResponder responder(std::make_shared<RouteSink>(request, cors_origin));
  if (path.starts_with(kInvokeRoute)) {
    invoke_bytes(std::move(scheme_request), std::move(responder));
    return;
  }
  // The invoke route was tested first, so an entry here cannot take its place. Among the entries,
  // the first matching prefix in iteration order wins. Handlers also get untrusted requests and
  // must check the flag themselves.
  for (const auto& [prefix, handler] : routes_) {
    if (path.starts_with(prefix)) {
      handler(std::move(scheme_request), std::move(responder));
      return;
    }
  }
  responder.respond(SchemeResponse::of(404, "text/plain", to_bytes("no such route")));
}

// Treats the rest of the path after kInvokeRoute as the percent-encoded command name and the
// request body as its raw argument. The checks come before the dispatch, so a refused call never
// reaches the command.
void GtkApp::invoke_bytes(SchemeRequest request, SchemeResponder responder) {
  const std::string command =
      percent_decode(std::string_view(request.path).substr(std::strlen(kInvokeRoute)));
  if (request.method != "POST") {
    responder.respond(
        SchemeResponse::of(405, "text/plain", to_bytes("calls are posted"), {{"Allow", "POST"}}));
    return;
  }
  // Answered with 400 and text, the same form BytesReplySink gives a failed command, so the page
  // sees an ordinary rejection.
  if (!request.trusted) {
    responder.respond(
        SchemeResponse::of(400, "text/plain; charset=utf-8", to_bytes(not_allowed_text(command))));
    return;
  }
  // Only the body is moved out of request; the label is still read twice after that. The reply
  // travels back through BytesReplySink, the scheme responder and RouteSink to WebKit.
  Invoke invoke{command, InvokeBody(std::move(request.body)), request.window_label,
                window(request.window_label),
                Resolver(std::make_shared<BytesReplySink>(std::move(responder)))};
  dispatch_invoke(invoke);
}

void GtkApp::serve_asset_scheme(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  std::vector<std::pair<std::string, std::string>> answer_headers = {{"Accept-Ranges", "bytes"}};
  const std::string origin = header(headers, "Origin");
  // is_allowed_page takes an address, hence the added slash; the header sent back names the origin
  // without it.
  if (!origin.empty() && is_allowed_page(origin + "/")) {
    answer_headers.emplace_back("Access-Control-Allow-Origin", origin);
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = percent_decode(raw_path ? raw_path : "");
  // The address is the asset origin, "/" and the whole encoded path, which begins with "/".
  if (path.starts_with("//")) path.erase(0, 1);
  // Anything that is still not absolute is refused without asking the scope. On success the scope
  // returns an open descriptor, which this function owns: each range answer closes it, and the
  // full answer hands it to the stream.
  auto opened = path.starts_with("/") ? asset_scope_.open(path) : Result<int>(Error{"relative"});
  if (!opened) {
    // The same answer for a missing file and a forbidden one: nothing is told about files
    // outside the scope.
    finish_bytes(request, 404, "text/plain", answer_headers, to_bytes("not found"));
    return;
  }
  const int fd = *opened;
  struct stat info {};
  ::fstat(fd, &info);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::string content_type(mime_type_for(path).value_or(""));

  const std::string range = header(headers, "Range");
  // Several ranges in one header, or a range that does not parse, are not errors: the request
  // falls through to the whole file with status 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    // "bytes=first-last" or "bytes=first-"; suffix ranges ("bytes=-n") are not taken.
    const std::string_view bounds = std::string_view(range).substr(6);
    const std::size_t dash = bounds.find('-');
    // end is inclusive, so it starts at size - 1; the test for 0 avoids wrapping around on an
    // empty file.
    std::uint64_t start = 0, end = size ? size - 1 : 0;
    auto number = [](std::string_view text, std::uint64_t& into) {
      auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), into);
      // The whole text must be digits: "12x" stops early and is refused, as is a number too large
      // for 64 bits.
      return error == std::errc() && rest == text.data() + text.size();
    };
    bool valid =
        dash != std::string_view::npos && dash > 0 && number(bounds.substr(0, dash), start);
    if (valid && dash + 1 < bounds.size()) {
      std::uint64_t last = 0;
      valid = number(bounds.substr(dash + 1), last);
      // A last byte beyond the file is cut to its end: for 1000 bytes, "900-5000" becomes 900 to
      // 999, which is 100 bytes.
      end = std::min(end, last);
    }
    if (valid) {
      if (start >= size || start > end) {
        ::close(fd);
        answer_headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        finish_bytes(request, 416, "text/plain", answer_headers, {});
        return;
      }
      // A range answer may be shorter than asked; it is read whole into memory, so it is kept
      // small and the reader asks again for the rest.
      const std::uint64_t length = std::min<std::uint64_t>(end - start + 1, kMaxRangeBytes);
      Bytes bytes(length);
      std::uint64_t got = 0;
      // pread may return less than asked, so it is repeated from the new offset until the length
      // is reached, the file ends or a read fails.
      while (got < length) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(start + got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
      if (got == 0) {
        finish_bytes(request, 500, "text/plain", answer_headers,
                     to_bytes("the file could not be read"));
        return;
      }
      // The buffer and Content-Range follow the bytes really read, not those asked for. For
      // "bytes=0-" on 20000000 bytes, a full read gives "bytes 0-8388607/20000000", and the reader
      // continues at 8388608.
      bytes.resize(got);
      answer_headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                       std::to_string(start + got - 1) + "/" +
                                                       std::to_string(size));
      finish_bytes(request, 206, content_type, answer_headers, std::move(bytes));
      return;
    }
  }
  // TRUE makes the stream close the descriptor, so it must not be closed here. The file is
  // streamed rather than loaded, so the range limit does not apply.
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  finish(request, 200, content_type, answer_headers, stream, static_cast<gint64>(size));
  g_object_unref(stream);
}

}  // namespace gtk
}  // namespace tg::fw
