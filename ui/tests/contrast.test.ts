// Initials on an avatar are read against a colour made from the name, in any hue: white on every
// one of them, in either theme, holds the contrast ordinary text needs (4.5:1).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";

const tokens = readFileSync("src/styles/tokens.css", "utf8");
const app = readFileSync("src/styles/app.css", "utf8");

/** The value of a custom property in a piece of style sheet, as a fraction. */
function percent(css: string, name: string): number {
  const found = new RegExp(`${name}:\\s*([\\d.]+)%`).exec(css);
  assert.ok(found, name);
  return Number(found[1]) / 100;
}

function hslToRgb(h: number, s: number, l: number): [number, number, number] {
  const k = (n: number) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return [f(0), f(8), f(4)];
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

describe("avatar initials", () => {
  // What is measured here: white initials on the hue at the theme's saturation and lightness.
  const rule = /\n\.avatar \{([^}]*)\}/.exec(app)?.[1] ?? "";
  const measured =
    /background: hsl\(var\(--avatar-hue, 210\) var\(--avatar-s\) var\(--avatar-l\)\);/.test(rule) && /\bcolor: #fff;/.test(rule);

  const dark = tokens.indexOf("@media (prefers-color-scheme: dark)");
  const themes: [string, string][] = [
    ["light", tokens.slice(0, dark)],
    ["dark", tokens.slice(dark)],
  ];
  for (const [theme, css] of themes) {
    it(`stand out from every hue (${theme})`, () => {
      assert.ok(measured, "the avatar's colours are made as this test measures them");
      const s = percent(css, "--avatar-s");
      const l = percent(css, "--avatar-l");
      let worst = { ratio: Infinity, hue: 0 };
      for (let hue = 0; hue < 360; hue++) {
        const ratio = 1.05 / (luminance(hslToRgb(hue, s, l)) + 0.05);
        if (ratio < worst.ratio) worst = { ratio, hue };
      }
      assert.ok(worst.ratio >= 4.5, `white on hue ${worst.hue}: ${worst.ratio.toFixed(2)}:1`);
    });
  }
});
