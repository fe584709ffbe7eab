import type { Directory, Uuid } from "../../records";
import type { PrivateRoomSummary } from "../../private/records";
import { displayName } from "../../format/names";
import type { Answer } from "../../state/private_rooms";
import { Line } from "../Line";

/** How a conversation this window does not know by name is spoken of. */
export const SHARED_CONVERSATION = "a conversation you share";

interface Props {
  room: PrivateRoomSummary;
  answer: Answer | null;
  directory: Directory;
  /** The conversation the room belongs to, by its title; null when it has none or it is unknown here. */
  conversation: string | null;
  selfId: Uuid;
  onAnswer: (accept: boolean) => void;
  /** The invitation window's own layout. */
  compact?: boolean;
}

/**
 * A pending private invitation: who invites, to which conversation, and the two answers. It
 * never takes the focus: it arrives while the person is doing something else.
 */
export function InvitationCard({ room, answer, directory, conversation, selfId, onAnswer, compact }: Props) {
  const mine = answer?.id === room.id ? answer : null;
  const busy = mine?.busy ?? false;
  const host = displayName(room.host, directory);
  // Where this account is not known (the invitation window is not told it), the invitees are
  // named all together rather than guessing which of them is the reader.
  const others = (selfId ? room.invited.filter((u) => u.id !== selfId) : room.invited).map((u) => displayName(u, directory));
  return (
    <section
      class={compact ? "invitation-card compact private-tint" : "invitation-card private-tint"}
      aria-label="Private room invitation"
      aria-live="polite"
      data-test="invitation"
      data-room={room.id}
    >
      <p class="invitation-kicker">Private room</p>
      <p class="invitation-who" data-test="invitation-who">
        <strong><Line text={host} /></strong> invites you to a private room
      </p>
      <p class="invitation-where muted" data-test="invitation-conversation">
        {conversation !== null ? <>In <Line class="invitation-title" text={conversation} /></> : "Not part of a conversation"}
      </p>
      {others.length > 0 && (
        <p class="invitation-others muted" data-test="invitation-others">
          {selfId ? "Also invited" : "Invited"}: {others.map((name, i) => (
            <span key={i}>
              {i > 0 && ", "}
              <Line text={name} />
            </span>
          ))}
        </p>
      )}
      {mine?.error && (
        <p class="error" role="alert" data-test="invitation-error">
          {mine.error}
        </p>
      )}
      {mine?.accepted ? (
        <p class="invitation-done" role="status" data-test="invitation-accepted">
          Accepted. Joining…
        </p>
      ) : (
        <div class="invitation-actions">
          <button type="button" class="primary small" disabled={busy} onClick={() => onAnswer(true)} data-test="invitation-accept">
            Accept
          </button>
          <button type="button" class="small" disabled={busy} onClick={() => onAnswer(false)} data-test="invitation-decline">
            Decline
          </button>
        </div>
      )}
    </section>
  );
}
