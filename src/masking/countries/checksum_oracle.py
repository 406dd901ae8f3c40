"""Prints numbers and python-stdnum's verdict on them, one "scheme<TAB>number<TAB>0|1" a line.

For every scheme: numbers made valid by trying every check character, and one-character
spoils of them. Where our rules are deliberately laxer than stdnum's, the verdict is stdnum's
check-digit arithmetic with that one rule relaxed; everything else is stdnum as it is.
"""
import datetime
import random
import string
import sys

from stdnum import luhn
from stdnum.iso7064 import mod_11_10
from stdnum.au import abn, acn, tfn
from stdnum.ca import sin
from stdnum.de import idnr
from stdnum.es import dni, nie
from stdnum.fi import hetu
from stdnum.gb import nhs
from stdnum.in_ import aadhaar
from stdnum.it import codicefiscale
from stdnum.kr import rrn
from stdnum.pl import pesel
from stdnum.se import orgnr, personnummer
from stdnum.sg import uen
from stdnum.th import pin
from stdnum.za import idnr as za_idnr

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 2024)
D = string.digits
U = string.ascii_uppercase


def digits(n):
    return "".join(rng.choice(D) for _ in range(n))


def date6():
    return "%02d%02d%02d" % (rng.randrange(100), rng.randrange(1, 13), rng.randrange(1, 29))


def de_lax(n):
    return (n.isdigit() and len(n) == 11 and n[0] != "0"
            and max(n[:10].count(d) for d in D) <= 3 and mod_11_10.is_valid(n))


def fi_lax(n):
    # Every individual number is accepted (stdnum takes 900-999 with allow_temporary); the
    # century signs B-F and U-Y, newer than stdnum 1.18, stand for A and "-".
    sign = n[6:7].upper()
    if sign in ("B", "C", "D", "E", "F"):
        n = n[:6] + "A" + n[7:]
    elif sign in ("U", "V", "W", "X", "Y"):
        n = n[:6] + "-" + n[7:]
    return hetu.is_valid(n, allow_temporary=True)


def kr_rrn_lax(n):
    d = n.replace("-", "")
    return (len(d) == 13 and d.isdigit() and int(d[7:9]) < 96
            and rrn.calc_check_digit(d[:12]) == d[12])


def pesel_lax(n):
    return len(n) == 11 and n.isdigit() and pesel.calc_check_digit(n[:10]) == n[10]


def se_pnr_lax(n):
    d = "".join(c for c in n if c.isdigit())[-10:]
    return (len(d) == 10 and 1 <= int(d[2:4]) <= 12
            and (1 <= int(d[4:6]) <= 31 or 61 <= int(d[4:6]) <= 91) and luhn.is_valid(d))


def it_vat_lax(n):
    # No office code check.
    d = n.replace(" ", "").replace("-", "").replace("_", "")
    return len(d) == 11 and d.isdigit() and d != "0" * 11 and luhn.is_valid(d)


def it_fiscal_lax(n):
    return (len(n) == 16 and all(c in D + U for c in n.upper())
            and codicefiscale.calc_check_digit(n[:15].upper()) == n[15].upper())


def se_org(n):
    # The third digit of an organisation number is at least 2.
    return orgnr.is_valid(n) and n.replace("-", "")[2] >= "2"


def za_lax(n):
    # Citizenship 2 (refugees) is newer than stdnum 1.18, which knows 0 and 1 only.
    if len(n) != 13 or not n.isdigit() or n[10] not in "012" or n[11] not in "89":
        return False
    try:
        za_idnr.get_birth_date(n[:10] + "0" + n[11:])
    except Exception:
        return False
    # A two-digit year above this year's is of the 1900s, else of the 2000s, and the date must
    # not lie ahead (stdnum moves such a date back a century instead).
    today = datetime.datetime.now(datetime.timezone.utc).date()
    yy = int(n[:2])
    year = 1900 + yy if yy > today.year % 100 else 2000 + yy
    try:
        born = datetime.date(year, int(n[2:4]), int(n[4:6]))
    except ValueError:
        return False
    return born <= today and luhn.is_valid(n)


def th_lax(n):
    # Any first digit the pattern lets through (stdnum refuses some).
    return len(n) == 13 and n.isdigit() and pin.calc_check_digit(n[:12]) == n[12]


def sg_local(n):
    return uen.is_valid(n)


# scheme: (make a number whose check character is the last one tried, alphabet of the check
# character, verdict)
SCHEMES = {
    "au_abn": (lambda: rng.choice("123456789") + digits(10), D, abn.is_valid),
    "au_acn": (lambda: digits(9), D, acn.is_valid),
    "au_tfn": (lambda: digits(9), D, tfn.is_valid),
    "ca_sin": (lambda: rng.choice("1234567") + digits(8), D, sin.is_valid),
    "fi_hetu": (lambda: date6() + rng.choice("-+ABCDEFUVWXY") + "%03d" % rng.randrange(2, 1000)
                + "0", D + "ABCDEFHJKLMNPRSTUVWXY", fi_lax),
    "de_tax_id": (lambda: rng.choice("123456789") + digits(10), D, de_lax),
    "in_aadhaar": (lambda: rng.choice("23456789") + digits(11), D, aadhaar.is_valid),
    "it_fiscal_code": (lambda: "".join(rng.choice(U) for _ in range(6)) + digits(2)
                       + rng.choice(U) + digits(2) + rng.choice(U) + digits(3) + "A", U,
                       it_fiscal_lax),
    "it_vat_code": (lambda: digits(11), D, it_vat_lax),
    "kr_rrn": (lambda: date6() + rng.choice("1234") + digits(6), D, kr_rrn_lax),
    "pl_pesel": (lambda: digits(11), D, pesel_lax),
    "sg_uen": (lambda: rng.choice([lambda: digits(8) + "A",
                                   lambda: str(rng.randrange(1900, 2024)) + digits(5) + "A",
                                   lambda: rng.choice("RST") + digits(2)
                                   + rng.choice(["LP", "LL", "FC", "PF", "CC", "GS", "XX"])
                                   + digits(4) + "A"])(), U + D, sg_local),
    "za_id": (lambda: "%02d%02d%02d" % (rng.randrange(100), rng.randrange(1, 13),
                                        rng.randrange(1, 32))
              + digits(4) + rng.choice("012") + rng.choice("89") + "0", D, za_lax),
    "es_nif": (lambda: digits(8) + "A", U, dni.is_valid),
    "es_nie": (lambda: rng.choice("XYZ") + digits(7) + "A", U, nie.is_valid),
    "se_personnummer": (lambda: date6() + rng.choice(["-", "", "+"]) + digits(4), D,
                        se_pnr_lax),
    "se_orgnr": (lambda: digits(2) + rng.choice("23456789") + digits(3) + rng.choice(["-", ""])
                 + digits(4), D, se_org),
    "th_tnin": (lambda: rng.choice("123456789") + digits(12), D, th_lax),
    "uk_nhs": (lambda: digits(10), D, nhs.is_valid),
}


def spoil(number):
    positions = [i for i, c in enumerate(number) if c.isalnum()]
    i = rng.choice(positions)
    pool = D if number[i].isdigit() else U
    c = rng.choice([x for x in pool if x != number[i]])
    return number[:i] + c + number[i + 1:]


out = []
for scheme, (make, alphabet, verdict) in SCHEMES.items():
    valid = 0
    tries = 0
    while valid < 150 and tries < 20000:
        tries += 1
        base = make()
        for c in alphabet:
            number = base[:-1] + c
            if verdict(number):
                valid += 1
                out.append("%s\t%s\t1" % (scheme, number))
                for _ in range(2):
                    s = spoil(number)
                    out.append("%s\t%s\t%d" % (scheme, s, verdict(s)))
                break
        else:
            out.append("%s\t%s\t%d" % (scheme, base, verdict(base)))
print("\n".join(out))
