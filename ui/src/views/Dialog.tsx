import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";

interface Props {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
  test?: string;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * A modal sheet. Focus moves into it and stays there while it is open and returns where it
 * was when it closes; Escape is handled once for the whole page (the top dialog closes).
 */
/**
 * A body with nothing in it to focus can still be scrolled from the keyboard: it takes the focus
 * itself then (a finished transfer list, say), and gives that up once it holds a control.
 */
function useScrollableByKeyboard(body: { current: HTMLElement | null }) {
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const update = () => {
      const reachable = el.querySelector(FOCUSABLE) === null;
      if (reachable !== (el.getAttribute("tabindex") === "0")) {
        if (reachable) el.setAttribute("tabindex", "0");
        else el.removeAttribute("tabindex");
      }
    };
    update();
    const observer = new MutationObserver(update);
    observer.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "tabindex", "href"] });
    return () => observer.disconnect();
  }, []);
}

export function Dialog({ title, onClose, children, wide, test }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  useScrollableByKeyboard(body);
  // Taken while rendering: once the dialog is up the page behind is inert and has let go of focus.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  useEffect(() => {
    const box = ref.current;
    const first =
      box?.querySelector<HTMLElement>("[data-autofocus]") ??
      box?.querySelector<HTMLElement>(`.dialog-body :is(${FOCUSABLE})`) ??
      box?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box)?.focus();
    // The page behind is inert until this dialog is gone; focus can return only after that.
    return () => void setTimeout(() => before?.isConnected && before.focus(), 0);
  }, []);

  function trap(event: KeyboardEvent) {
    if (event.key !== "Tab" || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => e.offsetParent !== null);
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class={wide ? "dialog wide" : "dialog"}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        ref={ref}
        onKeyDown={trap}
        data-test={test}
      >
        <header class="dialog-head">
          <h2>{title}</h2>
          <button type="button" class="icon-button" aria-label="Close" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        <div class="dialog-body" ref={body}>
          {children}
        </div>
      </div>
    </div>
  );
}
