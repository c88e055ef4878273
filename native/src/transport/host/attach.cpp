#include "transport/host/attach.h"

#include <atomic>
#include <memory>

#include "lib/data_folder.h"

namespace tg::transport::host {
namespace {

std::atomic<MirrorRequests*> g_mirror{nullptr};

class ShellTransportApp final : public TransportApp {
 public:
  explicit ShellTransportApp(fw::App& app) : app_(app) {}

  Result<std::filesystem::path> app_folder() override { return shell::app_folder(app_); }

  Result<std::string> scan_shelf_folder(const std::string& folder,
                                        const std::optional<std::string>& root_id,
                                        const std::optional<std::string>& known) override {
    if (MirrorRequests* mirror = g_mirror.load()) {
      return mirror->scan_shelf_folder(folder, root_id, known);
    }
    return TransportApp::scan_shelf_folder(folder, root_id, known);
  }

  Result<std::string> execute_disk_op(const std::string& folder, const std::string& body) override {
    if (MirrorRequests* mirror = g_mirror.load()) return mirror->execute_disk_op(folder, body);
    return TransportApp::execute_disk_op(folder, body);
  }

 private:
  fw::App& app_;
};

// One of each for the process. They are never destroyed: the workers may still be waiting
// for a job when the process ends, and nothing of theirs needs an orderly end.
struct Process {
  std::unique_ptr<ShellTransportApp> app;
  std::unique_ptr<FastRoad> road;
};

Process& process() {
  static Process* process = new Process();
  return *process;
}

// The road's answer to one route request, handed on to the framework's responder without
// copying the body: the page reads it where the worker wrote it.
class RouteReply final : public RoadResponder {
 public:
  explicit RouteReply(fw::SchemeResponder responder) : responder_(std::move(responder)) {}

  void respond(RoadResponse response) override {
    fw::SchemeResponse out;
    out.status = response.status;
    out.content_type = std::move(response.content_type);
    out.headers = std::move(response.headers);
    // A development page on another origin reads the token only when it is exposed.
    out.headers.emplace_back("Access-Control-Expose-Headers", std::string(kTokenHeader));
    auto body = std::make_shared<ResponseBody>(std::move(response.body));
    out.body_view = body->view();
    out.body_owner = std::move(body);
    responder_.respond(std::move(out));
  }

 private:
  fw::SchemeResponder responder_;
};

// A shared call's answer, handed to the framework's responder; the descriptors are copied
// there before this returns, while the slot table that owns them is still alive.
class MessageReply final : public SharedResponder {
 public:
  explicit MessageReply(fw::PageMessageResponder responder) : responder_(std::move(responder)) {}
  void respond(SharedAnswer answer) override {
    responder_.respond(
        fw::PageMessageAnswer{std::move(answer.numbers), std::move(answer.text), answer.fds});
  }

 private:
  fw::PageMessageResponder responder_;
};

SharedCall shared_call(fw::PageMessage message) {
  return SharedCall{std::move(message.window_label), message.trusted, std::move(message.numbers),
                    std::move(message.text)};
}

}  // namespace

void set_mirror_requests(MirrorRequests* mirror) {
  g_mirror.store(mirror);
}

void set_mirror_requests_unless_set(MirrorRequests* mirror) {
  MirrorRequests* none = nullptr;
  g_mirror.compare_exchange_strong(none, mirror);
}

TransportApp& shell_transport_app(fw::App& app) {
  Process& p = process();
  if (!p.app) p.app = std::make_unique<ShellTransportApp>(app);
  return *p.app;
}

void start_fast_road(fw::App& app) {
  Process& p = process();
  if (p.road) return;
  p.road = std::make_unique<FastRoad>(RoadHooks{&shell_transport_app(app),
                                                [&app](std::function<void()> task) {
                                                  app.run_on_main_thread(std::move(task));
                                                  return true;
                                                },
                                                {}});
  FastRoad& road = *p.road;
  road.start(app.window("main") != nullptr, allowed_origins(app.app_origin(), app.dev_origin()));
  if (!road.status().fast) return;

  app.add_scheme_route(std::string(kRoadRoute), [&road](fw::SchemeRequest request,
                                                        fw::SchemeResponder responder) {
    const std::string_view path = request.path;
    RoadCall call{
        request.window_label, request.trusted,
        request.method,       std::string(path.substr(std::min(path.size(), kRoadRoute.size()))),
        request.query,        std::move(request.body)};
    road.on_call(std::move(call), std::make_unique<RouteReply>(std::move(responder)));
  });
  app.add_page_message_route("tg-road-open",
                             [&road](fw::PageMessage message, fw::PageMessageResponder responder) {
                               MessageReply reply(std::move(responder));
                               road.on_shared_open(shared_call(std::move(message)), reply);
                             });
  app.add_page_message_route(
      "tg-road-ring", [&road](fw::PageMessage message, fw::PageMessageResponder responder) {
        road.on_shared_ring(shared_call(std::move(message)),
                            std::make_unique<MessageReply>(std::move(responder)));
      });
  app.on_webview_event([&road](const fw::WebViewEvent& event) {
    if (event.window_label != "main") return;
    using Kind = fw::WebViewEvent::Kind;
    switch (event.kind) {
      case Kind::navigation_started:
      case Kind::renderer_crashed:
        road.end_generation();
        break;
      case Kind::navigation_committed:
        // A page that began loading before the navigation started may have called init in
        // between; the new document must not share its generation.
        road.end_generation();
        road.on_main_address(event.uri);
        break;
      case Kind::load_finished:
        break;
    }
  });
}

RoadStatus fast_road_status() {
  Process& p = process();
  return p.road ? p.road->status() : RoadStatus{};
}

const FastRoad* process_fast_road() {
  return process().road.get();
}

}  // namespace tg::transport::host
