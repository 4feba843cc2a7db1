#!/usr/bin/python3
"""Writes the lazy-load shim of one shared library (x86-64).

For every function the library exports, the shim defines a hidden symbol of
the same name that jumps through a table. The table starts out pointing at a
resolver that loads the library on the first call (os_dl_lazy_bind), fills
the table and goes on to the real function. The program then links without
the library: it is mapped only when a driver that needs it first calls it.

usage: gen_dlshim.py NAME PREFIX LIBRARY OUT_DIR
  NAME     the shim's name (a C identifier), e.g. curl
  PREFIX   the prefix of the library's own functions, e.g. curl_ (the libyal
           libraries also export the helper libraries they bundle)
  LIBRARY  the library the program would link (the -dev symlink is fine)
Writes OUT_DIR/dlshim_NAME.S and OUT_DIR/dlshim_NAME.c.
"""
import os
import re
import subprocess
import sys


def soname_of(path):
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*SONAME\s+(\S+)", out, re.M)
    return m.group(1) if m else os.path.basename(path)


def functions_of(path, prefix):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or parts[1] not in ("T", "W", "i"):
            continue
        name = parts[2].split("@")[0]
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) and name.startswith(prefix):
            names.add(name)
    return sorted(names)


def package_of(soname):
    # The package that holds the runtime library, for the message a missing
    # library gives; without dpkg the message names the file only.
    try:
        out = subprocess.run(["dpkg", "-S", "*/" + soname], capture_output=True, text=True).stdout
    except OSError:
        return ""
    for line in out.splitlines():
        pkgs = line.split(":")[0]
        if pkgs and not pkgs.endswith("-dev"):
            return pkgs.split(",")[0].strip()
    return ""


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    name, prefix, lib, out_dir = sys.argv[1:]
    if not re.fullmatch(r"[a-z0-9_]+", name):
        sys.exit("bad shim name: " + name)
    real = os.path.realpath(lib)
    soname = soname_of(real)
    funcs = functions_of(real, prefix)
    pkg = package_of(soname)
    desc = "zq_dlshim_" + name
    tab = desc + "_tab"
    asm = [f"# Lazy-load shim of {soname}; written by gen_dlshim.py.",
           "\t.data", "\t.balign 8", f"\t.globl {tab}", f"\t.hidden {tab}", f"{tab}:"]
    asm += [f"\t.quad .Lstub_{i}" for i in range(len(funcs))]
    asm += ["\t.text"]
    for i, f in enumerate(funcs):
        asm += [f"\t.globl {f}", f"\t.hidden {f}", f"\t.type {f}, @function", f"{f}:",
                f"\tjmp *{tab}+{8 * i}(%rip)", f"\t.size {f}, .-{f}",
                f".Lstub_{i}:", f"\tpushq ${i}", "\tjmp .Lresolve"]
    # On entry the stack holds the index over the caller's return address.
    # Every register that can carry an argument (and %rax, the vector count
    # of a variadic call) is kept across the binding.
    asm += [".Lresolve:",
            "\tpushq %rdi", "\tpushq %rsi", "\tpushq %rdx", "\tpushq %rcx",
            "\tpushq %r8", "\tpushq %r9", "\tpushq %rax",
            "\tsubq $136, %rsp"]
    asm += [f"\tmovdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
    asm += ["\tmovq 192(%rsp), %rsi", f"\tleaq {desc}(%rip), %rdi",
            "\tcall os_dl_lazy_bind@PLT", "\tmovq %rax, %r11"]
    asm += [f"\tmovdqu {16 * k}(%rsp), %xmm{k}" for k in range(8)]
    asm += ["\taddq $136, %rsp",
            "\tpopq %rax", "\tpopq %r9", "\tpopq %r8", "\tpopq %rcx",
            "\tpopq %rdx", "\tpopq %rsi", "\tpopq %rdi",
            "\taddq $8, %rsp", "\tjmp *%r11",
            '\t.section .note.GNU-stack,"",@progbits', ""]
    c = [f"/* Lazy-load shim of {soname}; written by gen_dlshim.py. */",
         '#include "libpal/os/os_dl_lazy.h"',
         f"extern void* {tab}[];",
         f"static const char* const names[] = {{"]
    c += [f'  "{f}",' for f in funcs]
    c += ["};",
          f'__attribute__((visibility("hidden"))) os_dl_lazy {desc} = {{',
          f'  "{soname}", "{pkg}", names, {tab}, {len(funcs)}, 0, 0}};',
          ""]
    os.makedirs(out_dir, exist_ok=True)
    for ext, lines in (("S", asm), ("c", c)):
        path = os.path.join(out_dir, f"dlshim_{name}.{ext}")
        text = "\n".join(lines)
        old = open(path).read() if os.path.exists(path) else None
        if old != text:
            with open(path, "w") as fp:
                fp.write(text)


if __name__ == "__main__":
    main()
