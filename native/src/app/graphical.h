#pragma once

namespace tg {

// The graphical application, kept in a module of its own (GTK, WebKitGTK and everything they
// pull in) beside the executable and loaded only when the graphical run starts, so that the
// self-test modes and --unregister-mirror start without it. Answers `run`'s exit code, or 101
// with a line on the error stream when the module cannot be loaded.
// Thread rule: the process's main thread.
[[nodiscard]] int run_graphical_module(int argc, char** argv);

// The file name of that module, in the executable's own folder.
inline constexpr const char* kGraphicalModuleName = "TesselGrove-graphical.so";

// The entry the module exports (C linkage, so the loader finds it by this name).
inline constexpr const char* kGraphicalEntryName = "tg_graphical_main";

}  // namespace tg
