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
  /** Secret fields whose text the shell types itself; absent where the page holds it. */
  secretFields?: SecretFields;
}

/**
 * A password or a key for a secret call: the text itself where the page holds it, or the name of
 * the shell's secret field that holds it (views/secret_field.ts).
 */
export type Secret = string | { field: string };

/** What the shell holds of one secret field: how many characters, and whether all are selected. */
export interface SecretFieldState {
  field: string;
  length: number;
  selected: boolean;
}

/**
 * The shell's secret fields (desktop/shell/CHANNEL.md): while the page says one has the focus,
 * the shell takes the keys that type into it and tells the page how long it is (event
 * `secret-field`); a secret call names the field instead of carrying the secret.
 */
export interface SecretFields {
  focus(field: string): Promise<SecretFieldState | null>;
  blur(field: string): Promise<SecretFieldState | null>;
  clear(field: string): Promise<SecretFieldState | null>;
}

interface InjectedChannel {
  invoke(command: string, args: object): Promise<unknown>;
  invokeText?(command: string, args: object): Promise<string>;
  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): unknown;
  clipboardImage?(): Promise<Uint8Array | null>;
  secretFields?: SecretFields;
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
    secretFields: injected()?.secretFields,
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
