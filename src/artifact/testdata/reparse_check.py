"""Reparses rewritten documents as a browser would and names what should not be there.

Reads documents separated by NUL bytes on standard input and prints one line per document:
"ok", or the elements that survived the rewrite.
"""
import sys

import html5lib

HTML = "{http://www.w3.org/1999/xhtml}"
HINTS = {"preload", "prefetch", "prerender", "preconnect", "dns-prefetch", "modulepreload"}


def problems(document, all_links):
    found = []
    tree = html5lib.parse(document, treebuilder="etree", namespaceHTMLElements=True)
    for element in tree.iter():
        tag = element.tag if isinstance(element.tag, str) else ""
        if tag in (HTML + "iframe", HTML + "object", HTML + "embed", HTML + "noscript"):
            found.append(tag[len(HTML):])
        if tag == HTML + "link":
            rel = element.get("rel")
            if all_links or (rel is not None and HINTS & {w.lower() for w in rel.split()}):
                found.append("link")
        if tag == HTML + "template" and element.get("shadowrootmode") is not None:
            found.append("template[shadowrootmode]")
    return found


def main():
    data = sys.stdin.buffer.read().decode("utf-8")
    for item in data.split("\0"):
        if not item:
            continue
        all_links = item[0] == "1"
        found = problems(item[1:], all_links)
        print("ok" if not found else " ".join(found))


if __name__ == "__main__":
    main()
