#!/usr/bin/env python3
"""Writes the small damaged and hostile PNG files of this folder.

Run from anywhere: python3 tests/data/bad/make_bad.py. The files are
committed; this script documents how each one was made. The large fixtures
(a decompression bomb) are written by the tests themselves.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def ihdr(width, height, depth=8, colour=0, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def grey_rows(width, height, filt=0):
    # A diagonal ramp, each row preceded by its filter byte.
    return b"".join(bytes([filt]) + bytes((x * 7 + y * 13) & 255 for x in range(width))
                    for y in range(height))


def png(width, height, raw, **kw):
    return SIGNATURE + ihdr(width, height, **kw) + chunk(b"IDAT", zlib.compress(raw, 9)) + \
        chunk(b"IEND", b"")


def main():
    good = png(16, 16, grey_rows(16, 16))
    files = {}
    files["empty.png"] = b""
    files["three_bytes.png"] = SIGNATURE[:3]
    files["signature_only.png"] = SIGNATURE
    # The IHDR chunk stops after the width.
    files["truncated_header.png"] = (SIGNATURE + ihdr(16, 16))[:8 + 8 + 4]
    # A valid 16x16 image whose IHDR checksum is off by one.
    bad_crc = bytearray(good)
    bad_crc[8 + 8 + 13 + 3] ^= 1
    files["bad_crc.png"] = bytes(bad_crc)
    files["zero_width.png"] = png(0, 16, b"")
    files["zero_height.png"] = png(16, 0, b"")
    # The image data stops half-way and the file ends there (no IEND).
    idat_at = good.index(b"IDAT") - 4
    files["truncated_data.png"] = good[:idat_at + 8 + 40]
    # Complete chunks with valid checksums, but the zlib stream is garbage.
    junk = bytes((i * 151 + 17) & 255 for i in range(120))
    files["corrupt_data.png"] = SIGNATURE + ihdr(16, 16) + chunk(b"IDAT", junk) + chunk(b"IEND", b"")
    # A valid zlib stream whose rows carry filter type 7, which does not exist.
    files["bad_filter.png"] = png(16, 16, grey_rows(16, 16, filt=7))
    # The first bytes of a JFIF file.
    files["jpeg.png"] = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + \
        b"\xff\xdb\x00\x43\x00" + bytes(range(64)) + b"\xff\xd9"
    # A header claiming 100000 x 100000 grey pixels, followed by a few rows.
    files["huge_header.png"] = png(100000, 100000, bytes(100001 * 2))
    # A text chunk claiming 1 GiB of compressed text, and then the file ends.
    files["huge_text_chunk.png"] = SIGNATURE + ihdr(16, 16) + struct.pack(">I", 1 << 30) + \
        b"zTXtComment\x00\x00" + zlib.compress(b"hello" * 20)
    # lenient_inflate.png (not written here): fuzz/regressions/fuzz_decode/
    # lenient_inflate_litlen_code with its CRCs and Adler-32 made right over
    # what an inflater that decodes the unused codeword of an incomplete
    # literal/length code gives; zlib refuses it ("invalid literal/length
    # code"), and so must every decoder of the reader.
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
