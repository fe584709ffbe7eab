// The page's views in a document without a browser (happy-dom): the whole Root on the in-memory
// back end, with Preact's effects flushed by act() after each step.
import { Window } from "happy-dom";
import { options, render } from "preact";
import { act } from "preact/test-utils";
import { FakeBackend, FakeSecretFields } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import { App } from "../src/state/app";
import { AppContext } from "../src/views/hooks";
import { Root } from "../src/views/Root";
import { InvitationWindow } from "../src/views/InvitationWindow";
import { PrivateListController } from "../src/state/private_rooms";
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

/** Lets the back end answer, then flushes renders and effects. */
async function flush(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await settle();
    await act(async () => {});
  }
}

function finder(root: Element) {
  return (css: string, text?: string, inside: Element = root) =>
    [...inside.querySelectorAll<HTMLElement>(css)].find((e) => text === undefined || (e.textContent ?? "").includes(text)) ??
    null;
}

async function clickOn(element: Element): Promise<void> {
  await act(() => (element as HTMLElement).click());
  await flush();
}

async function keyOn(element: Element, key: string): Promise<void> {
  await act(() => {
    element.dispatchEvent(new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }) as unknown as Event);
  });
  await flush();
}

export interface InvitationPage extends Omit<Page, "app"> {
  rooms: PrivateListController;
}

/** The page as the invitation window shows it, on a back end whose account is signed in. */
export async function mountInvitationWindow(prepare: (fake: FakeBackend) => void = () => {}): Promise<InvitationPage> {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
  const saved = fake.byHandle("alice")!.user;
  await fake.invoke("restore_session", { accountId: saved.id, server: "https://chat.pelnix.example" });
  fake.private.windowLabel = "private-invitation";
  fake.private.promptLabel = "private-invitation";
  prepare(fake);
  const bridge = createBridge(fake);
  const rooms = new PrivateListController(bridge.private, timer, { failed: () => {} });
  const root = document.createElement("div");
  document.body.append(root);
  await act(() => {
    render(<InvitationWindow bridge={bridge} rooms={rooms} />, root);
  });
  rooms.begin();
  await flush();
  return {
    rooms,
    fake,
    timer,
    root,
    find: finder(root),
    settle: flush,
    click: clickOn,
    key: keyOn,
    unmount() {
      rooms.end();
      render(null, root);
      root.remove();
    },
  };
}

export async function mountPage(
  options: { saved?: string; fail?: Record<string, unknown>; prepare?: (fake: FakeBackend) => void; shellSecretFields?: boolean } = {},
): Promise<Page> {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: options.saved });
  if (options.shellSecretFields) fake.secretFields = new FakeSecretFields((event, payload) => fake.emit(event, payload));
  for (const [command, reason] of Object.entries(options.fail ?? {})) fake.failNext(command, reason);
  options.prepare?.(fake);
  const app = new App(createBridge(fake), timer);
  const root = document.createElement("div");
  document.body.append(root);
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
  return {
    app,
    fake,
    timer,
    root,
    find: finder(root),
    settle: flush,
    click: clickOn,
    key: keyOn,
    unmount() {
      app.stop();
      render(null, root);
      root.remove();
    },
  };
}

/** Types into a field as a person would: the value, then the input event. */
export async function typeInto(page: { settle(): Promise<void> }, input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  await act(() => {
    input.value = value;
    input.dispatchEvent(new window.Event("input", { bubbles: true }) as unknown as Event);
  });
  await page.settle();
}

export async function submit(page: { settle(): Promise<void> }, form: HTMLFormElement) {
  await act(() => {
    form.dispatchEvent(new window.Event("submit", { bubbles: true, cancelable: true }) as unknown as Event);
  });
  await page.settle();
}
