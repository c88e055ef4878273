// Messages from the web-process extension: read, routed to the app's handler, answered.
#include "framework/page_messages.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/gtk_window.h"
#include "framework/main_thread.h"

namespace tg::fw {

// A handler that drops its responder still produces a reply, so the sender is not left waiting;
// after respond() the sink is gone and nothing more is sent.
PageMessageResponder::~PageMessageResponder() {
  if (sink_) respond(PageMessageAnswer{{}, "no answer", {}});
}

void PageMessageResponder::respond(PageMessageAnswer answer) {
  if (!sink_) return;
  // Emptying sink_ before delivery makes the first answer the only one: a second respond() and the
  // destructor both find it null.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  if (on_main_thread()) {
    sink->deliver(std::move(answer));
    return;
  }
  // The caller's descriptors may be gone by the time the UI thread sends: send copies.
  for (int& fd : answer.fds) fd = ::dup(fd);
  post_to_main_thread([sink = std::move(sink), answer = std::move(answer)]() mutable {
    // Passed as a copy, not moved, because the loop below still needs answer.fds to close the
    // duplicates.
    sink->deliver(answer);
    for (int fd : answer.fds) {
      if (fd >= 0) ::close(fd);
    }
  });
}

namespace gtk {
namespace {

// Builds the "(ats)" tuple that serve_page_message also expects of incoming messages: {7, 9} and
// "ok" give ([7, 9], 'ok'). The builder has a definite type, so an empty list is valid too.
GVariant* numbers_and_text(const std::vector<std::uint64_t>& numbers, const std::string& text) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("at"));
  for (std::uint64_t n : numbers) g_variant_builder_add(&list, "t", n);
  return g_variant_new("(ats)", &list, text.c_str());
}

class MessageSink final : public PageMessageResponder::Sink {
 public:
  explicit MessageSink(WebKitUserMessage* message)
      : message_(GObjectPtr<WebKitUserMessage>::share(message)) {}
  void deliver(PageMessageAnswer answer) override {
    GUnixFDList* fds = nullptr;
    if (!answer.fds.empty()) {
      fds = g_unix_fd_list_new();
      for (int fd : answer.fds) g_unix_fd_list_append(fds, fd, nullptr);  // appends a copy
    }
    const std::string name = webkit_user_message_get_name(message_.get());
    // The reply repeats the request's name. It keeps its own references to the parameters and the
    // descriptor list, so the local list reference is dropped afterwards.
    WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(
        name.c_str(), numbers_and_text(answer.numbers, answer.text), fds);
    if (fds) g_object_unref(fds);
    webkit_user_message_send_reply(message_.get(), reply);
  }

 private:
  GObjectPtr<WebKitUserMessage> message_;
};

}  // namespace

// Returns false, with nothing sent, when no handler has the message's name. Otherwise the handler
// gets the responder and may answer later or from another thread.
bool GtkApp::serve_page_message(GtkWindowImpl& window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  auto route =
      name ? page_message_routes_.find(std::string_view(name)) : page_message_routes_.end();
  if (route == page_message_routes_.end()) return false;
  PageMessage page_message;
  page_message.window_label = window.label();
  page_message.webview_id = window.webview_id();
  page_message.name = name;
  const char* page = webkit_web_view_get_uri(window.webview());
  page_message.trusted = page && is_allowed_page(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  // The type is checked before the children are taken out, since reading them from another shape
  // is an error in GLib.
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ats)"))) {
    GVariant* list = g_variant_get_child_value(params, 0);
    gsize count = 0;
    const auto* values =
        static_cast<const guint64*>(g_variant_get_fixed_array(list, &count, sizeof(guint64)));
    // The values point into list's own storage, so they are copied before list is released.
    page_message.numbers.assign(values, values + count);
    g_variant_unref(list);
    const char* text = nullptr;
    g_variant_get_child(params, 1, "&s", &text);
    page_message.text = text ? text : "";
  } else {
    page_message.trusted = false;  // not a message the extension writes
  }
  // An untrusted message reaches the handler as well; the handler has to look at the trusted flag
  // itself.
  route->second(std::move(page_message),
                PageMessageResponder(std::make_shared<MessageSink>(message)));
  return true;
}

// Adding a name again replaces its earlier handler.
void GtkApp::add_page_message_route(std::string name, PageMessageHandler handler) {
  page_message_routes_[std::move(name)] = std::move(handler);
}

}  // namespace gtk
}  // namespace tg::fw
