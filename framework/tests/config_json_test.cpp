/*
 * Turns JSON text into window configs through window_config_from_json, checking the values a good
 * entry yields and the entries that are refused, and tries colours directly through parse_rgba.
 */
#include "framework/config_json.h"

#include <gtest/gtest.h>

namespace tg::fw {
namespace {

TEST(ConfigJson, ReadsAWindowEntryAndKeepsDefaultsForWhatItLeavesOut) {
  auto config = window_config_from_json(nlohmann::json::parse(R"({
    "label": "main", "create": false, "url": "index.html", "width": 1100, "height": 760,
    "minWidth": 540, "minHeight": 360, "decorations": false, "visible": false,
    "backgroundColor": "#e8e6e2ff"})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->label, "main");
  EXPECT_FALSE(config->create);
  EXPECT_EQ(config->width, 1100);
  EXPECT_EQ(config->min_width, 540);
  EXPECT_EQ(config->min_height, 360);
  EXPECT_FALSE(config->decorations);
  EXPECT_FALSE(config->visible);
  // Absent from the JSON, as is the data directory, so these two show defaults.
  EXPECT_TRUE(config->resizable);
  EXPECT_EQ(config->background_color, (Rgba{0xe8, 0xe6, 0xe2, 0xff}));
  EXPECT_FALSE(config->data_directory);
}

TEST(ConfigJson, RefusesEntriesItCannotRead) {
  // All four parse as JSON, so the refusal is the converter's: no label, a width of the wrong
  // type, a four-digit colour, an array.
  for (const char* text : {R"({"width": 1})", R"({"label": "x", "width": "wide"})",
                           R"({"label": "x", "backgroundColor": "#e8e6"})", "[]"}) {
    EXPECT_FALSE(window_config_from_json(nlohmann::json::parse(text))) << text;
  }
  // Six digits imply an alpha of 0xff.
  EXPECT_EQ(parse_rgba("#1b1916"), (Rgba{0x1b, 0x19, 0x16, 0xff}));
  EXPECT_FALSE(parse_rgba("1b1916"));
}

}  // namespace
}  // namespace tg::fw
