import { useEffect, useRef, useState } from "preact/hooks";
import { fullTime } from "../format/time";
import type { GroupInvite, Uuid } from "../records";
import { copyText } from "./clipboard";
import { Dialog } from "./Dialog";
import { useAction, useApp } from "./hooks";

export function InviteDialog({ conversationId, onClose }: { conversationId: Uuid; onClose: () => void }) {
  const app = useApp();
  const [invite, setInvite] = useState<GroupInvite | null>(null);
  const { busy, error, run } = useAction();
  const field = useRef<HTMLInputElement>(null);

  const create = () => run(() => app.bridge.groupInvite(conversationId), setInvite);

  useEffect(() => void create(), [conversationId]);
  useEffect(() => field.current?.select(), [invite]);

  return (
    <Dialog title="Invite code" onClose={onClose} test="invite-dialog">
      <p>Anyone with this code can join the group. Share it with the people you want to invite.</p>
      {busy && !invite && <p class="muted">Creating a code…</p>}
      {invite && (
        <div class="form">
          <input ref={field} type="text" readOnly value={invite.code} aria-label="Invite code" class="code" data-test="invite-code" />
          <p class="muted">Works until {fullTime(invite.expires_at)}.</p>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      <div class="dialog-actions">
        <button type="button" class="small" disabled={busy} onClick={() => void create()}>
          New code
        </button>
        {invite && (
          <button
            type="button"
            class="primary small"
            onClick={() => {
              void copyText(invite.code);
            }}
          >
            Copy
          </button>
        )}
      </div>
    </Dialog>
  );
}
