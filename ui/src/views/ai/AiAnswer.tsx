// The assistant's answer, shown as plain text with its provider's mark, and publishing it into
// the conversation as an AI reply for the members chosen here.
import { useEffect, useRef } from "preact/hooks";
import { PROVIDERS, ProviderMark } from "../../ai/providers";
import { isolatedLine, utf8Length } from "../../format/text";
import { REPLY_LIMIT_BYTES } from "../../state/ai_request";
import { displayName } from "../../format/names";
import { isGroup } from "../../state/directory_view";
import { useApp, useStore } from "../hooks";
import { Line } from "../Line";

export function AiAnswer() {
  const app = useApp();
  const s = useStore(app.ai.state);
  const { directory } = useStore(app.chat.state);
  const head = useRef<HTMLHeadingElement>(null);
  const publish = useRef<HTMLButtonElement>(null);
  // An answer an earlier page asked for comes back with what it is waiting for in the focus.
  useEffect(() => (s.answer?.kept ? publish.current : head.current)?.focus(), [s.answer?.nonce]);
  const answer = s.answer;
  if (answer === null) return null;
  const conversation = app.conversation(s.conversationId);
  const selfId = app.selfId();
  const others = (conversation?.members ?? []).filter((m) => m.id !== selfId);
  const provider = PROVIDERS[answer.assistant.provider];
  const tooLong = utf8Length(answer.reply.text) > REPLY_LIMIT_BYTES;

  function toggle(id: string, on: boolean) {
    const readers = s.readers.filter((r) => r !== id);
    app.ai.setReaders(on ? [...readers, id] : readers);
  }

  return (
    <div class="ai-answer" data-test="ai-answer">
      <h3 ref={head} tabIndex={-1} class="ai-answer-head">
        <ProviderMark provider={answer.assistant.provider} size={20} />
        <span>
          Answer from {provider.label} · @{answer.assistant.name}
        </span>
      </h3>
      {/* Text only: whatever the answer contains is never read as markup. */}
      <div class="ai-answer-text" data-test="ai-answer-text">
        {answer.reply.text}
      </div>

      {conversation && isGroup(conversation) ? (
        <fieldset class="ai-field">
          <legend>Who sees the reply</legend>
          {others.map((m) => (
            <label class="check" key={m.id}>
              <input type="checkbox" checked={s.readers.includes(m.id)} onChange={(e) => toggle(m.id, e.currentTarget.checked)} data-test="ai-reader" />
              <Line text={displayName(m, directory)} />
            </label>
          ))}
        </fieldset>
      ) : (
        <p class="muted">Publishing shows it in this conversation as an AI reply{others[0] ? ` for ${isolatedLine(displayName(others[0], directory))} and you` : ""}.</p>
      )}

      {tooLong && (
        <p class="error" role="alert">
          This answer is longer than 24 KiB and cannot be published as a reply.
        </p>
      )}
      {s.errors.publish && (
        <p class="error" role="alert" data-test="ai-publish-error">
          {s.errors.publish}
        </p>
      )}
      <div class="ai-actions">
        <button ref={publish} type="button" class="primary" disabled={tooLong || s.publishing} onClick={() => void app.ai.publish()} data-test="ai-publish">
          {s.publishing ? "Publishing…" : "Publish to the conversation"}
        </button>
        <button type="button" disabled={s.publishing} onClick={() => app.ai.finishAnswer()} data-test="ai-discard">
          Discard
        </button>
      </div>
    </div>
  );
}
