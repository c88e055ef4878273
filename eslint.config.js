import js from "@eslint/js";
import tseslint from "typescript-eslint";
import globals from "globals";

export default tseslint.config(
  { ignores: ["build/**", "node_modules/**", "**/dist/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // The engine runs in three homes (page, helper host, door): no escape hatches.
    files: ["shared/src/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "error" },
  },
  {
    // The shell's end-to-end scenarios: each runs joined after common.js in one page script.
    files: ["native/tests/gui/scenarios/*.js"],
    languageOptions: {
      sourceType: "script",
      globals: { probe: "readonly", page: "readonly", report: "readonly", outcome: "readonly", loaded: "readonly" },
    },
  },
  {
    files: ["native/tests/gui/scenarios/common.js"],
    rules: { "no-redeclare": "off", "@typescript-eslint/no-unused-vars": "off" },
  },
);
