#!/usr/bin/env python3
"""Records what a full-screen program writes to a terminal, for the screen
model's round-trip tests. Usage: capture.py OUT ROWS COLS 'KEYS' CMD...
KEYS holds keystrokes with backslash escapes (\\r, \\x1b), sent with short pauses;
"|" in it waits half a second. One second after the last key the program
is killed, so full-screen programs are caught in the middle of their work."""
import codecs, fcntl, os, pty, select, signal, struct, sys, termios, time

out, rows, cols, keys = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), codecs.decode(sys.argv[4], "unicode_escape")
cmd = sys.argv[5:]
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    os.environ["TERM"] = "xterm-256color"
    os.environ["LANG"] = "C.UTF-8"
    os.execvp(cmd[0], cmd)
data = bytearray()

def pump(t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            data.extend(chunk)
    return True

pump(1.0)
for part in keys.split("|"):
    if part:
        os.write(fd, part.encode())
    pump(0.5)
pump(1.0)
os.kill(pid, signal.SIGKILL)
with open(out, "wb") as f:
    f.write(data)
print(len(data), "bytes")
