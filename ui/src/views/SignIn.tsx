import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { offeredServer } from "../state/session";
import { Avatar } from "./Avatar";
import { useSecretField } from "./secret_field";
import { useApp, useStore } from "./hooks";

/** The rule the service holds a new account's password to, told before it has to refuse one. */
export const PASSWORD_RULE = "Choose a password of at least 8 characters.";

/** The saved account's thumbnail arrives as bytes; the page shows it through a blob URL. */
function useBytesUrl(bytes: number[] | null | undefined): string | null {
  const url = useMemo(() => (bytes && bytes.length > 0 ? URL.createObjectURL(new Blob([new Uint8Array(bytes)])) : null), [bytes]);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  return url;
}

export function SignIn() {
  const app = useApp();
  const session = useStore(app.session.state);
  const [server, setServer] = useState("");
  const [serverTouched, setServerTouched] = useState(false);
  const [handle, setHandle] = useState(session.offeredHandle);
  // The password lives only in its field (under the shell, only in the shell), never in the
  // page's state: read when the form is sent.
  const password = useSecretField("sign-in-password");
  const passwordField = password.ref;
  const [register, setRegister] = useState(false);
  const saved = session.saved;
  const savedAvatar = useBytesUrl(saved?.avatar);
  const busy = session.busy !== null;
  const shownServer = serverTouched ? server : offeredServer(session.preferences);
  const form = useRef<HTMLFormElement>(null);

  // Typing goes to the first field still empty once the form shows what the preferences offer,
  // and again after a failed attempt (the password is cleared then); never away from a field
  // the person is in.
  useEffect(() => {
    const fields = form.current ? [...form.current.querySelectorAll<HTMLInputElement>("input.field")] : [];
    if (fields.some((f) => f === document.activeElement)) return;
    (fields.find((f) => f.value === "") ?? fields[0])?.focus();
  }, [session.preferences, session.error]);

  function submit(event: Event) {
    event.preventDefault();
    if (!passwordField.current) return;
    // The field is emptied once the password is handed over: nothing of the page keeps it. A
    // password the shell holds is emptied when the call is answered (the shell takes it then).
    const pass = password.secret();
    if (typeof pass === "string") password.clear();
    void app.session.signIn(shownServer.trim(), handle, pass, register).finally(() => {
      if (typeof pass !== "string") password.clear();
    });
  }

  return (
    <main class="signin" data-test="sign-in">
      <div class="signin-card">
        <div class="brand">
          <img src="icon.svg" alt="" width={48} height={48} />
          <h1>Pelnix</h1>
        </div>

        {saved && (
          <section class="saved" aria-label="Saved account">
            <button
              type="button"
              class="saved-account"
              onClick={() => void app.session.restore()}
              disabled={busy}
              data-test="saved-account"
            >
              <Avatar place={{ name: saved.user.handle }} src={savedAvatar} size={44} />
              <span class="saved-text">
                <strong>{saved.user.handle}</strong>
                <span class="muted">{saved.server}</span>
              </span>
              <span class="saved-action">{session.busy === "restore" ? "Signing in…" : "Continue"}</span>
            </button>
            <p class="divider">
              <span>or sign in with a password</span>
            </p>
          </section>
        )}

        <form class="form" ref={form} onSubmit={submit} aria-busy={busy}>
          <label>
            <span>Server address</span>
            <input
              class="field"
              type="text"
              inputMode="url"
              autoComplete="url"
              spellcheck={false}
              value={shownServer}
              onInput={(e) => {
                setServerTouched(true);
                setServer(e.currentTarget.value);
              }}
              data-test="sign-in-server"
              required
            />
          </label>
          <label>
            <span>Handle</span>
            <input
              class="field"
              type="text"
              autoComplete="username"
              autoCapitalize="none"
              spellcheck={false}
              value={handle}
              onInput={(e) => setHandle(e.currentTarget.value)}
              data-test="sign-in-handle"
              required
            />
          </label>
          <label>
            <span>Password</span>
            <input
              class="field"
              type="password"
              autoComplete={register ? "new-password" : "current-password"}
              ref={passwordField}
              {...password.props}
              aria-describedby={register ? "password-rule" : undefined}
              data-test="sign-in-password"
              required
            />
            {register && (
              <small class="muted" id="password-rule" data-test="password-rule">
                {PASSWORD_RULE}
              </small>
            )}
          </label>
          <label class="switch">
            <input
              type="checkbox"
              role="switch"
              checked={register}
              onChange={(e) => setRegister(e.currentTarget.checked)}
              data-test="sign-in-register"
            />
            <span>Create an account</span>
          </label>
          <button type="submit" class="primary" disabled={busy} data-test="sign-in-submit">
            {session.busy === "login" ? (register ? "Creating account…" : "Signing in…") : register ? "Create account" : "Sign in"}
          </button>
          {session.error && (
            <p class="error" role="alert" data-test="sign-in-error">
              {session.error}
            </p>
          )}
        </form>
      </div>
    </main>
  );
}
