import { phaseWords, roomTitle } from "../../private/words";
import { useApp, useStore } from "../hooks";
import { Icon } from "../icons";

/** Private chat above the conversations, in its own colour: the way to nearby devices and QR joins, and this device's rooms. */
export function PrivateRooms() {
  const app = useApp();
  const { rooms } = useStore(app.privateRooms.state);
  const openId = useStore(app.privateRoom.state).id;
  const { directory } = useStore(app.chat.state);
  return (
    <section class="private-rooms" aria-label="Private rooms">
      <div class="private-rooms-head">
        <h2 class="section-title">Private rooms</h2>
        <button type="button" class="icon-button small" aria-label="Nearby devices" title="Nearby devices"
          onClick={() => app.openDialog({ kind: "private", tab: "nearby" })} data-test="private-chat">
          <Icon name="nearby" size={18} />
        </button>
        <button type="button" class="icon-button small" aria-label="Join by QR code" title="Join by QR code"
          onClick={() => app.openDialog({ kind: "private", tab: "join" })} data-test="private-join">
          <Icon name="qr" size={18} />
        </button>
      </div>
      {rooms.length > 0 && (
        <ul data-test="private-rooms">
          {rooms.map((room) => {
            const open = room.id === openId;
            const phase = phaseWords(room.phase, room.hosted);
            return (
              <li key={room.id}>
                <button
                  type="button"
                  class={open ? "row private-row open" : "row private-row"}
                  aria-current={open ? "true" : undefined}
                  onClick={() => app.openPrivateRoom(room.id)}
                  data-test="private-room-row"
                  data-room={room.id}
                >
                  <span class="private-mark" aria-hidden="true">
                    <Icon name="nearby" />
                  </span>
                  <span class="row-main">
                    <span class="row-title">{roomTitle(room, (id) => app.conversation(id), directory, app.selfId())}</span>
                    <span class="row-preview">{room.hosted ? `${phase.label}, hosted here` : phase.label}</span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
