#!/usr/bin/env python3
"""Unpacks the ELF kernel carried compressed inside a bzImage."""
import gzip
import lzma
import sys

MAGICS = ((b"\xfd7zXZ\x00", "xz"), (b"\x1f\x8b\x08", "gzip"))


def try_unpack(data, kind):
    if kind == "xz":
        dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    else:
        dec = gzip.zlib.decompressobj(16 + gzip.zlib.MAX_WBITS)
    try:
        return dec.decompress(data)
    except (lzma.LZMAError, gzip.zlib.error, EOFError):
        return None


def main():
    src, dst = sys.argv[1], sys.argv[2]
    blob = open(src, "rb").read()
    for magic, kind in MAGICS:
        pos = blob.find(magic)
        while pos >= 0:
            out = try_unpack(blob[pos:], kind)
            if out and out[:4] == b"\x7fELF":
                with open(dst, "wb") as f:
                    f.write(out)
                return 0
            pos = blob.find(magic, pos + 1)
    sys.stderr.write("extract_vmlinux: no ELF kernel found in %s\n" % src)
    return 1


if __name__ == "__main__":
    sys.exit(main())
