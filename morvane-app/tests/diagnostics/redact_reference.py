#!/usr/bin/python3
"""An independent reference of the redaction rules on Python's `re`.

It holds the rules' pattern texts as written for the engine-neutral dialect
(no engine-specific additions) and applies the same steps, so the C++
implementation on PCRE2 can be compared against it, and timed against it.
Python's `re` and the dialect agree on ASCII text and on the usual letters;
they differ on a few Unicode corners (Python's \\s takes U+001C..U+001F, its
\\b ignores marks), which the comparisons keep out of their inputs.

Usage:
  redact_reference.py cases < cases.json    -> results as JSON on stdout
      cases.json: {"redactor": {"home", "user", "app_data", "layout":
      {"package_cache", "compiler_tag", "packages_folder"}}, "cases":
      [{"text", "names", "max_chars"}]}; max_chars null runs `scrub` alone.
  redact_reference.py time FILE ITERATIONS  -> the fastest of ITERATIONS
      runs of `scrub` over the file's text, in seconds, on the first line;
      the scrubbed text after it.
"""

import json
import re
import sys
import time
import unicodedata

KEYS = (r"serial(?:_?number)?|udid|unique_?device_?id|ecid|unique_?chip_?id|device_?name|"
        r"wi_?fi_?(?:mac_?)?address|bluetooth_?address|host_?id|system_?buid")
QUOTED = r'"(?:[^"\\]|\\.)*"'
VALUE = (r"[A-Za-z]+\(\s*(?:" + QUOTED + r"|[^\s,;)]*)\s*\)|" + QUOTED +
         r'|<redacted>|[^\s,;)}\]"]+')

HOME = r"""/(?:Users|home)/[^/\\\s"'<>:]+|[A-Za-z]:[\\/]+Users[\\/]+[^/\\\s"'<>:]+"""
URL = (r"""(?i)\b([a-z][a-z0-9+.-]*://)(?:[^\s/?#"'<>@]*@)?([^\s/?#"'<>@]+)"""
       r"""(/<redacted>|[/?#][^\s"'<>()]*)?""")
EMAIL = r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}"
PLIST_PAIR = (r"(?i)<key>\s*(" + KEYS +
              r")\s*</key>\s*<(?:string|integer|data)>[^<]*</(?:string|integer|data)>")
NAME_PAIR = r'(?i)"?\b(device_?name)\b"?\s*[:=]\s*([^,;\n\r)}\]]+)'
PAIR = r'(?i)"?\b(' + KEYS + r')\b"?\s*[:=]\s*(?:' + VALUE + ")"
TUPLE = r'(?i)"?\b(' + KEYS + r')\b"?\(\s*(?:' + QUOTED + r"|<redacted>|[^\s,;)]+)\s*\)"
LAT_LON = r'(?i)"?\b(lat|latitude|lon|lng|longitude)\b"?\s*[:=]\s*(?:<coordinate>|-?\d{1,3}(?:\.\d+)?)'
NUMBER_PAIR = r"(-?\d{1,3}\.\d{2,})\s*,\s*(-?\d{1,3}\.\d{2,})"
UNIX_PATH = r"""/[^\s"'<>(),;:]+"""
WINDOWS_PATH = r"""[A-Za-z]:[\\/][^\s"'<>|]*"""
UNC_PATH = r"""\\\\[^\s"'<>|\\]+\\[^\s"'<>|]*"""
UDID = r"[0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16}"
UUID = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
JWT = r"\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*"
HEX_PREFIXED = r"\b0x[0-9A-Fa-f]{9,}\b"
HEX_RUN = r"[0-9A-Fa-f]{32,}"
BASE64 = r"[A-Za-z0-9+_-]{24,}={0,2}"
PACKAGE_FAMILY = r"^[A-Za-z0-9]+_[a-z0-9]{13}$"
MAC = r"[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}"
IPV4 = r"(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})"
VERSION_BEFORE = r"(?i)(?:version|build|itunes|devices|service)\s*[:=]?\s*$"
IPV6 = r"[0-9A-Fa-f:]{2,39}(?:%[A-Za-z0-9._]+)?"
LONG_NUMBER = r"\d{12,}"
PAIRING = (r"(?i)-{5}BEGIN [A-Z0-9 ]+-{5}|(?:host|root|device)_?(?:private_?key|certificate)|"
           r"escrow_?bag|device_?public_?key")
FRAME_HASH = r"::h[0-9a-f]{16}\b"

C = {name: re.compile(globals()[name]) for name in (
    "HOME", "URL", "EMAIL", "PLIST_PAIR", "NAME_PAIR", "PAIR", "TUPLE", "LAT_LON", "NUMBER_PAIR",
    "UNIX_PATH", "WINDOWS_PATH", "UNC_PATH", "UDID", "UUID", "JWT", "HEX_PREFIXED", "HEX_RUN",
    "BASE64", "PACKAGE_FAMILY", "MAC", "IPV4", "VERSION_BEFORE", "IPV6", "LONG_NUMBER", "PAIRING",
    "FRAME_HASH")}


def alnum(c):
    return c.isalpha() or unicodedata.category(c).startswith("N")


def free_before(before, extra):
    if not before:
        return True
    c = before[-1]
    return not (alnum(c) or c == "_" or c in extra)


def ascii_alnum(c):
    return c.isascii() and c.isalnum()


def standalone(before, after):
    return not ((before and ascii_alnum(before[-1])) or (after and ascii_alnum(after[0])))


def is_ipv6(candidate):
    addr = candidate.split("%", 1)[0]
    if ":" not in addr or not any(c in "0123456789" for c in addr):
        return False
    parts = addr.split("::")
    if len(parts) > 2:
        return False
    groups = []
    for part in parts:
        if part:
            groups.extend(part.split(":"))
    if len(groups) < 2:
        return False
    for g in groups:
        if not g or len(g) > 4 or any(c not in "0123456789abcdefABCDEF" for c in g):
            return False
    return len(groups) <= 7 if len(parts) == 2 else len(groups) == 8


def conditional(pattern, text, decide):
    out = []
    last = 0
    for m in pattern.finditer(text):
        r = decide(m, text[:m.start()], text[m.end():])
        if r is not None:
            out.append(text[last:m.start()])
            out.append(r)
            last = m.end()
    out.append(text[last:])
    return "".join(out)


def plain(pattern, text, template):
    return pattern.sub(lambda m: template.replace("$1", m.group(1) or "") if "$1" in template
                       else template, text)


def first(s):
    return s[0] if s else ""


def last(s):
    return s[-1] if s else ""


def parse_float(s):
    try:
        if not s.isascii():
            return None
        return float(s)
    except ValueError:
        return None


def name_kept(value):
    if value[:1].isspace() or value.startswith('"'):
        return True
    if value.startswith("<redacted>"):
        return True
    if "(" in value[1:]:
        head = value.split("(", 1)[0]
        if all(c.isascii() and c.isalpha() for c in head):
            return True
    return False


MAX_PASSES = 4


def scrub(text):
    # Our rule beyond the single pass: repeat it while it changes the text
    # (a later rule can free what an earlier one kept); a text still changing
    # after MAX_PASSES is withheld.
    for _ in range(MAX_PASSES):
        after = scrub_pass(text)
        if after == text:
            return after
        text = after
    return "<withheld>"


def scrub_pass(text):
    def url(m, b, a):
        tail = m.group(3)
        if tail is None:
            tail = ""
        elif tail not in ("", "/"):
            tail = "/<redacted>"
        return m.group(1) + m.group(2) + tail

    def number_pair(m, b, a):
        if last(b) in "0123456789." and b or first(a) in "0123456789." and a:
            return None
        x, y = parse_float(m.group(1)), parse_float(m.group(2))
        if x is None or y is None or abs(x) > 180.0 or abs(y) > 180.0:
            return None
        return "<coordinate>"

    def token(m, b, a):
        t = m.group(0)
        tok = lambda c: ascii_alnum(c) or c in "+_-"
        if b and tok(b[-1]):
            return None
        if a and (tok(a[0]) or a[0] == "="):
            return None
        if not (any("A" <= c <= "Z" for c in t) and any("a" <= c <= "z" for c in t)
                and any("0" <= c <= "9" for c in t)):
            return None
        if C["PACKAGE_FAMILY"].search(t):
            return None
        return "<token>"

    def mac(m, b, a):
        n = lambda c: c in "0123456789abcdefABCDEF:-"
        if (b and n(b[-1])) or (a and n(a[0])):
            return None
        return "<mac>"

    def ipv4(m, b, a):
        if not free_before(b, "."):
            return None
        if a and a[0] in "0123456789" or (len(a) >= 2 and a[0] == "." and a[1] in "0123456789"):
            return None
        for g in m.groups():
            if not g.isascii() or int(g) > 255:
                return None
        if m.group(0) in ("0.0.0.0", "127.0.0.1"):
            return None
        if C["VERSION_BEFORE"].search(b[-24:]):
            return None
        return "<ip>"

    def ipv6(m, b, a):
        if not free_before(b, ":.%"):
            return None
        if a and (alnum(a[0]) or a[0] in "_:%"):
            return None
        if m.group(0) in ("::", "::1", "0.0.0.0", "127.0.0.1") or not is_ipv6(m.group(0)):
            return None
        return "<ip>"

    def long_number(m, b, a):
        if (b and b[-1] in "0123456789") or (a and a[0] in "0123456789"):
            return None
        return "<number>"

    t = text
    t = conditional(C["HOME"], t, lambda m, b, a: "~" if free_before(b, ".~-") else None)
    t = conditional(C["URL"], t, url)
    t = plain(C["EMAIL"], t, "<email>")
    t = plain(C["PLIST_PAIR"], t, "$1: <redacted>")
    t = conditional(C["NAME_PAIR"], t,
                    lambda m, b, a: None if name_kept(m.group(2)) else m.group(1) + ": <redacted>")
    t = plain(C["PAIR"], t, "$1: <redacted>")
    t = plain(C["TUPLE"], t, "$1: <redacted>")
    t = plain(C["LAT_LON"], t, "$1: <coordinate>")
    t = conditional(C["NUMBER_PAIR"], t, number_pair)
    t = conditional(C["UNIX_PATH"], t, lambda m, b, a: "<path>" if free_before(b, ".~:/<>\\-") else None)
    t = conditional(C["WINDOWS_PATH"], t, lambda m, b, a: "<path>" if free_before(b, "") else None)
    t = conditional(C["UNC_PATH"], t, lambda m, b, a: "<path>" if free_before(b, "\\") else None)
    t = conditional(C["UDID"], t, lambda m, b, a: "<udid>" if standalone(b, a) else None)
    t = conditional(C["UUID"], t, lambda m, b, a: "<uuid>" if standalone(b, a) else None)
    t = plain(C["JWT"], t, "<token>")
    t = plain(C["HEX_PREFIXED"], t, "<hex>")
    t = conditional(C["HEX_RUN"], t, lambda m, b, a: "<hex>" if standalone(b, a) else None)
    t = conditional(C["BASE64"], t, token)
    t = conditional(C["MAC"], t, mac)
    t = conditional(C["IPV4"], t, ipv4)
    t = conditional(C["IPV6"], t, ipv6)
    t = conditional(C["LONG_NUMBER"], t, long_number)
    return t


def literal(path):
    path = path.rstrip("/\\")
    if len(path.encode()) < 3:
        return None
    return re.compile("(?i)" + "".join("[/\\\\]" if c in "/\\" else re.escape(c) for c in path))


PLACEHOLDER_WORDS = ["app", "coordinate", "data", "email", "hex", "ip", "iphone", "key", "mac",
                     "name", "number", "path", "redacted", "token", "user", "udid", "uuid"]


def ws_strip(s):
    return s.strip()


class Redactor:
    def __init__(self, home, user, app_data, layout):
        self.app_data = literal(app_data) if app_data else None
        self.home = literal(home) if home else None
        self.user = None
        if user:
            u = ws_strip(user)
            if len(u) >= 3 and not any(len(u.encode()) == len(w) and u.lower() == w
                                       for w in PLACEHOLDER_WORDS):
                self.user = re.compile(r"(?i)\b" + re.escape(u) + r"\b")
        layout = layout or {}
        cache, tag, folder = (layout.get("package_cache"), layout.get("compiler_tag"),
                              layout.get("packages_folder"))
        self.registry = re.compile(r"\S*[/\\]" + cache + r"[/\\]registry[/\\]src[/\\][^/\\\s]+[/\\]") if cache else None
        self.checkout = re.compile(r"\S*[/\\]" + cache +
                                   r"[/\\]git[/\\]checkouts[/\\]([^/\\\s]+?)-[0-9a-f]+[/\\][0-9a-f]+[/\\]") if cache else None
        self.toolchain = re.compile("/" + re.escape(tag) + "/[0-9a-f]+/") if tag else None
        self.tag = tag
        self.workspace = re.compile(r"\S*?[/\\](" + folder + r"[/\\]morvane-)") if folder else None

    def clean(self, text, names, max_chars):
        if C["PAIRING"].search(text):
            return "<withheld>"
        for name in names:
            n = ws_strip(name)
            if len(n) < 3 or n.lower() == "iphone" and n.isascii():
                continue
            p = "(?i)" + "".join("['\u2018\u2019]" if c in "'\u2018\u2019" else re.escape(c) for c in n)
            text = re.sub(p, lambda m: "<iphone name>", text)
        if self.registry:
            text = self.registry.sub("", text)
            text = self.checkout.sub(lambda m: m.group(1) + "/", text)
        if self.toolchain:
            text = self.toolchain.sub(lambda m: self.tag + "/", text)
        if self.workspace:
            text = self.workspace.sub(lambda m: m.group(1), text)
        text = C["FRAME_HASH"].sub("", text)
        if self.app_data:
            text = self.app_data.sub("<app data>", text)
        if self.home:
            text = self.home.sub("~", text)
        if self.user:
            text = self.user.sub("<user>", text)
        text = scrub(text)
        # Our rule beyond the pattern pass: this machine's names once more,
        # and key material found after redaction still withholds the text.
        if self.app_data:
            text = self.app_data.sub("<app data>", text)
        if self.home:
            text = self.home.sub("~", text)
        if self.user:
            text = self.user.sub("<user>", text)
        if C["PAIRING"].search(text):
            return "<withheld>"
        return text[:max_chars]


def main():
    if sys.argv[1] == "cases":
        request = json.load(sys.stdin)
        r = request.get("redactor", {})
        red = Redactor(r.get("home"), r.get("user"), r.get("app_data"), r.get("layout"))
        out = []
        for case in request["cases"]:
            if case.get("max_chars") is None:
                out.append(scrub(case["text"]))
            else:
                out.append(red.clean(case["text"], case.get("names", []), case["max_chars"]))
        json.dump(out, sys.stdout)
    elif sys.argv[1] == "time":
        with open(sys.argv[2], encoding="utf-8") as f:
            text = f.read()
        iterations = int(sys.argv[3])
        scrub(text)  # compile and warm up
        best = None
        for _ in range(iterations):
            start = time.perf_counter()
            result = scrub(text)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        sys.stdout.write(f"{best:.9f}\n")
        sys.stdout.write(result)
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
