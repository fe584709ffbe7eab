// The built page must load under the application's content-security policy: scripts and
// styles only from files of its own origin, nothing evaluated from text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

describe("the built page", () => {
  let out = "";
  before(() => {
    out = mkdtempSync(join(tmpdir(), "pelnix-ui-"));
    execFileSync(process.execPath, ["tools/build.mjs", "--outdir", out], { stdio: "pipe" });
  });
  after(() => rmSync(out, { recursive: true, force: true }));

  it("holds exactly the assets the application embeds", () => {
    assert.deepEqual(readdirSync(out).sort(), ["app.css", "app.js", "icon.svg", "index.html", "picture-worker.js", "providers"]);
    assert.deepEqual(readdirSync(join(out, "providers")).sort(), ["deepseek.svg", "grok.svg", "openai.svg"]);
  });

  it("loads its script and style from files, with nothing inline", () => {
    const html = readFileSync(join(out, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0]![1]!, /src="app\.js"/);
    assert.equal(scripts[0]![2]!.trim(), "");
    assert.doesNotMatch(html, /<style\b/);
    assert.doesNotMatch(html, /\son[a-z]+=/i, "no inline event handlers");
    assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//, "nothing from another origin");
  });

  it("evaluates no text as code and fetches nothing from elsewhere", () => {
    for (const script of ["app.js", "picture-worker.js"]) {
      assert.doesNotMatch(readFileSync(join(out, script), "utf8"), /\beval\(|new Function\(/, script);
    }
    const css = readFileSync(join(out, "app.css"), "utf8");
    assert.doesNotMatch(css, /@import|url\((["']?)(https?:)?\/\//);
  });
});
