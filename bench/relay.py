#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that holds every byte for a while in each direction, for figures at a
real network's round trip on a kernel without netem.

    bench/relay.py LISTEN_PORT TARGET_PORT DELAY_MS [BYTES_PER_SECOND]

Each chunk read from one side is written to the other DELAY_MS after it arrived, in order, so a
round trip costs twice DELAY_MS. With BYTES_PER_SECOND, every connection's bytes towards the
client share that rate, as a home link's do; otherwise bandwidth is not limited. Prints "ready"
once it listens.
"""
import asyncio
import sys


class Link:
    """The one link every connection's bytes to the client go through: each chunk takes its
    length's share of the rate, after the chunks before it."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0

    async def through(self, size):
        if not self.rate:
            return
        loop = asyncio.get_running_loop()
        self.free_at = max(self.free_at, loop.time()) + size / self.rate
        wait = self.free_at - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)


async def pipe(reader, writer, delay, link=None):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            if link:
                await link.through(len(data))
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        writer.close()


async def main():
    listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
    link = Link(float(sys.argv[4]) if len(sys.argv) > 4 else 0)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay),
                             pipe(server_reader, client_writer, delay, link),
                             return_exceptions=True)

    server = await asyncio.start_server(serve, "127.0.0.1", listen, backlog=512)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
