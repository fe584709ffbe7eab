#!/usr/bin/env node
// Writes tests/fixtures/server_addresses.json: server addresses as a user might type them, each
// with what the WHATWG URL parser of Node.js makes of it and whether the server address check
// accepts it. The C++ check is tested against this table, the normalised text included, because
// that text names the account's profile folder.
//
//   node tools/server-address-table/generate.mjs        (run from the repository root)
//
// Verdicts: "accepted" (with the base URL in "href"), "not_url" (no absolute URL: the "Enter a
// server address such as" message) or "not_https" (a URL, but not one the client may use).

import { writeFileSync } from "node:fs";

const hosts = [
  "example.com", "EXAMPLE.COM", "Chat.Example.Org", "example.com.", ".example.com", "a..b",
  "-lead.example", "trail-.example", "a_b.example", "a*b.example", "a~b.example", "a!b.example",
  "a$b.example", "a'b.example", "a(b).example", "a,b.example", "a;b.example", "a=b.example",
  "a&b.example", "a+b.example", "a{b}.example", "a`b.example", "a\"b.example",
  "a b.example", "a<b.example", "a>b.example", "a^b.example", "a|b.example", "a%b.example",
  "a\\b.example", "a\u0000b.example", "a\u0001b.example", "a\u007fb.example",
  "exa%6Dple.com", "ex%2Fample.com", "ex%2eample.com", "%zz.example", "%41%42.example",
  "%e4%be%8b.example", "%ff.example", "ex%00ample.com",
  "münchen.de", "MÜNCHEN.DE", "xn--mnchen-3ya.de", "XN--MNCHEN-3YA.DE", "faß.de", "straße.example",
  "bücher.example", "例え.テスト", "пример.рф", "ＥＸＡＭＰＬＥ.com", "example。com", "exa\u200bmple.com",
  "exa\u00admple.com", "ﬀ.example", "①.example", "xn--ls8h.la", "💩.la", "ā.com", "Ａ.com",
  "xn--", "xn--a.example", "xn--abc-.example", "xn--zca.example", "xn--ZCA.example",
  "exa\u00a0mple.com", "exa\u3000mple.com", "\u0661\u0662\u0663.example", "a\u0301.example",
  "\u0301a.example", "δοκιμή.example", "ß.example", "ς.example", "i\u0307.example", "İ.example",
  "a\u200db.example", "a\u200cb.example", "\ufffd.example", "a\ufeffb.example",
  "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "0x7F.0.0.1", "0x7f.1",
  "0177.0.0.1", "017700000001", "127.0.0.1.", "127.0.0.1..", "127.0.0.01", "127.0.0.08",
  "127.0.0.256", "256.0.0.1", "1.2.3.4.5", "127.0.0.0x1", "127.00.0.1", "0x", "1.0x",
  "example.0x", "example.123", "123.example", "1.09", "1..2.3", "4294967295", "4294967296",
  "0xffffffff", "0x100000000", "99999999999999999999999", "00000000000000000000000001",
  "127.0.0.2", "0.0.0.0", "192.168.1.10", "10.0.0.1", "１２７.０.０.１", "127%2e0.0.1",
  "127.0.0.%31", "0X7F.0.0.1", "0x7g.0.0.1", "1.2.3.09", "08.1.2.3",
  "[::1]", "[::01]", "[0:0:0:0:0:0:0:1]", "[0::0:1]", "[::ffff:127.0.0.1]", "[::127.0.0.1]",
  "[1:2:3:4:5:6:7:8]", "[1::]", "[::]", "[1:0:0:2::3]", "[1:0:0:2:0:0:0:3]", "[2001:DB8::1]",
  "[2001:db8:0:0:1:0:0:1]", "[fe80::1%25eth0]", "[::1", "::1", "[1:2:3:4:5:6:7:8:9]", "[:1]",
  "[1::2::3]", "[::1.2.3]", "[::1.2.3.4.5]", "[::1.02.3.4]", "[::1.256.3.4]", "[1:2:3:4:5:6:1.2.3.4]",
  "[1:2:3:4:5:6:7:1.2.3.4]", "[12345::1]", "[::g]", "[::1]x", "[%3A%3A1]", "[ ::1]",
  "localhost", "LOCALHOST", "localhost.",
];

const prefixes = ["https://", "http://"];
const cases = new Set();
for (const host of hosts) for (const prefix of prefixes) cases.add(prefix + host + "/");

const more = [
  // the check's own examples
  "https://chat.example.com", "https://chat.example.com/", "  https://chat.example.com  ",
  "\thttps://chat.example.com/\n", "\u00a0https://chat.example.com/\u3000", "\u2028https://chat.example.com/\u2029",
  "\u0085https://chat.example.com/", "\u1680https://chat.example.com/\u202f", "\u205fhttps://chat.example.com/\u200a",
  "\ufeffhttps://chat.example.com/", "https://chat.example.com/\ufeff", "\u200bhttps://chat.example.com/",
  "\u0001https://chat.example.com/", "https://chat.example.com/\u0001", "\u0000https://chat.example.com/",
  "https://chat.exa\tmple.com/", "https://chat.exa\nmple.com/", "https://chat.exa\rmple.com/", "ht\ttps://chat.example.com/",
  "https://chat.example.com\t/", "https://chat.example.com:84\n43/",
  // ports
  "https://chat.example.com:443/", "https://chat.example.com:0443", "https://chat.example.com:00000443/",
  "https://chat.example.com:8443", "https://chat.example.com:8443/", "https://chat.example.com:80/",
  "https://chat.example.com:0/", "https://chat.example.com:65535/", "https://chat.example.com:65536/",
  "https://chat.example.com:99999999999999999999/", "https://chat.example.com:/", "https://chat.example.com:",
  "https://chat.example.com:+1/", "https://chat.example.com:-1/", "https://chat.example.com:1e3/",
  "https://chat.example.com:443 /", "https://chat.example.com:x/", "https://chat.example.com::443/",
  "https://chat.example.com:443:443/", "https://:443/", "https://chat.example.com:٤٤٣/",
  "http://127.0.0.1:8787/", "http://127.0.0.1:8787", "http://127.0.0.1:80/", "http://127.0.0.1:0080",
  "http://127.0.0.1:443/", "http://[::1]:8787/", "http://[::1]:80", "http://[::1]:", "https://[::1]:443/",
  "https://127.0.0.1:8443/", "http://127.1:8787/", "http://0x7f.1:8787/",
  // paths
  "https://chat.example.com//", "https://chat.example.com/a", "https://chat.example.com/a/",
  "https://chat.example.com/v1/", "https://chat.example.com/.", "https://chat.example.com/..",
  "https://chat.example.com/./", "https://chat.example.com/../", "https://chat.example.com/a/..",
  "https://chat.example.com/a/../", "https://chat.example.com/a/b/../..", "https://chat.example.com/a/b/../../",
  "https://chat.example.com/a/./..", "https://chat.example.com/%2e", "https://chat.example.com/%2E/",
  "https://chat.example.com/%2e%2e", "https://chat.example.com/.%2E/", "https://chat.example.com/%2e./",
  "https://chat.example.com/a/%2e%2e", "https://chat.example.com/%2f", "https://chat.example.com/...",
  "https://chat.example.com\\", "https://chat.example.com\\\\", "https://chat.example.com\\a\\..",
  "https://chat.example.com/\\", "https://chat.example.com/ ", "https://chat.example.com/%20",
  "https://chat.example.com/ü", "https://chat.example.com/index.html", "https://chat.example.com/;",
  "http://127.0.0.1/v1", "http://127.0.0.1/.", "http://[::1]/a/..", "http://[::1]//",
  // query and fragment
  "https://chat.example.com?", "https://chat.example.com/?", "https://chat.example.com#",
  "https://chat.example.com/#", "https://chat.example.com/?#", "https://chat.example.com/?a=1",
  "https://chat.example.com/#top", "https://chat.example.com?x", "https://chat.example.com#x",
  "http://127.0.0.1/?", "http://127.0.0.1/#", "http://[::1]:8787/?debug",
  // user information
  "https://user@chat.example.com/", "https://user:pass@chat.example.com/", "https://:pass@chat.example.com/",
  "https://user:@chat.example.com/", "https://:@chat.example.com/", "https://@chat.example.com/",
  "https://@@chat.example.com/", "https://a@b@chat.example.com/", "https://user@/", "https://@/",
  "https://user@:443/", "https://us%20er@chat.example.com/", "http://@127.0.0.1/", "http://user@127.0.0.1/",
  "http://:@[::1]:8787/", "https://chat.example.com@evil.example/", "https://chat.example.com:443@evil.example/",
  // schemes and slashes
  "HTTPS://CHAT.EXAMPLE.COM/", "Https://Chat.Example.Com", "hTtP://127.0.0.1/", "https:chat.example.com",
  "https:/chat.example.com", "https:///chat.example.com", "https:////chat.example.com/", "https:\\\\chat.example.com\\",
  "https:\\chat.example.com", "https:/\\chat.example.com", "http:127.0.0.1:8787", "http:\\\\[::1]\\",
  "https://", "https:", "https:/", "https:///", "https://?", "https://#", "https://.", "https://..", "https://./",
  "http://", "http://?", "ftp://chat.example.com/", "ws://chat.example.com/", "wss://chat.example.com/",
  "ftp://127.0.0.1/", "ws://127.0.0.1/", "file:///", "file:///etc/passwd", "file://chat.example.com/",
  "file://localhost/", "file://a b/", "file://a:80/", "file:c:/x", "file://[::1]/", "file://127.1/",
  "mailto:someone@example.com", "foo://bar", "foo://bar/", "foo://a b/", "foo://[::1/", "foo://[::1]/",
  "foo://a:99999/", "foo://a:x/", "foo://a:0/", "foo://user@/", "foo://@/", "foo://a\\b/", "foo://%zz/",
  "foo:", "foo:/", "foo:///", "javascript:alert(1)", "data:text/plain,hi", "blob:https://chat.example.com/x",
  "about:blank", "urn:isbn:0451450523", "chat.example.com", "chat.example.com:443", "chat.example.com/",
  "chat.example.com:443/", "localhost", "localhost:8787", "localhost:8787/", "127.0.0.1", "127.0.0.1:8787",
  "[::1]:8787", "//chat.example.com/", "/v1/", "?", "#", "", " ", "\u3000", "https//chat.example.com",
  "https;//chat.example.com", "1https://chat.example.com", "+https://chat.example.com", "a+b-c.d://host/",
  "h\u00fcttps://chat.example.com/", "https ://chat.example.com", "ｈttps://chat.example.com",
  "https://chat.example.com /", "https://chat.example.com/\u00a0", "https://chat. example.com/",
  "https://chat.example.com\u00a0/", "\"https://chat.example.com/\"", "<https://chat.example.com/>",
  "https://chat.example.com/>", "https://localhost/", "https://localhost:8443/", "http://localhost/",
  "http://localhost:8787/", "http://LOCALHOST:8787/", "http://0.0.0.0:8787/", "http://127.0.0.1.:8787/",
  "http://[0:0:0:0:0:0:0:1]:8787/", "http://[::ffff:7f00:1]/", "http://chat.example.com/",
  "http://192.168.1.10:8787/",
];
for (const c of more) cases.add(c);

// Every Unicode White_Space character, as the check trims them (JavaScript's trim() would also
// take U+FEFF and leave U+0085).
const trim = (text) => text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
const loopback = new Set(["127.0.0.1", "[::1]"]);

function judge(input) {
  let url;
  try {
    url = new URL(trim(input));
  } catch {
    return { input, verdict: "not_url", href: null };
  }
  const scheme_ok = url.protocol === "https:" || (url.protocol === "http:" && loopback.has(url.hostname));
  // The serialisation shows what the URL object's getters hide: an empty query or fragment, and
  // a path other than "/".
  const bare = url.username === "" && url.password === "" && url.host !== "" &&
               url.href === `${url.protocol}//${url.host}/`;
  return { input, verdict: scheme_ok && bare ? "accepted" : "not_https", href: url.href };
}

// Routes joined onto accepted base URLs, as every request is built.
const bases = ["https://chat.example.com/", "https://chat.example.com:8443/", "http://127.0.0.1:8787/", "http://[::1]/"];
const routes = [
  "/v1/sync", "/v1/sync?after=3&recall_after=0&delivery_acks=true", "/v1/profiles/0b7e3c52-9b1c-4a8e-8f55-2f2b7c2d9d11",
  "/v1/users/a b", "/v1/users/a^b`c{d}e|f\"g<h>i'j", "/v1/x?q=a b'c\"d#frag ment", "/v1/ü?ü#ü", "/v1/a/../b/./c",
  "/v1/%2e%2e/x", "/v1\\x", "/v1/a%2Fb", "/v1/\u0001\u007f", "/v1/x?a=%zz", "/v1/files/x/chunks/1048576", "/v1/?", "/v1/#",
];
const joins = [];
for (const base of bases) for (const route of routes) joins.push({ base, route, href: new URL(route, base).href });

const rows = [...cases].map(judge);
const lines = rows.map((r) => "  " + JSON.stringify(r));
const join_lines = joins.map((j) => "  " + JSON.stringify(j));
const out = `{"generator": "tools/server-address-table/generate.mjs", "node": ${JSON.stringify(process.version)},\n` +
            ` "cases": [\n${lines.join(",\n")}\n],\n "joins": [\n${join_lines.join(",\n")}\n]}\n`;
writeFileSync(new URL("../../tests/fixtures/server_addresses.json", import.meta.url), out);
const count = (v) => rows.filter((r) => r.verdict === v).length;
console.log(`${rows.length} cases: ${count("accepted")} accepted, ${count("not_https")} not_https, ${count("not_url")} not_url`);
