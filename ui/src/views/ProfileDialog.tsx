import { useEffect, useState } from "preact/hooks";
import type { Profile, Uuid } from "../records";
import { displayName } from "../format/names";
import { Avatar, profileImageUrl } from "./Avatar";
import { Dialog } from "./Dialog";
import { useAction, useApp, useStore } from "./hooks";
import { messageContact } from "./PeopleDialog";
import { Line } from "./Line";

const RELATION_TEXT: Record<Profile["relation"], string> = {
  own: "This is you",
  contact: "Contact",
  incoming: "Wants to be your contact",
  outgoing: "Contact request sent",
  stranger: "Not a contact",
};

export function ProfileDialog({ userId, onClose }: { userId: Uuid; onClose: () => void }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let live = true;
    void app.attempt(() => app.bridge.profile(userId)).then((outcome) => {
      if (!live) return;
      if (outcome.ok) setProfile(outcome.value);
      else setError(outcome.message);
    });
    return () => {
      live = false;
    };
  }, [app, userId, generation]);

  /** After a change the profile is read again, and the directory follows with a pass. */
  const changed = () => {
    app.chat.syncNow();
    setGeneration((g) => g + 1);
  };

  const title = profile ? displayName(profile.user, directory) : "Profile";
  return (
    <Dialog title={title} onClose={onClose} test="profile-dialog">
      {!profile && !error && <p class="muted">Loading…</p>}
      {error && !profile && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {profile && <ProfileBody profile={profile} onChanged={changed} onClose={onClose} />}
    </Dialog>
  );
}

function ProfileBody({ profile, onChanged, onClose }: { profile: Profile; onChanged: () => void; onClose: () => void }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const { busy, error, setError, run } = useAction();
  const { user, relation } = profile;

  const act: Act = async (work, after = onChanged) => {
    await run(work, after);
  };

  const pending = directory.pending_contacts.find((p) => p.user.id === user.id);
  return (
    <div class="profile" data-test="profile">
      <div class="cover" style={profile.cover ? { backgroundImage: `url("${profileImageUrl(user.id, profile.cover)}")` } : undefined} />
      <div class="profile-head">
        <Avatar place={{ name: displayName(user, directory), userId: user.id, imageId: profile.avatar ?? undefined }} size={72} />
        <div>
          <strong class="profile-name"><Line text={displayName(user, directory)} /></strong>
          <div class="muted">@<Line text={user.handle} /></div>
          <div class="relation">{RELATION_TEXT[relation]}</div>
        </div>
      </div>
      {relation !== "own" && profile.bio && <p class="bio">{profile.bio}</p>}

      {relation === "own" && <OwnProfile profile={profile} busy={busy} act={act} onChanged={onChanged} />}
      {relation === "contact" && (
        <>
          <div class="dialog-actions start">
            <button
              type="button"
              class="primary small"
              disabled={busy}
              onClick={() => void messageContact(app, user.id).then((failure) => failure && setError(failure))}
            >
              Message
            </button>
          </div>
          <Notes userId={user.id} initial={profile.notes} busy={busy} act={act} />
          <RemoveContact busy={busy} onRemove={() => act(() => app.bridge.removeContact(user.id), () => { app.chat.syncNow(); onClose(); })} />
        </>
      )}
      {relation === "incoming" && (
        <>
          {pending?.greeting && <p class="greeting">{pending.greeting}</p>}
          <div class="dialog-actions start">
            <button type="button" class="primary small" disabled={busy} onClick={() => void act(() => app.bridge.respondContact(user.id, true, pending?.request_id))}>
              Accept
            </button>
            <button type="button" class="small" disabled={busy} onClick={() => void act(() => app.bridge.respondContact(user.id, false, pending?.request_id))}>
              Decline
            </button>
          </div>
        </>
      )}
      {relation === "outgoing" && (
        <div class="dialog-actions start">
          <button type="button" class="small" disabled={busy} onClick={() => void act(() => app.bridge.removeContact(user.id))}>
            Withdraw request
          </button>
        </div>
      )}
      {relation === "stranger" && <AddContact userId={user.id} busy={busy} act={act} />}
      {error && (
        <p class="error" role="alert" data-test="profile-error">
          {error}
        </p>
      )}
    </div>
  );
}

type Act = (work: () => Promise<unknown>, after?: () => void) => Promise<void>;

function AddContact({ userId, busy, act }: { userId: Uuid; busy: boolean; act: Act }) {
  const app = useApp();
  const [greeting, setGreeting] = useState("");
  return (
    <form
      class="form"
      onSubmit={(e) => {
        e.preventDefault();
        void act(() => app.bridge.addContact(userId, greeting));
      }}
    >
      <label>
        <span>Greeting</span>
        <textarea rows={2} maxLength={200} value={greeting} onInput={(e) => setGreeting(e.currentTarget.value)} data-test="greeting" />
      </label>
      <button type="submit" class="primary" disabled={busy} data-test="add-contact">
        Add contact
      </button>
    </form>
  );
}

function Notes({ userId, initial, busy, act }: { userId: Uuid; initial: Profile["notes"]; busy: boolean; act: Act }) {
  const app = useApp();
  const [remark, setRemark] = useState(initial?.remark ?? "");
  const [info, setInfo] = useState(initial?.contact_info ?? "");
  const [saved, setSaved] = useState(false);
  return (
    <form
      class="form"
      onSubmit={(e) => {
        e.preventDefault();
        setSaved(false);
        void act(
          () => app.bridge.setContactNotes(userId, { remark, contact_info: info }),
          () => {
            setSaved(true);
            app.chat.syncNow();
          },
        );
      }}
    >
      <h3 class="section-title">Your notes</h3>
      <label>
        <span>Remark (shown instead of the handle)</span>
        <input type="text" maxLength={64} value={remark} onInput={(e) => setRemark(e.currentTarget.value)} data-test="remark" />
      </label>
      <label>
        <span>Contact details</span>
        <textarea rows={3} maxLength={300} value={info} onInput={(e) => setInfo(e.currentTarget.value)} data-test="contact-info" />
      </label>
      <div class="dialog-actions start">
        <button type="submit" class="small" disabled={busy} data-test="save-notes">
          Save notes
        </button>
        {saved && <span class="muted" role="status">Saved</span>}
      </div>
    </form>
  );
}

function RemoveContact({ busy, onRemove }: { busy: boolean; onRemove: () => void }) {
  const [sure, setSure] = useState(false);
  return (
    <div class="dialog-actions start">
      {sure ? (
        <>
          <button type="button" class="danger small" disabled={busy} onClick={onRemove} data-test="remove-contact-confirm">
            Remove for good
          </button>
          <button type="button" class="small" onClick={() => setSure(false)}>
            Keep
          </button>
        </>
      ) : (
        <button type="button" class="small" onClick={() => setSure(true)} data-test="remove-contact">
          Remove contact
        </button>
      )}
    </div>
  );
}

function OwnProfile({ profile, busy, act, onChanged }: { profile: Profile; busy: boolean; act: Act; onChanged: () => void }) {
  const app = useApp();
  const [bio, setBio] = useState(profile.bio ?? "");
  const [saved, setSaved] = useState(false);

  const [changing, setChanging] = useState<"avatar" | "cover" | null>(null);
  const [changed, setChanged] = useState<"avatar" | "cover" | null>(null);

  function pick(kind: "avatar" | "cover", input: HTMLInputElement) {
    const file = input.files?.[0];
    if (!file) return;
    setChanging(kind);
    setChanged(null);
    void act(async () => {
      try {
        return await app.bridge.setProfileImage(kind, new Uint8Array(await file.arrayBuffer()));
      } finally {
        setChanging(null);
        // The same file may be chosen again after a failure.
        input.value = "";
      }
    }, () => {
      setChanged(kind);
      onChanged();
    });
  }

  return (
    <>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          setSaved(false);
          void act(() => app.bridge.setBio(bio), () => setSaved(true));
        }}
      >
        <label>
          <span>Bio</span>
          <textarea rows={3} value={bio} onInput={(e) => setBio(e.currentTarget.value)} data-test="bio" />
        </label>
        <div class="dialog-actions start">
          <button type="submit" class="small" disabled={busy} data-test="save-bio">
            Save bio
          </button>
          {saved && <span class="muted" role="status">Saved</span>}
        </div>
      </form>
      <div class="dialog-actions start" role="group" aria-label="Pictures">
        <label class={busy ? "button small disabled" : "button small"}>
          {changing === "avatar" ? "Changing avatar…" : "Change avatar"}
          <input type="file" accept="image/png,image/jpeg,image/gif,image/webp,image/bmp" class="visually-hidden" disabled={busy}
            onChange={(e) => pick("avatar", e.currentTarget)} data-test="avatar-input" />
        </label>
        <label class={busy ? "button small disabled" : "button small"}>
          {changing === "cover" ? "Changing cover…" : "Change cover"}
          <input type="file" accept="image/png,image/jpeg,image/gif,image/webp,image/bmp" class="visually-hidden" disabled={busy}
            onChange={(e) => pick("cover", e.currentTarget)} data-test="cover-input" />
        </label>
        {changed && (
          <span class="muted" role="status" data-test="picture-changed">
            {changed === "avatar" ? "Avatar changed" : "Cover changed"}
          </span>
        )}
      </div>
    </>
  );
}
