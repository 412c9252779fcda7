#!/usr/bin/env python3
"""kittest on the Python service layer: greets each client, echoes every line to every client,
answers QUIT with "Bye!" and a close, and shows the host's user name for CONTEXT:n on the console
(standard output), headless until SIGINT or SIGTERM.  usage: kittest.py [--headless] [--config F]"""
import os
import sys

import svckit32
from svckit32 import Gone, host, numbers

sys.stdout.reconfigure(encoding="utf-8", line_buffering=True)
if "--config" in sys.argv[1:-1]:
    os.environ["MXHOST_CONF"] = sys.argv[sys.argv.index("--config") + 1]
service = svckit32.Service(name="SVCKIT32 Test", vendor="Varrow Enterprises", program="kittest")
waiting_bye = set()  # quitters whose "Bye!" waits for their send path: the kit says when it went


@service.on_started
def listening(port):
    print(f"Listening on port {port}")


@service.on_connect
def welcome(client):
    print(f"New client ({client.number})")
    client.send("Welcome!")


@service.on_line
def handle(client, line):
    word, _, argument = line.partition(":")
    word = word.strip(" ").upper() if word.isascii() else word  # only a-z have capitals here
    if word == "CONTEXT":
        context = numbers.read_int32(argument)  # beyond 32 bits it names no context
        print("User Name: " + (host.context_user_name(context) if context is not None else ""))
        print("")
    elif word == "QUIT":
        client.close_after_sending("Bye!", keep_reading=True)
        print(f"Client ({client.number}) closed")
        if client.state == "closing":
            waiting_bye.add(client)
    else:
        service.send_to_all("ECHO:" + line)


@service.on_gone
def gone(client, why):
    if why is Gone.IDLE:
        print(f"Client ({client.number}) idled out!")
    if why is not Gone.SERVICE_ENDED and (why is not Gone.CLOSED_AFTER_SENDING or
                                          client in waiting_bye):
        print(f"Client ({client.number}) closed")
    waiting_bye.discard(client)


print("Starting service...")
if service.run() != 0:
    print("Could not start service!")
    sys.exit(1)
