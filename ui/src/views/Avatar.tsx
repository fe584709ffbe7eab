import { useEffect, useState } from "preact/hooks";
import { mediaUrl } from "../channel";
import { initials } from "../format/text";
import type { AvatarPlace } from "../state/directory_view";

/** A calm colour per name, so that initials are told apart at a glance. */
function hue(name: string): number {
  let h = 0;
  for (const ch of name) h = (h * 31 + (ch.codePointAt(0) ?? 0)) % 360;
  return h;
}

export function profileImageUrl(userId: string, imageId: string): string {
  return mediaUrl(`profile_${userId}_${imageId}`);
}

interface Props {
  place: AvatarPlace;
  size?: number;
  /** A picture of its own (the saved account's thumbnail, as a blob URL). */
  src?: string | null;
}

export function Avatar({ place, size = 40, src }: Props) {
  const url = src ?? (place.userId && place.imageId ? profileImageUrl(place.userId, place.imageId) : null);
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [url]);
  const style = { width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.4)}px`, "--avatar-hue": hue(place.name) };
  return (
    <span class="avatar" style={style} aria-hidden="true">
      {url && !broken ? <img src={url} alt="" onError={() => setBroken(true)} /> : initials(place.name)}
    </span>
  );
}
