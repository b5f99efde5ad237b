#!/usr/bin/env python3
"""Serves one generated directory listing of many version directories on 127.0.0.1, for versions_e2e.sh.

    listing_server.py [--size BYTES] [--style table|python|dense] [--framing length|chunked|close] [--write FILE]

The listing is generated once, in memory, and every GET of any path gets it, so the server's own cost stays small
beside the client's. "table" is the table a web server writes for a directory index (an icon, a link, a date, a
size and a description per row, "&nbsp;" where nothing is; about 180 bytes a row), "python" the list that
`python3 -m http.server` writes (about 40 bytes a row, so five times as many links for the same size), "dense"
the preformatted index a plain web server writes for a flat directory (one line per version of about 66 bytes: the
link, padding, a date and "-"; 150,000 versions in 10 MB). All end
with a few rows that are no version directory (a text file with a non-ASCII description, sort links, the
parent). The framing: "length" sends Content-Length, "chunked" a chunked body in 64 KiB chunks without a length,
"close" neither (the end of the connection ends the body). The first line on standard output is "port N".
"""

import argparse
import http.server
import sys


def table_listing(size):
    head = (
        '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">\n<html>\n <head>\n'
        "  <title>Index of /pub/hosted/client/updater-images/client</title>\n </head>\n <body>\n"
        "<h1>Index of /pub/hosted/client/updater-images/client</h1>\n  <table>\n"
        '   <tr><th valign="top"><img src="/icons/blank.gif" alt="[ICO]"></th><th><a href="?C=N;O=D">Name</a></th>'
        '<th><a href="?C=M;O=A">Last modified</a></th><th><a href="?C=S;O=A">Size</a></th>'
        '<th><a href="?C=D;O=A">Description</a></th></tr>\n   <tr><th colspan="5"><hr></th></tr>\n'
        '<tr><td valign="top"><img src="/icons/back.gif" alt="[PARENTDIR]"></td><td><a href="../">Parent Directory'
        '</a></td><td>&nbsp;</td><td align="right">  - </td><td>&nbsp;</td></tr>\n'
    )
    tail = (
        '<tr><td valign="top"><img src="/icons/text.gif" alt="[TXT]"></td><td><a href="README.txt">README.txt</a>'
        '</td><td align="right">2019-12-31 00:00  </td><td align="right">194 </td><td>Übersicht für Einsteiger'
        "</td></tr>\n   <tr><th colspan=\"5\"><hr></th></tr>\n</table>\n<address>Server auf 127.0.0.1</address>\n"
        "</body></html>\n"
    )
    rows = []
    total = len(head.encode()) + len(tail.encode())
    version = 1000
    while total < size:
        day = 1 + version % 28
        row = (
            f'<tr><td valign="top"><img src="/icons/folder.gif" alt="[DIR]"></td><td><a href="{version}/">{version}/'
            f'</a></td><td align="right">2020-{1 + version % 12:02d}-{day:02d} {version % 24:02d}:{version % 60:02d}  '
            f'</td><td align="right">  - </td><td>&nbsp;</td></tr>\n'
        )
        rows.append(row)
        total += len(row)
        version += 1
    return (head + "".join(rows) + tail).encode(), version - 1000


def python_listing(size):
    head = (
        '<!DOCTYPE HTML>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>Directory listing for /</title>\n'
        "</head>\n<body>\n<h1>Directory listing for /</h1>\n<hr>\n<ul>\n"
    )
    tail = '<li><a href="Liesmich%20%C3%BCber.txt">Liesmich über.txt</a></li>\n</ul>\n<hr>\n</body>\n</html>\n'
    rows = []
    total = len(head.encode()) + len(tail.encode())
    version = 1000
    while total < size:
        row = f'<li><a href="{version}/">{version}/</a></li>\n'
        rows.append(row)
        total += len(row)
        version += 1
    return (head + "".join(rows) + tail).encode(), version - 1000


def dense_listing(size):
    head = (
        "<html>\r\n<head><title>Index of /updater-images/client/</title></head>\r\n<body>\r\n"
        '<h1>Index of /updater-images/client/</h1><hr><pre><a href="../">../</a>\r\n'
    )
    tail = (
        '<a href="README.txt">README.txt</a>             31-Dec-2019 00:00     194\r\n'
        '<a href="%C3%9Cbersicht.txt">Übersicht.txt</a>          31-Dec-2019 00:00      88\r\n'
        "</pre><hr></body>\r\n</html>\r\n"
    )
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    rows = []
    total = len(head.encode()) + len(tail.encode())
    version = 1000
    while total < size:
        name = f"{version}/"
        row = (
            f'<a href="{name}">{name}</a>{" " * (18 - len(name))}{1 + version % 28:02d}-{months[version % 12]}-2020 '
            f"{version % 24:02d}:{version % 60:02d}       -\r\n"
        )
        rows.append(row)
        total += len(row)
        version += 1
    return (head + "".join(rows) + tail).encode(), version - 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=10 * 1000 * 1000)
    parser.add_argument("--style", choices=["table", "python", "dense"], default="table")
    parser.add_argument("--framing", choices=["length", "chunked", "close"], default="length")
    parser.add_argument("--write", help="also write the listing to this file")
    options = parser.parse_args()
    listings = {"table": table_listing, "python": python_listing, "dense": dense_listing}
    body, versions = listings[options.style](options.size)
    if options.write:
        with open(options.write, "wb") as out:
            out.write(body)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0" if options.framing == "close" else "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html;charset=UTF-8")
            if options.framing == "length":
                self.send_header("Content-Length", str(len(body)))
            elif options.framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if options.framing != "chunked":
                self.wfile.write(body)
                return
            view = memoryview(body)
            for start in range(0, len(body), 65536):
                piece = view[start : start + 65536]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    print(f"bytes {len(body)} versions {versions}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
