/*
 * Ties a save dialog to the one file write that may follow it, separately for each window. A save
 * request opens a GTK chooser and returns while it is still open; the response handler later
 * records the picked path under the window's label and answers the page. A write request then has
 * to name that same path, and this uses up the record before any text reaches the disk. Both
 * plugins must be made over the same ChosenPaths, or a write would not find the dialog's answer.
 */
#include "app/save_file.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/desktop_entries.h"
#include "framework/args.h"

namespace tg::shell {

// Overwrites the window's entry, so a window has at most one writable path: after a.txt and then
// b.txt were picked, only b.txt passes `take`.
void ChosenPaths::chosen(const std::string& window, std::string path, Clock::time_point now) {
  last_[window] = Choice{std::move(path), now};
}

void ChosenPaths::canceled(const std::string& window) {
  last_.erase(window);
}

Result<void> ChosenPaths::take(const std::string& window, std::string_view path,
                               Clock::time_point now) {
  auto it = last_.find(window);
  // Paths are compared as plain text, so "/tmp/./a.txt" does not match a chosen "/tmp/a.txt". A
  // `now` before the choice is refused, and the age may equal the limit: 600 seconds passes,
  // anything longer fails. A refusal leaves the entry in place, so the right path can still be
  // taken afterwards.
  if (it == last_.end() || it->second.path != path || now < it->second.at ||
      now - it->second.at > kChoiceLife) {
    return Error{std::string(kNotChosen)};
  }
  last_.erase(it);
  return {};
}

Result<void> write_chosen_file(ChosenPaths& chosen, const std::string& window,
                               std::string_view path, std::string_view text,
                               ChosenPaths::Clock::time_point now) {
  // The choice is used up before the write starts, so a write that fails also needs a new dialog.
  if (auto taken = chosen.take(window, path, now); !taken) return taken;
  return desktop::write_file_atomically(std::filesystem::path(std::string(path)), text);
}

namespace {

// These defaults stand for each option that the page leaves out or sends with the wrong type.
struct SaveOptions {
  std::string title = "Save as";
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  bool new_folders = true;
};

SaveOptions read_options(const fw::Invoke& invoke) {
  SaveOptions out;
  const fw::ArgReader args(invoke.command, invoke.body);
  auto options = args.get<std::optional<nlohmann::json>>("options");
  // Missing, null or non-object options are no error: the dialog opens with the defaults.
  if (!options || !*options || !(*options)->is_object()) return out;
  const nlohmann::json& o = **options;
  if (auto t = o.find("title"); t != o.end() && t->is_string()) out.title = t->get<std::string>();
  if (auto d = o.find("defaultPath"); d != o.end() && d->is_string())
    out.default_path = d->get<std::string>();
  if (auto c = o.find("canCreateDirectories"); c != o.end() && c->is_boolean())
    out.new_folders = c->get<bool>();
  if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
    for (const auto& filter : *f) {
      // An entry without a text name is skipped whole, while one whose extensions are missing or
      // malformed keeps its name with an empty list.
      if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string()) continue;
      std::vector<std::string> extensions;
      if (auto e = filter.find("extensions"); e != filter.end() && e->is_array())
        for (const auto& ext : *e)
          if (ext.is_string()) extensions.push_back(ext.get<std::string>());
      out.filters.emplace_back(filter["name"].get<std::string>(), std::move(extensions));
    }
  }
  return out;
}

// The calling window as GTK knows it: the framework gives each top-level window its label as
// its role. The chooser stands over that window, not over whichever window holds the focus (a
// tray panel opened meanwhile would otherwise own it, and hide with it). None when the window
// is gone: the chooser then stands alone.
GtkWindow* toplevel_labelled(const std::string& label) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* at = list; at != nullptr && found == nullptr; at = at->next) {
    auto* window = GTK_WINDOW(at->data);
    const gchar* role = gtk_window_get_role(window);
    if (role != nullptr && label == role) found = window;
  }
  // Only the list is ours to free; the windows in it belong to GTK, so `found` stays valid.
  g_list_free(list);
  return found;
}

struct Asking {
  std::shared_ptr<ChosenPaths> chosen;
  std::string window;
  fw::Resolver resolver;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the object that `invoke` allocated, so both outcomes free it. This must run once
  // per dialog, which destroying the dialog below ensures.
  std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
  std::optional<std::string> path;
  // Closing the dialog gives another response than accept and so counts as a cancel, as does an
  // accept for which GTK has no local file name.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      path = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (path) {
    // Recorded before the page hears the path, so the write it then asks for finds the choice.
    asking->chosen->chosen(asking->window, *path, ChosenPaths::Clock::now());
    asking->resolver.resolve(*path);
  } else {
    asking->chosen->canceled(asking->window);
    asking->resolver.resolve(nullptr);
  }
}

class DialogPlugin final : public fw::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<ChosenPaths> chosen) : chosen_(std::move(chosen)) {}
  [[nodiscard]] std::string_view name() const override { return "dialog"; }

  bool invoke(fw::App&, fw::Invoke& invoke) override {
    const std::string_view command = invoke.command;
    // Compares what follows the first bar, as in "dialog|save". Without a bar, `find` gives npos,
    // npos + 1 wraps to 0, and the whole command is compared.
    if (command.substr(command.find('|') + 1) != "save") return false;
    const SaveOptions options = read_options(invoke);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title.c_str(), toplevel_labelled(invoke.window_label), GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, options.new_folders ? TRUE : FALSE);
    const std::filesystem::path wanted(options.default_path);
    // "/home/a/notes.txt" opens /home/a with notes.txt filled in. A bare "notes.txt" or a folder
    // that does not exist only suggests the name.
    if (wanted.has_parent_path() && std::filesystem::is_directory(wanted.parent_path()))
      gtk_file_chooser_set_current_folder(chooser, wanted.parent_path().c_str());
    if (wanted.has_filename())
      gtk_file_chooser_set_current_name(chooser, wanted.filename().c_str());
    for (const auto& [label, extensions] : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, label.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The resolver moves out of `invoke` here, so the request is answered from `on_response` and
    // `invoke.resolver` must not be used below.
    auto* asking = new Asking{chosen_, invoke.window_label, std::move(invoke.resolver)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), asking);
    gtk_widget_show_all(dialog);
    return true;
  }

 private:
  std::shared_ptr<ChosenPaths> chosen_;
};

class FsPlugin final : public fw::Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<ChosenPaths> chosen) : chosen_(std::move(chosen)) {}
  [[nodiscard]] std::string_view name() const override { return "fs"; }

  bool invoke(fw::App&, fw::Invoke& invoke) override {
    const std::string_view command = invoke.command;
    if (command.substr(command.find('|') + 1) != "write_file") return false;
    const fw::ArgReader args(invoke.command, invoke.body);
    auto path = args.get<std::string>("path");
    // A failed `path` passes its error on to `text`, so the one check below covers both arguments
    // and `*path` is valid after it.
    auto text = path ? args.get<std::string>("text") : Result<std::string>(Error{path.error()});
    if (!text) {
      invoke.resolver.reject(text.error());
      return true;
    }
    auto written =
        write_chosen_file(*chosen_, invoke.window_label, *path, *text, ChosenPaths::Clock::now());
    if (!written) {
      invoke.resolver.reject(written.error());
    } else {
      invoke.resolver.resolve(nullptr);
    }
    return true;
  }

 private:
  std::shared_ptr<ChosenPaths> chosen_;
};

}  // namespace

std::unique_ptr<fw::Plugin> make_dialog_plugin(std::shared_ptr<ChosenPaths> chosen) {
  return std::make_unique<DialogPlugin>(std::move(chosen));
}

std::unique_ptr<fw::Plugin> make_fs_plugin(std::shared_ptr<ChosenPaths> chosen) {
  return std::make_unique<FsPlugin>(std::move(chosen));
}

}  // namespace tg::shell
