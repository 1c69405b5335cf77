#!/usr/bin/env python3
# A stand-in for the Node runtime's next patch release, for the delta figures and fault rows:
# 16 bytes changed every 64 KiB and 256 KiB inserted in the middle (a real one moves more code,
# so read what it gives as a lower bound).
#   tools/simulate_node_patch.py OLD_RUNTIME NEW_RUNTIME
import sys

data = bytearray(open(sys.argv[1], 'rb').read())
for at in range(4096, len(data) - 16, 65536):
    data[at:at + 16] = bytes((b ^ 0x5a) for b in data[at:at + 16])
middle = len(data) // 2
data[middle:middle] = bytes((i * 7919) & 0xff for i in range(256 * 1024))
open(sys.argv[2], 'wb').write(data)
