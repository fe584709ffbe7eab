"""Demo data: three accounts that know each other, a direct and a group conversation with
some history, a pending contact request and notes."""

MINUTE = 60 * 1000
HOUR = 60 * MINUTE

DEMO_ACCOUNTS = (("alice", "pelnix-alice"), ("bob", "pelnix-bob"), ("carol", "pelnix-carol"))


def demo_credentials(svc):
    """The demo accounts with their passwords, when the demo data was seeded here."""
    if svc.data.get("seed") != "demo":
        return []
    return [(h, p) for h, p in DEMO_ACCOUNTS if h in svc.by_handle]


def seed_demo(svc):
    """Adds the demo data unless the service already holds accounts; returns the credentials."""
    with svc.lock:
        if svc.data["accounts"]:
            return demo_credentials(svc)
        ids = {}
        for handle, password in DEMO_ACCOUNTS:
            ids[handle] = svc.register(handle, password)["user"]["id"]
        svc.data["sessions"].clear()
        svc.data["seed"] = "demo"
        alice, bob, carol = ids["alice"], ids["bob"], ids["carol"]
        accounts = svc.data["accounts"]
        accounts[alice]["bio"] = "Product designer. Coffee first, pixels second."
        accounts[bob]["bio"] = "Backend, bikes and bad puns."
        svc._befriend(alice, bob)
        svc._befriend(alice, carol)
        svc.add_contact(carol, bob, "Hi Bob, Alice said you are the one to ask about the trip.")
        svc.set_notes(alice, bob, "Bobby", "Desk 4B, ext. 2231")

        now = svc.now()
        direct, _ = svc.create_direct(alice, bob)
        group = svc.create_group(alice, "Weekend plans", [bob, carol])
        conversations = svc.data["conversations"]
        conversations[direct]["created_at"] = now - 5 * HOUR
        conversations[group]["created_at"] = now - 3 * HOUR

        def say(cid, who, minutes_ago, text, quote=None, **extra):
            return svc._publish(conversations[cid], who, now - minutes_ago * MINUTE,
                                text=text, reply_to=quote, **extra)

        slides = say(direct, bob, 240, "Hi Alice! Did you get the slides for Monday?")
        say(direct, alice, 235, "Yes, thanks. I will go through them tonight.")
        say(direct, alice, 234, "The second chart looks off, though.", quote=slides)
        wrong = say(direct, bob, 230, "Sorry, wrong chat")
        svc._recall(svc.data["messages"][wrong])
        say(direct, bob, 228, "Good catch, a fixed version comes tomorrow.")

        say(group, carol, 170, "Hiking on Saturday? The weather looks good.")
        say(group, bob, 165, "I'm in. Start at nine?")
        say(group, alice, 160, "Me too, I will bring snacks.")
        say(group, alice, 158, "Saturday looks sunny with about 18 °C and light wind; "
                               "a morning start avoids the afternoon showers.",
            ai_provider="open_ai", readers={bob, carol})
        say(group, carol, 20, "Great, see you at the station at nine.")

        # Alice has read everything up to Carol's last message; Bob has read the direct chat.
        for reader, cid in ((alice, direct), (bob, direct), (alice, group)):
            seqs = svc.conv_seqs[reader][cid]
            accounts[reader]["read_through"][cid] = seqs[-2] if reader == alice and cid == group else seqs[-1]
        for message in svc.data["messages"].values():
            message["delivered_to"] = [m for m in (alice, bob, carol)
                                       if m != message["sender"] and message["id"] in svc.seq_of[m]]
        svc.save()
        return demo_credentials(svc)
