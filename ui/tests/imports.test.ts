// How the page's modules import one another, read from the sources (README.md, after the
// layout): no module reaches itself through others, type-only imports included, since a circle of
// types is one a reader follows too; and nothing beneath state/ imports from it or from views/,
// nor state/ from views/.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, it } from "node:test";

// The tests run bundled from ui/.test-build/, one folder beneath ui/.
const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "..", "src");
const SPECIFIER = /^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']|^\s*import\s*["']([^"']+)["']/gm;

function modules(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return modules(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

/** The page's own module a relative specifier names, if it names one (a style sheet does not). */
function target(from: string, specifier: string): string | undefined {
  if (!specifier.startsWith(".")) return undefined;
  const base = resolve(dirname(from), specifier);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find(
    (path) => /\.tsx?$/.test(path) && existsSync(path) && statSync(path).isFile(),
  );
}

/** Each module of ui/src (by its path under it) with the modules of ui/src it imports. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const path of modules(SRC)) {
    const found = new Set<string>();
    for (const match of readFileSync(path, "utf8").matchAll(SPECIFIER)) {
      const to = target(path, (match[1] ?? match[2])!);
      if (to) found.add(relative(SRC, to));
    }
    graph.set(relative(SRC, path), [...found].sort());
  }
  return graph;
}

/** Every circle a depth-first walk meets, each as the modules along it. */
function circles(graph: Map<string, string[]>): string[] {
  const open: string[] = [];
  const done = new Set<string>();
  const found: string[] = [];
  const visit = (module: string): void => {
    open.push(module);
    for (const next of graph.get(module) ?? []) {
      const at = open.indexOf(next);
      if (at >= 0) found.push([...open.slice(at), next].join(" -> "));
      else if (!done.has(next)) visit(next);
    }
    open.pop();
    done.add(module);
  };
  for (const module of [...graph.keys()].sort()) if (!done.has(module)) visit(module);
  return found;
}

const folderOf = (module: string): string => module.split("/")[0]!;

describe("the page's imports", () => {
  const graph = importGraph();

  it("reads the modules it checks", () => {
    for (const module of ["records.ts", "ai/records.ts", "private/words.ts", "state/app.ts", "views/Root.tsx"]) {
      assert.ok(graph.has(module), module);
    }
    assert.ok(graph.get("main.tsx")!.includes("state/app.ts"));
  });

  it("go round no circle", () => {
    assert.deepEqual(circles(graph), []);
  });

  it("reach up neither from beneath state/ into it nor from state/ into views/", () => {
    const above: Record<string, string[]> = { state: ["views"], views: [] };
    const found: string[] = [];
    for (const [module, imports] of graph) {
      if (module === "main.tsx") continue; // the entry puts the page together
      const banned = above[folderOf(module)] ?? ["state", "views"];
      for (const to of imports) if (banned.includes(folderOf(to))) found.push(`${module} -> ${to}`);
    }
    assert.deepEqual(found, []);
  });
});
