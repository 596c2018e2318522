#!/usr/bin/python3
"""An independent WebSocket peer for tests (Debian's python3-websockets).

server: listens on 127.0.0.1 on a free port and prints the port on one line. Each connection
        first gets a text message with the value of its "X-Test" request header, then every
        message comes back unchanged (text as text, binary as binary); a text "close" makes the
        server close with code 4001.
client <url> [authorization]: connects (sending that Authorization header when given), sends a text and
        a binary message and a ping, expects both back unchanged, closes with 1000 and prints
        "ok". Any failure exits non-zero with a message on stderr.
Every wait is bounded.
"""
import asyncio
import sys

import websockets


async def serve():
    async def handler(ws, path=None):
        await ws.send(ws.request_headers.get("X-Test", ""))
        async for message in ws:
            if message == "close":
                await ws.close(code=4001, reason="asked")
                return
            await ws.send(message)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=2**24) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        # Ends when stdin closes (the test is done) or after a generous bound.
        loop = asyncio.get_running_loop()
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), timeout=300)


async def client(url, header):
    extra = {"Authorization": header} if header is not None else {}
    async with websockets.connect(url, extra_headers=extra, open_timeout=10, close_timeout=10) as ws:
        await ws.send("hello text")
        got = await asyncio.wait_for(ws.recv(), 10)
        if got != "hello text":
            raise SystemExit(f"text came back as {got!r}")
        await ws.send(b"\x00\x01\xff")
        got = await asyncio.wait_for(ws.recv(), 10)
        if got != b"\x00\x01\xff":
            raise SystemExit(f"binary came back as {got!r}")
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 10)
        await ws.close(code=1000)
    print("ok", flush=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "server":
        asyncio.run(serve())
    elif len(sys.argv) >= 3 and sys.argv[1] == "client":
        asyncio.run(client(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
    else:
        raise SystemExit("usage: ws_peer.py server | client <url> [authorization]")


if __name__ == "__main__":
    main()
