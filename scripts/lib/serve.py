# Serves a folder on 127.0.0.1, on a port the system picks, for the scripts: writes the port to
# PORT_FILE once it accepts connections. --quiet drops the request lines (standard error otherwise).
#   python3 serve.py FOLDER PORT_FILE [--quiet]
import functools
import http.server
import os
import sys

folder, port_file = sys.argv[1], sys.argv[2]
quiet = sys.argv[3:] == ["--quiet"]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        if not quiet:
            super().log_message(*args)


class Server(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops the connections a pass opens at once beyond it: each waits
    # for the system's one-second retry of its SYN.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
# Written whole under another name first, so a reader never sees half a number.
with open(port_file + ".new", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
