#!/usr/bin/env python3
"""Lists the functions of the product's own sources that neither program
reaches, and checks them against the reviewed list allowed.txt.

    python3 tools/unreached/unreached.py [--build DIR] [--jobs N] [--list FILE]
    python3 tools/unreached/unreached.py --write     # the list anew, in place

It builds `sonavel` and `sonavel-plugin-host` in a tree of its own (DIR,
default build-unreached) at -O0, so that nothing is inlined away, with every
function in a section of its own (-ffunction-sections) and a link that drops
the sections nothing references (-Wl,--gc-sections). A function of an object
compiled from desktop/ or contracts/ (not tests, benchmarks, fuzz targets or
test kits) that is in neither program's symbol table was dropped: no path
from either program's start reaches it. Reading the two symbol tables rather
than the link's --print-gc-sections report also catches the files whose
archive member the link never pulled in, and is not misled by the copies of
an inline function that the link folds into one before it collects garbage.

Every function found must be named in the list, in a group that gives its
reason; anything else fails with its file and name. Entries that the programs
now reach are printed as NOTE (the list can be tidied; they do not fail).
--print (on stdout) and --write (in place) write the list anew: the
entries still unreached keep their groups, reached ones are left out, and
new ones are added under a last group for review.

List format: a line "[by design] reason" or "[known gap] reason" opens a
group; each entry below it is "path: function", where either part may hold
"*" (any text). Lines starting with "#" are comments.
"""

import argparse
import collections
import io
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_LIST = os.path.join(REPO, "tools", "unreached", "allowed.txt")
PROGRAMS = ["sonavel", "sonavel-plugin-host"]
PRODUCT_ROOTS = ("desktop/", "contracts/")
NEW_GROUP = "[known gap] New since the list was last reviewed: wire each or give its reason"

CONFIGURE = [
    "-G", "Ninja",
    # The configuration users run, without inlining.
    "-DCMAKE_BUILD_TYPE=Release",
    "-DSONAVEL_BENCH=OFF",
    "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG",
    "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG",
    "-DSONAVEL_SIZE_OPTIMIZE=OFF",
    "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--gc-sections",
]


def not_product(rel):
    """Sources of tests, benchmarks, fuzz targets and test kits."""
    base = os.path.basename(rel)
    if re.search(r"_(test|bench|fuzz|fuzzer)\.cpp$", base) or base.startswith("fuzz_"):
        return True
    parts = rel.split("/")
    return any(p in ("testdata", "testkit", "testsupport", "testing", "fuzz") for p in parts)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def build(build_dir, jobs):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        launcher = []
        if subprocess.run(["sh", "-c", "command -v ccache"], capture_output=True).returncode == 0:
            launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, *CONFIGURE, *launcher], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "-j", str(jobs), *PROGRAMS], check=True,
                   stdout=subprocess.DEVNULL)


def link_inputs(build_dir, program):
    """The archives and objects on the program's link line."""
    cmds = run(["ninja", "-C", build_dir, "-t", "commands", program]).splitlines()
    link = cmds[-1]
    out = []
    for arg in shlex.split(link):
        if arg.endswith(".a") or arg.endswith(".o"):
            out.append(os.path.normpath(os.path.join(build_dir, arg)))
    return out


def objects_by_archive(build_dir):
    """Each archive's member objects and each object's source, from the
    compile commands."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    source_of = {}
    members = collections.defaultdict(list)
    for e in entries:
        args = shlex.split(e["command"])
        if "-o" not in args:
            continue
        obj = os.path.normpath(os.path.join(e["directory"], args[args.index("-o") + 1]))
        source_of[obj] = os.path.normpath(os.path.join(e["directory"], e["file"]))
        m = re.match(r"(.*)/CMakeFiles/([^/]+)\.dir/", obj)
        if m:
            members[os.path.join(m.group(1), "lib%s.a" % m.group(2))].append(obj)
    return source_of, members


SYM = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+\w+\s+(\S+)\s+(\S+)")


def symbols(path):
    """(file basename, binding, name) of the functions an ELF file defines;
    the file is the one its last FILE symbol names (local symbols follow the
    FILE symbol of their object, also in a linked program)."""
    out = []
    current = ""
    for line in run(["readelf", "-sW", path]).splitlines():
        m = SYM.match(line)
        if not m:
            continue
        typ, bind, ndx, name = m.groups()
        if typ == "FILE":
            current = os.path.basename(name)
        elif typ == "FUNC" and ndx != "UND":
            out.append((current, bind, name))
    return out


def demangle(names):
    text = "\n".join(names) + "\n"
    out = subprocess.run(["c++filt"], input=text, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return dict(zip(names, out))


OPERATOR = re.compile(r"operator(<=>|<<=|>>=|<<|>>|<=|>=|->\*?|<|>|\(\)|\[\])")
TRAILING = (" const", " volatile", " &&", " &", " noexcept")


def qualified(sig):
    """The function's qualified name: the signature without its parameter
    list, its qualifiers and a template's return type."""
    s = OPERATOR.sub("operator@", sig)
    changed = True
    while changed:
        changed = False
        for t in TRAILING:
            if s.endswith(t):
                s = s[: -len(t)]
                changed = True
    if s.endswith(")"):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            if s[i] == ")":
                depth += 1
            elif s[i] == "(":
                depth -= 1
                if depth == 0:
                    s = s[:i]
                    break
    # Conversion operators and operator new and delete: the name ends there.
    m = re.search(r"\boperator ", s)
    if m:
        s = s[: m.start()] + "operator@"
    depth = 0
    start = 0
    for i, c in enumerate(s):
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        elif c == " " and depth == 0:
            start = i + 1
    return s[start:]


def ours(sig):
    """A function the product's sources define: not a library's, and not an
    instance of a template (their copies per argument types say nothing
    about what the program reaches)."""
    q = qualified(sig)
    if "<" in q or "{lambda(" in q:
        return False
    if q.startswith(("sonavel::", "(anonymous namespace)::")):
        return True
    return bool(re.fullmatch(r"[A-Za-z]\w*", q)) and q != "main"


def find_unreached(build_dir, jobs):
    source_of, members = objects_by_archive(build_dir)
    product_objs = set()
    for prog in PROGRAMS:
        for inp in link_inputs(build_dir, prog):
            for obj in members.get(inp, [inp] if inp.endswith(".o") else []):
                src = source_of.get(obj)
                if not src:
                    continue
                rel = os.path.relpath(src, REPO)
                if rel.startswith(PRODUCT_ROOTS) and not not_product(rel):
                    product_objs.add((obj, rel))
    kept_global, kept_local = set(), set()
    targets = run(["ninja", "-C", build_dir, "-t", "targets", "all"]).splitlines()
    binaries = []
    for p in PROGRAMS:
        paths = [t.split(":")[0] for t in targets if os.path.basename(t.split(":")[0]) == p]
        binaries.append(os.path.join(build_dir, paths[0]))
    with ThreadPoolExecutor(max_workers=max(2, jobs)) as pool:
        prog_syms = list(pool.map(symbols, binaries))
        obj_list = sorted(product_objs)
        obj_syms = list(pool.map(lambda o: symbols(o[0]), obj_list))
    for syms in prog_syms:
        for f, bind, name in syms:
            if bind == "LOCAL":
                kept_local.add((f, name))
            else:
                kept_global.add(name)
    dropped = set()
    for (obj, rel), syms in zip(obj_list, obj_syms):
        for f, bind, name in syms:
            # A hidden function of the object is global there and local in
            # the program the link made of it, still under its object's FILE.
            reached = (f, name) in kept_local or (bind != "LOCAL" and name in kept_global)
            if not reached:
                dropped.add((rel, name))
    names = demangle(sorted({n for _, n in dropped}))
    out = set()
    for rel, name in dropped:
        sig = names.get(name, name)
        for thunk in ("non-virtual thunk to ", "virtual thunk to "):
            if sig.startswith(thunk):
                sig = sig[len(thunk):]
        if not ours(sig):
            continue
        out.add((rel, sig))
    return sorted(out)


def star_match(pattern, text):
    parts = pattern.split("*")
    if len(parts) == 1:
        return pattern == text
    if not text.startswith(parts[0]) or not text.endswith(parts[-1]):
        return False
    pos = len(parts[0])
    end = len(text) - len(parts[-1])
    for p in parts[1:-1]:
        i = text.find(p, pos, end)
        if i < 0:
            return False
        pos = i + len(p)
    return pos <= end


def read_list(path):
    """[(group header, [comment lines], [(file, function, raw line)])]."""
    groups = []
    preamble = []
    if not os.path.exists(path):
        return preamble, groups
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("[") and "]" in line:
                groups.append((line, [], []))
            elif not line.strip() or line.startswith("#"):
                (groups[-1][1] if groups else preamble).append(line)
            elif ": " in line and groups:
                file, func = line.split(": ", 1)
                groups[-1][2].append((file.strip(), func.strip(), line))
            else:
                raise SystemExit("unreached: %s: cannot read the line %r" % (path, line))
    return preamble, groups


def check_list(path):
    """The list's own form: every group says whether it is by design or a
    known gap and gives its reason; no entry twice. Needs no build."""
    _, groups = read_list(path)
    problems = []
    seen = set()
    for header, _, entries in groups:
        m = re.fullmatch(r"\[(by design|known gap)\] (\S.*)", header)
        if not m:
            problems.append("a group header that is neither [by design] nor [known gap] "
                            "with a reason: %r" % header)
        if not entries:
            problems.append("a group without entries: %r" % header)
        for e in entries:
            if (e[0], e[1]) in seen:
                problems.append("listed twice: %s" % e[2])
            seen.add((e[0], e[1]))
    for p in problems:
        print("unreached: %s: %s" % (os.path.relpath(path, REPO), p))
    if not problems:
        print("unreached: %d entries in %d groups" % (len(seen), len(groups)))
    return 1 if problems else 0


def matches(entry, item):
    return star_match(entry[0], item[0]) and star_match(entry[1], item[1])


def check(found, path):
    _, groups = read_list(path)
    entries = [e for _, _, es in groups for e in es]
    unknown = [it for it in found if not any(matches(e, it) for e in entries)]
    stale = [e for e in entries if not any(matches(e, it) for it in found)]
    for e in stale:
        print("NOTE: listed but reached now (remove it from %s): %s" %
              (os.path.relpath(path, REPO), e[2]))
    for rel, sig in unknown:
        print("unreached: %s: %s" % (rel, sig))
    print("unreached: %d functions neither program reaches, %d of them not in the list, "
          "%d entries reached now" % (len(found), len(unknown), len(stale)))
    if unknown:
        print("unreached: wire them into the program, or add them with their reason to %s "
              "(--print writes the list anew)" % os.path.relpath(path, REPO))
        return 1
    return 0


def print_list(found, path, out=sys.stdout):
    def print(*args):
        out.write(" ".join(args) + "\n")
    preamble, groups = read_list(path)
    placed = set()
    for line in preamble:
        print(line)
    for header, comments, entries in groups:
        if header == NEW_GROUP:
            continue
        keep = []
        for e in entries:
            hit = [it for it in found if matches(e, it)]
            if hit:
                keep.append(e)
                placed.update(hit)
        if not keep:
            continue
        print(header)
        for c in comments:
            if c.strip():
                print(c)
        for e in keep:
            print(e[2])
        print()
    new = [it for it in found if it not in placed]
    if new:
        print(NEW_GROUP)
        for rel, sig in new:
            print("%s: %s" % (rel, sig))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build-unreached"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--list", default=DEFAULT_LIST)
    ap.add_argument("--print", action="store_true", help="write the list anew on stdout")
    ap.add_argument("--write", action="store_true", help="write the list anew in its file")
    ap.add_argument("--no-build", action="store_true", help="read the tree as it is")
    ap.add_argument("--check-list", action="store_true",
                    help="check only the list's form (no build)")
    a = ap.parse_args()
    if a.check_list:
        return check_list(a.list)
    build_dir = os.path.abspath(a.build)
    if not a.no_build:
        build(build_dir, a.jobs)
    found = find_unreached(build_dir, a.jobs)
    if a.print:
        print_list(found, a.list)
        return 0
    if a.write:
        buf = io.StringIO()
        print_list(found, a.list, buf)
        with open(a.list, "w") as f:
            f.write(buf.getvalue())
        return check_list(a.list)
    return check(found, a.list)


if __name__ == "__main__":
    sys.exit(main())
