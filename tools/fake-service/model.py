"""The chat service's state and its rules: accounts, sessions, contacts, profiles,
conversations, messages with their per-account streams, sync pages, delivery batches,
recalls and read receipts. File and image handling is in files.py.

Every public operation takes the service lock for its whole run, so the HTTP threads see
one consistent state; operations that change something save the state afterwards when a
state file is in use.
"""

import functools
import hashlib
import hmac
import secrets
import threading
import time
from bisect import bisect_right

from files import FilesMixin, MemoryBlobs
from wire import ServiceError, dumps, new_id

PAGE_LIMIT = 100
RECALL_WINDOW_MS = 5 * 60 * 1000
INVITE_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000
MAX_TEXT_BYTES = 8192
MAX_AI_TEXT_BYTES = 24 * 1024
MAX_BIO_CHARS = 500
MAX_GREETING_CHARS = 200
MAX_REMARK_CHARS = 64
MAX_CONTACT_INFO_CHARS = 300
MAX_TITLE_CHARS = 64
MIN_PASSWORD_CHARS = 8
MAX_PASSWORD_CHARS = 1024
BATCHES_KEPT = 256
LOGIN_FAILURES_ALLOWED = 5
LOGIN_FAILURE_WINDOW_MS = 60 * 1000
AI_PROVIDERS = ("open_ai", "deep_seek", "grok")
PREVIEW_CHARS = 100

WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006" \
    "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def normalise_handle(text):
    """Trimmed, ASCII letters lower-cased; None when it breaks the handle rule."""
    handle = text.strip(WHITE_SPACE)
    handle = "".join(c.lower() if "A" <= c <= "Z" else c for c in handle)
    raw = handle.encode("utf-8")
    if not 3 <= len(raw) <= 32 or not raw[:1].isalpha() or not raw.isascii():
        return None
    if not all(c.isalnum() or c == "_" for c in handle):
        return None
    return handle


def token_digest(token):
    return hashlib.sha256(token.encode("ascii")).hexdigest()


def empty_state():
    return {
        "version": 1,
        "accounts": {},
        "sessions": {},
        "requests": {},
        "conversations": {},
        "messages": {},
        "invites": {},
        "files": {},
    }


def locked(mutates):
    def wrap(method):
        @functools.wraps(method)
        def run(self, *args, **kwargs):
            with self.lock:
                result = method(self, *args, **kwargs)
                if mutates:
                    self.save()
                return result
        return run
    return wrap


reads = locked(False)
writes = locked(True)


class Service(FilesMixin):
    def __init__(self, store=None, blobs=None, scrypt_n=1 << 14):
        self.lock = threading.RLock()
        self.store = store
        self.blobs = blobs if blobs is not None else MemoryBlobs()
        self.scrypt_n = scrypt_n
        self.shift_ms = 0
        self.login_failures = {}
        self._lan_authority = None
        # Counts the changes to the state; a directory encoded at one count stays valid until the
        # next (every sync page carries the directory, so polls would otherwise rebuild it each).
        self.changes = 0
        self._directories = {}
        loaded = store.load() if store else None
        self.data = loaded if loaded is not None else empty_state()
        self._reindex()
        self.check_blobs()

    @property
    def lan_authority(self):
        """The device-credential authority, made on first use (its keys live in memory only)."""
        with self.lock:
            if self._lan_authority is None:
                from lan_authority import DeviceAuthority
                self._lan_authority = DeviceAuthority()
            return self._lan_authority

    # ----- clock, persistence, indexes -----

    def now(self):
        return int(time.time() * 1000) + self.shift_ms

    def save(self):
        """After every change: the state file when there is one, and the change count."""
        self.changes += 1
        self._persist()

    def _persist(self):
        if self.store:
            self.store.save(self.data)

    @writes
    def reset(self):
        self.data = empty_state()
        self.login_failures.clear()
        self.blobs.clear()
        self._reindex()

    def _reindex(self):
        self.by_handle = {a["handle"]: a["id"] for a in self.data["accounts"].values()}
        self.seq_of = {}      # account -> {message id -> seq}
        self.conv_seqs = {}   # account -> {conversation id -> [seq, ...] ascending}
        self.msg_at = {}      # account -> {seq -> message id}
        self.nonce_of = {(m["sender"], m["nonce"]): m["id"]
                         for m in self.data["messages"].values() if m["nonce"]}
        for account in self.data["accounts"].values():
            self._index_account(account)

    def _index_account(self, account):
        aid = account["id"]
        self.seq_of[aid], self.msg_at[aid], self.conv_seqs[aid] = {}, {}, {}
        for seq, mid in account["deliveries"]:
            self._index_delivery(aid, seq, mid)

    def _index_delivery(self, aid, seq, mid):
        self.seq_of[aid][mid] = seq
        self.msg_at[aid][seq] = mid
        cid = self.data["messages"][mid]["conversation_id"]
        self.conv_seqs[aid].setdefault(cid, []).append(seq)

    def _next_seq(self, account):
        seq = account["next_seq"]
        account["next_seq"] = seq + 1
        return seq

    # ----- accounts and sessions -----

    def _account(self, aid):
        account = self.data["accounts"].get(aid)
        if account is None:
            raise ServiceError(404, "This account does not exist.")
        return account

    def user(self, aid):
        return {"id": aid, "handle": self.data["accounts"][aid]["handle"]}

    def _hash(self, password, salt, n):
        return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=8, p=1,
                              maxmem=256 << 20, dklen=32)

    def _new_session(self, aid):
        token = secrets.token_hex(32)
        self.data["sessions"][token_digest(token)] = {"account": aid, "created_at": self.now()}
        return {"user": self.user(aid), "token": token}

    @writes
    def register(self, handle_text, password):
        handle = normalise_handle(handle_text)
        if handle is None:
            raise ServiceError(400, "Choose a handle of 3 to 32 letters, digits or underscores "
                                    "that starts with a letter.")
        if not MIN_PASSWORD_CHARS <= len(password) <= MAX_PASSWORD_CHARS:
            raise ServiceError(400, f"Choose a password of at least {MIN_PASSWORD_CHARS} "
                                    "characters.")
        if handle in self.by_handle:
            raise ServiceError(409, "This handle is already taken.")
        aid = new_id()
        salt = secrets.token_bytes(16)
        self.data["accounts"][aid] = {
            "id": aid, "handle": handle, "created_at": self.now(),
            "password": {"salt": salt.hex(), "n": self.scrypt_n,
                         "hash": self._hash(password, salt, self.scrypt_n).hex()},
            "bio": None, "avatar": None, "cover": None, "read_receipts": True,
            "contacts": [], "notes": {}, "read_through": {},
            "next_seq": 1, "deliveries": [], "recalls": [], "batches": [],
        }
        self.by_handle[handle] = aid
        self._index_account(self.data["accounts"][aid])
        return self._new_session(aid)

    @writes
    def login(self, handle_text, password):
        handle = normalise_handle(handle_text) or handle_text
        now = self.now()
        recent = [t for t in self.login_failures.get(handle, []) if now - t < LOGIN_FAILURE_WINDOW_MS]
        self.login_failures[handle] = recent
        if len(recent) >= LOGIN_FAILURES_ALLOWED:
            raise ServiceError(429, "Too many sign-in attempts. Wait a minute and try again.",
                               [("Retry-After", "60")])
        aid = self.by_handle.get(handle)
        if aid is not None:
            stored = self.data["accounts"][aid]["password"]
            digest = self._hash(password, bytes.fromhex(stored["salt"]), stored["n"])
            if hmac.compare_digest(digest.hex(), stored["hash"]):
                self.login_failures.pop(handle, None)
                return self._new_session(aid)
        recent.append(now)
        raise ServiceError(401, "The handle or password is not correct.")

    @reads
    def authenticate(self, authorization):
        """The account id behind an "authorization" header value, or a 401."""
        prefix = "Bearer "
        token = authorization[len(prefix):] if authorization and authorization.startswith(prefix) else ""
        session = None
        if len(token) == 64 and all(c in "0123456789abcdef" for c in token):
            session = self.data["sessions"].get(token_digest(token))
        if session is None:
            raise ServiceError(401, "Your session is no longer valid. Sign in again.",
                               [("WWW-Authenticate", "Bearer")])
        return session["account"]

    @writes
    def end_session(self, authorization):
        self.authenticate(authorization)
        token = authorization[len("Bearer "):]
        del self.data["sessions"][token_digest(token)]

    @writes
    def revoke_all_sessions(self, aid):
        sessions = self.data["sessions"]
        for digest in [d for d, s in sessions.items() if s["account"] == aid]:
            del sessions[digest]

    def account_by_handle(self, handle_text):
        handle = normalise_handle(handle_text)
        aid = self.by_handle.get(handle) if handle else None
        if aid is None:
            raise ServiceError(404, "No account has this handle.")
        return aid

    @reads
    def find_user(self, aid, handle_text):
        return self.user(self.account_by_handle(handle_text))

    # ----- contacts -----

    def _pending(self, sender, receiver):
        for request in self.data["requests"].values():
            if request["from"] == sender and request["to"] == receiver:
                return request
        return None

    def _befriend(self, a, b):
        for x, y in ((a, b), (b, a)):
            contacts = self.data["accounts"][x]["contacts"]
            if y not in contacts:
                contacts.append(y)

    def _drop_requests_between(self, a, b):
        requests = self.data["requests"]
        for rid in [r["id"] for r in requests.values() if {r["from"], r["to"]} == {a, b}]:
            del requests[rid]

    def relation(self, aid, other):
        if aid == other:
            return "own"
        if other in self.data["accounts"][aid]["contacts"]:
            return "contact"
        if self._pending(other, aid):
            return "incoming"
        if self._pending(aid, other):
            return "outgoing"
        return "stranger"

    @writes
    def add_contact(self, aid, other, greeting):
        self._account(other)
        if other == aid:
            raise ServiceError(400, "You cannot add yourself as a contact.")
        if len(greeting) > MAX_GREETING_CHARS:
            raise ServiceError(400, f"A greeting can be up to {MAX_GREETING_CHARS} characters.")
        relation = self.relation(aid, other)
        if relation == "contact":
            raise ServiceError(409, "This account is already your contact.")
        if relation == "outgoing":
            raise ServiceError(409, "You have already asked this account.")
        if relation == "incoming":
            # Both sides asked: that is agreement.
            self._drop_requests_between(aid, other)
            self._befriend(aid, other)
            return {"request_id": None, "contact": True}
        rid = new_id()
        self.data["requests"][rid] = {"id": rid, "from": aid, "to": other,
                                      "greeting": greeting, "created_at": self.now()}
        return {"request_id": rid, "contact": False}

    @writes
    def decide_contact(self, aid, other, accept, request_id):
        request = self._pending(other, aid)
        if request is None or (request_id is not None and request["id"] != request_id):
            raise ServiceError(404, "This contact request is no longer open.")
        del self.data["requests"][request["id"]]
        if accept:
            self._befriend(aid, other)

    @writes
    def remove_contact(self, aid, other):
        self._account(other)
        relation = self.relation(aid, other)
        if relation == "contact":
            for x, y in ((aid, other), (other, aid)):
                self.data["accounts"][x]["contacts"].remove(y)
        elif relation in ("outgoing", "incoming"):
            self._drop_requests_between(aid, other)
        else:
            raise ServiceError(404, "This account is not your contact.")

    @writes
    def set_notes(self, aid, other, remark, contact_info):
        self._account(other)
        if other == aid:
            raise ServiceError(400, "Notes are kept on other accounts.")
        if self.relation(aid, other) != "contact":
            raise ServiceError(403, "Add this account as a contact first.")
        if len(remark) > MAX_REMARK_CHARS:
            raise ServiceError(400, f"A remark can be up to {MAX_REMARK_CHARS} characters.")
        if len(contact_info) > MAX_CONTACT_INFO_CHARS:
            raise ServiceError(400, f"Contact details can be up to {MAX_CONTACT_INFO_CHARS} "
                                    "characters.")
        self.data["accounts"][aid]["notes"][other] = {"remark": remark, "contact_info": contact_info}

    # ----- profiles -----

    @reads
    def profile(self, aid, other):
        account = self._account(other)
        notes = None if other == aid else self.data["accounts"][aid]["notes"].get(other)
        return {"user": self.user(other), "relation": self.relation(aid, other),
                "avatar": account["avatar"], "cover": account["cover"],
                "bio": account["bio"], "notes": notes}

    @writes
    def set_bio(self, aid, bio):
        if len(bio) > MAX_BIO_CHARS:
            raise ServiceError(400, f"A bio can be up to {MAX_BIO_CHARS} characters.")
        self.data["accounts"][aid]["bio"] = bio

    @writes
    def set_read_receipts(self, aid, enabled):
        self.data["accounts"][aid]["read_receipts"] = enabled

    # ----- conversations and invites -----

    def _conversation(self, aid, cid):
        conversation = self.data["conversations"].get(cid)
        if conversation is None or aid not in conversation["members"]:
            raise ServiceError(404, "This conversation does not exist.")
        return conversation

    def _new_conversation(self, kind, title, members, creator):
        cid = new_id()
        self.data["conversations"][cid] = {"id": cid, "kind": kind, "title": title,
                                           "members": members, "creator": creator,
                                           "created_at": self.now()}
        return cid

    @writes
    def create_direct(self, aid, contact):
        self._account(contact)
        if contact == aid:
            raise ServiceError(400, "A direct conversation needs another account.")
        if self.relation(aid, contact) != "contact":
            raise ServiceError(403, "You can only start conversations with your contacts.")
        for conversation in self.data["conversations"].values():
            if conversation["kind"] == "direct" and set(conversation["members"]) == {aid, contact}:
                return conversation["id"], False
        return self._new_conversation("direct", None, [aid, contact], aid), True

    @writes
    def create_group(self, aid, title, contacts):
        title = title.strip(WHITE_SPACE)
        if not title:
            raise ServiceError(400, "Give the group a title.")
        if len(title) > MAX_TITLE_CHARS:
            raise ServiceError(400, f"A group title can be up to {MAX_TITLE_CHARS} characters.")
        members = [aid]
        for contact in contacts:
            self._account(contact)
            if contact != aid and self.relation(aid, contact) != "contact":
                raise ServiceError(403, "Groups can only include your contacts.")
            if contact not in members:
                members.append(contact)
        return self._new_conversation("group", title, members, aid)

    @writes
    def create_invite(self, aid, cid):
        conversation = self._conversation(aid, cid)
        if conversation["kind"] != "group":
            raise ServiceError(409, "Only group conversations have invite codes.")
        code = new_id()
        expires_at = self.now() + INVITE_LIFETIME_MS
        self.data["invites"][code] = {"code": code, "conversation": cid, "created_by": aid,
                                      "expires_at": expires_at}
        return {"code": code, "expires_at": expires_at}

    def _invite(self, code):
        invite = self.data["invites"].get(code)
        if invite is None:
            raise ServiceError(404, "This invite code is not valid.")
        if invite["expires_at"] <= self.now():
            raise ServiceError(404, "This invite code has expired.")
        return invite, self.data["conversations"][invite["conversation"]]

    @reads
    def preview_invite(self, aid, code):
        _, conversation = self._invite(code)
        return {"id": conversation["id"], "title": conversation["title"],
                "member_count": len(conversation["members"])}

    @writes
    def leave_conversation(self, aid, cid):
        """The account is no member of the conversation any more (a test control: the service
        has no route for it)."""
        self._conversation(aid, cid)["members"].remove(aid)

    @writes
    def join_invite(self, aid, code):
        _, conversation = self._invite(code)
        if aid not in conversation["members"]:
            conversation["members"].append(aid)
        return conversation["id"]

    # ----- messages -----

    def _publish(self, conversation, sender, created_at, text=None, attachment=None,
                 ai_provider=None, reply_to=None, nonce=None, readers=None):
        """Stores one message and appends it to the stream of every recipient."""
        mid = new_id()
        self.data["messages"][mid] = {
            "id": mid, "conversation_id": conversation["id"], "sender": sender,
            "created_at": created_at, "text": text, "attachment": attachment,
            "ai_provider": ai_provider, "reply_to": reply_to, "nonce": nonce,
            "recalled": False, "recalled_at": None, "delivered_to": [], "viewed_by": [],
        }
        if nonce:
            self.nonce_of[(sender, nonce)] = mid
        recipients = conversation["members"] if readers is None else \
            [m for m in conversation["members"] if m == sender or m in readers]
        for member in recipients:
            account = self.data["accounts"][member]
            seq = self._next_seq(account)
            account["deliveries"].append([seq, mid])
            self._index_delivery(member, seq, mid)
        return mid

    def _message_at(self, aid, cid, seq):
        mid = self.msg_at[aid].get(seq)
        message = self.data["messages"].get(mid) if mid else None
        if message is None or message["conversation_id"] != cid:
            return None
        return message

    def _repeat_of(self, aid, nonce, fields):
        """The earlier message of a retried send, or None for a new nonce."""
        mid = self.nonce_of.get((aid, nonce))
        if mid is None:
            return None
        message = self.data["messages"][mid]
        if any(message[k] != v for k, v in fields.items()):
            raise ServiceError(409, "This nonce was already used for another message.")
        return mid

    def _send_answer(self, aid, mid, created):
        return {"seq": self.seq_of[aid][mid]}, created

    @writes
    def send_message(self, aid, cid, nonce, text, reply_to):
        conversation = self._conversation(aid, cid)
        if not text.strip(WHITE_SPACE):
            raise ServiceError(400, "Write a message before sending it.")
        if len(text.encode("utf-8")) > MAX_TEXT_BYTES:
            raise ServiceError(413, f"A message can be up to {MAX_TEXT_BYTES} bytes.")
        quoted = None
        if reply_to is not None:
            message = self._message_at(aid, cid, reply_to)
            if message is None:
                raise ServiceError(400, "The quoted message is not in this conversation.")
            quoted = message["id"]
        repeat = self._repeat_of(aid, nonce, {"conversation_id": cid, "text": text,
                                              "reply_to": quoted, "ai_provider": None})
        if repeat:
            return self._send_answer(aid, repeat, False)
        mid = self._publish(conversation, aid, self.now(), text=text, reply_to=quoted, nonce=nonce)
        return self._send_answer(aid, mid, True)

    @writes
    def publish_ai_reply(self, aid, cid, nonce, provider, text, created_at, readers):
        conversation = self._conversation(aid, cid)
        if provider not in AI_PROVIDERS:
            raise ServiceError(400, "\"provider\" must be one of " + ", ".join(AI_PROVIDERS) + ".")
        if not text.strip(WHITE_SPACE):
            raise ServiceError(400, "An AI reply needs a text.")
        if len(text.encode("utf-8")) > MAX_AI_TEXT_BYTES:
            raise ServiceError(413, f"An AI reply can be up to {MAX_AI_TEXT_BYTES} bytes.")
        for reader in readers:
            if reader not in conversation["members"]:
                raise ServiceError(400, "Every reader must be a member of the conversation.")
        repeat = self._repeat_of(aid, nonce, {"conversation_id": cid, "text": text,
                                              "ai_provider": provider})
        if repeat:
            return self._send_answer(aid, repeat, False)
        mid = self._publish(conversation, aid, created_at, text=text, ai_provider=provider,
                            nonce=nonce, readers=set(readers))
        return self._send_answer(aid, mid, True)

    @writes
    def recall(self, aid, cid, seq):
        self._conversation(aid, cid)
        message = self._message_at(aid, cid, seq)
        if message is None:
            raise ServiceError(404, "This message does not exist.")
        if message["sender"] != aid:
            raise ServiceError(403, "Only the sender can recall a message.")
        if message["recalled"]:
            raise ServiceError(409, "This message was already recalled.")
        if self.now() - message["created_at"] > RECALL_WINDOW_MS:
            raise ServiceError(403, "Messages can only be recalled within 5 minutes.")
        self._recall(message)

    def _recall(self, message):
        message["recalled"] = True
        message["recalled_at"] = self.now()
        for member, seqs in self.seq_of.items():
            message_seq = seqs.get(message["id"])
            if message_seq is not None:
                account = self.data["accounts"][member]
                account["recalls"].append([self._next_seq(account), message_seq])

    def render(self, aid, message):
        """A message as one account sees it: its own seq, recalled form after a recall."""
        out = {"seq": self.seq_of[aid][message["id"]],
               "conversation_id": message["conversation_id"],
               "sender": self.user(message["sender"]),
               "created_at": message["created_at"],
               "text": None if message["recalled"] else message["text"],
               "attachment": None if message["recalled"] else message["attachment"]}
        if message["ai_provider"]:
            out["ai_provider"] = message["ai_provider"]
        out["recalled"] = message["recalled"]
        quoted = self.seq_of[aid].get(message["reply_to"]) if message["reply_to"] else None
        if quoted is not None:
            out["reply_to"] = quoted
        return out

    # ----- sync and delivery -----

    @reads
    def sync(self, aid, after, recall_after, delivery_acks):
        account = self.data["accounts"][aid]
        deliveries = account["deliveries"]
        start = bisect_right(deliveries, after, key=lambda entry: entry[0])
        page = deliveries[start:start + PAGE_LIMIT]
        recalls = account["recalls"]
        start = bisect_right(recalls, recall_after, key=lambda entry: entry[0])
        recall_page = recalls[start:start + PAGE_LIMIT]
        batch = None
        if delivery_acks and page:
            batch = new_id()
            account["batches"].append([batch, [mid for _, mid in page]])
            del account["batches"][:-BATCHES_KEPT]
            self._persist()  # a delivery batch leaves every directory as it was
        return {
            "directory": self.directory_text(aid),
            "messages": [self.render(aid, self.data["messages"][mid]) for _, mid in page],
            "recalls": [{"seq": seq, "message_seq": mseq} for seq, mseq in recall_page],
            "server_time": self.now(),
            "delivery_batch": batch,
        }

    @writes
    def acknowledge(self, aid, batch_ids):
        """Marks the messages of the named batches delivered; unknown batches are ignored."""
        account = self.data["accounts"][aid]
        wanted = set(batch_ids)
        kept = []
        for batch, mids in account["batches"]:
            if batch not in wanted:
                kept.append([batch, mids])
                continue
            for mid in mids:
                delivered = self.data["messages"][mid]["delivered_to"]
                if aid not in delivered:
                    delivered.append(aid)
        account["batches"] = kept

    # ----- read state and receipts -----

    def _has_read(self, reader, message):
        if reader in message["viewed_by"]:
            return True
        seq = self.seq_of[reader].get(message["id"])
        through = self.data["accounts"][reader]["read_through"].get(message["conversation_id"], 0)
        return seq is not None and seq <= through

    def _receipt(self, aid, cid, seq):
        message = self._message_at(aid, cid, seq)
        if message is None or message["sender"] != aid or message["recalled"]:
            return None
        others = [m for m in self.seq_of if m != aid and message["id"] in self.seq_of[m]]
        if not others:
            return None
        accounts = self.data["accounts"]
        sharing = accounts[aid]["read_receipts"] and all(accounts[o]["read_receipts"] for o in others)
        if sharing and all(self._has_read(o, message) for o in others):
            return {"seq": seq, "status": "read"}
        if all(o in message["delivered_to"] or self._has_read(o, message) for o in others):
            return {"seq": seq, "status": "delivered"}
        return None

    @writes
    def read(self, aid, cid, through, sent, viewed, latest):
        self._conversation(aid, cid)
        account = self.data["accounts"][aid]
        seqs = self.conv_seqs[aid].get(cid, [])
        if through is not None:
            newest = seqs[-1] if seqs else 0
            mark = min(through, newest)
            if mark > account["read_through"].get(cid, 0):
                account["read_through"][cid] = mark
        if viewed is not None:
            message = self._message_at(aid, cid, viewed)
            if message is None:
                raise ServiceError(400, "The viewed message is not in this conversation.")
            if message["sender"] != aid and aid not in message["viewed_by"]:
                message["viewed_by"].append(aid)
        receipts = [r for r in (self._receipt(aid, cid, s) for s in sent) if r]
        if latest:
            return {"receipt": receipts[0] if receipts else None}
        return [r["seq"] for r in receipts if r["status"] == "read"]

    # ----- the directory -----

    def _conversation_entry(self, aid, conversation):
        cid = conversation["id"]
        seqs = self.conv_seqs[aid].get(cid, [])
        through = self.data["accounts"][aid]["read_through"].get(cid, 0)
        messages = [self.data["messages"][self.msg_at[aid][s]] for s in seqs]
        activity = max([conversation["created_at"]] + [m["created_at"] for m in messages])
        preview = preview_seq = None
        if messages:
            last = messages[-1]
            preview_seq = seqs[-1]
            if last["recalled"]:
                preview = "Message recalled"
            elif last["text"] is not None:
                preview = last["text"][:PREVIEW_CHARS]
            elif last["attachment"]:
                preview = last["attachment"]["name"]
        unread = sum(1 for s, m in zip(seqs, messages)
                     if s > through and m["sender"] != aid and not m["recalled"])
        return {"id": cid, "title": conversation["title"],
                "members": [self.user(m) for m in conversation["members"]],
                "activity_at": activity, "preview": preview, "preview_seq": preview_seq,
                "latest_seq": seqs[-1] if seqs else 0, "unread": unread,
                "read_through": through}

    def _directory(self, aid):
        account = self.data["accounts"][aid]
        conversations = [self._conversation_entry(aid, c)
                         for c in self.data["conversations"].values() if aid in c["members"]]
        conversations.sort(key=lambda c: (-c["activity_at"], c["id"]))
        contacts = sorted((self.user(c) for c in account["contacts"]), key=lambda u: u["handle"])
        requests = sorted((r for r in self.data["requests"].values() if aid in (r["from"], r["to"])),
                          key=lambda r: (r["to"] != aid, r["created_at"]))
        pending = [{"user": self.user(r["from"] if r["to"] == aid else r["to"]),
                    "incoming": r["to"] == aid,
                    "request_id": r["id"],
                    "greeting": r["greeting"]} for r in requests]
        seen = {aid} | {u["id"] for u in contacts} | {p["user"]["id"] for p in pending}
        for conversation in conversations:
            seen |= {m["id"] for m in conversation["members"]}
        avatars = {u: self.data["accounts"][u]["avatar"] for u in sorted(seen)
                   if self.data["accounts"][u]["avatar"]}
        remarks = {u: n["remark"] for u, n in account["notes"].items() if n["remark"]}
        return {"contacts": contacts, "conversations": conversations,
                "pending_contacts": pending, "remarks": remarks, "avatars": avatars,
                "read_receipts": account["read_receipts"]}

    @reads
    def directory(self, aid):
        return self._directory(aid)

    def directory_text(self, aid):
        """The account's directory as compact JSON bytes, encoded once per change of the state."""
        with self.lock:
            kept = self._directories.get(aid)
            if kept is None or kept[0] != self.changes:
                kept = (self.changes, dumps(self._directory(aid)))
                self._directories[aid] = kept
            return kept[1]
