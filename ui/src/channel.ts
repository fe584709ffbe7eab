// The one file that knows how the application hands the page its command channel. The shell
// injects a global object before the page's script runs; everything else in the page talks to
// the Channel interface below, so a test or the harness can pass a channel of its own.

export type Unlisten = () => void;

export interface Channel {
  /** Runs a command with a JSON argument object; resolves with its JSON result. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Runs a command like `invoke` but resolves with its result's JSON text as the back end wrote
   * it, so that a poll can tell an unchanged answer before it pays for parsing it. A channel
   * without it is read through `invoke`.
   */
  invokeText?(command: string, args: Record<string, unknown>): Promise<string>;
  /** Runs a command whose argument is a byte body with request headers. */
  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Subscribes to a back-end event; the result, when callable, ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  /** The picture on the system clipboard (null when there is none); absent without one. */
  clipboardImage?(): Promise<Uint8Array | null>;
}

interface InjectedChannel {
  invoke(command: string, args: object): Promise<unknown>;
  invokeText?(command: string, args: object): Promise<string>;
  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): unknown;
  clipboardImage?(): Promise<Uint8Array | null>;
  /** The label of the window this page runs in ("main" or "private-invitation"). */
  window?: string;
  /** How the media scheme is addressed from this page, when the shell says so. */
  mediaBase?: string;
}

declare global {
  interface Window {
    pelnix?: InjectedChannel;
  }
}

const NOT_CONNECTED = "Pelnix is not connected to its application.";

function injected(): InjectedChannel | undefined {
  return typeof window === "undefined" ? undefined : window.pelnix;
}

export function nativeChannel(): Channel {
  return {
    invoke(command, args) {
      const native = injected();
      return native ? native.invoke(command, args) : Promise.reject(NOT_CONNECTED);
    },
    invokeText(command, args) {
      const native = injected();
      if (!native) return Promise.reject(NOT_CONNECTED);
      return native.invokeText ? native.invokeText(command, args) : native.invoke(command, args).then((v) => JSON.stringify(v));
    },
    invokeRaw(command, body, headers) {
      const native = injected();
      return native ? native.invokeRaw(command, body, headers) : Promise.reject(NOT_CONNECTED);
    },
    clipboardImage() {
      const native = injected();
      return native?.clipboardImage ? native.clipboardImage() : Promise.resolve(null);
    },
    listen(event, handler) {
      const result = injected()?.listen(event, handler);
      // The shell may hand back an unsubscribe function directly or a promise of one.
      return () => {
        if (typeof result === "function") result();
        else if (result instanceof Promise) result.then((f) => typeof f === "function" && f(), () => {});
      };
    },
  };
}

/** The label of the window showing this page; "main" unless the shell says otherwise. */
export function windowLabel(): string {
  const label = injected()?.window;
  return typeof label === "string" && label !== "" ? label : "main";
}

/**
 * The address of a resource of the "pelnix-media" scheme: an attachment id, or
 * "profile_" + user id + "_" + image id for a profile image.
 */
export function mediaUrl(name: string): string {
  const base = injected()?.mediaBase ?? "pelnix-media://localhost/";
  return base + encodeURIComponent(name);
}
