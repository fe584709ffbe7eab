// A password or key field. Under the shell its text is typed into the shell itself: while the
// field has the focus the shell takes the keys that would type into it, so the engine never has
// the characters, and the input holds one placeholder a character, as told by the shell; the
// secret call then names the field (bridge.ts, `Secret`). Where the channel has no secret fields
// (page tests, a plain browser) it is an ordinary password input whose text is sent itself.
import { useEffect, useMemo, useRef } from "preact/hooks";
import type { Secret } from "../bridge";
import type { SecretFieldState } from "../channel";
import { useApp } from "./hooks";

/** What the input holds for each character the shell has. */
export const SECRET_PLACEHOLDER = "\u2022";

export interface SecretField {
  ref: { current: HTMLInputElement | null };
  /** Handlers for the input element. */
  props: Record<string, (event: Event) => void>;
  /** The secret for a call: the field's name for the shell, or the input's text. */
  secret(): Secret;
  /** Empties the field: the input, and what the shell holds for it. */
  clear(): void;
}

export function useSecretField(name: string): SecretField {
  const app = useApp();
  const fields = app.bridge.secretFields;
  const ref = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!fields) return;
    const stop = app.bridge.onSecretField((state) => state.field === name && show(ref.current, state));
    return () => {
      stop();
      void fields.blur(name);
      void fields.clear(name);
    };
  }, [fields, name]);

  return useMemo<SecretField>(() => {
    if (!fields) {
      const plain: SecretField = {
        ref,
        props: {},
        secret: () => ref.current?.value ?? "",
        clear: () => {
          if (ref.current) ref.current.value = "";
        },
      };
      return plain;
    }
    // The shell takes the keys from the moment it answers; a click moves the focus anew, so the
    // field says so again for each (the shell stops taking keys at every click).
    const take = () => {
      const input = ref.current;
      if (!input) return;
      input.dataset.secretTyping = "false";
      void fields.focus(name).then((state) => {
        if (state && document.activeElement === input) {
          show(input, state);
          input.dataset.secretTyping = "true";
        }
      });
    };
    return {
      ref,
      props: {
        onFocus: take,
        onMouseDown: () => {
          if (document.activeElement === ref.current) take();
        },
        onBlur: () => {
          if (ref.current) ref.current.dataset.secretTyping = "false";
          void fields.blur(name);
        },
        // Nothing of the engine's own typing, pasting or dropping lands here: that would be the
        // secret in the page.
        onBeforeInput: (event) => event.preventDefault(),
        onPaste: (event) => event.preventDefault(),
        onDrop: (event) => event.preventDefault(),
        // An input emptied from outside (a script, a driver's clear) empties the shell's text.
        onInput: (event) => {
          const input = event.currentTarget as HTMLInputElement;
          if (shown.has(input)) return;
          if (input.value === "") void fields.clear(name);
          else input.value = SECRET_PLACEHOLDER.repeat(lengths.get(input) ?? 0);
        },
      },
      secret: () => ({ field: name }),
      clear: () => {
        if (ref.current) {
          ref.current.value = "";
          lengths.set(ref.current, 0);
        }
        void fields.clear(name);
      },
    };
  }, [fields, name]);
}

// The length the shell last told of each field's input, and the inputs whose own `input` event
// is being sent by show() (not a change from outside).
const lengths = new WeakMap<HTMLInputElement, number>();
const shown = new WeakSet<HTMLInputElement>();

function show(input: HTMLInputElement | null, state: SecretFieldState) {
  if (!input) return;
  lengths.set(input, state.length);
  const text = SECRET_PLACEHOLDER.repeat(state.length);
  if (input.value !== text) {
    input.value = text;
    // For the form's own handlers (a changed field), as typing would.
    shown.add(input);
    try {
      input.dispatchEvent(new Event("input", { bubbles: true }));
    } finally {
      shown.delete(input);
    }
  }
  if (document.activeElement !== input) return;
  if (state.selected) input.select();
  else input.setSelectionRange(text.length, text.length);
}
