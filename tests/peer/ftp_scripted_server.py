#!/usr/bin/python3
"""A one-connection FTP server with odd replies, for client tests.

Usage: ftp_scripted_server.py SCENARIO
Prints the control port on the first line of standard output, serves one
client on 127.0.0.1 and exits.  Every socket wait is bounded.

Scenarios:
  bare226      the end of a transfer is a bare "226" line
  utf8         replies end in non-ASCII bytes right before LF or CR LF
  multiline    multi-line replies with digit-led lines of other codes inside
  foreign227   the 227 reply names 10.9.8.7 (the data must still come from here)
  abort426     the transfer stops half-way with 426
  short        SIZE says 100, 50 bytes come, then 226
  empty        a zero-byte file
  large        4000 bytes, SIZE refused
  active       PORT: a first connection from 127.0.0.2 sends "EVIL", then the
               real one from 127.0.0.1; PORT must name 127.0.0.1
  login        bob: PASS "wrong" gets 530 (USER needed again), "right" gets 230
  welcome120   the welcome is 120 then 220
  welcome421   the welcome is 421 (refused)
  midreply     the welcome stops half-way through a line and the server hangs up
  endless      the welcome is a multi-line reply that never ends (3 s)
  stall        the data connection opens and stays silent for 3 s
"""
import socket
import sys
import time

DATA = bytes((i * 7 + 3) & 0xFF for i in range(4000))


def main():
    scenario = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)
    control, _ = listener.accept()
    control.settimeout(20)
    reader = control.makefile("rb")

    def send(text):
        control.sendall(text if isinstance(text, bytes) else text.encode())

    payload = {"short": DATA[:50], "empty": b"", "large": DATA, "abort426": DATA[:2000]}.get(scenario, DATA[:1500])
    size_reply = {"short": "213 100\r\n", "large": "550 no size\r\n", "stall": "550 no size\r\n"}.get(scenario, "213 %d\r\n" % len(payload))

    if scenario == "welcome120":
        send("120 wait a moment\r\n")
        time.sleep(0.2)
        send("220 ready\r\n")
    elif scenario == "welcome421":
        send("421 too many users\r\n")
        time.sleep(0.5)
        return
    elif scenario == "midreply":
        send("220-hello\r\n220 no line end")
        time.sleep(0.3)
        return
    elif scenario == "endless":
        end = time.time() + 3
        try:
            while time.time() < end:
                send("220-more\r\n" * 100)
                time.sleep(0.01)
        except OSError:
            pass
        return
    elif scenario == "multiline":
        send("220-Welcome\r\n230 is not the end\r\n 220 nor this\r\n220-nor this\r\n220 ready\r\n")
    else:
        send("220 ready\r\n")

    passive = None
    port_target = None
    while True:
        line = reader.readline()
        if not line:
            return
        command = line.rstrip(b"\r\n").decode("latin-1")
        verb, _, argument = command.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            if scenario == "multiline":
                send("331-Password\r\n200 not yet\r\n331-still not\r\n331 now\r\n")
            else:
                send("331 password please\r\n")
        elif verb == "PASS":
            if scenario == "login" and argument != "right":
                send("530 Login incorrect\r\n")
            else:
                send("230 in\r\n")
        elif verb == "TYPE":
            send("200 type set\r\n")
        elif verb == "SIZE":
            send(size_reply)
        elif verb == "NOOP":
            send("200 noop\r\n")
        elif verb == "PASV":
            passive = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            passive.settimeout(10)
            port = passive.getsockname()[1]
            host = "10,9,8,7" if scenario == "foreign227" else "127,0,0,1"
            send("227 Entering Passive Mode (%s,%d,%d).\r\n" % (host, port >> 8, port & 0xFF))
        elif verb == "PORT":
            numbers = [int(n) for n in argument.split(",")]
            if numbers[:4] != [127, 0, 0, 1]:
                send("500 PORT must name 127.0.0.1\r\n")
                continue
            port_target = numbers[4] * 256 + numbers[5]
            send("200 PORT ok\r\n")
        elif verb == "RETR":
            if scenario == "utf8":
                send("150 Opening \xc3\xa9\xed\x95\x9c\n".encode("latin-1"))  # bare LF right after it
            else:
                send("150 here it comes\r\n")
            listens_everywhere = False
            if port_target is not None:
                # A listener on every address would take this one.
                other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                other.settimeout(5)
                try:
                    other.connect(("127.0.0.2", port_target))
                    listens_everywhere = True
                except OSError:
                    pass
                other.close()
                evil = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                evil.bind(("127.0.0.2", 0))
                evil.settimeout(5)
                try:
                    evil.connect(("127.0.0.1", port_target))
                    evil.sendall(b"EVIL")
                except OSError:
                    pass
                time.sleep(0.3)
                data = socket.create_connection(("127.0.0.1", port_target), timeout=10, source_address=("127.0.0.1", 0))
                evil.close()
            else:
                data, _ = passive.accept()
            if scenario == "stall":
                time.sleep(3)
                data.close()
                send("226 late\r\n")
                continue
            data.sendall(payload)
            data.close()
            if listens_everywhere:
                send("426 your listener takes connections on every address\r\n")
            elif scenario == "bare226":
                send("226\r\n")
            elif scenario == "utf8":
                send("226 sent \xed\x95\x9c\r\n".encode("latin-1"))
            elif scenario == "abort426":
                send("426 Connection closed; transfer aborted.\r\n")
            else:
                send("226 done\r\n")
        elif verb == "QUIT":
            send("221 bye\r\n")
            return
        else:
            send("502 not here\r\n")


if __name__ == "__main__":
    try:
        main()
    except OSError:
        pass  # the client hung up first: nothing left to serve
