#!/usr/bin/python3
"""Client on Python `websockets` for the server interoperability tests.

Usage: py_echo_client.py URL [--deflate] [--ca FILE]
Sends text and binary messages of several sizes, checks that each comes back unchanged with its
type, pings, and closes with 1000. Prints "OK <extensions>" and exits 0 on success; anything
else is printed and exits 1.
"""
import argparse
import asyncio
import ssl
import sys

import websockets

SIZES = [0, 1, 125, 126, 65535, 65536, 1 << 20]


def text_of(size, seed):
    units = ["a", "\u00e9", "\u20ac", "\U0001F600"]
    out, length, i = [], 0, seed
    while True:
        unit = units[i % 4]
        n = len(unit.encode())
        if length + n > size:
            break
        out.append(unit)
        length += n
        i += 1
    return "".join(out) + "z" * (size - length)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--ca")
    args = parser.parse_args()
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    async with websockets.connect(args.url, ssl=context, max_size=None,
                                  compression="deflate" if args.deflate else None) as ws:
        for i, size in enumerate(SIZES):
            text = text_of(size, i)
            data = bytes((j * 31 + i) & 0xFF for j in range(size))
            await ws.send(text)
            await ws.send(data)
            got_text = await ws.recv()
            got_data = await ws.recv()
            if got_text != text or not isinstance(got_text, str):
                print(f"text of {size} came back wrong")
                return 1
            if got_data != data or not isinstance(got_data, bytes):
                print(f"binary of {size} came back wrong")
                return 1
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        headers = getattr(ws, "response_headers", None)
        if headers is None:
            headers = ws.response.headers
        extensions = headers.get("Sec-WebSocket-Extensions", "")
        await ws.close(1000, "done")
        if ws.close_code != 1000:
            print(f"close answered with {ws.close_code}")
            return 1
    print(f"OK {extensions}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
