// Bundles every tests/*.test.ts(x) for Node and runs them with Node's own test runner.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const outdir = join(root, ".test-build");
const tests = readdirSync(join(root, "tests")).filter((f) => /\.test\.tsx?$/.test(f));

rmSync(outdir, { recursive: true, force: true });
await esbuild.build({
  entryPoints: tests.map((f) => join(root, "tests", f)),
  outdir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  jsx: "automatic",
  jsxImportSource: "preact",
  // The document the view tests render into is loaded from node_modules as it is.
  external: ["happy-dom"],
  logLevel: "warning",
});

const files = tests.map((f) => join(outdir, f.replace(/\.tsx?$/, ".mjs")));
const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit" });
process.exit(run.status ?? 1);
