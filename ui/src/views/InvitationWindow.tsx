// The small window labelled "private-invitation" shows only the pending private invitation.
// Private chat arrives with a later step; until then this window has nothing to show.
export function InvitationWindow() {
  return (
    <main class="invitation" data-test="invitation-window">
      <img src="icon.svg" alt="" width={40} height={40} />
      <p class="muted">No private invitation is waiting.</p>
    </main>
  );
}
