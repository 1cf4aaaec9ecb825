// ESLint for the page (frontend/) and the development back end (tools/dev-backend/). Run from the top of
// the tree with this file as its --config (scripts/check-format.sh does), so the patterns below are
// relative to the top; the plugins come from this folder's own node_modules.
import js from "@eslint/js";
import prettier from "eslint-config-prettier";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  globalIgnores(["**/node_modules/", "frontend/dist/"]),
  {
    files: ["frontend/**/*.{js,mjs,ts,tsx}", "tools/dev-backend/**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    linterOptions: { reportUnusedDisableDirectives: "error" },
  },
  {
    files: ["frontend/**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommended],
    rules: {
      // An underscore marks a parameter kept for the signature it implements, as tsc's noUnusedParameters reads it.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["frontend/src/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
    rules: {
      // Callbacks read their props' latest values from refs assigned during render, on purpose; nothing here is compiled by the React Compiler.
      "react-hooks/refs": "off",
      // Loads and resets start in effects on a change of their inputs, and an awaited setState is no cascading render.
      "react-hooks/set-state-in-effect": "off",
    },
  },
  {
    files: ["frontend/src/**/*.test.{ts,tsx}", "frontend/src/testing/**/*.{ts,tsx}"],
    rules: {
      // The tests and their fakes script the shell's and the bridge's untyped JSON payloads.
      "@typescript-eslint/no-explicit-any": "off",
    },
  },
  {
    files: ["frontend/fuzz/**/*.{js,mjs,ts}", "frontend/*.{js,mjs,ts}", "tools/dev-backend/**/*.{js,mjs}"],
    languageOptions: { globals: globals.node },
  },
  // Formatting is Prettier's alone.
  prettier,
]);
