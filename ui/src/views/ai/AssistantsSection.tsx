// The "AI assistants" part of the settings: one card per provider, each with its mention name,
// model, optional base address and API key. A stored key is never shown back, only said to be
// saved. The back end's texts appear beside the field they are about.
import { useEffect, useRef, useState } from "preact/hooks";
import { settingsField, type SettingsField } from "../../ai/fields";
import { PROVIDERS, PROVIDER_ORDER, ProviderMark } from "../../ai/providers";
import type { AiProvider, Assistant, ConnectionTest } from "../../ai/records";
import type { Secret } from "../../bridge";
import { useApp, useStore } from "../hooks";
import { useSecretField } from "../secret_field";

export function AssistantsSection() {
  const app = useApp();
  const list = useStore(app.assistants);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void app.ai.loadAssistants().then(setError);
  }, [app]);

  return (
    <section class="section" aria-labelledby="ai-assistants-title" data-test="ai-assistants">
      <h3 class="section-title" id="ai-assistants-title">
        AI assistants
      </h3>
      <p class="muted">
        Set up an assistant to ask about a conversation. Every request is shown to you in full before it is sent, and
        only to the address you review.
      </p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {list === null && !error && <p class="muted">Loading…</p>}
      {list !== null && (
        <div class="ai-cards">
          {PROVIDER_ORDER.map((provider) => (
            <AssistantCard key={provider} provider={provider} stored={list.find((a) => a.provider === provider)} />
          ))}
        </div>
      )}
    </section>
  );
}

interface Fields {
  name: string;
  model: string;
  baseUrl: string;
}

/** What the buttons act on: the fields, and the key as its field holds it (never kept in state). */
interface Typed extends Fields {
  /** Left out while the field is empty. */
  key: Secret | undefined;
}

function fieldsOf(stored: Assistant | undefined): Fields {
  return { name: stored?.name ?? "", model: stored?.model ?? "", baseUrl: stored?.base_url ?? "" };
}

type Busy = "save" | "test" | "remove" | null;

function AssistantCard({ provider, stored }: { provider: AiProvider; stored: Assistant | undefined }) {
  const app = useApp();
  const info = PROVIDERS[provider];
  const [fields, setFields] = useState<Fields>(() => fieldsOf(stored));
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [errors, setErrors] = useState<Partial<Record<SettingsField, string>>>({});
  const [test, setTest] = useState<ConnectionTest | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const id = (field: string) => `ai-${provider}-${field}`;

  // What is stored shows in the fields until the person starts changing them.
  useEffect(() => {
    if (!dirty) setFields(fieldsOf(stored));
  }, [stored?.name, stored?.model, stored?.base_url]);

  function changed() {
    setDirty(true);
    setNotice(null);
  }
  function set(field: keyof Fields, value: string) {
    setFields((f) => ({ ...f, [field]: value }));
    changed();
  }

  async function run<T>(what: Exclude<Busy, null>, work: () => Promise<T>, done: (value: T) => void) {
    setBusy(what);
    setErrors({});
    setNotice(null);
    const outcome = await app.attempt(work);
    setBusy(null);
    if (outcome.ok) done(outcome.value);
    else setErrors({ [settingsField(outcome.message)]: outcome.message });
  }

  // What a button acts on is what the fields hold when it is pressed, whatever the state has
  // taken in so far.
  const form = useRef<HTMLFormElement>(null);
  // The key lives only in its field (under the shell, only in the shell), never in the page's
  // state; it is emptied once a save has taken it, and as the settings close.
  const key = useSecretField(`ai-key-${provider}`);
  const keyField = key.ref;
  const clearKey = () => key.clear();
  function typed(): Typed {
    const read = (test: string, kept: string) =>
      form.current?.querySelector<HTMLInputElement>(`[data-test=${test}]`)?.value ?? kept;
    // Only an empty key field keeps the stored key, and the key is then left out of the call; a
    // field of spaces goes to the back end, which refuses it rather than keep the old key unsaid.
    const empty = (keyField.current?.value ?? "") === "";
    return { name: read("ai-name", fields.name), model: read("ai-model", fields.model), baseUrl: read("ai-base", fields.baseUrl), key: empty ? undefined : key.secret() };
  }
  const keyOf = (f: Typed) => f.key;

  const save = (f = typed()) =>
    run("save", () => app.bridge.ai.saveAssistant(provider, f.name, f.model, f.baseUrl, keyOf(f)), (list) => {
      app.assistants.set(list);
      setDirty(false);
      setFields(fieldsOf(list.find((a) => a.provider === provider)));
      clearKey();
      setNotice("Saved.");
    });
  const testConnection = (f = typed()) => run("test", () => app.bridge.ai.testConnection(provider, f.baseUrl, keyOf(f)), setTest);
  const remove = () =>
    run("remove", () => app.bridge.ai.removeAssistant(provider), (list) => {
      app.assistants.set(list);
      setDirty(false);
      setFields(fieldsOf(undefined));
      clearKey();
      setTest(null);
      setNotice("Removed.");
    });

  const error = (field: SettingsField) =>
    errors[field] ? (
      <p class="hint error" role="alert" data-test={`ai-error-${field}`}>
        {errors[field]}
      </p>
    ) : null;

  return (
    <form
      ref={form}
      class="ai-card"
      aria-labelledby={id("title")}
      data-test={`ai-card-${provider}`}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <header class="ai-card-head">
        <ProviderMark provider={provider} size={28} />
        <div class="grow">
          <strong id={id("title")}>{info.label}</strong>
          <div class="muted" data-test="ai-card-status">
            {stored ? `Set up as @${stored.name}` : "Not set up"}
          </div>
        </div>
      </header>
      <fieldset class="ai-card-fields" disabled={busy !== null}>
        <label for={id("name")}>Mention name</label>
        <div>
          <input id={id("name")} type="text" value={fields.name} placeholder="helper" autocomplete="off" spellcheck={false}
            onInput={(e) => set("name", e.currentTarget.value)} data-test="ai-name" />
          {error("name")}
        </div>
        <label for={id("model")}>Model</label>
        <div>
          <input id={id("model")} type="text" value={fields.model} list={test && test.models.length > 0 ? id("models") : undefined}
            autocomplete="off" spellcheck={false} aria-describedby={id("model-hint")} onInput={(e) => set("model", e.currentTarget.value)}
            data-test="ai-model" />
          <p class="hint muted" id={id("model-hint")} data-test="ai-model-hint">
            The provider's model ID; Test connection lists them.
          </p>
          {test && test.models.length > 0 && (
            <datalist id={id("models")}>
              {test.models.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
          )}
          {error("model")}
        </div>
        <label for={id("base")}>Base address</label>
        <div>
          <input id={id("base")} type="text" value={fields.baseUrl} placeholder={info.defaultBase} autocomplete="off"
            spellcheck={false} aria-describedby={id("base-hint")} onInput={(e) => set("baseUrl", e.currentTarget.value)} data-test="ai-base" />
          <p class="hint muted" id={id("base-hint")}>
            Leave empty for the provider's default.
          </p>
          {error("baseUrl")}
        </div>
        <label for={id("key")}>
          API key{" "}
          {stored && (
            <span class="saved-key" data-test="ai-key-saved">
              saved
            </span>
          )}
        </label>
        <div>
          {/* Told under the field rather than in it: a placeholder this long is cut off. */}
          <input id={id("key")} type="password" ref={keyField} autocomplete="off" spellcheck={false}
            aria-describedby={id("key-hint")} {...key.props} onInputCapture={changed} data-test="ai-key" />
          <p class="hint muted" id={id("key-hint")}>
            {stored ? "Leave empty to keep the saved key" : "Paste the key from your provider account"}
          </p>
          {error("key")}
        </div>
      </fieldset>

      {test && (
        <div class="ai-test" role="status" data-test="ai-test-outcome">
          {test.authenticated ? (
            <>
              <span>Connected. The provider lists {test.models.length === 1 ? "1 model" : `${test.models.length} models`}:</span>
              <ul class="ai-models">
                {test.models.map((m) => (
                  <li key={m}>
                    <button type="button" class="small mono" onClick={() => set("model", m)} title="Use this model" data-test="ai-model-choice">
                      {m}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          ) : (
            <span>The provider answered, but it lists no models at this address.</span>
          )}
        </div>
      )}
      {error("card")}
      {notice && (
        <p class="muted" role="status" data-test="ai-card-notice">
          {notice}
        </p>
      )}
      <div class="ai-actions">
        <button type="submit" class="primary small" disabled={busy !== null} data-test="ai-save">
          {busy === "save" ? "Saving…" : "Save"}
        </button>
        <button type="button" class="small" disabled={busy !== null} onClick={() => void testConnection()} data-test="ai-test">
          {busy === "test" ? "Testing…" : "Test connection"}
        </button>
        {stored && (
          <button type="button" class="small danger" disabled={busy !== null} onClick={() => void remove()} data-test="ai-remove">
            {busy === "remove" ? "Removing…" : "Remove"}
          </button>
        )}
      </div>
    </form>
  );
}
