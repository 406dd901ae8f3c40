"""Makes test pictures and checks the pictures the encoder writes, with PIL as the reference.

  make KIND WIDTH HEIGHT OUT    photo | grey_jpeg | rgb_jpeg | cmyk_jpeg | palette_trns | rgb16
  header WIDTH HEIGHT OUT       a PNG whose header claims the size, with one tiny data chunk
  compare OURS SOURCE           max channel difference of OURS against SOURCE resized to OURS's
                                size with BICUBIC (not resized when the sizes agree)
  crop OURS SOURCE X0 Y0 X1 Y1  max channel difference of OURS against SOURCE's crop
"""
import struct
import sys
import zlib

from PIL import Image, ImageChops


def photo(width, height):
    # Gradients under grain: compresses like a photograph, not like flat colour.
    across = Image.linear_gradient("L").transpose(Image.ROTATE_90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    channels = []
    for sigma, base in ((40, across), (25, down), (60, ImageChops.invert(across))):
        grain = Image.effect_noise((width, height), sigma)
        channels.append(Image.blend(base, grain, 0.12))
    return Image.merge("RGB", channels)


def make(kind, width, height, out):
    base = photo(width, height)
    if kind == "photo":
        base.save(out, "PNG")
    elif kind == "grey_jpeg":
        base.convert("L").save(out, "JPEG", quality=95)
    elif kind == "rgb_jpeg":
        base.save(out, "JPEG", quality=95)
    elif kind == "cmyk_jpeg":
        base.convert("CMYK").save(out, "JPEG", quality=95)
    elif kind == "palette_trns":
        pal = base.convert("P", palette=Image.ADAPTIVE, colors=16)
        pal.info["transparency"] = 3
        pal.save(out, "PNG", transparency=3)
    elif kind == "rgb16":
        # A 16-bit grey picture: PIL writes mode I;16 as a 16-bit PNG.
        grey = base.convert("L")
        wide = Image.new("I;16", (width, height))
        wide.putdata([v * 257 for v in grey.getdata()])
        wide.save(out, "PNG")
    else:
        raise SystemExit("unknown kind " + kind)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def header(width, height, out):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = zlib.compress(b"\0" * 64)
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) +
                chunk(b"IEND", b""))


def max_diff(a, b):
    diff = ImageChops.difference(a.convert("RGBA"), b.convert("RGBA"))
    return max(hi for _, hi in diff.getextrema())


def rgba_of(path):
    img = Image.open(path)
    img.load()
    if img.mode in ("I", "I;16"):
        img = Image.frombytes("L", img.size, bytes(v >> 8 for v in img.getdata()))
    return img.convert("RGBA")


def main(argv):
    cmd = argv[1]
    if cmd == "make":
        make(argv[2], int(argv[3]), int(argv[4]), argv[5])
    elif cmd == "header":
        header(int(argv[2]), int(argv[3]), argv[4])
    elif cmd == "compare":
        ours = Image.open(argv[2])
        source = rgba_of(argv[3])
        if source.size != ours.size:
            source = source.resize(ours.size, Image.BICUBIC)
        print(ours.format, ours.mode, ours.size[0], ours.size[1], max_diff(ours, source))
    elif cmd == "crop":
        ours = Image.open(argv[2])
        box = tuple(int(v) for v in argv[4:8])
        source = rgba_of(argv[3]).crop(box)
        print(ours.format, ours.mode, ours.size[0], ours.size[1], max_diff(ours, source))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
