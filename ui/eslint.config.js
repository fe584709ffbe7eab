// Lint rules for the page, beside `tsc --strict`: the recommended sets of ESLint and
// typescript-eslint, without the type-aware rules (they would double the time of `npm test`).
import js from "@eslint/js";
import tseslint from "typescript-eslint";

export default tseslint.config(
  // What ui/.gitignore leaves out is built, not written: the bundles of the page, its harness and
  // the test run.
  { ignores: ["dist/", "dist-harness/", "node_modules/", "harness/dist/", ".test-build/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
    },
  },
  {
    // The build and test runners run in Node.js.
    files: ["tools/**/*.mjs"],
    languageOptions: { globals: { process: "readonly", console: "readonly" } },
  },
);
