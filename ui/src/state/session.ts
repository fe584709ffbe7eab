// Who is signed in: the preferences that prefill the sign-in form, the saved account that can
// be restored without a password, sign-in, registration, sign-out and the end of a session.
import type { Bridge, Failure, Secret } from "../bridge";
import type { PreferencesView, SavedAccount, User } from "../records";
import { Store } from "./store";

export type Phase = "starting" | "signed_out" | "signed_in";

export interface SessionState {
  phase: Phase;
  preferences: PreferencesView | null;
  /** The saved account offered as a card on the sign-in screen. */
  saved: SavedAccount | null;
  account: User | null;
  server: string;
  busy: "login" | "restore" | "logout" | null;
  /** The back end's text shown under the sign-in form. */
  error: string | null;
  /** A sentence the back end handed back with a successful sign-in. */
  notice: string | null;
  /** The handle the form offers: the account whose session ended under the page. */
  offeredHandle: string;
  /** Counts sign-ins; work begun for one session ignores results that arrive after it. */
  epoch: number;
}

export interface SessionHooks {
  signedIn(): void;
  signedOut(): void;
}

const initial: SessionState = {
  phase: "starting",
  preferences: null,
  saved: null,
  account: null,
  server: "",
  busy: null,
  error: null,
  notice: null,
  offeredHandle: "",
  epoch: 0,
};

/** Hiding to the tray is offered unless the back end says no tray icon can be shown. */
export function trayAvailable(preferences: PreferencesView | null): boolean {
  return preferences?.tray_available !== false;
}

/** The address the form offers: the saved server, which is the built-in one until a sign-in. */
export function offeredServer(preferences: PreferencesView | null): string {
  if (!preferences) return "";
  return preferences.server !== "" ? preferences.server : preferences.official_server;
}

export class SessionController {
  readonly state = new Store<SessionState>(initial);

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: SessionHooks,
  ) {}

  private patch(change: Partial<SessionState>): void {
    this.state.update((s) => ({ ...s, ...change }));
  }

  /**
   * At start: read the preferences. A session the back end already runs (the page was loaded
   * again) is shown at once; otherwise, when an account is saved, it is signed in again. The
   * sign-in screen shows meanwhile, with the saved account's card busy, since the service may be
   * slow.
   */
  async start(): Promise<void> {
    const preferences = await this.loadPreferences();
    if (preferences?.session) {
      this.enter(preferences.session.user, preferences.session.server, null);
      return;
    }
    if (this.state.get().phase === "starting") this.patch({ phase: "signed_out" });
    if (preferences?.saved_account) await this.restore();
  }

  /**
   * After a refused sign-in: a sign-in begun before this page started (it was loaded again
   * meanwhile) may have finished in the back end, whose session is then the running one.
   */
  private async enterRunning(): Promise<boolean> {
    const session = await this.bridge.preferences().then(
      (p) => p.session,
      () => undefined,
    );
    if (!session || this.state.get().phase === "signed_in") return false;
    this.enter(session.user, session.server, null);
    return true;
  }

  private async loadPreferences(): Promise<PreferencesView | null> {
    try {
      const preferences = await this.bridge.preferences();
      this.patch({ preferences, saved: preferences.saved_account ?? null });
      return preferences;
    } catch (reason) {
      this.patch({ phase: "signed_out", preferences: null, saved: null, error: (reason as Failure).message });
      return null;
    }
  }

  async restore(): Promise<void> {
    const saved = this.state.get().saved;
    if (!saved || this.state.get().busy) return;
    this.patch({ busy: "restore", error: null });
    try {
      const result = await this.bridge.restoreSession(saved.user.id, saved.server);
      this.enter(result.user, result.server, null);
    } catch (reason) {
      const failure = reason as Failure;
      if (!failure.expired && (await this.enterRunning())) return;
      // An expired failure means the saved sign-in is of no further use: ask for the password.
      this.patch({
        phase: "signed_out",
        busy: null,
        error: failure.message,
        saved: failure.expired ? null : saved,
      });
    }
  }

  async signIn(server: string, handle: string, password: Secret, register: boolean): Promise<void> {
    if (this.state.get().busy) return;
    this.patch({ busy: "login", error: null });
    try {
      const result = await this.bridge.login(server, handle, password, register);
      this.enter(result.user, result.server, result.notice ?? null);
    } catch (reason) {
      this.patch({ busy: null, error: (reason as Failure).message });
    }
  }

  private enter(account: User, server: string, notice: string | null): void {
    const s = this.state.get();
    this.state.set({ ...s, phase: "signed_in", account, server, busy: null, error: null, notice, epoch: s.epoch + 1 });
    this.hooks.signedIn();
  }

  /** Reads again whether a tray icon can be shown; a failed read leaves what was known. */
  async recheckTray(): Promise<void> {
    let read: PreferencesView;
    try {
      read = await this.bridge.preferences();
    } catch {
      return;
    }
    const preferences = this.state.get().preferences;
    if (preferences && preferences.tray_available !== read.tray_available) {
      this.patch({ preferences: { ...preferences, tray_available: read.tray_available } });
    }
  }

  /** Keeps the page's copy of the preferences in step after a setting was stored. */
  preferencesChanged(change: Partial<PreferencesView>): void {
    const preferences = this.state.get().preferences;
    if (preferences) this.patch({ preferences: { ...preferences, ...change } });
  }

  dismissNotice(): void {
    this.patch({ notice: null });
  }

  /** The person signs out: the page leaves the signed-in view whatever the outcome. */
  async signOut(): Promise<void> {
    const s = this.state.get();
    if (s.phase !== "signed_in" || s.busy) return;
    this.patch({ busy: "logout" });
    let error: string | null = null;
    try {
      await this.bridge.logout();
    } catch (reason) {
      error = (reason as Failure).message;
    }
    this.leave(error);
    await this.loadPreferences();
  }

  /**
   * The session ended under the page (a command failed with `expired`). A sync pass that met
   * the expiry has already signed out in the back end; other commands have not, so the page
   * signs out there too, or the next sign-in would be refused while the old client stays.
   */
  async expire(message: string): Promise<void> {
    if (this.state.get().phase !== "signed_in") return;
    // Whoever was signed in signs in again: only the password is asked for.
    this.patch({ offeredHandle: this.state.get().account?.handle ?? "" });
    this.leave(message);
    await this.bridge.logout().catch(() => null);
    await this.loadPreferences();
  }

  private leave(error: string | null): void {
    const s = this.state.get();
    this.state.set({ ...s, phase: "signed_out", account: null, busy: null, error, notice: null, epoch: s.epoch + 1 });
    this.hooks.signedOut();
  }

  /** Runs `work` only while the session that asked for it is still the current one. */
  isCurrent(epoch: number): boolean {
    const s = this.state.get();
    return s.phase === "signed_in" && s.epoch === epoch;
  }
}

