/*
 * Works on paths purely as texts; the only thing asked of the system is the current folder, which
 * long_path needs for a relative path. long_path builds the normal form that is_within and
 * same_path_text count on, since neither of them resolves dots or doubled slashes. join_path and
 * split_path build and cut texts without resolving dots either.
 */
#include "sys/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tg::mirror::sys {

std::string long_path(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::string absolute;
  if (path.front() != '/') {
    std::vector<char> buffer(4096);
    // ERANGE only means the buffer was too small, so it doubles (4096, 8192 and so on) and the
    // call is repeated.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return std::string(path);
      buffer.resize(buffer.size() * 2);
    }
    absolute = buffer.data();
    absolute += '/';
  }
  absolute += path;

  // Lexical, as the target platform's full-path rules are: ".." drops the name before it
  // whether or not that name is a link.
  std::vector<std::string_view> parts;
  // The parts are views into absolute, so that string must stay unchanged until out is built.
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string plain_path(std::string_view path) {
  return std::string(path);
}

bool is_within(std::string_view path, std::string_view base) noexcept {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") return !path.empty() && path.front() == '/';
  if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
  // The byte after the base must be a slash, or "/a/bc" would pass as lying below "/a/b".
  return path.size() == base.size() || path[base.size()] == '/';
}

bool same_path_text(std::string_view a, std::string_view b) noexcept {
  return a == b;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

PathParts split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {"/", "."};
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return {std::string(parent), std::string(path.substr(slash + 1))};
}

}  // namespace tg::mirror::sys
