"""What a typed secret leaves in the window's processes: the passwords of a failed sign-in, a
sign-in and a registration after the person has signed out, and AI keys typed in the settings a
minute after the settings have closed (one saved and tested, one tested against an address whose
TLS fails), are held neither by the application's process nor by WebKit's web process.

The real application and page, driven through WebKitWebDriver, with every secret typed through the
X server (XTest) as a person types it; the driver never sees one. The application's memory is
searched from inside through the test builds' command test_memory_copies (it is not dumpable);
the web process's through /proc/PID/mem from here, as 8-bit and as UTF-16 text, which needs the
right to trace it (root, or ptrace_scope 0): the case skips, saying so, without it.
"""

import os
import secrets
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in_ai import trusted_provider  # noqa: E402
from harness import ShellCase, wait_until
from test_chat import showing_failures
from test_window import Visitor, web_processes
from webdriver import ELEMENT

# How long after the settings close the processes are searched for the keys typed in them.
SETTLED = 60


PAGE = os.sysconf("SC_PAGE_SIZE")


def present_runs(pagemap, start, end):
    """The runs of pages from `start` to `end` that are in memory or swapped, as (start, end): the
    engine reserves tens of gigabytes that it never touches, which read as zeros."""
    batch, block = 1 << 16, 512
    none = bytes(block * 8)
    run_start = None
    for first in range(start // PAGE, end // PAGE, batch):
        count = min(batch, end // PAGE - first)
        pagemap.seek(first * 8)
        entries = pagemap.read(count * 8)
        for b in range(0, count, block):
            part = entries[b * 8:(b + block) * 8]
            if part == none[:len(part)]:
                flags = [0] * (len(part) // 8)
            else:
                flags = memoryview(part).cast("Q").tolist()
            for i, entry in enumerate(flags):
                page = (first + b + i) * PAGE
                if entry & (3 << 62):
                    if run_start is None:
                        run_start = page
                elif run_start is not None:
                    yield run_start, page
                    run_start = None
            if not any(flags) and run_start is None:
                continue
    if run_start is not None:
        yield run_start, end


def copies_in_process(pid, named):
    """Where each secret of `named` lies in the memory of process `pid`, as "0xADDRESS MAPPING
    (ENCODING)": as 8-bit text (UTF-8, which WebKit's 8-bit strings are for ASCII) and as UTF-16.
    File mappings that cannot be written are left out: no secret gets there."""
    needles = [(what, secret.encode(), "8-bit") for what, secret in named.items()]
    needles += [(what, secret.encode("utf-16-le"), "UTF-16") for what, secret in named.items()]
    regions = []
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            name = fields[5].strip() if len(fields) > 5 else ""
            if fields[1][0] != "r" or name in ("[vvar]", "[vsyscall]", "[vdso]"):
                continue
            if name.startswith("/") and fields[1][1] != "w":
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            regions.append((start, end, name or "anonymous"))
    found = {what: set() for what in named}
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem, \
            open("/proc/%d/pagemap" % pid, "rb", buffering=0) as pagemap:
        for start, end, name in regions:
            for run_start, run_end in present_runs(pagemap, start, end):
                try:
                    mem.seek(run_start)
                    data = mem.read(run_end - run_start)
                except OSError:
                    continue
                for what, needle, encoding in needles:
                    i = data.find(needle)
                    while i >= 0:
                        found[what].add("0x%x %s (%s)" % (run_start + i, name, encoding))
                        i = data.find(needle, i + 1)
    return {what: sorted(places) for what, places in found.items()}


def can_read_memory_of(pid):
    try:
        with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
            mem.seek(0x400000)
            try:
                mem.read(1)
            except OSError:
                pass
        return True
    except PermissionError:
        return False


class Typist(Visitor):
    def sign_in_typed(self, server, handle, password, register=False):
        b = self.browser
        b.find("[data-test=sign-in]")
        b.type("[data-test=sign-in-server]", server)
        b.type("[data-test=sign-in-handle]", handle)
        if register != bool(b.script("return document.querySelector('[data-test=sign-in-register]').checked;")):
            b.click("[data-test=sign-in-register]")
        b.type_secret("[data-test=sign-in-password]", password)
        b.click("[data-test=sign-in-submit]")

    def sign_out(self):
        self.open_dialog("settings", "settings-dialog")
        self.browser.click("[data-test=sign-out]")
        self.browser.find("[data-test=sign-in]")


class Secrets(ShellCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.serve("--seed", "demo")
        self.provider = trusted_provider(self, self.tmp)

    def copies(self, person, named):
        """Every copy of each secret of `named` that is left, by secret and process: the
        application's, then each web process's."""
        b = person.browser
        found = {what: {} for what in named}
        for what, secret in named.items():
            found[what]["pelnix"] = b.script(
                "return window.pelnix.invoke('test_memory_copies', {hex: arguments[0]});", secret.encode().hex())
        for pid in web_processes(b.app_pid):
            for what, places in copies_in_process(pid, named).items():
                found[what]["web process %d" % pid] = places
        return {what: {p: c for p, c in by.items() if c} for what, by in found.items() if any(by.values())}

    def assert_no_copies(self, person, named, limit=10):
        """No process holds any of the secrets in `named`; what the last tasks still hold goes
        with them, a moment after the page's answer, so the search is repeated for a while."""
        found = self.copies(person, named)
        deadline = time.monotonic() + limit
        while found and time.monotonic() < deadline:
            time.sleep(0.5)
            found = self.copies(person, named)
        self.assertEqual(found, {}, "copies of typed secrets left in the window's processes")

    def start(self, name):
        person = Typist(self, name).start()
        web = wait_until(lambda: web_processes(person.browser.app_pid), "the web process")
        if not all(can_read_memory_of(pid) for pid in web):
            self.skipTest("the memory of WebKit's web process cannot be read here (root or ptrace_scope 0 needed)")
        return person

    def test_passwords_are_gone_after_sign_out(self):
        handle = "typist" + secrets.token_hex(4)
        password = "pw-" + secrets.token_hex(12)
        person = self.start(handle)
        showing_failures((person,), lambda: self.sign_in_and_out(person, handle, password))

    def sign_in_and_out(self, person, handle, password):
        b = person.browser
        url = self.service.url
        wrong = "wrong-" + secrets.token_hex(12)
        new_handle = "new" + secrets.token_hex(4)
        new_password = "reg-" + secrets.token_hex(12)
        # The account to sign in to, registered in the window itself.
        person.sign_in_typed(url, handle, password, register=True)
        b.find("[data-test=main]")
        person.sign_out()
        # A wrong password, then the right one; a sign-out; a registration; a sign-out.
        person.sign_in_typed(url, handle, wrong)
        b.find("[data-test=sign-in-error]")
        self.assertEqual(b.script("return document.querySelector('[data-test=sign-in-password]').value;"), "")
        person.sign_in_typed(url, handle, password)
        b.find("[data-test=main]")
        person.sign_out()
        person.sign_in_typed(url, new_handle, new_password, register=True)
        b.find("[data-test=main]")
        person.sign_out()
        self.assert_no_copies(person, {"the wrong password": wrong, "the password": password,
                                       "the registration's password": new_password})


    def test_keys_are_gone_a_minute_after_the_settings_close(self):
        handle = "keyholder" + secrets.token_hex(4)
        person = self.start(handle)
        showing_failures((person,), lambda: self.type_keys(person, handle))

    def type_keys(self, person, handle):
        b = person.browser
        person.sign_in_typed(self.service.url, handle, "pw-" + secrets.token_hex(12), register=True)
        b.find("[data-test=main]")
        saved = "xai-" + secrets.token_hex(16)
        refused = "xai-" + secrets.token_hex(16)
        person.open_dialog("settings", "settings-dialog")
        grok = b.find("[data-test=ai-card-grok]")
        b.type(element=b.find("[data-test=ai-name]", within=grok), value="grokky")
        b.type(element=b.find("[data-test=ai-model]", within=grok), value="grok-3")
        # A key tried where TLS fails (the chat service speaks plain HTTP), typed over by the one
        # that is tested and saved.
        base = b.find("[data-test=ai-base]", within=grok)
        b.type(element=base, value=self.service.url.replace("http://", "https://").rstrip("/") + "/v1")
        key = b.find("[data-test=ai-key]", within=grok)
        b.type_secret(value=refused, element=key)
        b.click(element=b.find("[data-test=ai-test]", within=grok))
        b.find("[data-test^=ai-error-]", within=grok)
        b.type(element=base, value=self.provider.url + "v1")
        b.type_secret(value=saved, over=True, element=key)
        b.click(element=b.find("[data-test=ai-test]", within=grok))
        b.find("[data-test=ai-test-outcome]", within=grok)
        b.click(element=b.find("[data-test=ai-save]", within=grok))
        b.find("[data-test=ai-card-status]", text="Set up as @grokky", within=grok)
        self.assertEqual(b.script("return arguments[0].value;", {ELEMENT: key}), "")
        person.escape("settings-dialog")
        closed = time.monotonic()
        time.sleep(max(0.0, closed + SETTLED - time.monotonic()))
        self.assert_no_copies(person, {"the saved key": saved, "the key whose test failed": refused}, limit=0)


if __name__ == "__main__":
    unittest.main()
