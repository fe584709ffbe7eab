import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export interface MenuAction {
  label: string;
  run: () => void;
  /** Asks once more before acting: the action cannot be undone. */
  confirm?: string;
  test?: string;
}

interface Props {
  at: { x: number; y: number };
  actions: MenuAction[];
  onClose: () => void;
}

/** The actions of one message, at the pointer or under the message; arrow keys move. */
export function MessageMenu({ at, actions, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const [confirming, setConfirming] = useState<MenuAction | null>(null);
  const [pos, setPos] = useState(at);

  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const r = box.getBoundingClientRect();
    setPos({
      x: Math.max(8, Math.min(at.x, window.innerWidth - r.width - 8)),
      y: Math.max(8, Math.min(at.y, window.innerHeight - r.height - 8)),
    });
  }, [at.x, at.y, confirming]);

  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("button")?.focus();
  }, [confirming]);

  useEffect(() => {
    const away = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onClose();
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [onClose]);

  function keys(e: KeyboardEvent) {
    const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      items[(index + step + items.length) % items.length]?.focus();
    } else if (e.key === "Tab") {
      onClose();
    }
  }

  function choose(action: MenuAction) {
    if (action.confirm && confirming !== action) {
      setConfirming(action);
      return;
    }
    onClose();
    action.run();
  }

  return (
    <div class="menu" role="menu" ref={ref} style={{ left: `${pos.x}px`, top: `${pos.y}px` }} onKeyDown={keys}>
      {confirming ? (
        <>
          <p class="menu-note">{confirming.confirm}</p>
          <button type="button" role="menuitem" class="danger" onClick={() => choose(confirming)} data-test="menu-confirm">
            {confirming.label}
          </button>
          <button type="button" role="menuitem" onClick={onClose}>
            Cancel
          </button>
        </>
      ) : (
        actions.map((a) => (
          <button type="button" role="menuitem" key={a.label} onClick={() => choose(a)} data-test={a.test}>
            {a.label}
          </button>
        ))
      )}
    </div>
  );
}
