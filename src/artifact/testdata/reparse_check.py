"""Reparses rewritten documents as a browser would and names what should not be there.

Reads items separated by NUL bytes on standard input and prints one line per item.

Without arguments each item is a flag ("1": every link goes) and a rewritten document; the line is
"ok", or the elements that survived the rewrite.

With the argument "agree" each item is a flag, the original document, a 0x1F byte and its
rewritten form. The line is "ok" when the rewritten form parses to the very tree the original
parses to once the rewrite's rules are applied to that tree (the elements removed with all they
hold, shadow root modes moved to the data attribute, text either side of a removed element
joined), else both trees.
"""
import sys

import html5lib

HTML = "{http://www.w3.org/1999/xhtml}"
HINTS = {"preload", "prefetch", "prerender", "preconnect", "dns-prefetch", "modulepreload"}
REMOVED = {HTML + name for name in ("iframe", "object", "embed", "noscript")}
MOVED_TO = "data-tessary-shadowrootmode"


def parse(document, scripting=False):
    """The tree of `document`; with `scripting` a noscript element holds text, as in an engine
    that runs scripts."""
    return html5lib.parse(document, treebuilder="etree", namespaceHTMLElements=True,
                          scripting=scripting)


def is_hint_link(element, all_links):
    """Link elements of any namespace: an engine's look-ahead for resources takes foreign ones
    for links too."""
    if not isinstance(element.tag, str) or element.tag.rpartition("}")[2] != "link":
        return False
    if all_links:
        return True
    rel = element.get("rel")
    return rel is not None and bool(HINTS & {w.lower() for w in rel.split()})


def problems(document, all_links):
    found = []
    # An element needs its start tag in the text: most documents need no parse.
    lowered = document.lower()
    if not any("<" + name in lowered for name in ("iframe", "object", "embed", "noscript", "link",
                                                   "template")):
        return found
    for element in parse(document).iter():
        tag = element.tag if isinstance(element.tag, str) else ""
        if tag in REMOVED:
            found.append(tag[len(HTML):])
        if is_hint_link(element, all_links):
            found.append("link")
        if tag == HTML + "template" and element.get("shadowrootmode") is not None:
            found.append("template[shadowrootmode]")
    return found


def apply_rules(parent, all_links):
    """The rewrite's rules applied to a parsed tree, in place."""
    children = list(parent)
    previous = None
    for child in children:
        tag = child.tag if isinstance(child.tag, str) else ""
        if tag in REMOVED or is_hint_link(child, all_links):
            tail = child.tail or ""
            if previous is None:
                parent.text = (parent.text or "") + tail
            else:
                previous.tail = (previous.tail or "") + tail
            parent.remove(child)
            continue
        if tag == HTML + "template" and "shadowrootmode" in child.attrib:
            child.attrib[MOVED_TO] = child.attrib.pop("shadowrootmode")
        apply_rules(child, all_links)
        previous = child


def describe(element, depth=0):
    """One line per node: elements with their sorted attributes, texts quoted."""
    pad = "  " * depth
    tag = element.tag if isinstance(element.tag, str) else "#" + str(element.tag)
    lines = [pad + tag + " " + repr(sorted(element.attrib.items()))]
    if element.text:
        lines.append(pad + "  " + repr(element.text))
    for child in element:
        lines.extend(describe(child, depth + 1))
        if child.tail:
            lines.append(pad + "  " + repr(child.tail))
    return lines


def agreement(original, rewritten, all_links):
    expected = parse(original, scripting=True)
    apply_rules(expected, all_links)
    want = describe(expected)
    got = describe(parse(rewritten, scripting=True))
    if want == got:
        return "ok"
    return "differs: want " + " / ".join(want) + " got " + " / ".join(got)


def main():
    agree = sys.argv[1:] == ["agree"]
    data = sys.stdin.buffer.read().decode("utf-8")
    for item in data.split("\0"):
        if not item:
            continue
        all_links = item[0] == "1"
        if agree:
            original, rewritten = item[1:].split("\x1f")
            print(agreement(original, rewritten, all_links))
        else:
            found = problems(item[1:], all_links)
            print("ok" if not found else " ".join(found))


if __name__ == "__main__":
    main()
