#pragma once

// The fast road in the running program: started by setup on the UI thread, it serves the
// carrier's route for the main window and ends a generation whenever the main web view
// navigates or its renderer ends.

#include <optional>
#include <string>

#include "framework/app.h"
#include "transport/host/road.h"

namespace tg::transport::host {

// The mirror's answers to the fast road's two mirror methods. The mirror shell plugs its own
// in when it starts; until then both methods answer that the folder is not open.
// Thread rule: called on the fast road's workers and the invoke road's blocking tasks.
class MirrorRequests {
 public:
  virtual ~MirrorRequests() = default;
  [[nodiscard]] virtual Result<std::string> scan_shelf_folder(
      const std::string& folder, const std::optional<std::string>& root_id,
      const std::optional<std::string>& known) = 0;
  [[nodiscard]] virtual Result<std::string> execute_disk_op(const std::string& folder,
                                                            const std::string& body) = 0;
};

// Set once at start, before the page can make a request; the object lives to the end.
void set_mirror_requests(MirrorRequests* mirror);
// The same, unless an answer is set already (a test build's stand-in comes first).
void set_mirror_requests_unless_set(MirrorRequests* mirror);

// What the page's requests reach of the program, on either road.
[[nodiscard]] TransportApp& shell_transport_app(fw::App& app);

// Starts the road: its workers, the carrier's route and the main web view's events. Its
// failures are recorded for transport_info; none ends the start. UI thread, during setup.
void start_fast_road(fw::App& app);

// The road's state as transport_info reports it. Any thread.
[[nodiscard]] RoadStatus fast_road_status();

// The process's road, once started; tests read its counters. Any thread.
[[nodiscard]] const FastRoad* process_fast_road();

}  // namespace tg::transport::host
