"""Differential test of the detection patterns: build/tools/detect-spans (PCRE2) against
python3-regex, a second engine, on corpora chosen where engines tend to disagree.

For every pattern listed by --patterns, its written source is translated here for the second
engine, and every raw match that --matches reports must equal what regex finds, offsets in
bytes, group 1 included.
"""
import json
import subprocess
import sys

import regex

WORD = r"\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}"
ASCII_WORD = "0-9A-Za-z_"


def boundary(cls):
    c = "[%s]" % cls
    return "(?-i:(?:(?<=%s)(?!%s)|(?<!%s)(?=%s)))" % (c, c, c, c)


def translate(source):
    """The written dialect in python-regex syntax."""
    out = []
    i = 0
    in_class = False
    while i < len(source):
        if source.startswith(r"(?-u:\b)", i):
            out.append(boundary(ASCII_WORD))
            i += len(r"(?-u:\b)")
            continue
        c = source[i]
        if c == "\\":
            e = source[i + 1]
            if e == "w":
                out.append(WORD if in_class else "[%s]" % WORD)
            elif e == "b" and not in_class:
                out.append(boundary(WORD))
            elif e == "s":
                out.append(r"\p{White_Space}")
            else:
                out.append(source[i:i + 2])
            i += 2
            continue
        if in_class:
            if c == "]" and out[-1] not in ("[", "[^"):
                in_class = False
            out.append(c)
        elif c == "[":
            in_class = True
            if source.startswith("[^", i):
                out.append("[^")
                i += 2
                continue
            out.append("[")
        elif c == "$":
            out.append(r"\Z")
        else:
            out.append(c)
        i += 1
    return "".join(out)


NFD_I = "I\u0307"
CORPORA = [
    # Turkish legal text with every kind, CRLF and tabs in word gaps.
    "T.C. Kimlik No: 10000000146, Av. Ahmet Yılmaz\tve\r\nDavacı Mehmet Kaya; tel 0532 123 45 67 "
    "0212 555 66 77\r\n+90 (532) 123-45-67 IBAN: TR33 0006 1005 1978 6457 8413 26 plaka 34 ABC 12\n"
    "06 AB 123 Esas No: 2023/1234 ABC LTD. ŞTİ. ve XYZ Anonim Şirketi e-posta a.b@x.com.tr "
    "İstanbul 3. Asliye Hukuk Mahkemesi\r\nKaya Mehmet ve İstanbul Üniversitesi, Atatürk Caddesi "
    "No: 5 D: 3 Kadıköy/İstanbul Doğum tarihi: 01.02.1980 ve 3/4/1975 doğumlu 4111 1111 1111 1111",
    # NFD Turkish: İ as I + U+0307, ö and ü decomposed.
    (NFD_I + "STANBUL 2. A\u0308SL" + NFD_I + "YE Mahkemesi, " + NFD_I + "PEK Demir, Mu\u0308vekkil "
     "Ahmet O\u0308z, Ko\u0308ks Sokak No: 4 " + NFD_I + "zmir/Konak"),
    # Numbers glued to Hangul and Thai, Korean and other country shapes.
    "번호900101-1234568입 RRN 900101-1234567 사업자123-45-67891 เลข1101700207366ไทย "
    "passport AB1234567 SSN 123-45-6789 123 45 6789 ITIN 912-70-1234 NHS 943 476 5919",
    # No-break spaces, U+0085, U+2028, Arabic-Indic digits and a Kelvin sign.
    "Ahmet\u00a0Yılmaz\u0085Mehmet Kaya\u2028100\u00a0000\u00a0001\u00a046 "
    "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661 "
    "123\u0664567\u2212890 \u212aaya Mehmet \u212aABC123456 ab\u212a1234567z TR33\u00a00006",
    # Country shapes in lower case (for the caseless patterns) and mixed.
    "hetu 131052-308t ab123456c fin s1234567d uen 53012345d t08ll0001a 201812345m "
    "nie x1234567l dni 12345678z codice fiscale rssmra85t10a562s qq 12 34 56 c ze123456a "
    "gstin 27aapfu0939f1zv pan abcpd1234e",
    # Phones and plates back to back.
    "0532 123 45 67 0532 123 45 68\n0532 123 45 69,0090 212 555 66 77 34 ABC 12 34 ABC 13\n"
    "35 A 1234 x35 A 1234 82 AB 123",
]


def caseless_corpus(text):
    # The second engine folds İ to i where ours (simple folding) does not.
    return text.replace("İ", "?").replace("ı", "?")


def byte_offsets(text):
    offsets = [0]
    for ch in text:
        offsets.append(offsets[-1] + len(ch.encode("utf-8")))
    return offsets


def run(tool, args, data=""):
    return subprocess.run([tool] + args, input=data.encode("utf-8"), capture_output=True,
                          check=True).stdout.decode("utf-8").splitlines()


def main():
    tool = sys.argv[1]
    patterns = [json.loads(line) for line in run(tool, ["--patterns"])]
    assert len(patterns) == 19 + 37 + 1, len(patterns)
    compiled = {}
    for p in patterns:
        compiled[p["pattern"]] = (regex.compile(translate(p["source"])),
                                  p["source"].startswith("(?i)"))

    failures = 0
    checked = 0
    for corpus in CORPORA:
        for caseless in (False, True):
            text = caseless_corpus(corpus) if caseless else corpus
            ours = {}
            for line in run(tool, ["--matches"], text):
                m = json.loads(line)
                ours.setdefault(m["pattern"], []).append(
                    (m["start"], m["end"], tuple(m["group1"]) if m["group1"] else None))
            offsets = byte_offsets(text)
            for p in patterns:
                pid = p["pattern"]
                rx, is_caseless = compiled[pid]
                if is_caseless != caseless:
                    continue
                theirs = []
                for m in rx.finditer(text):
                    g1 = None
                    if rx.groups >= 1 and m.start(1) >= 0:
                        g1 = (offsets[m.start(1)], offsets[m.end(1)])
                    theirs.append((offsets[m.start()], offsets[m.end()], g1))
                checked += len(theirs)
                mine = ours.get(pid, [])
                if mine != theirs:
                    failures += 1
                    print("MISMATCH %s on corpus %r\n  ours:   %s\n  theirs: %s"
                          % (pid, text[:40], mine, theirs))
    print("checked %d matches of %d patterns" % (checked, len(patterns)))
    return 1 if failures or checked < 100 else 0


if __name__ == "__main__":
    sys.exit(main())
