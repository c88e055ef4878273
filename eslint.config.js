import js from "@eslint/js";
import tseslint from "typescript-eslint";
import globals from "globals";
import reactHooks from "eslint-plugin-react-hooks";
import jsxA11y from "eslint-plugin-jsx-a11y";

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
    // What the helper host's V8 10.2 lacks (WebKitGTK 2.50 has it all): refused by name so that
    // widening tsconfig's `lib` or reaching them through an untyped value still fails here.
    files: ["**/*.ts", "**/*.tsx"],
    rules: {
      "no-restricted-properties": [
        "error",
        ...["toSorted", "toReversed", "toSpliced", "with"].map((property) => ({
          property,
          message: "The helper host's V8 10.2 has no such method: copy the array and change the copy.",
        })),
        ...["isWellFormed", "toWellFormed"].map((property) => ({
          property,
          message: "The helper host's V8 10.2 has no such method: check for lone surrogates by hand.",
        })),
        {
          object: "Object",
          property: "defineProperty",
          message: "Set members named by data with engine/own's putOwn, objectOf or copyOwn; define other attributes only where a comment says why.",
        },
        ...[
          ["Object", "groupBy"],
          ["Map", "groupBy"],
          ["Promise", "withResolvers"],
          ["Array", "fromAsync"],
        ].map(([object, property]) => ({
          object,
          property,
          message: "The helper host's V8 10.2 has no such function.",
        })),
      ],
      "no-restricted-syntax": [
        "error",
        {
          selector: "Literal[regex.flags=/v/]",
          message: "The helper host's V8 10.2 has no regular-expression v flag: use the u flag.",
        },
        {
          selector: "NewExpression[callee.name='RegExp'][arguments.1.value=/v/]",
          message: "The helper host's V8 10.2 has no regular-expression v flag: use the u flag.",
        },
      ],
    },
  },
  {
    // React lives only in the frame, the screens and the components.
    files: ["src/**/*.tsx"],
    plugins: { "react-hooks": reactHooks, "jsx-a11y": jsxA11y },
    rules: { ...reactHooks.configs.recommended.rules, ...jsxA11y.flatConfigs.recommended.rules },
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
      globals: {
        probe: "readonly",
        page: "readonly",
        report: "readonly",
        outcome: "readonly",
        loaded: "readonly",
        probeElsewhere: "readonly",
      },
    },
  },
  {
    files: ["native/tests/gui/scenarios/common.js"],
    rules: { "no-redeclare": "off", "@typescript-eslint/no-unused-vars": "off" },
  },
);
