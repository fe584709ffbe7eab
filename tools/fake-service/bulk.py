"""Bulk seeding for tests and benchmarks: many accounts, contacts, conversations and messages
in one request, where the ordinary routes would take a request (and a password hash) each.

The body is checked whole before anything changes, so a refused body leaves the state as it
was. Messages are published in the order given, each into the streams of its recipients as
a sent message would be; the recalls follow, in the order of the messages they recall."""

import base64
import binascii
import hashlib
import secrets

from files import valid_file_name
from model import AI_PROVIDERS, MAX_TITLE_CHARS, normalise_handle
from wire import ServiceError, is_int, new_id

# Bulk accounts get a cheap password hash: they exist to be signed in by tests, not to be
# guessed at.
BULK_SCRYPT_N = 16


def _bad(what):
    raise ServiceError(400, what)


def _list(body, key):
    items = body.get(key, [])
    if not isinstance(items, list) or not all(isinstance(i, (dict, list)) for i in items):
        _bad(f"\"{key}\" must be a list.")
    return items


def _text(item, key, where, required=True):
    value = item.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        _bad(f"{where} needs the text \"{key}\".")
    return value


class _Plan:
    """The body resolved against the state: handles to ids, indexes to records."""

    def __init__(self, svc, body):
        if not isinstance(body, dict):
            _bad("The body must be a JSON object.")
        self.svc = svc
        self.accounts = []
        self.new_handles = {}
        for n, item in enumerate(_list(body, "accounts")):
            where = f"Account {n}"
            handle = normalise_handle(_text(item, "handle", where))
            if handle is None or handle in svc.by_handle or handle in self.new_handles:
                _bad(f"{where} needs a free, valid handle.")
            password = _text(item, "password", where)
            if len(password) < 8:
                _bad(f"{where} needs a password of at least 8 characters.")
            self.new_handles[handle] = new_id()
            self.accounts.append((handle, password))
        self.contacts = []
        for n, pair in enumerate(_list(body, "contacts")):
            if not isinstance(pair, list) or len(pair) != 2:
                _bad(f"Contact {n} must be a pair of handles.")
            a, b = (self.account(h, f"Contact {n}") for h in pair)
            if a == b:
                _bad(f"Contact {n} names one account twice.")
            self.contacts.append((a, b))
        self.conversations = []
        for n, item in enumerate(_list(body, "conversations")):
            self.conversations.append(self.conversation(n, item))
        self.blobs = body.get("blobs", {})
        if not isinstance(self.blobs, dict) or not all(isinstance(v, str) for v in self.blobs.values()):
            _bad("\"blobs\" must map names to base64 texts.")
        try:
            self.blobs = {k: base64.b64decode(v, validate=True) for k, v in self.blobs.items()}
        except binascii.Error:
            _bad("\"blobs\" must map names to base64 texts.")
        self.messages = []
        for n, item in enumerate(_list(body, "messages")):
            self.messages.append(self.message(n, item))

    def account(self, handle, where):
        if not isinstance(handle, str):
            _bad(f"{where} names an account by its handle.")
        normal = normalise_handle(handle)
        aid = self.new_handles.get(normal) or self.svc.by_handle.get(normal)
        if aid is None:
            _bad(f"{where} names an unknown account: {handle}.")
        return aid

    def conversation(self, n, item):
        where = f"Conversation {n}"
        kind = item.get("kind")
        if kind not in ("direct", "group"):
            _bad(f"{where} needs \"kind\" \"direct\" or \"group\".")
        members = item.get("members")
        if not isinstance(members, list) or not members:
            _bad(f"{where} needs a list of member handles.")
        ids = []
        for handle in members:
            aid = self.account(handle, where)
            if aid not in ids:
                ids.append(aid)
        title = None
        if kind == "direct":
            if len(ids) != 2:
                _bad(f"{where}: a direct conversation has two members.")
        else:
            title = _text(item, "title", where).strip()
            if not title or len(title) > MAX_TITLE_CHARS:
                _bad(f"{where} needs a title of 1 to {MAX_TITLE_CHARS} characters.")
        created_at = item.get("created_at")
        if created_at is not None and not is_int(created_at):
            _bad(f"{where}: \"created_at\" must be an integer.")
        return {"kind": kind, "title": title, "members": ids, "created_at": created_at}

    def message(self, n, item):
        where = f"Message {n}"
        target = item.get("conversation")
        if is_int(target) and 0 <= target < len(self.conversations):
            members = self.conversations[target]["members"]
        elif isinstance(target, str) and target in self.svc.data["conversations"]:
            members = self.svc.data["conversations"][target]["members"]
        else:
            _bad(f"{where} names no conversation (an index of this body or an id).")
        sender = self.account(item.get("sender"), where)
        if sender not in members:
            _bad(f"{where}: the sender is not a member.")
        created_at = item.get("created_at")
        if not is_int(created_at):
            _bad(f"{where} needs the integer \"created_at\".")
        text = _text(item, "text", where, required=False)
        attachment = item.get("attachment")
        if attachment is not None:
            attachment = self.attachment(where, attachment)
        if text is None and attachment is None:
            _bad(f"{where} needs a text or an attachment.")
        provider = item.get("ai_provider")
        if provider is not None and provider not in AI_PROVIDERS:
            _bad(f"{where}: \"ai_provider\" must be one of " + ", ".join(AI_PROVIDERS) + ".")
        readers = None
        if item.get("readers") is not None:
            readers = {self.account(h, where) for h in item["readers"]}
        quote = item.get("reply_to")
        if quote is not None and not (is_int(quote) and 0 <= quote < n
                                      and self.messages[quote]["conversation"] == target):
            _bad(f"{where}: \"reply_to\" must be the index of an earlier message of its conversation.")
        return {"conversation": target, "sender": sender, "created_at": created_at, "text": text,
                "attachment": attachment, "ai_provider": provider, "readers": readers,
                "reply_to": quote, "recalled": bool(item.get("recalled"))}

    def attachment(self, where, item):
        if not isinstance(item, dict):
            _bad(f"{where}: \"attachment\" must be an object.")
        name = _text(item, "name", where)
        if not valid_file_name(name):
            _bad(f"{where}: this file name cannot be shared.")
        kind = item.get("kind", "file")
        if kind not in ("file", "folder"):
            _bad(f"{where}: \"kind\" must be \"file\" or \"folder\".")
        blob = item.get("blob")
        if blob not in self.blobs:
            _bad(f"{where}: \"blob\" must name one of \"blobs\".")
        return {"name": name, "kind": kind, "blob": blob}


def bulk_seed(svc, body):
    """Applies the body; answers the new accounts' ids by handle and the ids of the new
    conversations and messages, in the body's order."""
    with svc.lock:
        plan = _Plan(svc, body)
        accounts = svc.data["accounts"]
        for handle, password in plan.accounts:
            aid = plan.new_handles[handle]
            salt = secrets.token_bytes(16)
            accounts[aid] = {
                "id": aid, "handle": handle, "created_at": svc.now(),
                "password": {"salt": salt.hex(), "n": BULK_SCRYPT_N,
                             "hash": svc._hash(password, salt, BULK_SCRYPT_N).hex()},
                "bio": None, "avatar": None, "cover": None, "read_receipts": True,
                "contacts": [], "notes": {}, "read_through": {},
                "next_seq": 1, "deliveries": [], "recalls": [], "batches": [],
            }
            svc.by_handle[handle] = aid
            svc._index_account(accounts[aid])
        for a, b in plan.contacts:
            svc._drop_requests_between(a, b)
            svc._befriend(a, b)
        conversation_ids = []
        for planned in plan.conversations:
            cid = svc._new_conversation(planned["kind"], planned["title"],
                                        list(planned["members"]), planned["members"][0])
            if planned["created_at"] is not None:
                svc.data["conversations"][cid]["created_at"] = planned["created_at"]
            conversation_ids.append(cid)
        message_ids = []
        for planned in plan.messages:
            target = planned["conversation"]
            cid = conversation_ids[target] if isinstance(target, int) else target
            attachment = None
            if planned["attachment"] is not None:
                attachment = _store_attachment(svc, cid, planned["sender"], planned["attachment"],
                                               plan.blobs[planned["attachment"]["blob"]])
            quoted = message_ids[planned["reply_to"]] if planned["reply_to"] is not None else None
            mid = svc._publish(svc.data["conversations"][cid], planned["sender"],
                               planned["created_at"], text=planned["text"], attachment=attachment,
                               ai_provider=planned["ai_provider"], reply_to=quoted,
                               readers=planned["readers"])
            if attachment is not None:
                svc.data["files"][attachment["id"]]["message"] = mid
            message_ids.append(mid)
        for planned, mid in zip(plan.messages, message_ids):
            if planned["recalled"]:
                svc._recall(svc.data["messages"][mid])
        svc.save()
        return {"accounts": {h: plan.new_handles[h] for h, _ in plan.accounts},
                "conversations": conversation_ids, "messages": message_ids}


def _store_attachment(svc, cid, uploader, planned, data):
    """A finished upload of `data`, as the file routes would leave it."""
    fid = new_id()
    attachment = {"id": fid, "name": planned["name"], "kind": planned["kind"], "size": len(data),
                  "sha256": hashlib.sha256(data).hexdigest()}
    svc.blobs.put("file-" + fid, data)
    svc.data["files"][fid] = dict(attachment, conversation=cid, uploader=uploader,
                                  received=len(data), complete=True, message=None,
                                  created_at=svc.now())
    return attachment
