// The disclosure review: the assistant, the address and every byte of the context as the back end
// prepared them, in full. Sending is offered only here, and only while the review is current.
import { useEffect, useRef } from "preact/hooks";
import { PROVIDERS, ProviderMark } from "../../ai/providers";
import { contextText, isStale } from "../../state/ai_request";
import { useApp, useStore } from "../hooks";
import { bidiPieces, codePoint, shownLine } from "../../format/text";

/**
 * Text of the request as it would be sent, every character of it, with each bidirectional
 * control shown as a mark instead of being obeyed: one override in a message would otherwise
 * turn the rest of the review around. In the JSON the mark is the control's escape, which
 * stands for the same text.
 */
function Exact({ text, json = false }: { text: string; json?: boolean }) {
  return (
    <>
      {bidiPieces(text).map((piece, i) => {
        if (!piece.control) return piece.text;
        const code = codePoint(piece.text);
        const mark = json ? "\\u" + code.slice(2).toLowerCase() : code;
        return (
          <span key={i} class="ai-control" title={`Control character ${code}, sent as it is`} data-test="ai-control">
            {mark}
          </span>
        );
      })}
    </>
  );
}

export function AiReview() {
  const app = useApp();
  const s = useStore(app.ai.state);
  const head = useRef<HTMLHeadingElement>(null);
  const review = s.review;
  useEffect(() => head.current?.focus(), [review?.request.id]);
  if (review === null) return null;
  const { request } = review;
  const { assistant, snapshot } = request;
  const stale = isStale(s);
  const provider = PROVIDERS[assistant.provider];

  return (
    <div
      class="ai-review"
      data-test="ai-review"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          app.ai.leaveReview();
        }
      }}
    >
      <h3 ref={head} tabIndex={-1}>
        Review what will be sent
      </h3>
      {stale && (
        <div class="banner" role="alert" data-test="ai-stale">
          <span class="grow">
            {s.contextGone
              ? "A message in this review was recalled or hidden since. Prepare it again to see what would be sent."
              : "This review no longer matches your request. Prepare it again to see what would be sent."}
          </span>
          <button type="button" class="small" disabled={s.preparing} onClick={() => void app.ai.prepare()} data-test="ai-prepare-again">
            {s.preparing ? "Preparing…" : "Prepare again"}
          </button>
        </div>
      )}
      <dl class="ai-facts">
        <dt>Assistant</dt>
        <dd data-test="ai-review-assistant">
          <ProviderMark provider={assistant.provider} size={16} /> {provider.label} · @{assistant.name}
        </dd>
        <dt>Model</dt>
        <dd class="mono" data-test="ai-review-model">
          {assistant.model}
        </dd>
        <dt>Sent to</dt>
        <dd class="mono" data-test="ai-endpoint">
          {request.endpoint}
        </dd>
      </dl>

      <h4>Prompt</h4>
      <pre class="ai-text" data-test="ai-review-prompt">
        <Exact text={snapshot.prompt} />
      </pre>

      <h4>Messages ({snapshot.messages.length})</h4>
      {snapshot.messages.length === 0 && <p class="muted">No messages of this conversation.</p>}
      {snapshot.messages.map((m, i) => (
        <div class="ai-item" key={i} data-test="ai-review-message">
          <span class="ai-item-name mono">
            <Exact text={m.sender} />
          </span>
          <pre class="ai-text">
            <Exact text={m.text} />
          </pre>
        </div>
      ))}

      <h4>Files ({snapshot.files.length})</h4>
      {snapshot.files.length === 0 && <p class="muted">No files.</p>}
      {snapshot.files.map((f, i) => (
        <div class="ai-item" key={i} data-test="ai-review-file">
          <span class="ai-item-name mono">{shownLine(f.name)}</span>
          <pre class="ai-text">
            <Exact text={f.text} />
          </pre>
        </div>
      ))}

      <h4>Exactly as sent</h4>
      <p class="muted">The request carries this text, with an instruction to treat the messages and files as reference data.</p>
      <pre class="ai-text ai-exact" data-test="ai-exact">
        <Exact text={contextText(request)} json />
      </pre>

      {s.errors.send && (
        <p class="error" role="alert" data-test="ai-send-error">
          {s.errors.send}
        </p>
      )}
      <div class="ai-actions">
        <button type="button" class="primary" disabled={stale || s.sending} onClick={() => void app.ai.send()} data-test="ai-send">
          {s.sending ? "Waiting for the answer…" : `Send to ${provider.label}`}
        </button>
        {s.sending ? (
          <button type="button" disabled={s.cancelling} onClick={() => void app.ai.cancelSend()} data-test="ai-cancel-send">
            {s.cancelling ? "Cancelling…" : "Cancel"}
          </button>
        ) : (
          <button type="button" onClick={() => app.ai.leaveReview()} data-test="ai-edit">
            Change the request
          </button>
        )}
      </div>
      {s.sending && (
        <p class="muted" role="status" data-test="ai-waiting">
          You can leave this conversation or close the panel: the answer is kept here for you, to publish or discard.
          Cancel stops the request, and nothing is published.
        </p>
      )}
    </div>
  );
}
