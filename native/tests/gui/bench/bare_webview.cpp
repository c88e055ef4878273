// The reference for the benchmarks: a bare WebKitGTK window and nothing else. It shows the
// program's built pages (read into memory at start) from a custom scheme, and answers the
// page's script messages with the message itself. A page script reports the first frame as
// the test build of the program does: "probe: " and the JSON text on standard output.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// File contents by URL path, each key starting with "/". Filled in main before the page is loaded,
// then read by serve.
std::map<std::string, std::string> g_files;

// Goes by the ending alone. For other endings the null result tells WebKit that no content type is
// given.
const char* type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".woff2")) return "font/woff2";
  return nullptr;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  auto it = g_files.find(path);
  // An unknown path is answered with the index page instead of an error. If there is no index page
  // either, operator[] adds an empty entry, so the reference stays valid.
  const std::string& body = it != g_files.end() ? it->second : g_files["/index.html"];
  // The stream gets its own copy of the bytes and frees it with g_free, so it does not depend on
  // the map.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   type_of(path));
  // The request keeps its own reference to the stream, so the one made here is released.
  g_object_unref(stream);
}

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
              gpointer) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Only strings with this prefix reach standard output; other messages are just echoed.
    if (std::string_view(text).starts_with("probe: ")) {
      std::printf("%s\n", text);
      // Standard output is block buffered when it is a pipe, so without the flush a reader waiting
      // for the report would not see it in time.
      std::fflush(stdout);
    }
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, value);
  // TRUE tells WebKit that the reply is taken care of here.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // gtk_init has already removed the options it knows from argv, so the first one left is the
  // folder of pages.
  const std::filesystem::path pages = argc > 1 ? argv[1] : TG_PAGES_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pages)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The key is the path below the pages folder: assets/main.css becomes "/assets/main.css", just
    // as a request names it.
    g_files["/" + std::filesystem::relative(entry.path(), pages).string()] = bytes.str();
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  // Must come before the load below, or WebKit would not know the scheme.
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The detail
  // after "::" must match the registered name.
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  // The first callback runs before a frame is painted, so the report is sent from the second, one
  // frame later. Injection at document start puts the listener in place before DOMContentLoaded
  // fires.
  WebKitUserScript* painted = webkit_user_script_new(
      "addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => "
      "requestAnimationFrame(() => window.webkit.messageHandlers.echo.postMessage("
      "'probe: {\"step\":\"painted\"}'))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, painted);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(painted);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  // Both properties can be set only at construction, hence g_object_new with the context and the
  // content manager prepared above.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
