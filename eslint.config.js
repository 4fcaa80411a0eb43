// Lint of the TypeScript in pages/, tests/ and bench/: the recommended rules of ESLint and
// typescript-eslint (syntax only, so the check stays quick) and the rules of hooks for the
// Preact views. `npx eslint .` runs it; scripts/test.sh runs it before the suites.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  {
    ignores: ["build*/**", "**/node_modules/**", "bench/results/**"],
  },
  {
    files: ["pages/**/*.{ts,tsx}", "tests/**/*.{ts,tsx}", "bench/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    rules: {
      // The two rules of hooks. The plugin's newer rules check code against the React Compiler's
      // model (no writes to a ref during render, among others); the views are not compiled by it
      // and keep their latest-props refs on purpose.
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks a value left out on purpose (a field dropped by destructuring,
      // a loop that only drains an iterator).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  {
    // Tests reach into page globals from scripts run in the page and read untyped protocol
    // results, where `any` is the honest type; their mocks of streaming calls may fail before
    // yielding anything.
    files: ["tests/**/*.{ts,tsx}", "**/*.test.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-explicit-any": "off",
      "require-yield": "off",
    },
  },
);
