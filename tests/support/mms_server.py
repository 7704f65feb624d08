#!/usr/bin/python3
# A scripted MMS-over-TCP server for tests: serves one ASF file to every
# client that connects, one connection at a time, and logs each command a
# client sends ("<id hex> seq=<n> p1=<hex> p2=<hex> len=<body bytes>").
#
#   mms_server.py FILE PORTFILE LOGFILE [switch ...]
#
# It binds 127.0.0.1 on a free port, writes the port to PORTFILE and serves
# until killed.  Switches:
#   split            header in several header packets (default: one)
#   pings            a ping before the open-file reply and every 3 media packets
#   unpadded         media packets without their trailing padding
#   close@STEP       close the connection instead of answering STEP
#   silence@STEP     answer nothing from STEP on, connection kept open
#   refuse           open file answered with status 0x80070002 (no such file)
#   huge@STEP        a command of length 0xFFFFFFF0 then a flood, at STEP
#   unknown@STEP     an unknown command (0x77) at STEP
#   shortdata@STEP   a data packet whose length field is below 8, at STEP
#   garbage@STEP     bytes without any signature, at STEP
#   noend            no end-of-stream after the last packet (stays open)
#   media@play       a media packet ahead of the start-playing reply
#   nohead           header packets that never complete the header
#   port=N           listen on port N instead of a free one
#   endclose         close the connection after the end of stream
# STEP is one of accept, connect, funnel, open, header, switch, play, mid (after
# two media packets) or end (after the last one).
import os, socket, struct, sys, time

path, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
switches = set(sys.argv[4:])

def at(kind, step):
    return kind + "@" + step in switches

data = open(path, "rb").read()

def guid(text):
    a, b, c, d, e = text.split("-")
    return (struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d) + bytes.fromhex(e))

FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
header_size = struct.unpack_from("<Q", data, 16)[0]
header_count = struct.unpack_from("<I", data, 24)[0]
pos, packet_size, packet_count = 30, 0, 0
for _ in range(header_count):
    g, size = data[pos:pos + 16], struct.unpack_from("<Q", data, pos + 16)[0]
    if g == FILE_PROPERTIES:
        packet_count = struct.unpack_from("<Q", data, pos + 56)[0]
        packet_size = struct.unpack_from("<I", data, pos + 92)[0]
    pos += size
head = data[:header_size + 50]
data_size = struct.unpack_from("<Q", data, header_size + 16)[0]
packets = []
start = header_size + 50
for i in range((data_size - 50) // packet_size):
    packets.append(data[start + i * packet_size:start + (i + 1) * packet_size])

log = open(log_file, "a", buffering=1)

def command(seq, cid, p1=0, p2=0, body=b""):
    body = body + bytes((-len(body)) % 8)
    return (struct.pack("<IIII", 1, 0xB00BFACE, len(body) + 32, 0x20534D4D) +
            struct.pack("<IIQ", len(body) // 8 + 4, seq, 0) +
            struct.pack("<IIII", len(body) // 8 + 2, 0x00040000 | cid, p1, p2) + body)

def data_packet(seq, kind, flags, body):
    return struct.pack("<IBBH", seq, kind, flags, len(body) + 8) + body

def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b

class Stop(Exception):
    pass

def serve(c):
    seq = 0
    header_type, media_type = 2, 4

    def send(b):
        c.sendall(b)

    def fault(step):
        if at("close", step):
            raise Stop()
        if at("silence", step):
            time.sleep(3600)
        if at("huge", step):
            send(struct.pack("<IIII", 1, 0xB00BFACE, 0xFFFFFFF0, 0x20534D4D))
            chunk = bytes(65536)
            for _ in range(1024):
                send(chunk)
            raise Stop()
        if at("unknown", step):
            send(command(seq, 0x77))
        if at("shortdata", step):
            send(struct.pack("<IBBH", 0, 4, 0, 4))
        if at("garbage", step):
            send(b"GET / HTTP/1.0\r\n\r\n" * 4)

    fault("accept")
    while True:
        h = recv_exact(c, 16)
        if struct.unpack_from("<I", h, 4)[0] != 0xB00BFACE:
            log.write("bad signature\n")
            return
        length = struct.unpack_from("<I", h, 8)[0]
        if length < 32 or length > 65536:
            log.write("bad length %d\n" % length)
            return
        rest = recv_exact(c, length)
        m = h + rest
        cseq = struct.unpack_from("<I", m, 20)[0]
        mid = struct.unpack_from("<I", m, 36)[0]
        p1, p2 = struct.unpack_from("<II", m, 40)
        body = m[48:]
        cid = mid & 0xFFFF
        log.write("%02x seq=%d p1=%x p2=%x len=%d dir=%x\n" % (cid, cseq, p1, p2, len(body), mid >> 16))
        if cid == 0x01:
            fault("connect")
            send(command(seq, 0x01, 0, 0xF0F0F0EF, bytes(48)))
        elif cid == 0x18:
            send(command(seq, 0x15, 0, 0, bytes(16)))
        elif cid == 0x02:
            fault("funnel")
            send(command(seq, 0x02, 0, 0, bytes(8)))
        elif cid == 0x05:
            if "pings" in switches:
                send(command(seq, 0x1B))
            fault("open")
            if "refuse" in switches:
                send(command(seq, 0x06, 0x80070002, 0, bytes(104)))
                continue
            r = bytearray(104)
            struct.pack_into("<I", r, 0, 1)                    # open file id
            struct.pack_into("<I", r, 12, 0x01000000)          # attributes
            struct.pack_into("<I", r, 44, packet_size)
            struct.pack_into("<Q", r, 48, packet_count)
            struct.pack_into("<I", r, 60, len(head))
            send(command(seq, 0x06, 0, 0, bytes(r)))
        elif cid == 0x15:
            if len(body) > 32:
                header_type = body[32]
            fault("header")
            send(command(seq, 0x11, 0, 0, bytes(8)))
            if "nohead" in switches:
                pieces = [head[:30]] + [bytes(1000)] * 8
            elif "split" in switches:
                cut = [0, len(head) // 2, len(head)]
                pieces = [head[cut[i]:cut[i + 1]] for i in range(len(cut) - 1)]
            else:
                pieces = [head]
            for i, p in enumerate(pieces):
                flags = 0x0C if len(pieces) == 1 else (0x08 if i == len(pieces) - 1 else 0x04)
                send(data_packet(i, header_type, flags, p))
        elif cid == 0x33:
            fault("switch")
            send(command(seq, 0x21, 0, 0, bytes(8)))
        elif cid == 0x07:
            if len(body) > 20:
                media_type = body[20]
            fault("play")
            if "media@play" in switches:
                send(data_packet(0, media_type, 0, packets[0]))
            send(command(seq, 0x05, 0, 0, bytes(24)))
            for i, p in enumerate(packets):
                if i == 2:
                    fault("mid")
                if "pings" in switches and i % 3 == 2:
                    send(command(seq, 0x1B))
                if "media@play" in switches and i == 0:
                    continue
                if "unpadded" in switches:
                    p = p.rstrip(b"\0")
                send(data_packet(i, media_type, 0, p))
            fault("end")
            if "noend" in switches:
                time.sleep(3600)
            send(command(seq, 0x1E))
            log.write("end sent\n")
            if "endclose" in switches:
                raise Stop()
        elif cid == 0x0D:
            return
        seq += 1

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
port = 0
for s in switches:
    if s.startswith("port="):
        port = int(s[5:])
listener.bind(("127.0.0.1", port))
listener.listen(4)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(tmp, port_file)
while True:
    c, _ = listener.accept()
    try:
        serve(c)
    except (Stop, EOFError, OSError):
        pass
    try:
        c.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    c.close()
    log.write("closed\n")
