// The page's views in a document without a browser (happy-dom): the whole Root on the in-memory
// back end, with Preact's effects flushed by act() after each step.
import { Window } from "happy-dom";
import { options, render } from "preact";
import { act } from "preact/test-utils";
import { FakeBackend } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import { App } from "../src/state/app";
import { AppContext } from "../src/views/hooks";
import { Root } from "../src/views/Root";
import { ManualTimer, settle } from "./support";

const window = new Window({ url: "pelnix://localhost/" });
const globals = globalThis as Record<string, unknown>;
for (const name of [
  "window",
  "document",
  "navigator",
  "Node",
  "Element",
  "HTMLElement",
  "HTMLInputElement",
  "Event",
  "KeyboardEvent",
  "MouseEvent",
  "requestAnimationFrame",
  "cancelAnimationFrame",
  "ResizeObserver",
  "MutationObserver",
  "getComputedStyle",
]) {
  const value = (window as unknown as Record<string, unknown>)[name];
  // Window functions such as requestAnimationFrame need their window as `this`.
  const bound = typeof value === "function" && /^[a-z]/.test(name) ? (value as (...a: unknown[]) => unknown).bind(window) : value;
  if (!(name in globals) || name === "Event") globals[name] = bound;
}
globals.window = window;
globals.document = window.document;
// Effects run after the next frame in a browser; here right after the current work, so that
// settling the promises also runs them.
options.requestAnimationFrame = (callback) => void setImmediate(callback);

export interface Page {
  app: App;
  fake: FakeBackend;
  timer: ManualTimer;
  root: HTMLElement;
  /** The first element matching `css` (within `inside`), whose text contains `text` if given. */
  find(css: string, text?: string, inside?: Element): HTMLElement | null;
  /** Lets the back end answer, then flushes renders and effects. */
  settle(): Promise<void>;
  click(element: Element): Promise<void>;
  key(element: Element, key: string): Promise<void>;
  unmount(): void;
}

export async function mountPage(options: { saved?: string; fail?: Record<string, unknown>; prepare?: (fake: FakeBackend) => void } = {}): Promise<Page> {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: options.saved });
  for (const [command, reason] of Object.entries(options.fail ?? {})) fake.failNext(command, reason);
  options.prepare?.(fake);
  const app = new App(createBridge(fake), timer);
  const root = document.createElement("div");
  document.body.append(root);
  const flush = async () => {
    for (let i = 0; i < 3; i++) {
      await settle();
      await act(async () => {});
    }
  };
  await act(() => {
    render(
      <AppContext.Provider value={app}>
        <Root />
      </AppContext.Provider>,
      root,
    );
  });
  app.start();
  await flush();
  const find = (css: string, text?: string, inside: Element = root) =>
    [...inside.querySelectorAll<HTMLElement>(css)].find((e) => text === undefined || (e.textContent ?? "").includes(text)) ??
    null;
  return {
    app,
    fake,
    timer,
    root,
    find,
    settle: flush,
    async click(element) {
      await act(() => (element as HTMLElement).click());
      await flush();
    },
    async key(element, key) {
      await act(() => {
        element.dispatchEvent(new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }) as unknown as Event);
      });
      await flush();
    },
    unmount() {
      app.stop();
      render(null, root);
      root.remove();
    },
  };
}
