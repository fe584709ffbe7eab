import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import type { PastedImage } from "../state/composer";
import { MESSAGE_LIMIT_BYTES } from "../state/composer";
import { utf8Length } from "../format/text";
import { Icon } from "./icons";
import { useApp, useStore } from "./hooks";
import { senderName, snippet } from "./MessageItem";

export function Composer({ focusKey }: { focusKey: number }) {
  const app = useApp();
  const c = useStore(app.composer.state);
  const chat = useStore(app.chat.state);
  const input = useRef<HTMLTextAreaElement>(null);
  const { text, replyTo } = c.draft;
  const over = utf8Length(text.trim()) > MESSAGE_LIMIT_BYTES;

  useEffect(() => input.current?.focus(), [c.conversationId, focusKey]);

  // The box grows with its text up to a few lines, then scrolls.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [text]);

  function send() {
    void app.composer.send().then((sent) => sent && input.current?.focus());
  }

  // An image among what was pasted is checked and offered for sending; text pastes as text.
  function paste(e: JSX.TargetedClipboardEvent<HTMLTextAreaElement>) {
    const items = Array.from(e.clipboardData?.items ?? []);
    const image = items.find((item) => item.kind === "file" && item.type.startsWith("image/"))?.getAsFile();
    if (!image) return;
    e.preventDefault();
    void image.arrayBuffer().then((buffer) => app.composer.paste(new Uint8Array(buffer)));
  }

  return (
    <div class="composer" data-test="composer">
      {replyTo && (
        <div class="reply-bar" data-test="reply-bar">
          <Icon name="reply" size={16} />
          <span class="reply-text">
            <strong>{senderName(replyTo, app.selfId(), chat.directory)}</strong>{" "}
            {snippet(replyTo, chat.recalled)}
          </span>
          <button type="button" class="icon-button small" aria-label="Stop quoting" onClick={() => app.composer.quote(null)}>
            <Icon name="close" size={16} />
          </button>
        </div>
      )}
      {c.pasted && (
        <PastedPreview
          image={c.pasted}
          sending={c.sending}
          onSend={() => void app.composer.sendPasted().then((sent) => sent && input.current?.focus())}
          onRemove={() => app.composer.discardPasted()}
        />
      )}
      <div class="composer-row">
        <textarea
          ref={input}
          rows={1}
          placeholder="Write a message"
          aria-label="Message"
          value={text}
          onInput={(e) => app.composer.setText(e.currentTarget.value)}
          onPaste={paste}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            } else if (e.key === "Escape" && replyTo) {
              e.stopPropagation();
              app.composer.quote(null);
            }
          }}
          data-test="composer-input"
        />
        <button
          type="button"
          class="send"
          aria-label="Send"
          title="Send (Enter)"
          disabled={c.sending || text.trim() === "" || over}
          onClick={send}
          data-test="composer-send"
        >
          <Icon name="send" />
        </button>
      </div>
      {over && <p class="hint error">Messages can be up to 8192 bytes.</p>}
      {c.error && !over && (
        <p class="hint error" role="alert" data-test="composer-error">
          {c.error}
        </p>
      )}
    </div>
  );
}

function PastedPreview(p: { image: PastedImage; sending: boolean; onSend: () => void; onRemove: () => void }) {
  const url = useMemo(() => URL.createObjectURL(new Blob([p.image.bytes as Uint8Array<ArrayBuffer>], { type: p.image.type })), [p.image]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <div class="pasted-image" data-test="pasted-image">
      <img src={url} alt="Pasted image" />
      <button type="button" class="primary" disabled={p.sending} onClick={p.onSend} data-test="pasted-send">
        Send image
      </button>
      <button type="button" class="icon-button small" aria-label="Remove the image" disabled={p.sending}
        onClick={p.onRemove} data-test="pasted-remove">
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}
