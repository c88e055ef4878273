#pragma once

// Installing a release beside the running one. The install folder is the folder that holds the
// program. The release is unpacked into a new folder beside it ("<name>.update-<16 hex>"), every
// file and folder flushed to disk; the two folders then trade places in one rename
// (RENAME_EXCHANGE), so the install folder is at every moment wholly old or wholly new. A
// restarter process waits for this process to end, then starts the new program; should that
// start fail, it trades the folders back and starts the old one. A failure before the exchange
// leaves the install folder untouched. What an interrupted install leaves beside the folder is
// cleared by the next one.
//
// Thread rule: any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tg::updates {

struct InstallPlace {
  std::filesystem::path folder;  // absolute, no link in its last component
  std::string program;           // the program's file name inside it
};

// Where the running program lives (from /proc/self/exe).
[[nodiscard]] Result<InstallPlace> running_install();

// The arguments a restarted program gets after its path: "--background" when this process was
// started with it, else none.
[[nodiscard]] std::vector<std::string> restart_arguments();

// Removes the folders that earlier installs left beside the install folder, without following
// links. Failures are skipped: what cannot be removed now is tried next time.
void clear_leftovers(const InstallPlace& place);

enum class InstallStep { folder_made, entry_written, unpacked, restarter_waiting, exchanged };
// Runs after each step; tests end a process there.
using StepHook = std::function<void(InstallStep, std::size_t)>;

// Unpacks `archive` (already verified) beside the install folder, exchanges the folders and
// leaves the restarter waiting. Answers the write end of the restarter's pipe: the new program
// starts once it is closed everywhere, which the end of this process does. Errors begin "could
// not install the update".
[[nodiscard]] Result<int> install_release(const InstallPlace& place,
                                          std::span<const std::uint8_t> archive,
                                          const std::vector<std::string>& args,
                                          const StepHook& hook = {});

}  // namespace tg::updates
