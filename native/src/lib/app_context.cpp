/*
 * Parses the compiled-in configuration and joins it with the generated icon, assets and grants in
 * one framework context, or returns the configuration's error.
 */
#include "lib/app_context.h"

#include <memory>

#include "framework/config_json.h"
#include "lib/app_context_data.h"

namespace tg::shell {

Result<fw::Context> build_app_context() {
  const auto& data = app_context::generated();
  // With exceptions turned off, malformed text comes back as a discarded value.
  auto json = nlohmann::json::parse(data.config_json, nullptr, false);
  if (json.is_discarded()) return Error{"the compiled-in configuration is not JSON"};
  auto config = fw::config_from_json(json);
  if (!config) return Error{config.error()};
  fw::Context context;
  context.config = std::move(config).value();
  context.default_window_icon = data.window_icon;
  context.assets = std::make_shared<fw::EmbeddedAssets>(data.assets);
  context.acl = fw::Acl(data.labels, data.acl);
  return context;
}

}  // namespace tg::shell
