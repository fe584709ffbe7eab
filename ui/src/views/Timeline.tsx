import { Fragment, type JSX } from "preact";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { dayLabel, sameDay } from "../format/time";
import type { Message } from "../records";
import { receiptSubject } from "../state/receipts";
import { canRecall } from "../state/timeline";
import { copyText } from "./clipboard";
import { Icon } from "./icons";
import { useApp, useStore, useStoreValue } from "./hooks";
import { MessageItem, UnsyncedItem, choosable, isRecalled } from "./MessageItem";
import { MessageMenu, type MenuAction } from "./MessageMenu";

const END_SLACK_PX = 100;
const OLDER_AT_PX = 240;
/** Messages by one sender within this span are shown as one run. */
const RUN_MS = 5 * 60 * 1000;

interface Snapshot {
  conversationId: string | null;
  firstSeq: number | undefined;
  lastSeq: number | undefined;
  scrollHeight: number;
  scrollTop: number;
  atEnd: boolean;
  /** Sent messages shown at the end until their synced copies arrive. */
  unsynced: number;
}

export function Timeline({ onQuote }: { onQuote: () => void }) {
  const app = useApp();
  const t = useStore(app.timeline.state);
  const chat = useStore(app.chat.state);
  const receipts = useStore(app.receipts.state);
  // Of the AI request only what the list shows: whether messages are chosen, and which.
  const choosing = useStoreValue(app.ai.state, () => app.ai.selecting());
  const selected = useStoreValue(app.ai.state, (s) => s.selected);
  const selfId = app.selfId();
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const snap = useRef<Snapshot>({
    conversationId: null,
    firstSeq: undefined,
    lastSeq: undefined,
    scrollHeight: 0,
    scrollTop: 0,
    atEnd: true,
    unsynced: 0,
  });
  const [pill, setPill] = useState(false);
  const [menu, setMenu] = useState<{ message: Message; at: { x: number; y: number } } | null>(null);
  const [active, setActive] = useState<number | null>(null);
  const messages = t.messages;
  const unsynced = useStore(app.outbox.state).filter((u) => u.conversationId === t.conversationId);
  const first = messages[0]?.seq;
  const last = messages[messages.length - 1]?.seq;
  const newestIsOwn = messages[messages.length - 1]?.sender.id === selfId;

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    // A reader at the end stays there until they scroll up themselves. Pictures take their size
    // as they decode, and one that grows the list between a scroll to the end and that scroll's
    // event would otherwise look like the reader having left the end.
    const before = snap.current;
    const stayed = before.atEnd && el.scrollTop >= before.scrollTop - 1;
    if (stayed && el.scrollHeight - el.scrollTop - el.clientHeight > END_SLACK_PX) el.scrollTop = el.scrollHeight;
    const atEnd = stayed || el.scrollHeight - el.scrollTop - el.clientHeight <= END_SLACK_PX;
    const all = el.querySelectorAll<HTMLElement>(".msg");
    const lastEl = all[all.length - 1];
    const box = el.getBoundingClientRect();
    const r = lastEl?.getBoundingClientRect();
    const newestOnScreen = !!r && r.bottom > box.top && r.top < box.bottom;
    Object.assign(snap.current, { scrollHeight: el.scrollHeight, scrollTop: el.scrollTop, atEnd });
    const view = app.viewport.get();
    if (view.atEnd !== atEnd || view.newestOnScreen !== newestOnScreen) app.viewport.set({ atEnd, newestOnScreen });
    if (atEnd) setPill(false);
    if (el.scrollTop < OLDER_AT_PX) void app.timeline.loadOlder();
  }, [app]);

  // Keeps the reader where they are: older pages grow the top without moving the view, and
  // new messages follow the reader only when they were already at the end. What the reader
  // sends brings the list to it wherever they were.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const before = snap.current;
    const sent = unsynced.length > before.unsynced || (last !== undefined && last > (before.lastSeq ?? -1) && newestIsOwn);
    if (before.conversationId !== t.conversationId || before.lastSeq === undefined || sent) {
      el.scrollTop = el.scrollHeight;
      setPill(false);
    } else {
      if (first !== before.firstSeq) el.scrollTop = before.scrollTop + (el.scrollHeight - before.scrollHeight);
      if (last !== before.lastSeq) {
        if (before.atEnd) el.scrollTop = el.scrollHeight;
        else setPill(true);
      }
    }
    snap.current = { ...snap.current, conversationId: t.conversationId, firstSeq: first, lastSeq: last, unsynced: unsynced.length };
    measure();
  }, [t.conversationId, first, last, messages.length, unsynced.length, newestIsOwn, measure]);

  // The space around the list changes without a scroll (the receipt line, the quote bar, a send
  // error, the search panel, the window's size): a reader at the end stays at the end.
  useEffect(() => {
    const el = scroller.current;
    if (!el || !content.current || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (snap.current.atEnd) el.scrollTop = el.scrollHeight;
      measure();
    });
    observer.observe(el);
    observer.observe(content.current);
    return () => observer.disconnect();
  }, [measure]);

  // A message shown on request comes into view and takes the focus, so the keyboard goes on
  // from there.
  useLayoutEffect(() => {
    if (t.highlight === null) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-seq="${t.highlight}"]`);
    if (!el) return;
    setActive(t.highlight);
    el.scrollIntoView({ block: "center" });
    el.focus({ preventScroll: true });
    measure();
  }, [t.highlight, measure]);

  const conversation = app.conversation(t.conversationId);
  const subject = conversation
    ? receiptSubject({
        conversation,
        messages,
        selfId,
        recalled: chat.recalled,
        loadedCurrent: true,
        atEnd: true,
        newestOnScreen: true,
        attentive: true,
        receiptsEnabled: chat.directory.read_receipts,
        connected: !chat.reconnecting,
        reportedThrough: 0,
        reportedViewed: null,
        receipt: null,
      })
    : null;
  const shownReceipt =
    subject && subject.sender.id === selfId && receipts.receipt?.seq === subject.seq ? receipts.receipt : null;
  const focusSeq = active !== null && messages.some((m) => m.seq === active) ? active : last;

  function actionsFor(message: Message): MenuAction[] {
    const list: MenuAction[] = [];
    const gone = isRecalled(message, chat.recalled);
    list.push({
      label: "Quote",
      test: "menu-quote",
      run: () => {
        app.composer.quote(message);
        onQuote();
      },
    });
    if (!gone && message.text) {
      list.push({
        label: "Copy text",
        test: "menu-copy",
        run: () => void copyText(message.text ?? "").then((copied) => app.showToast(copied ? "Copied" : "The text could not be copied.")),
      });
    }
    if (canRecall(message, selfId, app.serverNow(), chat.recalled)) {
      list.push({
        label: "Recall",
        test: "menu-recall",
        confirm: "Recall this message for everyone?",
        run: () => void app.timeline.recall(message.seq),
      });
    }
    list.push({
      label: "Hide",
      test: "menu-hide",
      confirm: "Hide this message on this device? It cannot be shown again.",
      run: () => {
        // The focus goes on to the message that takes its place in the list, or the one before.
        const index = messages.findIndex((m) => m.seq === message.seq);
        const next = messages[index + 1] ?? messages[index - 1];
        void app.timeline.hide(message.seq).then((hidden) => hidden && next && focusMessage(next.seq));
      },
    });
    return list;
  }

  function focusMessage(seq: number) {
    setActive(seq);
    scroller.current?.querySelector<HTMLElement>(`[data-seq="${seq}"]`)?.focus();
  }

  function onKey(e: JSX.TargetedKeyboardEvent<HTMLDivElement>, message: Message) {
    const index = messages.findIndex((m) => m.seq === message.seq);
    const go = (i: number) => {
      const target = messages[Math.max(0, Math.min(messages.length - 1, i))];
      if (target) focusMessage(target.seq);
    };
    if (e.key === " " && choosing && choosable(message, chat.recalled)) app.ai.toggleMessage(message.seq);
    else if (e.key === "ArrowUp") go(index - 1);
    else if (e.key === "ArrowDown") go(index + 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(messages.length - 1);
    else if (e.key === "Enter" || e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      const r = e.currentTarget.getBoundingClientRect();
      setMenu({ message, at: { x: r.left + 24, y: r.top + 24 } });
    } else return;
    e.preventDefault();
  }

  let previous: Message | undefined;
  const now = app.serverNow();
  return (
    <div class="timeline-wrap">
      <div
        class="timeline"
        ref={scroller}
        onScroll={measure}
        role="log"
        aria-label="Messages"
        aria-busy={t.loading}
        data-test="timeline"
      >
        <div class="timeline-content" ref={content}>
          {t.loadingOlder && <p class="older muted">Loading older messages…</p>}
          {!t.hasMore && !t.loading && messages.length > 0 && <p class="older muted">This is the beginning of the conversation.</p>}
          {t.error && messages.length === 0 && <p class="error" role="alert">{t.error}</p>}
          {!t.loading && !t.error && messages.length === 0 && unsynced.length === 0 && <p class="older muted">No messages yet. Say hello.</p>}
          {messages.map((m) => {
            const newDay = !previous || !sameDay(previous.created_at, m.created_at);
            const showSender = newDay || previous?.sender.id !== m.sender.id || m.created_at - (previous?.created_at ?? 0) > RUN_MS;
            previous = m;
            return (
              <Fragment key={m.seq}>
                {newDay && (
                  <div class="day" role="separator">
                    <span>{dayLabel(m.created_at, now)}</span>
                  </div>
                )}
                <MessageItem
                  message={m}
                  own={m.sender.id === selfId}
                  showSender={showSender}
                  directory={chat.directory}
                  recalled={chat.recalled}
                  quoted={m.reply_to !== undefined && !isRecalled(m, chat.recalled) ? app.timeline.quoted(m.reply_to) : undefined}
                  receipt={shownReceipt && shownReceipt.seq === m.seq ? shownReceipt : null}
                  selfId={selfId}
                  focusable={m.seq === focusSeq}
                  highlighted={t.highlight === m.seq}
                  onOpenQuote={(seq) => void app.timeline.reveal(seq)}
                  onMenu={(message, at) => setMenu({ message, at })}
                  onKeyDown={onKey}
                  choice={
                    choosing && choosable(m, chat.recalled)
                      ? { chosen: selected.includes(m.seq), toggle: () => app.ai.toggleMessage(m.seq) }
                      : undefined
                  }
                />
              </Fragment>
            );
          })}
          {unsynced.map((u) => (
            <UnsyncedItem
              key={u.nonce}
              item={u}
              directory={chat.directory}
              recalled={chat.recalled}
              selfId={selfId}
              onOpenQuote={(seq) => void app.timeline.reveal(seq)}
            />
          ))}
        </div>
      </div>
      {pill && (
        <button
          type="button"
          class="pill"
          onClick={() => {
            const el = scroller.current;
            if (el) el.scrollTop = el.scrollHeight;
            setPill(false);
          }}
          data-test="new-messages"
        >
          <Icon name="down" size={16} /> New messages
        </button>
      )}
      {menu && (
        <MessageMenu
          at={menu.at}
          actions={actionsFor(menu.message)}
          onClose={() => {
            setMenu(null);
            scroller.current?.querySelector<HTMLElement>(`[data-seq="${menu.message.seq}"]`)?.focus();
          }}
        />
      )}
    </div>
  );
}
