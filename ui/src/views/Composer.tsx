import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { MESSAGE_LIMIT_BYTES } from "../state/composer";
import { utf8Length } from "../format/text";
import { Icon } from "./icons";
import { useApp, useStore } from "./hooks";
import { AttachButtons, PastePreview, ShareNotes } from "./ComposerShare";
import { usePastedPicture } from "./clipboard";
import { senderName, snippet } from "./MessageItem";
import { Line } from "./Line";

export function Composer({ focusKey }: { focusKey: number }) {
  const app = useApp();
  const c = useStore(app.composer.state);
  const chat = useStore(app.chat.state);
  const input = useRef<HTMLTextAreaElement>(null);
  const pastes = usePastedPicture(app.bridge.transfers.clipboardImage);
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

  function paste(e: ClipboardEvent) {
    pastes.paste(
      e,
      (picture, name) => {
        void picture.arrayBuffer().then((buffer) => app.sharing.pasted(new Uint8Array(buffer), name));
      },
      (message) => app.sharing.pasteRefused(message),
    );
  }

  function send() {
    // The box is emptied at once and keeps the focus for the next message.
    void app.composer.send();
    input.current?.focus();
  }

  return (
    <div class="composer" data-test="composer">
      {replyTo && (
        <div class="reply-bar" data-test="reply-bar">
          <Icon name="reply" size={16} />
          <span class="reply-text">
            <strong><Line text={senderName(replyTo, app.selfId(), chat.directory)} /></strong>{" "}
            <Line text={snippet(replyTo, chat.recalled)} />
          </span>
          <button type="button" class="icon-button small" aria-label="Stop quoting" onClick={() => app.composer.quote(null)}>
            <Icon name="close" size={16} />
          </button>
        </div>
      )}
      <PastePreview onDone={() => input.current?.focus()} />
      <div class="composer-row">
        <AttachButtons />
        <textarea
          ref={input}
          rows={1}
          dir="auto"
          placeholder="Write a message"
          aria-label="Message"
          value={text}
          onInput={(e) => app.composer.setText(e.currentTarget.value)}
          onPaste={paste}
          onMouseUp={pastes.released}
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
          disabled={text.trim() === "" || over}
          onClick={send}
          data-test="composer-send"
        >
          <Icon name="send" />
        </button>
      </div>
      <ShareNotes />
      {over && <p class="hint error">Messages can be up to 8192 bytes.</p>}
      {c.error && !over && (
        <p class="hint error" role="alert" data-test="composer-error">
          {c.error}
        </p>
      )}
    </div>
  );
}
