"""One-connection WebSocket server over TLS for the client's interop test.

Usage: interop_server.py PORT CERT_FILE KEY_FILE
Serves one connection, then prints what it saw as one JSON object on standard output.
"""
import asyncio
import hashlib
import json
import ssl
import sys

import websockets


async def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    log = {}
    done = asyncio.get_running_loop().create_future()

    async def handler(socket):
        try:
            log["path"] = socket.path
            log["authorization"] = socket.request_headers.get("authorization")
            await socket.send(["frag-", "ment", "ed"])  # one text message in three frames
            await socket.send(b"\x00\x01\x02")
            pong = await socket.ping(b"payload-1")  # resolves only for a pong with this payload
            await asyncio.wait_for(pong, 5)
            log["pong"] = True
            await socket.send("pong seen")
            log["received"] = await socket.recv()
            # Binary messages until an empty one: each one's size and SHA-256.
            log["binary"] = []
            while True:
                data = await socket.recv()
                log["binary"].append([len(data), hashlib.sha256(data).hexdigest()])
                if not data:
                    break
            try:
                await socket.recv()
            except websockets.ConnectionClosed as closed:
                log["close_code"] = closed.code
                log["close_reason"] = closed.reason
        except Exception as error:  # reported to the test, which fails on it
            log["error"] = repr(error)
        finally:
            if not done.done():
                done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", port, ssl=context):
        await asyncio.wait_for(done, 20)
    print(json.dumps(log))


asyncio.run(main())
