#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses the install as a
# service author would; see CMakeLists.txt beside this file. Everything it
# makes stays in a temporary directory, the registry included.
#
#   install_test.sh SOURCE_DIR BUILD_DIR CXX
set -euo pipefail
source_dir=$1
build_dir=$2
cxx=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/svckit32-sdk-XXXXXX")
service_pid=
cleanup() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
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
  lib/pkgconfig/svckit32.pc lib/libmxdrm32.so lib/libmxvb.so lib/libmxsrv.so \
  share/doc/svckit32/README.md share/doc/svckit32/docs/kittest-window.png; do
  [[ -e $prefix/$file ]] || fail "$file is not installed"
done
for library in svckit32 oleaut32 user32 wsock32 mxhost; do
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

step "installed headers stand alone (pkg-config flags)"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags svckit32)"
for header in kit/svckit32.h kit/notifications.h platform/automation/oleauto.h platform/windows/windows.h \
  platform/sockets/winsock.h; do
  echo "#include \"$header\"" | "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
    "${cflags[@]}" -x c++ - || fail "$header does not compile on its own"
done

step "the example chat, a CMake project of its own, with find_package"
cmake -S "$source_dir/examples/chat" -B "$work/chat" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/chat-configure.log" ||
  { cat "$work/chat-configure.log"; fail "the example does not configure"; }
cmake --build "$work/chat" || fail "the example does not build"
ctest --test-dir "$work/chat" --output-on-failure --timeout 120 --parallel 4 ||
  fail "the example's tests fail"

step "the example through pkg-config"
read -r -a libs <<<"$(pkg-config --libs svckit32)"
"$cxx" -std=c++20 -Wall -Wextra -Werror "${cflags[@]}" "$source_dir/examples/chat/main.cpp" \
  "$source_dir/examples/chat/chat.cpp" "${libs[@]}" \
  "-Wl,-rpath,$(pkg-config --variable=libdir svckit32)" -o "$work/chat-pc" ||
  fail "the example does not build with pkg-config's flags"
"$work/chat-pc" --help >/dev/null || fail "the pkg-config build does not run"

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
