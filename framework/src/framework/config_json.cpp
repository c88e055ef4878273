/*
 * Turns parsed JSON into Config and WindowConfig values, checking types on the way.
 * config_from_json takes the identity keys from the top level, then the package section, and
 * passes each entry of the window list to window_config_from_json, which hands the background
 * colour to parse_rgba. An absent key leaves its field at the default. A value of the wrong type
 * ends the read with an error text, except for a few sections that are skipped instead.
 */
#include "framework/config_json.h"

namespace tg::fw {
namespace {

using Json = nlohmann::json;

// An absent key leaves `into` as it was, so the caller's default stands. A key that is present
// must fit T: a boolean for bool, a text for std::string, a number for anything else. JSON null
// counts as present and fits none of them, so it is an error.
template <class T>
Result<void> read(const Json& object, const char* key, T& into) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Error{std::string(key) + " must be a boolean"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Error{std::string(key) + " must be a text"};
  } else {
    if (!it->is_number()) return Error{std::string(key) + " must be a number"};
  }
  into = it->get<T>();
  return {};
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each pass reads one pair of hex digits, so 7 characters give three passes and 9 give four.
// "#ff8000" becomes 255, 128, 0, and the fourth part keeps its preset 255: a colour without alpha
// is opaque.
std::optional<Rgba> parse_rgba(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  std::uint8_t parts[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
    const int high = hex(text[1 + i * 2]), low = hex(text[2 + i * 2]);
    if (high < 0 || low < 0) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

Result<WindowConfig> window_config_from_json(const Json& entry) {
  if (!entry.is_object()) return Error{"a window entry must be an object"};
  WindowConfig config;
  // A negative size means "not given", so a negative number in the configuration also leaves the
  // minimum unset.
  double min_width = -1, min_height = -1;
  std::string background;
  // The whole list is evaluated, left to right, before the loop tests the first result. The label
  // has therefore been read when an error text names the window, and of several wrong keys the
  // first in this order is reported.
  for (auto step : {read(entry, "label", config.label),
                    read(entry, "create", config.create),
                    read(entry, "url", config.url),
                    read(entry, "title", config.title),
                    read(entry, "width", config.width),
                    read(entry, "height", config.height),
                    read(entry, "minWidth", min_width),
                    read(entry, "minHeight", min_height),
                    read(entry, "resizable", config.resizable),
                    read(entry, "maximizable", config.maximizable),
                    read(entry, "minimizable", config.minimizable),
                    read(entry, "closable", config.closable),
                    read(entry, "decorations", config.decorations),
                    read(entry, "visible", config.visible),
                    read(entry, "focus", config.focus),
                    read(entry, "focusable", config.focusable),
                    read(entry, "alwaysOnTop", config.always_on_top),
                    read(entry, "skipTaskbar", config.skip_taskbar),
                    read(entry, "center", config.center),
                    read(entry, "maximized", config.maximized),
                    read(entry, "shadow", config.shadow),
                    read(entry, "backgroundColor", background),
                    read(entry, "dragDropEnabled", config.drag_drop_enabled),
                    read(entry, "useHttpsScheme", config.use_https_scheme),
                    read(entry, "zoomHotkeysEnabled", config.zoom_hotkeys_enabled)}) {
    if (!step) return Error{"window " + config.label + ": " + step.error()};
  }
  if (config.label.empty()) return Error{"a window entry has no label"};
  if (min_width >= 0) config.min_width = min_width;
  if (min_height >= 0) config.min_height = min_height;
  // An empty text counts as no colour; any other text must parse.
  if (!background.empty()) {
    config.background_color = parse_rgba(background);
    if (!config.background_color) {
      return Error{"window " + config.label + ": backgroundColor is not a colour"};
    }
  }
  return config;
}

Result<Config> config_from_json(const Json& json) {
  if (!json.is_object()) return Error{"the configuration must be an object"};
  Config config;
  PackageInfo& package = config.package;
  for (auto step :
       {read(json, "productName", package.product_name),
        read(json, "mainBinaryName", package.main_binary_name),
        read(json, "version", package.version), read(json, "identifier", package.identifier)}) {
    if (!step) return Error{step.error()};
  }
  // A package section that is not an object is skipped, but a wrongly typed key inside one is an
  // error.
  if (auto it = json.find("package"); it != json.end() && it->is_object()) {
    for (auto step : {read(*it, "name", package.name), read(*it, "authors", package.authors),
                      read(*it, "description", package.description)}) {
      if (!step) return Error{step.error()};
    }
  }
  if (auto it = json.find("devUrl"); it != json.end() && it->is_string()) {
    config.dev_url = it->get<std::string>();
  }
  if (auto it = json.find("windows"); it != json.end()) {
    if (!it->is_array()) return Error{"windows must be a list"};
    for (const Json& entry : *it) {
      auto window = window_config_from_json(entry);
      // One bad entry fails the whole configuration, so no partial window list is returned.
      if (!window) return Error{window.error()};
      config.windows.push_back(std::move(window).value());
    }
  }
  if (auto it = json.find("plugins"); it != json.end() && it->is_object()) config.plugins = *it;
  return config;
}

}  // namespace tg::fw
