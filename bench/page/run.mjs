// Bundles keys.tsx with the page's own esbuild (ui/node_modules) into ui/.test-build, where the
// page's packages resolve, and runs it with Node: `node bench/page/run.mjs` after `npm ci` in ui/.
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..", "..", "ui");
const esbuild = createRequire(join(ui, "package.json"))("esbuild");
const outfile = join(ui, ".test-build", "bench-keys.mjs");
await esbuild.build({
  entryPoints: [join(here, "keys.tsx")],
  outfile,
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  jsx: "automatic",
  jsxImportSource: "preact",
  nodePaths: [join(ui, "node_modules")],
  external: ["happy-dom"],
  logLevel: "warning",
});
const run = spawnSync(process.execPath, [outfile], { stdio: "inherit" });
process.exit(run.status ?? 1);
