import type { JSX, RefObject } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { findLinks } from "../format/links";
import { shownLine } from "../format/text";
import { dayLabel, sameDay } from "../format/time";
import type { Message } from "../records";
import { placeOutgoing, type Outgoing } from "../state/outbox";
import { receiptSubject } from "../state/receipts";
import { canRecall } from "../state/timeline";
import { copyText } from "./clipboard";
import { Icon } from "./icons";
import { useApp, useStore, useStoreValue } from "./hooks";
import { MessageItem, OutgoingItem, choosable, isRecalled } from "./MessageItem";
import { MessageMenu, type MenuAction } from "./MessageMenu";
import { INDEX_ATTRIBUTE, useFocusWhenDrawn, useWindowed } from "./windowed";

const END_SLACK_PX = 100;
const OLDER_AT_PX = 240;
/** How close to the end of a run read far back the next newer page is read. */
const NEWER_AT_PX = 240;
/** Messages by one sender within this span are shown as one run. */
const RUN_MS = 5 * 60 * 1000;
/** A message's height before it is measured, and how far beyond the view messages are drawn. */
const MESSAGE_ESTIMATE_PX = 64;
const TIMELINE_OVERSCAN_PX = 900;

interface Seen {
  conversationId: string | null;
  lastSeq: number | undefined;
  /** Messages written here and shown until their synced copies arrive. */
  unsynced: number;
}

/**
 * The open conversation's messages. Only those on screen, and some more around them, are in the
 * document: older pages come in above without the rest being drawn again, and the reader's
 * place is kept by the message at the top of the view.
 */
export function Timeline({ onQuote }: { onQuote: () => void }) {
  const app = useApp();
  const t = useStore(app.timeline.state);
  const chat = useStore(app.chat.state);
  const receipts = useStore(app.receipts.state);
  const { atEnd } = useStore(app.viewport);
  // Of the AI request only what the list shows: whether messages are chosen, and which.
  const choosing = useStoreValue(app.ai.state, () => app.ai.selecting());
  const selected = useStoreValue(app.ai.state, (s) => s.selected);
  const selfId = app.selfId();
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const seen = useRef<Seen>({ conversationId: null, lastSeq: undefined, unsynced: 0 });
  const [pill, setPill] = useState(false);
  const [menu, setMenu] = useState<{ message: Message; at: { x: number; y: number }; link?: string } | null>(null);
  const [active, setActive] = useState<number | null>(null);
  const messages = t.messages;
  const outbox = useStore(app.outbox.state);
  const unsynced = useMemo(() => outbox.filter((u) => u.conversationId === t.conversationId), [outbox, t.conversationId]);
  // Placed among the history's messages once they are there.
  const placed = useMemo(() => placeOutgoing(t.messages, t.loading ? [] : unsynced), [t.messages, t.loading, unsynced]);
  const last = messages[messages.length - 1]?.seq;
  const newestIsOwn = messages[messages.length - 1]?.sender.id === selfId;
  const keys = useMemo(() => messages.map((m) => m.seq), [messages]);
  const windowed = useWindowed(scroller, {
    keys,
    identity: t.conversationId,
    estimate: MESSAGE_ESTIMATE_PX,
    overscan: TIMELINE_OVERSCAN_PX,
    hold: "end",
    endSlack: END_SLACK_PX,
    endIsNewest: !t.hasNewer,
    keep: active,
  });
  const { start, end } = windowed.range;
  const wantFocus = useFocusWhenDrawn(scroller, () => report());

  /** Tells the rest of the page where the reader is, and reads older pages near the top. */
  const report = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const loaded = app.timeline.state.get();
    // Far back, neither the end of the loaded run nor its last message is the conversation's.
    const atEnd = windowed.atEnd() && !loaded.hasNewer;
    const newest = loaded.hasNewer ? undefined : loaded.messages.at(-1)?.seq;
    const newestEl = newest === undefined ? null : el.querySelector<HTMLElement>(`[data-seq="${newest}"]`);
    const box = el.getBoundingClientRect();
    const r = newestEl?.getBoundingClientRect();
    const newestOnScreen = !!r && r.bottom > box.top && r.top < box.bottom;
    const view = app.viewport.get();
    if (view.atEnd !== atEnd || view.newestOnScreen !== newestOnScreen) app.viewport.set({ atEnd, newestOnScreen });
    if (atEnd) setPill(false);
    if (el.scrollTop < OLDER_AT_PX) void app.timeline.loadOlder();
    if (loaded.hasNewer && el.scrollHeight - el.scrollTop - el.clientHeight < NEWER_AT_PX) void app.timeline.loadNewer();
  }, [app, windowed]);

  const onScroll = () => {
    windowed.onScroll();
    report();
  };

  // New messages follow the reader only when they were already at the end; what the reader
  // sends brings the list to it wherever they were. Older pages are placed by the window.
  useLayoutEffect(() => {
    const before = seen.current;
    const sent = unsynced.length > before.unsynced || (last !== undefined && last > (before.lastSeq ?? -1) && newestIsOwn);
    if (before.conversationId !== t.conversationId || before.lastSeq === undefined || sent) {
      // What the reader sends shows at the newest, wherever they were reading.
      if (sent && t.hasNewer) void app.timeline.latest();
      windowed.toEnd();
      setPill(false);
    } else if (last !== before.lastSeq && !windowed.atEnd()) {
      setPill(true);
    }
    seen.current = { conversationId: t.conversationId, lastSeq: last, unsynced: unsynced.length };
    report();
  }, [app, t.conversationId, t.hasNewer, last, messages.length, unsynced.length, newestIsOwn, report, windowed]);

  // The space around the list changes without a scroll (the receipt line, the quote bar, a send
  // error, the search panel, the window's size), or a drawn message takes its size (a picture):
  // the reader stays where they were.
  useEffect(() => {
    const el = scroller.current;
    if (!el || !content.current || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      windowed.remeasure();
      report();
    });
    observer.observe(el);
    observer.observe(content.current);
    return () => observer.disconnect();
  }, [report, windowed]);

  // A message shown on request comes into view and takes the focus, so the keyboard goes on
  // from there.
  useLayoutEffect(() => {
    if (t.highlight === null) return;
    setActive(t.highlight);
    wantFocus.current = `[data-seq="${t.highlight}"]`;
    windowed.reveal(t.highlight, "center");
  }, [t.highlight, windowed]);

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
  // The message in the Tab order: the one last moved to, while it is drawn, else the newest drawn.
  const drawnKeys = keys.slice(start, end);
  const focusSeq = active !== null && drawnKeys.includes(active) ? active : drawnKeys[drawnKeys.length - 1];

  function actionsFor(message: Message, over?: string): MenuAction[] {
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
      // The link the menu was opened over, else the message's first.
      const link = over ?? findLinks(shownLine(message.text))[0]?.url;
      if (link !== undefined) {
        list.push(
          { label: "Open link", test: "menu-open-link", run: () => app.openLink(link) },
          {
            label: "Copy link",
            test: "menu-copy-link",
            run: () => void copyText(link).then((copied) => app.showToast(copied ? "Link copied" : "The link could not be copied.")),
          },
        );
      }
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
    const el = scroller.current?.querySelector<HTMLElement>(`[data-seq="${seq}"]`);
    if (el) el.focus();
    else wantFocus.current = `[data-seq="${seq}"]`;
    windowed.reveal(seq, "nearest");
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

  const keyHandler = useRef(onKey);
  keyHandler.current = onKey;
  const onKeyDown = useCallback((e: JSX.TargetedKeyboardEvent<HTMLDivElement>, m: Message) => keyHandler.current(e, m), []);
  const onOpenQuote = useCallback((seq: number) => void app.timeline.reveal(seq), [app]);
  const onMenu = useCallback((message: Message, at: { x: number; y: number }, link?: string) => setMenu({ message, at, link }), []);

  const now = app.serverNow();
  const outgoingItem = (o: Outgoing) => (
    <div key={o.message.nonce} class="timeline-item">
      <OutgoingItem
        item={o}
        directory={chat.directory}
        recalled={chat.recalled}
        selfId={selfId}
        onOpenQuote={onOpenQuote}
        onRetry={() => void app.composer.retry(o.message.nonce)}
        onDelete={() => app.composer.discard(o.message.nonce)}
      />
    </div>
  );

  return (
    <div class="timeline-wrap">
      <div
        class="timeline"
        ref={scroller}
        onScroll={onScroll}
        role="log"
        // Only the messages on screen are in the document, so scrolling adds messages to it;
        // only a reader at the end hears what is added, which is then what is new.
        aria-live={atEnd ? undefined : "off"}
        aria-label="Messages"
        aria-busy={t.loading}
        data-test="timeline"
      >
        <div class="timeline-content" ref={content}>
          {t.loadingOlder && <p class="older muted">Loading older messages…</p>}
          {!t.hasMore && !t.loading && messages.length > 0 && <p class="older muted">This is the beginning of the conversation.</p>}
          {t.error && messages.length === 0 && <p class="error" role="alert">{t.error}</p>}
          {!t.loading && !t.error && messages.length === 0 && unsynced.length === 0 && <p class="older muted">No messages yet. Say hello.</p>}
          <div ref={windowed.spacer as RefObject<HTMLDivElement>} class="spacer" aria-hidden="true" style={{ height: `${windowed.before}px` }} />
          {messages.slice(start, end).map((m, i) => {
            const previous = messages[start + i - 1];
            const newDay = !previous || !sameDay(previous.created_at, m.created_at);
            const showSender = newDay || previous?.sender.id !== m.sender.id || m.created_at - (previous?.created_at ?? 0) > RUN_MS;
            return (
              <div key={m.seq} class="timeline-item" {...{ [INDEX_ATTRIBUTE]: start + i }}>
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
                  onOpenQuote={onOpenQuote}
                  onMenu={onMenu}
                  onKeyDown={onKeyDown}
                  choice={
                    choosing && choosable(m, chat.recalled)
                      ? { chosen: selected.includes(m.seq), toggle: () => app.ai.toggleMessage(m.seq) }
                      : undefined
                  }
                />
                {placed.after.get(m.seq)?.map(outgoingItem)}
              </div>
            );
          })}
          <div class="spacer" aria-hidden="true" style={{ height: `${windowed.after}px` }} />
          {t.loadingNewer && <p class="older muted">Loading newer messages…</p>}
          {!t.hasNewer && placed.end.map(outgoingItem)}
        </div>
      </div>
      {(pill || t.hasNewer) && (
        <button
          type="button"
          class="pill"
          onClick={() => {
            if (t.hasNewer) void app.timeline.latest();
            windowed.toEnd();
            setPill(false);
          }}
          data-test="new-messages"
        >
          <Icon name="down" size={16} /> {t.hasNewer && !pill ? "Newest messages" : "New messages"}
        </button>
      )}
      {menu && (
        <MessageMenu
          at={menu.at}
          actions={actionsFor(menu.message, menu.link)}
          onClose={() => {
            setMenu(null);
            scroller.current?.querySelector<HTMLElement>(`[data-seq="${menu.message.seq}"]`)?.focus();
          }}
        />
      )}
    </div>
  );
}
