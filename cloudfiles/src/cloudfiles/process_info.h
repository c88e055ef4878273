#pragma once

// Who is behind a request of the filter. FUSE names the requesting thread; its thread group is
// the process (`Tgid:` in /proc/<tid>/status) and the process's session is field 6 of
// /proc/<pid>/stat. A kernel thread (PF_KTHREAD in field 9) has session 0. A user process whose
// session reads 0 never made one, or its session leader lies outside this pid namespace (a
// service manager's children, a container's): it has no session this system can name, so the
// session is left absent, as for a request without process information. Thread 0 means the
// kernel gave no process at all.
//
// Thread rule: any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloudfiles/filter.h"

namespace tg::cloudfiles {

// Reads a whole /proc file by path; absent when it cannot be read.
using ProcReader = std::function<std::optional<std::string>(const std::string& path)>;

[[nodiscard]] std::optional<ProcessInfo> process_info_of(std::uint32_t tid, const ProcReader& read);
// The same over the real /proc.
[[nodiscard]] std::optional<ProcessInfo> process_info_of(std::uint32_t tid);

}  // namespace tg::cloudfiles
