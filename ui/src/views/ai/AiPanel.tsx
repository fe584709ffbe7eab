// The AI request in a conversation, in place of the composer: the choice of assistant, prompt,
// messages and files; the review of exactly what would be sent; the answer and its publishing.
import { useEffect, useRef } from "preact/hooks";
import { PROVIDERS, ProviderMark } from "../../ai/providers";
import { formatSize, shownLine } from "../../format/text";
import { MAX_CONTEXT_MESSAGES, MAX_FILES, type AiRequestState, type ScopeMode } from "../../state/ai_request";
import { Icon } from "../icons";
import { useApp, useStore } from "../hooks";
import { AiAnswer } from "./AiAnswer";
import { AiReview } from "./AiReview";

export function AiPanel() {
  const app = useApp();
  const s = useStore(app.ai.state);
  let body;
  if (s.openError !== null) {
    body = (
      <p class="error" role="alert" data-test="ai-open-error">
        {s.openError}
      </p>
    );
  } else if (s.answer !== null) body = <AiAnswer />;
  else if (s.review !== null) body = <AiReview />;
  else body = <AiForm s={s} />;
  return (
    <section class="ai-panel" aria-label="AI request" data-test="ai-panel">
      <header class="ai-head">
        <Icon name="spark" size={18} />
        <h2 class="grow">Ask an AI assistant</h2>
        <button type="button" class="icon-button small" aria-label="Close the AI request" onClick={() => app.ai.close()} data-test="ai-close">
          <Icon name="close" size={16} />
        </button>
      </header>
      <div class="ai-body">{body}</div>
    </section>
  );
}

function FieldError({ text, test }: { text: string | undefined; test: string }) {
  if (!text) return null;
  return (
    <p class="hint error" role="alert" data-test={test}>
      {text}
    </p>
  );
}

const SCOPES: { mode: ScopeMode; label: string }[] = [
  { mode: "recent", label: "Recent messages" },
  { mode: "selected", label: "Messages I select" },
  { mode: "prompt", label: "Only my prompt" },
];

function AiForm({ s }: { s: AiRequestState }) {
  const app = useApp();
  const assistants = useStore(app.assistants);
  const prompt = useRef<HTMLTextAreaElement>(null);
  useEffect(() => prompt.current?.focus(), []);

  return (
    <form
      class="ai-form"
      // The back end's texts say what is wrong, beside the field; the engine's bubbles would not.
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        // What is reviewed is what the field holds now, whatever the store has taken in so far.
        const typed = prompt.current?.value;
        if (typed !== undefined && typed !== app.ai.state.get().prompt) app.ai.setPrompt(typed);
        void app.ai.prepare();
      }}
    >
      {s.errors.send && (
        <div class="banner" role="alert" data-test="ai-send-error">
          <span>{s.errors.send}</span>
          {s.filesDropped && <span class="muted"> The request was given up; add the files again to ask once more.</span>}
        </div>
      )}

      <fieldset class="ai-field">
        <legend>Assistant</legend>
        {assistants === null && <p class="muted">Loading…</p>}
        {assistants !== null && assistants.length === 0 && (
          <p class="muted">
            No AI assistant is set up yet.{" "}
            <button type="button" class="link" onClick={() => app.openDialog({ kind: "settings" })} data-test="ai-open-settings">
              Set one up in Settings
            </button>
          </p>
        )}
        {assistants !== null && assistants.length > 0 && (
          <div class="ai-assistants" role="radiogroup" aria-label="Assistant">
            {assistants.map((a) => (
              <label class={s.provider === a.provider ? "ai-assistant on" : "ai-assistant"} key={a.provider}>
                <input
                  type="radio"
                  name="ai-assistant"
                  checked={s.provider === a.provider}
                  onChange={() => app.ai.setProvider(a.provider)}
                  data-test={`ai-provider-${a.provider}`}
                />
                <ProviderMark provider={a.provider} size={18} />
                <span>
                  <strong>@{a.name}</strong> <span class="muted">{PROVIDERS[a.provider].label} · {a.model}</span>
                </span>
              </label>
            ))}
          </div>
        )}
        <FieldError text={s.errors.provider} test="ai-provider-error" />
        {s.errors.provider && (
          <button type="button" class="small" onClick={() => app.openDialog({ kind: "settings" })}>
            Open Settings
          </button>
        )}
      </fieldset>

      <label class="ai-field">
        <span class="ai-label">Prompt</span>
        <textarea
          ref={prompt}
          rows={3}
          value={s.prompt}
          placeholder="What should the assistant do?"
          onInput={(e) => app.ai.setPrompt(e.currentTarget.value)}
          data-test="ai-prompt"
        />
        <FieldError text={s.errors.prompt} test="ai-prompt-error" />
      </label>

      <fieldset class="ai-field">
        <legend>Messages to include</legend>
        <div class="ai-scopes">
          {SCOPES.map(({ mode, label }) => (
            <label class="radio" key={mode}>
              <input type="radio" name="ai-scope" checked={s.mode === mode} onChange={() => app.ai.setMode(mode)} data-test={`ai-scope-${mode}`} />
              <span>{label}</span>
            </label>
          ))}
        </div>
        {s.mode === "recent" && (
          <label class="ai-inline">
            <span>The newest</span>
            <input
              type="number"
              min={1}
              max={MAX_CONTEXT_MESSAGES}
              value={s.recent}
              onInput={(e) => app.ai.setRecent(Number(e.currentTarget.value))}
              aria-label="Number of recent messages"
              data-test="ai-recent"
            />
            <span>text messages of this conversation</span>
          </label>
        )}
        {s.mode === "selected" && (
          <p class="muted" data-test="ai-selected-count" aria-live="polite">
            {s.selected.length === 0
              ? "Choose messages in the conversation above (click them, or Space on a message)."
              : `${s.selected.length} ${s.selected.length === 1 ? "message" : "messages"} chosen in the conversation above.`}
          </p>
        )}
        <FieldError text={s.errors.scope} test="ai-scope-error" />
      </fieldset>

      <fieldset class="ai-field">
        <legend>Text files</legend>
        {s.files.length > 0 && (
          <ul class="ai-files">
            {s.files.map((f) => (
              <li key={f.id} class="file-row" data-test="ai-file">
                <Icon name="file" size={16} />
                <span class="grow file-name">{shownLine(f.name)}</span>
                <span class="muted">{formatSize(f.bytes)}</span>
                <button type="button" class="icon-button small" aria-label={`Remove ${shownLine(f.name)}`} onClick={() => void app.ai.removeFile(f.id)} data-test="ai-file-remove">
                  <Icon name="close" size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div class="ai-inline">
          <button type="button" class="small" disabled={s.picking || s.files.length >= MAX_FILES} onClick={() => void app.ai.pickFile()} data-test="ai-add-file">
            {s.picking ? "Choosing…" : "Add a text file"}
          </button>
          <span class="muted">Up to three UTF-8 text files of 32 KiB each.</span>
        </div>
        <FieldError text={s.errors.files} test="ai-files-error" />
      </fieldset>

      <FieldError text={s.errors.request} test="ai-request-error" />
      <div class="ai-actions">
        <button type="submit" class="primary" disabled={s.preparing} data-test="ai-prepare">
          {s.preparing ? "Preparing…" : "Review what will be sent"}
        </button>
        <span class="muted">Nothing is sent before you have reviewed it.</span>
      </div>
    </form>
  );
}
