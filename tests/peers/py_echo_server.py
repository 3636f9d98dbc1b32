#!/usr/bin/python3
"""Echo server on Python `websockets` for the client interoperability tests.

Prints "PORT <n>" once listening. Every text and binary message comes back with its type.
Paths change the script: /close/<code> closes at once with that code and reason "bye";
/ping sends a ping "are you there" first and reports the pong as the text "pong".
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    path = path if path is not None else ws.path
    if path.startswith("/close/"):
        await ws.close(code=int(path.split("/")[2]), reason="bye")
        return
    if path == "/ping":
        waiter = await ws.ping(b"are you there")
        await waiter
        await ws.send("pong")
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                    compression="deflate" if args.deflate else None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
