#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses the install as a
# service author would; see CMakeLists.txt beside this file. Everything it
# makes stays in a temporary directory, the registry and the examples' build
# trees included. The build tree's install_manifest.txt (which the README's
# undo step reads) is put back as it was: an install into the temporary
# prefix must not leave it naming that prefix's files.
#
#   install_test.sh SOURCE_DIR BUILD_DIR CXX
set -euo pipefail
source_dir=$1
build_dir=$2
cxx=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/svckit32-sdk-XXXXXX")
service_pid=
manifest=$build_dir/install_manifest.txt
if [[ -e $manifest ]]; then cp -p "$manifest" "$work/install_manifest.saved"; fi
cleanup() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -e $work/install_manifest.saved ]]; then
    cp -p "$work/install_manifest.saved" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}
step() { echo "== $*"; }

prefix=$work/prefix
export AUTOMATION_REGISTRY=$work/registry
unset DESTDIR

step "cmake --install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
grep -qxF -- "-- regsvr: registered $prefix/lib/libsvckit32.so.1 (registry $AUTOMATION_REGISTRY)" \
  "$work/install.log" || { cat "$work/install.log"; fail "the install did not register the kit"; }
grep -qF "$prefix/lib/libsvckit32.so.1.0.0" "$AUTOMATION_REGISTRY" ||
  fail "the registry does not name the installed kit: $(cat "$AUTOMATION_REGISTRY")"

step "installed files"
for file in bin/kittest bin/regsvr include/svckit32/kit/svckit32.h include/svckit32/kit/notifications.h \
  include/svckit32/platform/automation/oleauto.h include/svckit32/platform/windows/windows.h \
  include/svckit32/platform/sockets/winsock.h lib/cmake/SvcKit32/SvcKit32Config.cmake \
  lib/cmake/SvcKit32/SvcKit32ConfigVersion.cmake lib/cmake/SvcKit32/SvcKit32Targets.cmake \
  include/svckit32/service/service.h lib/pkgconfig/svckit32-service.pc \
  lib/pkgconfig/svckit32.pc lib/libmxdrm32.so lib/libmxvb.so lib/libmxsrv.so \
  share/doc/svckit32/README.md share/doc/svckit32/docs/kittest-window.png \
  share/doc/svckit32/docs/first-service.md share/doc/svckit32/docs/host-configuration.md \
  share/doc/svckit32/docs/limits.md share/doc/svckit32/docs/reference.md \
  share/doc/svckit32/docs/registry.md share/doc/svckit32/docs/sdk.md \
  share/doc/svckit32/docs/testing.md share/doc/svckit32/bench/README.md \
  share/doc/svckit32/tests/fault/README.md share/doc/svckit32/tests/fuzz/README.md; do
  [[ -e $prefix/$file ]] || fail "$file is not installed"
done
for library in svckit32 oleaut32 user32 wsock32 mxhost svckit32service; do
  soname=$(readelf -d "$prefix/lib/lib$library.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == "lib$library.so.1" ]] || fail "lib$library.so.1.0.0 has SONAME '$soname'"
  [[ $(readlink "$prefix/lib/lib$library.so.1") == "lib$library.so.1.0.0" ]] ||
    fail "lib$library.so.1 does not point at lib$library.so.1.0.0"
done
for program in kittest regsvr; do
  runpath=$(readelf -d "$prefix/bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == "\$ORIGIN/../lib" ]] || fail "bin/$program has RUNPATH '$runpath'"
done
# The build tree's registry note stays in the build tree.
[[ ! -e $prefix/lib/automation.conf ]] || fail "the install carries the build tree's automation.conf"

step "the installed kittest loads the installed kit and host"
printf '[service SVCKIT32 Test]\nport = 0\n[contexts]\n12 = Jane Doe\n' >"$work/host.conf"
start_kittest() {
  MXHOST_CONF=$work/host.conf DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= \
    "$prefix/bin/kittest" --headless >"$work/console" 2>"$work/errors" &
  service_pid=$!
}
start_kittest
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$work/console")
  [[ -n $port ]] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || fail "kittest did not start: $(cat "$work/console" "$work/errors")"
exec 3<>"/dev/tcp/127.0.0.1/$port"
IFS= read -r -t 5 greeting <&3 || fail "no greeting from kittest"
[[ $greeting == $'Welcome!\r' ]] || fail "kittest greeted with '$greeting'"
printf 'CONTEXT:12\r\n' >&3
for _ in $(seq 100); do
  grep -qx "User Name: Jane Doe" "$work/console" && break
  sleep 0.05
done
grep -qx "User Name: Jane Doe" "$work/console" ||
  fail "no context lookup through the installed host: $(cat "$work/console" "$work/errors")"
maps=$(awk '{print $6}' "/proc/$service_pid/maps" | sort -u)
grep -qxF "$prefix/lib/libsvckit32.so.1.0.0" <<<"$maps" || fail "kittest did not load the installed kit"
grep -qxF "$prefix/lib/libmxdrm32.so" <<<"$maps" || fail "kittest did not load the installed host"
if grep -F "$build_dir/" <<<"$maps"; then fail "kittest loaded files of the build tree"; fi
printf 'QUIT\r\n' >&3
exec 3>&-
kill -TERM "$service_pid"
wait "$service_pid" || fail "kittest ended with status $?"
service_pid=

step "the installed Python package, on the path the install printed, under each python3"
pythonpath=$(sed -n 's/^-- Python: import svckit32 with PYTHONPATH=//p' "$work/install.log")
[[ $pythonpath == "$prefix/lib/python3/site-packages" ]] ||
  fail "the install printed the Python path '$pythonpath'"
for python in python3 /usr/bin/python3; do
  command -v "$python" >/dev/null || continue
  env -u SVCKIT32_LIBDIR PYTHONPATH="$pythonpath" "$python" - "$prefix" "$build_dir" <<'PY' ||
import sys, svckit32
kit = svckit32.create("SVCKIT32.Clients")
assert kit.ClientCount == 0 and kit.Add(-1) == 1
maps = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
assert sys.argv[1] + "/lib/libsvckit32.so.1.0.0" in maps, "not the installed kit"
assert sys.argv[1] + "/lib/liboleaut32.so.1.0.0" in maps, "not the installed runtime"
assert not any(m.startswith(sys.argv[2] + "/") for m in maps), "files of the build tree"
PY
    fail "$python: the installed package did not drive the installed kit"
done

step "installed headers stand alone as <svckit32/...> (pkg-config flags)"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags svckit32)"
read -r -a layer_cflags <<<"$(pkg-config --cflags svckit32-service)"
kit_headers=(kit/svckit32.h kit/notifications.h platform/automation/oleauto.h platform/windows/windows.h
  platform/sockets/winsock.h)
# A service's own folders of the same names, first on its include path,
# stand for none of the SDK's headers, nor for the headers they include.
for header in "${kit_headers[@]}" service/service.h; do
  mkdir -p "$(dirname "$work/own/$header")"
  echo "#error \"the service's own $header stood in for the SDK's\"" >"$work/own/$header"
done
for header in "${kit_headers[@]}"; do
  echo "#include <svckit32/$header>" | "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
    -I"$work/own" "${cflags[@]}" -x c++ - || fail "<svckit32/$header> does not compile on its own"
done
echo '#include <svckit32/service/service.h>' | "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
  -I"$work/own" "${layer_cflags[@]}" -x c++ - ||
  fail "<svckit32/service/service.h> does not compile on its own"
# The layer's header brings none of the kit's automation types with it.
if echo $'#include <svckit32/service/service.h>\nBSTR b;' | "$cxx" -std=c++20 -fsyntax-only \
  "${layer_cflags[@]}" -x c++ - 2>/dev/null; then
  fail "<svckit32/service/service.h> exposes BSTR"
fi

# Each example is a CMake project of its own, built in a tree of its own
# under the temporary directory, against the install.
for example in chat kv; do
  step "the example $example, a CMake project of its own, with find_package"
  cmake -S "$source_dir/examples/$example" -B "$work/build-$example" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$work/$example-configure.log" ||
    { cat "$work/$example-configure.log"; fail "the example $example does not configure"; }
  cmake --build "$work/build-$example" || fail "the example $example does not build"
  ctest --test-dir "$work/build-$example" --output-on-failure --timeout 120 --parallel 4 ||
    fail "the example $example's tests fail"
done

step "the examples through pkg-config"
read -r -a layer_libs <<<"$(pkg-config --libs svckit32-service)"
rpath="-Wl,-rpath,$(pkg-config --variable=libdir svckit32-service)"
"$cxx" -std=c++20 -Wall -Wextra -Werror "${layer_cflags[@]}" "$source_dir/examples/chat/main.cpp" \
  "$source_dir/examples/chat/chat.cpp" "${layer_libs[@]}" "$rpath" -o "$work/chat-pc" ||
  fail "the chat does not build with pkg-config's flags"
"$work/chat-pc" --help >/dev/null || fail "the pkg-config build of the chat does not run"
"$cxx" -std=c++20 -Wall -Wextra -Werror "${layer_cflags[@]}" "$source_dir/examples/kv/kv.cpp" \
  "$source_dir/examples/kv/kv_store.cpp" "${layer_libs[@]}" "$rpath" -o "$work/kv-pc" ||
  fail "kv does not build with pkg-config's flags"
# The kit's own interface still builds a program without the layer.
read -r -a libs <<<"$(pkg-config --libs svckit32)"
echo $'#include <svckit32/kit/svckit32.h>\nint main() { return CoInitialize(nullptr) == S_OK ? 0 : 1; }' |
  "$cxx" -std=c++17 "${cflags[@]}" -x c++ - "${libs[@]}" \
    "-Wl,-rpath,$(pkg-config --variable=libdir svckit32)" -o "$work/bare" ||
  fail "a program on the kit's interface alone does not build with pkg-config's flags"
"$work/bare" || fail "a program on the kit's interface alone does not run"

step "docs/first-service.md, followed from its text"
# Each file the guide shows whole follows a line "File `PATH`:"; its text is
# the fenced block after that line.
guide=$source_dir/docs/first-service.md
mkdir -p "$work/guide/hello"
awk -v dir="$work/guide" '
  /^File `[^`]*`:$/ { file = $0; sub(/^File `/, "", file); sub(/`:$/, "", file); next }
  file != "" && /^```/ && !inside { inside = 1; path = dir "/" file; next }
  inside && /^```$/ { inside = 0; close(path); file = ""; next }
  inside { print > path }
' "$guide"
[[ -s $work/guide/hello/hello.cpp && -s $work/guide/hello/CMakeLists.txt ]] ||
  fail "the guide's two files were not found in $guide"
# The guide's build commands, with its ~/opt/svckit32 as this prefix.
while IFS= read -r command; do
  command=${command//\~\/opt\/svckit32/$prefix}
  (cd "$work/guide" && eval "$command" >>"$work/guide.log" 2>&1) ||
    { cat "$work/guide.log"; fail "the guide's command failed: $command"; }
done < <(sed -n '/^## 3\./,/^It says/p' "$guide" | sed -n '/^```sh$/,/^```$/p' | grep -v '^```' |
  grep -v '^hello/build/hello$')
[[ -x $work/guide/hello/build/hello ]] || fail "the guide's service was not built"
(cd "$work/guide" && exec hello/build/hello >"$work/hello.out" 2>"$work/hello.err") &
service_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^hello: listening on port \([0-9]*\)$/\1/p' "$work/hello.out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || fail "the guide's service did not start: $(cat "$work/hello.out" "$work/hello.err")"
exec 3<>"/dev/tcp/127.0.0.1/$port"
IFS= read -r -t 5 line <&3 || fail "no greeting from the guide's service"
[[ $line == $'Hello! Send a line, or QUIT.\r' ]] || fail "the guide's service greeted with '$line'"
printf 'hi there\r\n' >&3
IFS= read -r -t 5 line <&3 || fail "no answer from the guide's service"
[[ $line == $'1: HI THERE\r' ]] || fail "the guide's service answered '$line'"
printf 'QUIT\r\n' >&3
IFS= read -r -t 5 line <&3 || fail "no goodbye from the guide's service"
[[ $line == $'Goodbye.\r' ]] || fail "the guide's service said '$line' to QUIT"
IFS= read -r -t 5 line <&3 && fail "the guide's service did not close after QUIT"
exec 3>&-
for _ in $(seq 100); do
  grep -q "gone (closed after sending)" "$work/hello.out" && break
  sleep 0.05
done
grep -qx "hello: client 1 gone (closed after sending)" "$work/hello.out" ||
  fail "the guide's service did not log the client gone: $(cat "$work/hello.out")"
kill -TERM "$service_pid"
wait "$service_pid" || fail "the guide's service ended with status $?"
service_pid=

step "regsvr -u undoes the registration"
"$prefix/bin/regsvr" -u "$prefix/lib/libsvckit32.so.1" >/dev/null
if grep -q "CLSID" "$AUTOMATION_REGISTRY"; then
  fail "classes are left in the registry: $(cat "$AUTOMATION_REGISTRY")"
fi
start_kittest
wait "$service_pid" && fail "kittest started without a registered kit"
service_pid=
grep -qF "is not registered in $AUTOMATION_REGISTRY" "$work/errors" ||
  fail "kittest did not name the registry: $(cat "$work/errors")"

step "a staged install (DESTDIR) installs but does not register"
before=$(cat "$AUTOMATION_REGISTRY")
DESTDIR=$work/stage cmake --install "$build_dir" --prefix /opt/svckit32 >"$work/stage.log"
[[ -e $work/stage/opt/svckit32/lib/libsvckit32.so.1.0.0 ]] || fail "the staged install is incomplete"
grep -qF "where it is deployed, run: /opt/svckit32/bin/regsvr /opt/svckit32/lib/libsvckit32.so.1" \
  "$work/stage.log" || { cat "$work/stage.log"; fail "the staged install does not say what to run"; }
[[ $(cat "$AUTOMATION_REGISTRY") == "$before" ]] || fail "the staged install changed the registry"

echo "install_test: all good"
