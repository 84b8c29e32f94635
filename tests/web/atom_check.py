#!/usr/bin/env python3
"""Reads an Atom document on stdin with a strict XML parser (expat: any
well-formedness error fails) and checks what RFC 4287 requires: the feed
has id, title, updated and an author (or every entry has one); each entry
has id, title, updated and either content or a link rel="alternate"; ids
are absolute IRIs (entries: tag URIs); times are RFC 3339. Prints the post
id of every entry, one a line, in document order; exits 1 with the reason
on the first violation."""
import re
import sys
import xml.etree.ElementTree as ET

A = "{http://www.w3.org/2005/Atom}"
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")


def fail(why):
    print(why)
    sys.exit(1)


def one(el, name, where):
    found = el.findall(A + name)
    if len(found) != 1:
        fail(f"{where}: {len(found)} <{name}> elements, want exactly 1")
    return found[0]


try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError as e:
    fail(f"not well-formed: {e}")
if root.tag != A + "feed":
    fail(f"root is {root.tag}")
if not re.match(r"^[a-z][a-z0-9+.-]*:", one(root, "id", "feed").text or ""):
    fail("feed id is not an absolute IRI")
one(root, "title", "feed")
if not RFC3339.match(one(root, "updated", "feed").text or ""):
    fail("feed updated is not RFC 3339")
feed_author = root.findall(A + "author")
for link in root.findall(A + "link"):
    if not link.get("href"):
        fail("feed link without href")
for entry in root.findall(A + "entry"):
    eid = one(entry, "id", "entry").text or ""
    m = re.match(r"^tag:[A-Za-z0-9.-]+,\d{4}(-\d{2}(-\d{2})?)?:post/(\d+)$", eid)
    if not m:
        fail(f"entry id {eid!r} is not a tag URI")
    one(entry, "title", eid)
    if not RFC3339.match(one(entry, "updated", eid).text or ""):
        fail(f"{eid}: updated is not RFC 3339")
    if not feed_author and not entry.findall(A + "author"):
        fail(f"{eid}: no author")
    alternate = [l for l in entry.findall(A + "link") if l.get("rel", "alternate") == "alternate"]
    if not alternate and not entry.findall(A + "content"):
        fail(f"{eid}: neither content nor alternate link")
    for l in entry.findall(A + "link"):
        if not l.get("href"):
            fail(f"{eid}: link without href")
    print(m.group(3))
