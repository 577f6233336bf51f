"""Independent computation of podcast identities for the identity tests.

Reads lines "D<TAB>feed address" (derived Podcast Index key) or
"U<TAB>show key" (update prefix) or "H<TAB>text" (SHA-256 hex; "\\n" in the
text stands for a line feed) and prints one result per line; "-" when
there is no derived key.
"""
import base64
import hashlib
import sys
import uuid

NAMESPACE = uuid.UUID("ead4c236-bf58-58c6-a2c6-a6b28d128cb6")

for line in sys.stdin.read().splitlines():
    kind, _, arg = line.partition("\t")
    if kind == "D":
        s = arg.strip()
        for scheme in ("https://", "http://"):
            if s.lower().startswith(scheme):
                s = s[len(scheme):]
                break
        s = s.rstrip("/")
        print(str(uuid.uuid5(NAMESPACE, s)) if s else "-")
    elif kind == "U":
        digest = hashlib.sha256(arg.encode()).digest()[:8]
        print(base64.urlsafe_b64encode(digest).rstrip(b"=").decode())
    elif kind == "H":
        print(hashlib.sha256(arg.replace("\\n", "\n").encode()).hexdigest())
