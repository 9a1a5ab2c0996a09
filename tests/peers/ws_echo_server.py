"""A WebSocket echo server over TLS for tests (python3-websockets), with a
certificate for "localhost" from a test CA made by trustme. Writes the CA to
<dir>/ca.pem, prints "PORT <n>" when ready and runs until its standard input
closes. Echoes every message with its type; "close-me" is answered with a
close frame (4000, "bye"); the request's "X-Test" header is sent back as a
first message "header: <value>" when present."""
import argparse
import asyncio
import ssl
import sys

import trustme
import websockets


async def handler(ws, path=None):
    value = ws.request_headers.get("X-Test")
    if value:
        await ws.send("header: " + value)
    async for message in ws:
        if message == "close-me":
            await ws.close(4000, "bye")
            return
        await ws.send(message)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    args = p.parse_args()
    ca = trustme.CA()
    ca.cert_pem.write_to_path(args.dir + "/ca.pem")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("localhost").configure_cert(context)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT", port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
