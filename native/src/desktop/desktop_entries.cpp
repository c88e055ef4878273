/*
 * Turns a program path into desktop entry text and puts it on disk, for the sign-in link and for
 * the start at sign-in. Both setters go the same way: exec_argument escapes the path or refuses
 * it, entry_text builds the entry around it, and write_file_atomically swaps the file in. The
 * sign-in link then also passes mimeapps.list through read_file and with_default_handler, which
 * works on text alone and touches no file. Nothing is kept in memory between calls. Failures come
 * back as text, to which the setters add what was being attempted.
 */
#include "desktop/desktop_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "base/sys_error.h"
#include "desktop/text_rules.h"

namespace tg::desktop {
namespace fs = std::filesystem;
namespace {

fs::path absolute_or(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative value gives the fallback; a relative one would make the place
  // depend on the working folder.
  if (value && *value && fs::path(value).is_absolute()) return value;
  return fallback;
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code failure;
  fs::create_directories(folder, failure);
  if (failure) return Error{"could not create " + folder.string() + ": " + failure.message()};
  return {};
}

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file reads as empty text, so a first claim builds mimeapps.list from nothing;
    // other failures to open are errors, so a list that exists but can't be opened is not taken
    // for an empty one.
    if (errno == ENOENT) return std::string();
    return Error{"could not read " + file.string() + ": " + sys_error_text(errno)};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{"could not read " + file.string()};
  return text.str();
}

// Both arguments go in as they are: `exec` must already be escaped by exec_argument, and `extra`
// must be whole lines, each with its newline.
std::string entry_text(std::string_view exec, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Tessel Grove\nExec=";
  text += exec;
  text += "\nTerminal=false\n";
  text += extra;
  return text;
}

// Where `path` ends after following every link in its last component (a link to a link,
// relative or absolute); the end need not exist yet.
Result<fs::path> final_target(fs::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own bound on a chain of links
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      // A link whose end is missing is followed to that missing path, so the write creates the
      // file there and the link starts to work.
      if (errno == ENOENT) return path;
      return Error{"could not read " + path.string() + ": " + sys_error_text(errno)};
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code failure;
    const fs::path next = fs::read_symlink(path, failure);
    if (failure) return Error{"could not read " + path.string() + ": " + failure.message()};
    // A relative link counts from the folder that holds it: /a/list pointing to ../b/list gives
    // /a/../b/list. The ".." is left for the kernel to resolve, since /a may itself be a link.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return Error{"could not write " + path.string() + ": " + sys_error_text(ELOOP)};
}

fs::path autostart_file(const Places& places) {
  return places.config_home / "autostart" / std::string(kEntryName);
}

}  // namespace

Places places_from_environment(const fs::path& home) {
  return {absolute_or("XDG_DATA_HOME", home / ".local" / "share"),
          absolute_or("XDG_CONFIG_HOME", home / ".config")};
}

Result<std::string> exe_path_text() {
  std::string path(4096, '\0');
  const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
  if (got < 0) return Error{sys_error_text(errno)};
  // readlink cuts a long path without an error and adds no terminator, so a result that fills the
  // buffer can't be told from a cut one and is refused.
  if (static_cast<std::size_t>(got) >= path.size()) return Error{sys_error_text(ENAMETOOLONG)};
  path.resize(static_cast<std::size_t>(got));
  if (!is_utf8(path)) return Error{"the app's path is not text"};
  return path;
}

Result<std::string> exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
    // negative there and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error{"the app's path holds a control character a desktop entry cannot carry"};
    }
    // The Exec rules double a "%" in a path, but GLib checks that the program exists before
    // it undoes that, finds no "%%" file and drops the whole entry without a word: the link
    // would silently reach nothing.
    if (c == '%') {
      return Error{
          "the app's path holds a \"%\", which desktop entries cannot start a program "
          "from; move the app to a folder whose path has none"};
    }
    // Inside double quotes the Exec rules escape these four with a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is a desktop entry string, whose own escape turns each backslash into two.
  std::string value;
  // For example, /opt/a$b is "/opt/a\$b" after the first pass and "/opt/a\\$b" after this one. A
  // backslash in the path itself ends up as four.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<void> write_file_atomically(const fs::path& link, std::string_view text) {
  // A file kept elsewhere and linked here (a dotfiles folder) is replaced where it lives, so
  // the link stays a link; the file keeps its mode.
  auto target = final_target(link);
  if (!target) return Error{target.error()};
  const fs::path& file = *target;
  mode_t mode = 0644;
  // `file` is past its last link here, so this is the mode of the file being replaced; 0644 stands
  // when there is none yet.
  if (struct stat info{}; ::stat(file.c_str(), &info) == 0) mode = info.st_mode & 07777;
  if (auto made = make_folders(file.parent_path()); !made) return made;
  std::random_device random;
  // The temporary file sits in the target's own folder because rename can't cross file systems.
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + "." +
                                                   std::to_string(random()) + ".tmp");
  // O_EXCL makes a name already in use an error instead of writing into that file. The mode stays
  // 0600 while the text is incomplete; the final one is set before the rename.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"could not write " + temporary.string() + ": " + sys_error_text(errno)};
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in; a failure of 0 would read as
      // success further down.
      failure = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fchmod ignores the umask, so the file gets exactly `mode`. From here on each step runs only if
  // the earlier ones succeeded, and the first error is the one reported.
  if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an empty or partial file.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return Error{"could not write " + file.string() + ": " + sys_error_text(failure)};
  }
  // The rename itself is made durable with the folder.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that can't be opened or synced is not reported
  // as a failure.
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

std::string with_default_handler(std::string_view mimeapps, std::string_view type,
                                 std::string_view entry) {
  const std::string line = std::string(type) + "=" + std::string(entry) + "\n";
  std::string out;
  bool in_section = false;
  bool done = false;
  // Offset in `out`, not in the input, just past the first [Default Applications] heading; npos
  // while none has been seen.
  std::size_t heading_end = std::string::npos;
  std::size_t at = 0;
  while (at < mimeapps.size()) {
    std::size_t end = mimeapps.find('\n', at);
    // `end` includes the newline, so copied lines keep their own endings, CRLF too; a last line
    // without a newline is taken as it is.
    end = end == std::string_view::npos ? mimeapps.size() : end + 1;
    std::string_view current = mimeapps.substr(at, end - at);
    at = end;
    std::string_view bare = current;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.starts_with('[')) {
      in_section = bare == "[Default Applications]";
      out += current;
      if (in_section && heading_end == std::string::npos) {
        // A heading that is the file's last line may lack its newline; without this the inserted
        // key would join it.
        if (!current.ends_with('\n')) out += '\n';
        heading_end = out.size();
      }
      continue;
    }
    if (in_section && !done) {
      const std::size_t equals = bare.find('=');
      std::string_view key = bare.substr(0, equals);
      while (key.ends_with(' ') || key.ends_with('\t')) key.remove_suffix(1);
      // A line without "=" yields itself as the key, so the check for npos keeps a bare line equal
      // to `type` from being replaced. The whole matching line goes, including any further
      // handlers in its value.
      if (equals != std::string_view::npos && key == type) {
        out += line;
        done = true;
        continue;
      }
    }
    // A later line of our key in the section would contradict the one written; it goes.
    if (in_section && done) {
      // `done` stays set across headings, so a repeated [Default Applications] section loses its
      // copies of the key too.
      const std::size_t equals = bare.find('=');
      std::string_view key = bare.substr(0, equals);
      while (key.ends_with(' ') || key.ends_with('\t')) key.remove_suffix(1);
      if (equals != std::string_view::npos && key == type) continue;
    }
    out += current;
  }
  if (done) return out;
  if (heading_end != std::string::npos) {
    // With "[Default Applications]\na=b\n" heading_end is 23, so the new line lands between the
    // heading and a=b.
    out.insert(heading_end, line);
    return out;
  }
  // Ends an unfinished last line first, or the new heading would become part of it.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += "[Default Applications]\n" + line;
  return out;
}

Result<void> claim_sign_in_link(const Places& places, std::string_view program) {
  const auto fail = [](const std::string& why) {
    return Error{"could not claim the sign-in link: " + why};
  };
  auto argument = exec_argument(program);
  if (!argument) return fail(argument.error());
  // The %u stays outside the quoted argument, so the launcher puts the opened address there.
  const std::string entry =
      entry_text(*argument + " %u", "NoDisplay=true\nMimeType=" + std::string(kSchemeType) + ";\n");
  const fs::path applications = places.data_home / "applications";
  // The entry is written before mimeapps.list names it, so a failure here can't leave the default
  // pointing at an entry that was never written.
  if (auto written = write_file_atomically(applications / std::string(kEntryName), entry);
      !written) {
    return fail(written.error());
  }
  const fs::path mimeapps = places.config_home / "mimeapps.list";
  auto current = read_file(mimeapps);
  if (!current) return fail(current.error());
  const std::string updated = with_default_handler(*current, kSchemeType, kEntryName);
  // When the default is already set the text comes back unchanged, and the user's list is not
  // rewritten.
  if (updated != *current) {
    if (auto written = write_file_atomically(mimeapps, updated); !written)
      return fail(written.error());
  }
  // Desktops read the scheme's handlers from the cache beside the entries; refreshing it is
  // their business and its absence changes nothing for mimeapps.list.
  return {};
}

Result<void> set_start_at_sign_in(const Places& places, std::string_view program, bool on) {
  const fs::path file = autostart_file(places);
  if (!on) {
    // This comes before the path is checked, so turning the start off works even for a program
    // path that exec_argument refuses. If the entry is a link, unlink removes the link and leaves
    // its target, whereas turning it on writes through the link.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return Error{"the start at sign-in: could not remove " + file.string() + ": " +
                 sys_error_text(errno)};
  }
  auto argument = exec_argument(program);
  if (!argument) return Error{"the start at sign-in: " + argument.error()};
  const std::string entry =
      entry_text(*argument + " --background", "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  if (auto written = write_file_atomically(file, entry); !written) {
    return Error{"the start at sign-in: " + written.error()};
  }
  return {};
}

}  // namespace tg::desktop
