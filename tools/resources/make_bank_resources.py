#!/usr/bin/env python3
"""Writes resources/banks_pan.json and one placeholder logo per bank: a coloured square with the
bank's initials in a small block font. The placeholders are ours; no issuer's logo is shipped.

The prefixes are the issuer identification numbers that Iranian banks publish for their cards.
Run from the repository root: python3 tools/resources/make_bank_resources.py
"""
import json
import struct
import zlib
from pathlib import Path

BANKS = [
    # key, bank id, name, initials, colour
    ("603799", "melli", "Bank Melli Iran", "BM", "#1F4E9E"),
    ("589210", "sepah", "Bank Sepah", "SP", "#E3A21A"),
    ("627648", "tosee_saderat", "Export Development Bank", "ED", "#2E7D32"),
    ("627961", "sanat_madan", "Bank of Industry and Mine", "IM", "#37474F"),
    ("603770", "keshavarzi", "Bank Keshavarzi", "BK", "#558B2F"),
    ("628023", "maskan", "Bank Maskan", "MS", "#EF6C00"),
    ("627760", "post", "Post Bank", "PB", "#00897B"),
    ("502908", "tosee_taavon", "Tosee Taavon Bank", "TT", "#6A1B9A"),
    ("627412", "eghtesad_novin", "EN Bank", "EN", "#8E24AA"),
    ("622106", "parsian", "Parsian Bank", "PR", "#B71C1C"),
    ("502229", "pasargad", "Pasargad Bank", "PG", "#F9A825"),
    ("627488", "karafarin", "Karafarin Bank", "KF", "#00695C"),
    ("621986", "saman", "Saman Bank", "SM", "#0277BD"),
    ("639346", "sina", "Sina Bank", "SN", "#1565C0"),
    ("639607", "sarmayeh", "Sarmayeh Bank", "SR", "#4E342E"),
    ("636214", "ayandeh", "Ayandeh Bank", "AY", "#6D4C41"),
    ("502806", "shahr", "Shahr Bank", "SH", "#C62828"),
    ("502938", "day", "Day Bank", "DY", "#00838F"),
    ("603769", "saderat", "Bank Saderat Iran", "BS", "#283593"),
    ("610433", "mellat", "Bank Mellat", "ML", "#D32F2F"),
    ("627353", "tejarat", "Tejarat Bank", "TJ", "#1A237E"),
    ("589463", "refah", "Refah Kargaran Bank", "RF", "#2E7D32"),
    ("639599", "ghavamin", "Ghavamin Bank", "GH", "#33691E"),
    ("505785", "iran_zamin", "Iran Zamin Bank", "IZ", "#5D4037"),
    ("504172", "resalat", "Resalat Bank", "RS", "#0097A7"),
    ("606373", "mehr_iran", "Mehr Iran Bank", "MI", "#388E3C"),
    ("505416", "gardeshgari", "Tourism Bank", "TB", "#AD1457"),
]

# 3x5 block letters, rows top to bottom.
FONT = {
    "A": ["010", "101", "111", "101", "101"], "B": ["110", "101", "110", "101", "110"],
    "D": ["110", "101", "101", "101", "110"], "E": ["111", "100", "110", "100", "111"],
    "F": ["111", "100", "110", "100", "100"], "G": ["011", "100", "101", "101", "011"],
    "H": ["101", "101", "111", "101", "101"], "I": ["111", "010", "010", "010", "111"],
    "J": ["001", "001", "001", "101", "010"], "K": ["101", "110", "100", "110", "101"],
    "L": ["100", "100", "100", "100", "111"], "M": ["101", "111", "111", "101", "101"],
    "N": ["110", "101", "101", "101", "101"], "P": ["110", "101", "110", "100", "100"],
    "R": ["110", "101", "110", "101", "101"], "S": ["011", "100", "010", "001", "110"],
    "T": ["111", "010", "010", "010", "010"], "Y": ["101", "101", "010", "010", "010"],
    "Z": ["111", "001", "010", "100", "111"],
}
SIZE, SCALE = 32, 3


def png(pixels):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def logo(initials, colour):
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    pixels = [[rgb] * SIZE for _ in range(SIZE)]
    width = len(initials) * 3 * SCALE + (len(initials) - 1) * SCALE
    left, top = (SIZE - width) // 2, (SIZE - 5 * SCALE) // 2
    for n, letter in enumerate(initials):
        for y, row in enumerate(FONT[letter]):
            for x, bit in enumerate(row):
                if bit == "1":
                    for dy in range(SCALE):
                        for dx in range(SCALE):
                            pixels[top + y * SCALE + dy][left + n * 4 * SCALE + x * SCALE + dx] = (255, 255, 255)
    return png(pixels)


def main():
    out = Path("resources")
    out.mkdir(exist_ok=True)
    table = []
    for key, bank, name, initials, colour in BANKS:
        assert len(key) == 6 and key.isdigit(), key
        table.append({"key": key, "bank": bank, "name": name, "logo": "bank_" + bank, "backgroundColor": colour})
        (out / ("bank_" + bank + ".png")).write_bytes(logo(initials, colour))
    keys = [entry["key"] for entry in table]
    assert len(keys) == len(set(keys)), "duplicate prefix"
    (out / "banks_pan.json").write_text(json.dumps(table, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
