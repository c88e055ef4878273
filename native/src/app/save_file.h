#pragma once

// Saving a text where the person chose: the "dialog" plugin's `save` asks with a GTK file
// chooser and answers the path (or null when the person canceled); the "fs" plugin's
// `write_file` {path, text} writes a text only to the exact path the calling window's last
// save dialog answered, once, within ten minutes, through a temporary file beside it renamed
// into place. Every other path is refused "not a path the person chose" and nothing is
// written: the page has no file scope of its own.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace tg::shell {

inline constexpr std::string_view kNotChosen = "not a path the person chose";
inline constexpr std::chrono::minutes kChoiceLife{10};

// What each window's last save dialog answered, and when. UI thread.
class ChosenPaths {
 public:
  using Clock = std::chrono::steady_clock;

  // The window's dialog answered `path`; an earlier answer of that window is forgotten.
  void chosen(const std::string& window, std::string path, Clock::time_point now);
  // The window's dialog was canceled: nothing it answered before may be written.
  void canceled(const std::string& window);
  // Takes the window's answer when it is `path` and younger than ten minutes; after that
  // the path may not be written again without another dialog.
  [[nodiscard]] Result<void> take(const std::string& window, std::string_view path,
                                  Clock::time_point now);

 private:
  struct Choice {
    std::string path;
    Clock::time_point at;
  };
  std::map<std::string, Choice> last_;
};

// Takes the window's choice for `path`, then writes the text there atomically.
[[nodiscard]] Result<void> write_chosen_file(ChosenPaths& chosen, const std::string& window,
                                             std::string_view path, std::string_view text,
                                             ChosenPaths::Clock::time_point now);

// The two plugins over one memory of choices.
std::unique_ptr<fw::Plugin> make_dialog_plugin(std::shared_ptr<ChosenPaths> chosen);
std::unique_ptr<fw::Plugin> make_fs_plugin(std::shared_ptr<ChosenPaths> chosen);

}  // namespace tg::shell
