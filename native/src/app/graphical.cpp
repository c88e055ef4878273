#include "app/graphical.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace tg {
namespace {

constexpr int kStartFailed = 101;

int refuse(const std::string& why) {
  std::fprintf(stderr, "the graphical application could not be loaded: %s\n", why.c_str());
  return kStartFailed;
}

// The folder of the running executable, from the kernel rather than argv[0] (which the caller
// chooses) or the search path.
std::string executable_folder() {
  std::string path(4096, '\0');
  const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(got));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int run_graphical_module(int argc, char** argv) {
  const std::string folder = executable_folder();
  if (folder.empty()) {
    return refuse("the program's own folder is unknown: " + std::generic_category().message(errno));
  }
  // An absolute path: the loader searches nothing (no LD_LIBRARY_PATH, no working folder).
  const std::string path = folder + "/" + kGraphicalModuleName;
  // Kept loaded until the process ends: GTK's threads and atexit handlers live in it.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return refuse(::dlerror());
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kGraphicalEntryName));
  if (entry == nullptr) return refuse(path + " has no " + kGraphicalEntryName);
  return entry(argc, argv);
}

}  // namespace tg
