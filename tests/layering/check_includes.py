#!/usr/bin/env python3
"""Each layer's include root, as its targets really compile: an include that
crosses to a layer it may not use fails to compile, for want of the header,
and an include it may use compiles. Each case takes the compile command of a
source of the layer from the build's compile_commands.json and compiles a
probe that holds the one include in its place.

Also, no source of the product's layers reaches out of its directory with a
relative or absolute include, which no include root could stop.

    check_includes.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# (a source of the layer, the include, whether it may compile)
CASES = [
    # Refused: a layer above, beside, or below what the layer names.
    ("kit/clients.cpp", "testsvc/frm_main.h", False),
    ("kit/clients.cpp", "service/service.h", False),
    ("kit/clients.cpp", "platform/host/mxhost.h", False),
    ("platform/sockets/winsock.cpp", "kit/clients.h", False),
    ("platform/sockets/winsock.cpp", "platform/automation/oleauto.h", False),
    ("platform/sockets/winsock.cpp", "platform/windows/controls/controls.h", False),
    ("platform/windows/message_loop.cpp", "platform/sockets/winsock.h", False),
    ("platform/codepage/codepage.cpp", "platform/loader/loader.h", False),
    ("platform/automation/bstr.cpp", "platform/windows/windows.h", False),
    ("platform/host/host_state.cpp", "hostapi/host.h", False),
    ("hostapi/host.cpp", "platform/automation/oleauto.h", False),
    ("hostapi/host.cpp", "kit/clients.h", False),
    ("service/service.cpp", "kit/clients.h", False),
    ("service/service.cpp", "hostapi/host.h", False),
    ("testsvc/frm_main.cpp", "service/service.h", False),
    ("bench/loadgen.cpp", "tests/support/pump.h", False),
    ("examples/comparison/kv_libevent.cpp", "service/service.h", False),  # with libevent-dev
    # Allowed: what each names, and what those layers' headers bring.
    ("kit/clients.cpp", "hostapi/host.h", True),
    ("kit/clients.cpp", "platform/sockets/winsock.h", True),
    ("platform/sockets/winsock.cpp", "platform/windows/windows.h", True),
    ("platform/windows/controls/form.cpp", "platform/automation/oleauto.h", True),
    ("hostapi/host.cpp", "platform/loader/loader.h", True),
    ("service/service.cpp", "kit/svckit32.h", True),
    ("testsvc/frm_main.cpp", "kit/clients.h", True),
    ("bench/loadgen.cpp", "kit/clients.h", True),
    ("tests/kit/line_io_test.cpp", "testsvc/frm_main.h", True),
]

# Built only where an optional package is installed; elsewhere the case is
# skipped, and says so.
OPTIONAL = {"examples/comparison/kv_libevent.cpp"}

PRODUCT_LAYERS = ["platform", "hostapi", "kit", "service", "testsvc"]
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def probe_command(entry, probe):
    """The entry's command compiling `probe` for syntax only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD") or arg == entry["file"]:
            continue
        out.append(arg)
    return out + ["-fsyntax-only", probe]


def refused_for_want_of(header, said):
    # GCC: "fatal error: x.h: No such file or directory"; clang: "'x.h' file not found".
    return (f"{header}: No such file or directory" in said or f"'{header}' file not found" in said)


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    failures = []
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe.cpp")
        for source, header, allowed in CASES:
            entry = commands.get(os.path.realpath(os.path.join(source_dir, source)))
            if entry is None and source in OPTIONAL:
                print(f"skipped: {source} is not built here")
                continue
            if entry is None:
                failures.append(f"{source}: not in compile_commands.json (is it still built?)")
                continue
            with open(probe, "w") as f:
                f.write(f'#include "{header}"\n')
            run = subprocess.run(probe_command(entry, probe), cwd=entry["directory"],
                                 capture_output=True, text=True)
            said = run.stdout + run.stderr
            layer = os.path.dirname(source)
            if allowed and run.returncode != 0:
                failures.append(f"{layer} may include {header}, but it does not compile:\n{said}")
            elif not allowed and run.returncode == 0:
                failures.append(f"{layer} includes {header}, which crosses its layering, and it compiles")
            elif not allowed and not refused_for_want_of(header, said):
                failures.append(f"{layer} including {header} fails, but not for want of it:\n{said}")
            else:
                print(f"ok: {layer} {'may' if allowed else 'may not'} include {header}")

    for layer in PRODUCT_LAYERS:
        for directory, _, files in os.walk(os.path.join(source_dir, layer)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if match and (match.group(1).startswith("/") or ".." in match.group(1).split("/")):
                            shown = os.path.relpath(path, source_dir)
                            failures.append(f"{shown}:{number}: {line.strip()} goes around the include roots")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
