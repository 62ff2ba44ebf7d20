#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a host server's developer would: checks
# what was installed, builds a small host against the installed tree alone (through pkg-config
# and through the CMake package) and loads the installed driver module into it.
#
# installed_tree_test.sh BUILD_DIR SOURCE_DIR LIBDIR VERSION C_COMPILER [C FLAGS...]
set -euo pipefail
build="$1"
source="$2"
libdir="$3"
version="$4"
cc="$5"
shift 5
cflags=("$@")

work="$(mktemp -d "${TMPDIR:-/tmp}/spcball-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"

# The service files are installed from dist/ by pattern and checked where they are written.
expected="$work/expected"
sort > "$expected" <<LIST
bin/spcball
etc/xdg/autostart/spcball-desktop.desktop
include/iq/iq.h
include/iq/iq_queue.h
include/spcball/event.h
include/spcball/spcball.h
$libdir/libspcball.a
$libdir/libspcball_iq.a
$libdir/spcball/spcball_drv.so
$libdir/pkgconfig/spcball.pc
$libdir/cmake/spcball/spcballConfig.cmake
$libdir/cmake/spcball/spcballConfigVersion.cmake
$libdir/cmake/spcball/spcballTargets.cmake
$libdir/cmake/spcball/spcballTargets-BUILD.cmake
share/doc/spcball/LICENSE
share/doc/spcball/README.md
share/doc/spcball/SCRIPT.md
share/doc/spcball/config.toml
share/doc/spcball/environment.d/spnav.conf
share/man/man1/spcball.1
share/man/man5/spcball.toml.5
LIST
(cd "$prefix" && find . ! -type d | sed 's|^\./||' |
  grep -v -e '^lib/systemd/' -e '^share/systemd/' -e '^lib/udev/' -e '^share/doc/spcball/udev/' |
  sed 's|spcballTargets-[a-z]*\.cmake$|spcballTargets-BUILD.cmake|' | sort) > "$work/installed"
if ! diff -u "$expected" "$work/installed" > "$work/list.diff"; then
  fail "the installed files differ from the expected list (- missing, + unexpected):
$(tail -n +3 "$work/list.diff")"
fi

# The units name the program of this prefix, and the user units are where `systemctl --user`
# looks for a prefix other than /usr and /usr/local (~/.local/share/systemd/user).
for unit in lib/systemd/system/spcball.service share/systemd/user/spcball.service; do
  [ -f "$prefix/$unit" ] || fail "$unit is not installed"
  grep -q "^ExecStart=$prefix/bin/spcball serve" "$prefix/$unit" ||
    fail "$unit does not run $prefix/bin/spcball: $(grep '^ExecStart=' "$prefix/$unit")"
done
[ -f "$prefix/share/systemd/user/spcball.socket" ] || fail "the user socket unit is not installed"
[ ! -e "$prefix/lib/systemd/user" ] || fail "user units went to lib/systemd/user as well"
if said="$(systemd-analyze verify --man=no "$prefix/lib/systemd/system/spcball.service" \
  "$prefix/lib/systemd/system/spcball.socket" 2>&1)" && [ -z "$said" ]; then
  :
else
  fail "systemd-analyze verify on the installed system units: ${said:-failed}"
fi

# pkg-config sees this tree only, and must point into it.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion spcball)" = "$version" ] ||
  fail "spcball.pc says version $(pkg-config --modversion spcball), the project is $version"
moduledir="$(pkg-config --variable=moduledir spcball)"
[ "$moduledir" = "$prefix/$libdir/spcball" ] ||
  fail "moduledir is $moduledir, the module is in $prefix/$libdir/spcball"
read -r -a package_flags <<< "$(pkg-config --cflags --libs spcball)"
for flag in "${package_flags[@]}"; do
  case "$flag" in
    -I"$prefix"/* | -L"$prefix"/* | -l*) ;;
    *) fail "pkg-config gives $flag, which does not point into the installed tree" ;;
  esac
done

mkdir "$work/pkg-config-host"
cp "$source/tests/install/host.c" "$work/pkg-config-host/"
(cd "$work/pkg-config-host" &&
  "$cc" -std=c11 -Wall -Wextra -Werror "${cflags[@]}" host.c "${package_flags[@]}" -rdynamic \
    -ldl -o host) || fail "the host does not build with pkg-config --cflags --libs spcball"
"$work/pkg-config-host/host" "$moduledir/spcball_drv.so" ||
  fail "the host built with pkg-config did not drive the installed module"

cmake -S "$source/tests/install/consumer" -B "$work/cmake-host" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="${cflags[*]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DSPCBALL_EXPECTED_VERSION="$version" -DHOST_SOURCE="$source/tests/install/host.c" \
  > "$work/cmake-host.log" 2>&1 || fail "find_package(spcball) failed: $(cat "$work/cmake-host.log")"
cmake --build "$work/cmake-host" > "$work/cmake-host.log" 2>&1 ||
  fail "the host does not build with the CMake package: $(cat "$work/cmake-host.log")"
module="$(cat "$work/cmake-host/module-path.txt")"
[ "$module" = "$moduledir/spcball_drv.so" ] || fail "spcball::module is $module"
"$work/cmake-host/host" "$module" || fail "the host built with CMake did not drive the module"
echo "installed tree: files, pkg-config and CMake package hosts, module loaded"
