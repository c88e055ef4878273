// Writes the generated context as C++: the configuration as JSON text, the icon's pixels, the
// resolved grants and the asset index; the compressed assets go into one blob file that an
// assembler stub includes as it is.

import type { ResolvedAcl } from "./acl";
import type { AssetTable } from "./assets";
import type { AppConfig } from "./config";
import type { RgbaImage } from "./png";

function cppString(text: string): string {
  // JSON's escapes of quotes and backslashes are C++'s; control characters are not allowed.
  for (const char of text) {
    const code = char.charCodeAt(0);
    if (code < 0x20 || code === 0x7f) throw new Error(`a control character in ${JSON.stringify(text)}`);
  }
  return JSON.stringify(text);
}

function rawString(text: string): string {
  const delimiter = "tgcfg";
  if (text.includes(`)${delimiter}"`)) throw new Error("the configuration holds the raw-string delimiter");
  return `R"${delimiter}(${text})${delimiter}"`;
}

function bytesLiteral(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push("    " + Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ") + ",");
  }
  return lines.join("\n");
}

// The parts of the configuration the program reads at run time.
export function runtimeConfig(config: AppConfig, debugBuild: boolean): unknown {
  return {
    productName: config.productName,
    mainBinaryName: config.mainBinaryName,
    version: config.version,
    identifier: config.identifier,
    package: config.package,
    ...(debugBuild && config.build.devUrl ? { devUrl: config.build.devUrl } : {}),
    windows: config.windows,
    plugins: config.plugins,
  };
}

export function emitCpp(
  config: AppConfig,
  debugBuild: boolean,
  acl: ResolvedAcl,
  assets: AssetTable,
  icon: RgbaImage | undefined,
): { source: string; blob: Buffer } {
  let offset = 0;
  const assetRows = assets.entries.map((entry) => {
    const row = `    {${cppString(entry.key)}, ${offset}u, ${entry.compressed.length}u},`;
    offset += entry.compressed.length;
    return row;
  });
  const blob = Buffer.concat(assets.entries.map((entry) => entry.compressed));
  const source = `// Generated at build time from the application's configuration and the built page.
// Do not edit: change the configuration or the page and build again.
#include "lib/app_context_data.h"

extern "C" const unsigned char tg_app_assets_blob[];

namespace tg::app_context {
namespace {

constexpr std::string_view kConfig = ${rawString(JSON.stringify(runtimeConfig(config, debugBuild)))};

constexpr std::string_view kLabels[] = {
${acl.labels.map((label) => `    ${cppString(label)},`).join("\n")}
};

constexpr fw::AclEntry kAcl[] = {
${acl.entries.map((entry) => `    {${cppString(entry.key)}, ${entry.windows}u},`).join("\n")}
};

constexpr fw::StaticAssetEntry kAssets[] = {
${assetRows.join("\n")}
};

constexpr std::uint32_t kSlots[] = {
${assets.slots.map((slot) => `    ${slot}u,`).join("\n")}
};

constexpr std::string_view kScriptHashes[] = {
${assets.scriptHashes.map((hash) => `    ${cppString(hash)},`).join("\n")}
    "",
};

${icon ? `constexpr unsigned char kIcon[] = {\n${bytesLiteral(icon.pixels)}\n};` : ""}

}  // namespace

const GeneratedData& generated() {
  static const GeneratedData data{
      kConfig,
      {kLabels, std::size(kLabels)},
      {kAcl, std::size(kAcl)},
      fw::StaticAssetTable{tg_app_assets_blob,
                           {kAssets, std::size(kAssets)},
                           {kSlots, std::size(kSlots)},
                           {kScriptHashes, std::size(kScriptHashes) - 1}},
      ${icon ? `fw::Icon{${icon.width}u, ${icon.height}u, {kIcon, sizeof kIcon}}` : "std::nullopt"},
  };
  return data;
}

}  // namespace tg::app_context
`;
  return { source, blob };
}

export function emitAssembly(blobPath: string): string {
  return `// Generated: the compressed page assets, included byte for byte.
  .section .rodata
  .global tg_app_assets_blob
  .type tg_app_assets_blob, @object
  .balign 16
tg_app_assets_blob:
  .incbin "${blobPath.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"
  .byte 0
  .size tg_app_assets_blob, . - tg_app_assets_blob
  .section .note.GNU-stack,"",@progbits
`;
}
