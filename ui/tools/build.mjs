// Builds the page into dist/ (what the application embeds): index.html, app.js, app.css, the
// icon and the provider marks. With --harness it builds dist-harness/ instead, the same page
// wired to an in-memory back end so that it opens in any browser without the application.
import * as esbuild from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const harness = args.includes("--harness");
const outIndex = args.indexOf("--outdir");
const outdir = outIndex >= 0 ? args[outIndex + 1] : join(root, harness ? "dist-harness" : "dist");

rmSync(outdir, { recursive: true, force: true });
mkdirSync(outdir, { recursive: true });

await esbuild.build({
  // The picture worker is a script of its own: a worker starts from a file of the page's origin.
  entryPoints: {
    app: join(root, harness ? "harness/main.tsx" : "src/main.tsx"),
    "picture-worker": join(root, "src/pictures/worker.ts"),
  },
  outdir,
  bundle: true,
  format: "iife",
  // WebKitGTK 2.40 (Debian 12) is the oldest engine the page meets.
  target: ["es2020", "safari15"],
  minify: !harness,
  sourcemap: harness ? "inline" : false,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
});

cpSync(join(root, "static"), outdir, { recursive: true });
console.log(`built ${outdir}`);
