"""The /v1/ routes: each turns one HTTP request into one operation of the service."""

import re
from urllib.parse import unquote

from files import IMAGE_KINDS
from wire import (Body, Response, ServiceError, dumps, empty_response, error_response, int_item,
                  json_response, parse_uuid)

MAX_SEGMENT_DIGITS = 19


def _ids(body, key):
    return body.list_of(key, parse_uuid, "UUID strings")


def _query_int(req, key):
    values = req.query.get(key)
    if not values:
        return 0
    text = values[-1]
    if not re.fullmatch(r"-?[0-9]{1,19}", text):
        raise ServiceError(400, f"\"{key}\" must be a decimal integer.")
    return int(text)


def _created(result_and_flag):
    result, created = result_and_flag
    return json_response(result, 201 if created else 200)


# ----- accounts and sessions -----

def register(svc, req):
    body = Body(req.body)
    return json_response(svc.register(body.text("handle"), body.text("password")), 201)


def login(svc, req):
    body = Body(req.body)
    return json_response(svc.login(body.text("handle"), body.text("password")))


def logout(svc, req):
    svc.end_session(req.headers.get("authorization"))
    return empty_response()


# ----- sync -----

def sync(svc, req):
    delivery_acks = (req.query.get("delivery_acks") or [""])[-1] == "true"
    page = svc.sync(req.account, _query_int(req, "after"), _query_int(req, "recall_after"),
                    delivery_acks)
    # The directory comes already encoded, kept from the last change; the rest of the page follows
    # it in the same object. It goes out as it is kept, never copied into the answer.
    directory = page.pop("directory")
    return Response(200, (b'{"directory":', directory, b"," + dumps(page)[1:]), "application/json")


def acknowledge(svc, req):
    svc.acknowledge(req.account, _ids(Body(req.body), "batches"))
    return empty_response()


# ----- contacts and users -----

def find_user(svc, req, handle):
    return json_response(svc.find_user(req.account, unquote(handle)))


def add_contact(svc, req):
    body = Body(req.body)
    return json_response(svc.add_contact(req.account, body.uuid("user_id"), body.text("greeting")), 201)


def decide_contact(svc, req, user):
    body = Body(req.body)
    svc.decide_contact(req.account, user, body.boolean("accept"),
                       body.uuid("request_id", required=False, nullable=True))
    return empty_response()


def remove_contact(svc, req, user):
    svc.remove_contact(req.account, user)
    return empty_response()


def set_notes(svc, req, user):
    body = Body(req.body)
    svc.set_notes(req.account, user, body.text("remark"), body.text("contact_info"))
    return empty_response()


# ----- profiles -----

def own_profile(svc, req):
    return json_response(svc.profile(req.account, req.account))


def profile(svc, req, user):
    return json_response(svc.profile(req.account, user))


def set_bio(svc, req):
    svc.set_bio(req.account, Body(req.body).text("bio"))
    return empty_response()


def set_profile_image(svc, req, kind):
    if kind not in IMAGE_KINDS:
        raise ServiceError(404, "Profile images are \"avatar\" or \"cover\".")
    return json_response(svc.set_profile_image(req.account, kind, req.headers.get("content-type"),
                                               req.body))


def profile_image(svc, req, user, image):
    data = svc.profile_image(req.account, user, image)
    return Response(200, data, "image/png", [("Cache-Control", "private, max-age=86400")])


def set_read_receipts(svc, req):
    svc.set_read_receipts(req.account, Body(req.body).boolean("enabled"))
    return empty_response()


# ----- conversations and invites -----

def create_conversation(svc, req):
    body = Body(req.body)
    kind = body.text("kind")
    if kind == "direct":
        cid, created = svc.create_direct(req.account, body.uuid("contact_id"))
    elif kind == "group":
        cid, created = svc.create_group(req.account, body.text("title"), _ids(body, "contact_ids")), True
    else:
        raise ServiceError(400, "\"kind\" must be \"direct\" or \"group\".")
    return json_response({"id": cid}, 201 if created else 200)


def create_invite(svc, req, conversation):
    return json_response(svc.create_invite(req.account, conversation), 201)


def preview_invite(svc, req):
    return json_response(svc.preview_invite(req.account, Body(req.body).uuid("code")))


def join_invite(svc, req):
    return json_response({"id": svc.join_invite(req.account, Body(req.body).uuid("code"))})


# ----- messages and read state -----

def send_message(svc, req, conversation):
    body = Body(req.body)
    return _created(svc.send_message(req.account, conversation, body.uuid("nonce"),
                                     body.text("text"),
                                     body.integer("reply_to", required=False, nullable=True)))


def publish_ai_reply(svc, req, conversation):
    body = Body(req.body)
    return _created(svc.publish_ai_reply(req.account, conversation, body.uuid("nonce"),
                                         body.text("provider"), body.text("text"),
                                         body.integer("created_at"), _ids(body, "readers")))


def recall(svc, req, conversation, seq):
    svc.recall(req.account, conversation, int(seq))
    return empty_response()


def read(svc, req, conversation):
    body = Body(req.body)
    latest = (req.query.get("latest") or [""])[-1] == "true"
    return json_response(svc.read(req.account, conversation,
                                  body.integer("through", required=False, nullable=True),
                                  body.list_of("sent", int_item, "integers"),
                                  body.integer("viewed", required=False, nullable=True), latest))


# ----- files -----

def upload_start(svc, req, conversation):
    body = Body(req.body)
    attachment = {"id": body.uuid("id"), "name": body.text("name"), "kind": body.text("kind"),
                  "size": body.integer("size"), "sha256": body.text("sha256")}
    return _created(svc.upload_start(req.account, conversation, attachment))


def upload_chunk(svc, req, file, offset):
    return json_response(svc.upload_chunk(req.account, file, int(offset), req.body))


def upload_complete(svc, req, file):
    return _created(svc.upload_complete(req.account, file))


def download_chunk(svc, req, file, offset):
    return Response(200, svc.download_chunk(req.account, file, int(offset)),
                    "application/octet-stream")


def delete_file(svc, req, file):
    svc.delete_file(req.account, file)
    return empty_response()


def lan_credential(svc, req):
    body = Body(req.body)
    key = body.value.get("public_key")
    if not isinstance(key, list) or not all(isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255
                                            for b in key):
        raise ServiceError(400, "\"public_key\" must be an array of bytes.")
    handle = svc.data["accounts"][req.account]["handle"]
    return json_response(svc.lan_authority.issue(req.account, handle, key, svc.now() // 1000))


# (method, path pattern, handler, needs a signed-in account)
ROUTES = [
    ("POST", "/v1/register", register, False),
    ("POST", "/v1/login", login, False),
    ("DELETE", "/v1/session", logout, False),
    ("GET", "/v1/sync", sync, True),
    ("POST", "/v1/sync/ack", acknowledge, True),
    ("GET", "/v1/users/{handle}", find_user, True),
    ("POST", "/v1/contacts", add_contact, True),
    ("POST", "/v1/contacts/{uuid}/decision", decide_contact, True),
    ("DELETE", "/v1/contacts/{uuid}", remove_contact, True),
    ("PUT", "/v1/contacts/{uuid}", set_notes, True),
    ("GET", "/v1/profiles/me", own_profile, True),
    ("PUT", "/v1/profiles/me/bio", set_bio, True),
    ("PUT", "/v1/profiles/me/images/{word}", set_profile_image, True),
    ("GET", "/v1/profiles/{uuid}", profile, True),
    ("GET", "/v1/profiles/{uuid}/images/{uuid}", profile_image, True),
    ("PUT", "/v1/read-receipts", set_read_receipts, True),
    ("POST", "/v1/conversations", create_conversation, True),
    ("POST", "/v1/conversations/{uuid}/messages", send_message, True),
    ("DELETE", "/v1/conversations/{uuid}/messages/{int}", recall, True),
    ("POST", "/v1/conversations/{uuid}/ai-replies", publish_ai_reply, True),
    ("POST", "/v1/conversations/{uuid}/read", read, True),
    ("POST", "/v1/conversations/{uuid}/invite", create_invite, True),
    ("POST", "/v1/conversations/{uuid}/uploads", upload_start, True),
    ("POST", "/v1/group-invites/preview", preview_invite, True),
    ("POST", "/v1/group-invites/join", join_invite, True),
    ("PUT", "/v1/files/{uuid}/chunks/{int}", upload_chunk, True),
    ("GET", "/v1/files/{uuid}/chunks/{int}", download_chunk, True),
    ("POST", "/v1/files/{uuid}/complete", upload_complete, True),
    ("DELETE", "/v1/files/{uuid}", delete_file, True),
    ("POST", "/v1/lan/credential", lan_credential, True),
]


def _match_segment(pattern, segment):
    """The value a pattern segment captures, None when it does not match."""
    if pattern == "{uuid}":
        return parse_uuid(segment)
    if pattern == "{int}":
        return segment if segment.isdigit() and segment.isascii() and len(segment) <= MAX_SEGMENT_DIGITS else None
    if pattern in ("{handle}", "{word}"):
        return segment or None
    return () if pattern == segment else None


def match(path):
    """[(method, handler, needs_account, captured)] of every route whose path matches."""
    segments = path.split("/")
    found = []
    for method, pattern, handler, needs_account in ROUTES:
        parts = pattern.split("/")
        if len(parts) != len(segments):
            continue
        captured = []
        for part, segment in zip(parts, segments):
            value = _match_segment(part, segment)
            if value is None:
                break
            if value != ():
                captured.append(value)
        else:
            found.append((method, handler, needs_account, captured))
    return found


def dispatch(svc, req):
    candidates = match(req.path)
    chosen = [c for c in candidates if c[0] == req.method]
    if not candidates:
        return error_response(404, "There is no such route.")
    if not chosen:
        allowed = ", ".join(sorted({c[0] for c in candidates}))
        return error_response(405, "This route does not take this method.", [("Allow", allowed)])
    _, handler, needs_account, captured = chosen[0]
    try:
        if needs_account:
            req.account = getattr(req, "authorized", None) or svc.authenticate(
                req.headers.get("authorization"))
        return handler(svc, req, *captured)
    except ServiceError as e:
        return error_response(e.status, e.message, e.headers)
