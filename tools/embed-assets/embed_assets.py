#!/usr/bin/env python3
"""Writes a C++ source that carries a folder of web assets inside the executable.

Each file is compressed with the brotli command-line tool (quality 11) unless --store is given,
and listed with its path, Content-Type and decoded size. The output is rewritten only when its
text changes, so a run after a file was merely touched recompiles nothing. Compressed files are
cached by content hash in --cache, so unchanged assets are not compressed again.

Usage: embed_assets.py --output OUT.cpp --function NAME --dir DIR [--dir DIR ...] --cache DIR
                       [--store] [--depfile OUT.d]
The first --dir that holds an index.html is embedded (a later one is the fallback); a --dir
without index.html is accepted only when it is the last one given.

--depfile writes what the choice and the output depend on, as a Makefile rule for the build
tool: every file and folder of the folder embedded, and the folders tried before it (a folder's
time changes when an entry is added or removed, so an index.html appearing is seen). A folder
that does not exist is stood for by the nearest one above it that does.
"""

import argparse
import hashlib
import os
import subprocess
import sys

CONTENT_TYPES = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".css": "text/css",
    ".json": "application/json",
    ".map": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".gif": "image/gif",
    ".webp": "image/webp",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".woff": "font/woff",
    ".txt": "text/plain",
    ".wasm": "application/wasm",
}


def content_type(path):
    return CONTENT_TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream")


def list_files(root):
    # Dot files (editor and tool droppings) are never served, which also keeps the page's own
    # names clear of the shell's reserved "/.ipc/" path.
    out = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.startswith("."):
                continue
            full = os.path.join(folder, name)
            out.append((os.path.relpath(full, root).replace(os.sep, "/"), full))
    return out


def watched(dirs, chosen):
    """The folders and files whose change can change the output, up to the folder embedded."""
    out = []
    for d in dirs:
        there = os.path.abspath(d)
        while not os.path.isdir(there):
            there = os.path.dirname(there)
        out.append(there)
        if d == chosen:
            for folder, subdirs, _ in os.walk(d):
                subdirs[:] = sorted(s for s in subdirs if not s.startswith("."))
                out.extend(os.path.abspath(os.path.join(folder, s)) for s in subdirs)
            out.extend(os.path.abspath(full) for _, full in list_files(d))
            break
    return out


def make_rule(target, inputs):
    def escape(path):
        return path.replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    return escape(target) + ":" + "".join(" \\\n  " + escape(p) for p in inputs) + "\n"


def compress(data, cache, brotli):
    digest = hashlib.sha256(data).hexdigest()
    cached = os.path.join(cache, digest + ".br")
    if os.path.exists(cached):
        with open(cached, "rb") as f:
            return f.read()
    result = subprocess.run([brotli, "-q", "11", "-c", "-"], input=data, capture_output=True, check=True)
    tmp = cached + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(result.stdout)
    os.replace(tmp, cached)
    return result.stdout


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    return "\n".join(lines) if lines else "  0,"


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--function", required=True)
    parser.add_argument("--dir", action="append", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--brotli", default="brotli")
    parser.add_argument("--store", action="store_true")
    parser.add_argument("--depfile")
    args = parser.parse_args()

    chosen = None
    for d in args.dir:
        if os.path.isfile(os.path.join(d, "index.html")):
            chosen = d
            break
    if chosen is None:
        chosen = args.dir[-1]
    if not os.path.isdir(chosen):
        sys.exit("embed_assets: no such folder: " + chosen)
    os.makedirs(args.cache, exist_ok=True)

    arrays = []
    entries = []
    for index, (rel, full) in enumerate(list_files(chosen)):
        with open(full, "rb") as f:
            data = f.read()
        stored = data if args.store else compress(data, args.cache, args.brotli)
        arrays.append("alignas(16) const std::uint8_t asset_%d[] = {\n%s\n};" % (index, c_bytes(stored)))
        entries.append("  {%s, %s, {asset_%d, %d}, %d, %s}," % (
            c_string(rel), c_string(content_type(rel)), index, len(stored), len(data),
            "false" if args.store else "true"))

    text = "\n".join([
        "// Generated by tools/embed-assets/embed_assets.py from " + os.path.abspath(chosen) + "; do not edit.",
        "#include <cstdint>",
        "",
        '#include "desktop/shell/assets.hpp"',
        "",
        "namespace {",
        "",
        "\n\n".join(arrays),
        "",
        "const pelnix::shell::EmbeddedAsset assets[] = {",
        "\n".join(entries) if entries else "  {},",
        "};",
        "",
        "}  // namespace",
        "",
        "namespace pelnix::embedded {",
        "",
        "const shell::AssetBundle& " + args.function + "() {",
        "  static const shell::AssetBundle bundle{std::span(assets, %d)};" % len(entries),
        "  return bundle;",
        "}",
        "",
        "}  // namespace pelnix::embedded",
        "",
    ])
    if args.depfile:
        with open(args.depfile, "w", encoding="utf-8") as f:
            f.write(make_rule(os.path.abspath(args.output), watched(args.dir, chosen)))
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
