#!/usr/bin/env python3
"""Checks that the folders of src/ include one another without a cycle.

A folder is a directory of src/ with its own CMakeLists.txt (one library); a
file belongs to the nearest such directory above it. An include of
"a/b/c.h" counts as an edge to the folder that holds src/a/b/c.h.

Prints the folder graph in layers (a folder only includes folders in lower
layers) with each folder's lines, and exits 1 naming the folders of every
cycle found.
Usage: check_layers.py [src-dir]   (default: the src/ beside this script)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(src, path):
    d = os.path.dirname(path)
    while d != src and not os.path.exists(os.path.join(d, "CMakeLists.txt")):
        d = os.path.dirname(d)
    return os.path.relpath(d, src)


def read_graph(src):
    """The folders' edges, and the lines of code each folder holds."""
    edges, lines = {}, {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(root, name)
            mine = folder_of(src, path)
            edges.setdefault(mine, set())
            with open(path, encoding="utf-8") as f:
                text = f.read()
            lines[mine] = lines.get(mine, 0) + text.count("\n")
            for target in INCLUDE.findall(text):
                full = os.path.join(src, target)
                if not os.path.exists(full):
                    continue  # a header beside the file, or a generated one
                theirs = folder_of(src, full)
                if theirs != mine and theirs != ".":
                    edges[mine].add(theirs)
    return edges, lines


def cycles(edges):
    """Tarjan's strongly connected components of more than one folder."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def layers(edges):
    depth = {}

    def level(v, seen=()):
        if v in depth:
            return depth[v]
        if v in seen:
            return 0
        below = [level(w, seen + (v,)) for w in edges.get(v, ())]
        depth[v] = 1 + max(below) if below else 0
        return depth[v]

    for v in edges:
        level(v)
    return depth


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    edges, lines = read_graph(src)
    depth = layers(edges)
    for layer in range(max(depth.values()) + 1):
        names = sorted(v for v in depth if depth[v] == layer)
        if names:
            print(f"layer {layer}:")
            for v in names:
                uses = ", ".join(sorted(edges[v])) or "-"
                print(f"  {v} ({lines[v]} lines) <- {uses}")
    found = cycles(edges)
    for component in found:
        print("include cycle between folders: " + " ".join(component), file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
