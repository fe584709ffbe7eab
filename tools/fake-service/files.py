"""Shared files and profile images: chunked uploads, completion, chunk downloads,
deletion, and the byte stores that hold the contents (in memory, or in a folder beside
the state file)."""

import hashlib
import os

from wire import ServiceError, new_id

CHUNK = 1 << 20
MAX_ATTACHMENT_BYTES = 256 << 20
MAX_PROFILE_IMAGE_BYTES = 2 << 20
MAX_NAME_UTF16_UNITS = 255
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
IMAGE_KINDS = ("avatar", "cover")
FORBIDDEN_NAME_CHARS = set('<>:"/\\|?*')
RESERVED_NAMES = ({"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
                  | {f"{p}{d}" for p in ("COM", "LPT") for d in "123456789\u00b9\u00b2\u00b3"})
# Unicode's White_Space characters, which the client ignores at the end of a device name.
WHITE_SPACE = ("\t\n\v\f\r \u0085\u00a0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B))
               + "\u2028\u2029\u202f\u205f\u3000")


def is_control(c):
    return ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F


def ascii_upper(text):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in text)


def valid_file_name(name):
    """A name every desktop can save, by the rules the client applies to what it receives: at
    most 255 UTF-16 code units, no trailing space or dot, no control (C0 or C1) or reserved
    character, and no device name before the first dot."""
    try:
        units = len(name.encode("utf-16-le")) // 2
    except UnicodeEncodeError:  # a lone surrogate
        return False
    if not name or units > MAX_NAME_UTF16_UNITS or name[-1] in " .":
        return False
    if any(is_control(c) or c in FORBIDDEN_NAME_CHARS for c in name):
        return False
    return ascii_upper(name.split(".")[0].rstrip(WHITE_SPACE)) not in RESERVED_NAMES


def valid_digest(text):
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


class MemoryBlobs:
    def __init__(self):
        self.items = {}

    def size(self, name):
        item = self.items.get(name)
        return None if item is None else len(item)

    def write_at(self, name, offset, data):
        item = self.items.setdefault(name, bytearray())
        del item[offset:]
        item += data

    def read(self, name, offset, length):
        return bytes(self.items[name][offset:offset + length])

    def digest(self, name):
        return hashlib.sha256(self.items[name]).hexdigest()

    def put(self, name, data):
        self.items[name] = bytearray(data)

    def delete(self, name):
        self.items.pop(name, None)

    def clear(self):
        self.items.clear()


class FolderBlobs:
    """One file per blob; chunk writes are flushed to disk before they are acknowledged."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def size(self, name):
        try:
            return os.path.getsize(self._path(name))
        except FileNotFoundError:
            return None

    def write_at(self, name, offset, data):
        path = self._path(name)
        with open(path, "r+b" if os.path.exists(path) else "w+b") as f:
            f.truncate(offset)
            f.seek(offset)
            f.write(data)
            f.flush()
            os.fsync(f.fileno())

    def read(self, name, offset, length):
        with open(self._path(name), "rb") as f:
            f.seek(offset)
            return f.read(length)

    def digest(self, name):
        h = hashlib.sha256()
        with open(self._path(name), "rb") as f:
            for block in iter(lambda: f.read(CHUNK), b""):
                h.update(block)
        return h.hexdigest()

    def put(self, name, data):
        path = self._path(name)
        temp = path + ".tmp"
        with open(temp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)

    def delete(self, name):
        try:
            os.remove(self._path(name))
        except FileNotFoundError:
            pass

    def clear(self):
        for name in os.listdir(self.folder):
            os.remove(self._path(name))


def progress(record):
    return {"received": record["received"], "complete": record["complete"]}


class FilesMixin:
    """File and image operations of the service; needs the lock, data, clock and
    message publishing of model.Service."""

    def check_blobs(self):
        """After a crash the stored bytes may trail the recorded progress; trust the bytes."""
        for record in self.data["files"].values():
            if record["complete"]:
                continue
            held = self.blobs.size("file-" + record["id"]) or 0
            if held < record["received"]:
                record["received"] = held - held % CHUNK
                self.blobs.write_at("file-" + record["id"], record["received"], b"")

    def _own_upload(self, aid, fid):
        record = self.data["files"].get(fid)
        if record is None:
            raise ServiceError(404, "This file does not exist.")
        if record["uploader"] != aid:
            raise ServiceError(403, "Only the uploader can change this file.")
        return record

    def upload_start(self, aid, cid, attachment):
        with self.lock:
            self._conversation(aid, cid)
            fid = attachment["id"]
            if attachment["kind"] not in ("file", "folder"):
                raise ServiceError(400, "\"kind\" must be \"file\" or \"folder\".")
            if not valid_file_name(attachment["name"]):
                raise ServiceError(400, "This file name cannot be shared.")
            if not valid_digest(attachment["sha256"]):
                raise ServiceError(400, "\"sha256\" must be 64 lower-case hexadecimal digits.")
            if attachment["size"] < 0:
                raise ServiceError(400, "\"size\" must not be negative.")
            if attachment["size"] > MAX_ATTACHMENT_BYTES:
                raise ServiceError(413, "Files can be up to 256 MiB.")
            record = self.data["files"].get(fid)
            if record is not None:
                same = record["uploader"] == aid and record["conversation"] == cid and all(
                    record[k] == attachment[k] for k in ("name", "kind", "size", "sha256"))
                if not same:
                    raise ServiceError(409, "This attachment id is already in use.")
                return progress(record), False
            record = dict(attachment, conversation=cid, uploader=aid, received=0,
                          complete=False, message=None, created_at=self.now())
            self.blobs.write_at("file-" + fid, 0, b"")
            self.data["files"][fid] = record
            self.save()
            return progress(record), True

    def upload_chunk(self, aid, fid, offset, data):
        with self.lock:
            record = self._own_upload(aid, fid)
            if record["complete"]:
                raise ServiceError(409, "This upload is already complete.")
            if offset != record["received"]:
                raise ServiceError(409, f"This upload continues at byte {record['received']}.")
            expected = min(CHUNK, record["size"] - offset)
            if expected == 0:
                raise ServiceError(409, "Every byte of this file is already uploaded.")
            if len(data) != expected:
                raise ServiceError(400, f"This chunk must hold {expected} bytes.")
            self.blobs.write_at("file-" + fid, offset, data)
            record["received"] = offset + len(data)
            self.save()
            return progress(record)

    def upload_complete(self, aid, fid):
        with self.lock:
            record = self._own_upload(aid, fid)
            if record["complete"]:
                return {"seq": self.seq_of[aid].get(record["message"])}, False
            if record["received"] != record["size"]:
                raise ServiceError(409, "This upload is not finished yet.")
            conversation = self._conversation(aid, record["conversation"])
            if self.blobs.digest("file-" + fid) != record["sha256"]:
                # The bytes are useless; the uploader starts over from byte 0.
                record["received"] = 0
                self.blobs.write_at("file-" + fid, 0, b"")
                self.save()
                raise ServiceError(400, "The uploaded bytes do not match the file's SHA-256. "
                                        "Upload it again.")
            attachment = {k: record[k] for k in ("id", "name", "kind", "size", "sha256")}
            record["complete"] = True
            record["message"] = self._publish(conversation, aid, self.now(), attachment=attachment)
            self.save()
            return {"seq": self.seq_of[aid][record["message"]]}, True

    def download_chunk(self, aid, fid, offset):
        with self.lock:
            record = self.data["files"].get(fid)
            message = self.data["messages"].get(record["message"]) if record and record["complete"] else None
            # Only members who received the message may read the file, and a recall takes it away.
            if message is None or message["recalled"] or message["id"] not in self.seq_of[aid]:
                raise ServiceError(404, "This file is unavailable.")
            size = record["size"]
            if offset < 0 or offset > size or (offset == size and size > 0):
                raise ServiceError(416, "The offset lies beyond the end of the file.",
                                   [("Content-Range", f"bytes */{size}")])
            return self.blobs.read("file-" + fid, offset, min(CHUNK, size - offset))

    def delete_file(self, aid, fid):
        with self.lock:
            record = self._own_upload(aid, fid)
            if record["complete"]:
                raise ServiceError(409, "A shared file cannot be deleted; recall its message instead.")
            del self.data["files"][fid]
            self.blobs.delete("file-" + fid)
            self.save()

    def set_profile_image(self, aid, kind, content_type, data):
        with self.lock:
            if content_type != "image/png":
                raise ServiceError(400, "Profile images must be sent as image/png.")
            if len(data) > MAX_PROFILE_IMAGE_BYTES:
                raise ServiceError(413, "Profile images can be up to 2 MiB.")
            if not data.startswith(PNG_SIGNATURE):
                raise ServiceError(400, "This is not a PNG image.")
            account = self.data["accounts"][aid]
            image = new_id()
            self.blobs.put("image-" + image, data)
            if account[kind]:
                self.blobs.delete("image-" + account[kind])
            account[kind] = image
            self.save()
            return {"id": image}

    def profile_image(self, aid, uid, image):
        with self.lock:
            account = self.data["accounts"].get(uid)
            if account is None or image not in (account["avatar"], account["cover"]):
                raise ServiceError(404, "This image does not exist.")
            name = "image-" + image
            return self.blobs.read(name, 0, self.blobs.size(name))
