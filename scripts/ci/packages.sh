#!/usr/bin/env bash
# Builds the packages from the linux and win32 build trees, checks what is
# in them, and builds the example host program against each installed tree
# the way a host developer would (the CMake package and pkg-config from the
# .deb; the mingw compiler and the MSVC import library from the ZIP), then
# runs each against the simulated device.
#   scripts/ci/packages.sh        (after the linux and win32 presets are built)
set -u
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build/packages-check
rm -rf "$work"
mkdir -p "$work"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux/CMakeCache.txt 2>/dev/null)
status=0
fail() { echo "packages: FAILED: $*"; status=1; }
step() { echo "== packages: $*"; }

# The simulated device, started by the example host program with its end
# of the stream as the last argument: the packaged tool's `orvex sim --echo`,
# the one place that names it.
device_program() { # <preset>
  case "$1" in
    linux) echo "$work/deb-root/usr/bin/orvex" ;;
    win32) echo "Z:$work/zip/orvex-$version-win32/bin/orvex.exe" ;;
  esac
}
device_args=(sim --echo -q --)

# Runs the example host program $2... (under Wine for win32) against the
# simulated device, bounded in time.
run_example() { # <preset> <program>
  local preset=$1 program=$2 out
  if [ "$preset" = win32 ]; then
    out=$(ORVEX_WINEPREFIX=$root/build/win32/wineprefix timeout 120 cmake/wine-run.sh "$program" "$(device_program win32)" "${device_args[@]}" 2>&1)
  else
    out=$(timeout 60 "$program" "$(device_program linux)" "${device_args[@]}" 2>&1)
  fi
  local rc=$?
  echo "$out" | sed 's/^/    /'
  [ $rc -eq 0 ] && echo "$out" | grep -q "example: all steps ok"
}

# Every RUNPATH in the tree is relative to $ORIGIN; no RPATH at all.
check_runpaths() { # <dir>
  local f dyn bad=0
  while IFS= read -r f; do
    dyn=$(readelf -d "$f" 2>/dev/null) || continue
    if echo "$dyn" | grep -q '(RPATH)'; then echo "    $f has an RPATH"; bad=1; fi
    local path
    path=$(echo "$dyn" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    local entry
    for entry in ${path//:/ }; do
      case "$entry" in
        '$ORIGIN'|'$ORIGIN/'*) ;;
        *) echo "    $f: RUNPATH entry $entry"; bad=1 ;;
      esac
    done
  done < <(find "$1" -type f \( -name '*.so*' -o -perm -u+x \) ! -name '*.py')
  return $bad
}

# Each shipped binary is stripped of its DWARF and carries a debug link that
# names its file in .debug/ beside it, with that file's CRC-32; the debug
# file holds the DWARF.
check_debug_split() { # <binutils prefix> <binary>...
  python3 - "$@" <<'PY'
import os, re, subprocess, sys, tempfile, zlib
tools, binaries = sys.argv[1], sys.argv[2:]
def sections(path):
    out = subprocess.run([tools + "objdump", "-h", path], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"^\s*\d+\s+(\S+)", out, re.M))
bad = 0
for binary in binaries:
    debug = os.path.join(os.path.dirname(binary), ".debug", os.path.basename(binary) + ".debug")
    problems = []
    shipped = sections(binary)
    if any(s.startswith(".debug_") for s in shipped):
        problems.append("carries DWARF")
    if not os.path.isfile(debug):
        problems.append("no " + debug)
    elif ".debug_info" not in sections(debug):
        problems.append(debug + " holds no DWARF")
    if ".gnu_debuglink" not in shipped:
        problems.append("no debug link")
    elif os.path.isfile(debug):
        with tempfile.TemporaryDirectory() as t:
            link = os.path.join(t, "link")
            subprocess.run([tools + "objcopy", "--dump-section", ".gnu_debuglink=" + link, binary,
                            os.path.join(t, "copy")], check=True)
            data = open(link, "rb").read()
        name, crc = data[:data.index(b"\0")].decode(), int.from_bytes(data[-4:], "little")
        if name != os.path.basename(debug) or crc != zlib.crc32(open(debug, "rb").read()):
            problems.append(f"its debug link ({name}, {crc:08x}) does not match {debug}")
    print(f"    {os.path.basename(binary)}: {os.path.getsize(binary)} bytes shipped, "
          f"{os.path.getsize(debug) if os.path.isfile(debug) else 0} of debug information"
          + ("".join("; " + p for p in problems)))
    bad |= bool(problems)
sys.exit(bad)
PY
}

# Every path a package's README names (in backquotes) is in the package,
# and none is the source tree's.
check_readme_paths() { # <package root> <README> <prefix the paths start with, a regex>
  local root=$1 readme=$2 start=$3 bad=0 p
  [ -f "$readme" ] || { echo "    no $readme"; return 1; }
  while IFS= read -r p; do
    p=${p%/}
    case "$p" in *'<'*|*'*'*|*...*) continue ;; esac
    [ -e "$root/$p" ] || { echo "    $readme names $p, which the package lacks"; bad=1; }
  done < <(grep -o '`[^` ]*`' "$readme" | tr -d '`' | grep -E "^($start)")
  # Nor any path of the source tree, which the package is not.
  while IFS= read -r p; do
    echo "    $readme names $p, a path of the source tree"; bad=1
  done < <(grep -o '`[^` ]*`' "$readme" | tr -d '`' | grep -E '^(\./)?(docs|kit|scripts|tests|python|examples|cmake|build|tools)/')
  return $bad
}

# What the demo builds (the `shipped` target) is all an install needs: every
# file of the build tree that `cmake --install` copies is named by a command
# that building `shipped` runs.
check_install_after_demo() { # <preset>
  local dir=build/$1 bad=0 f name
  grep -q -- '--target shipped' scripts/demo.sh || { echo "    scripts/demo.sh does not build shipped"; return 1; }
  ninja -C "$dir" -t commands shipped >"$work/shipped-$1.commands" || return 1
  cmake --install "$dir" --prefix "$work/install-$1" >/dev/null || return 1
  while IFS= read -r f; do
    name=$(basename "$f")
    case "$name" in *.debug) continue ;; esac
    [ -e "$dir/bin/$name" ] || [ -e "$dir/lib/$name" ] || continue
    grep -qF -- "$name" "$work/shipped-$1.commands" ||
      { echo "    $name is installed but building shipped does not make it"; bad=1; }
  done <"$dir/install_manifest.txt"
  return $bad
}

expect_listed() { # <listing file> <what> <path>...
  local listing=$1 what=$2
  shift 2
  local p
  for p in "$@"; do
    grep -q -- "$p\$" "$listing" || fail "$what lacks $p"
  done
}

# ---- Linux: the .deb ----------------------------------------------------------
if [ -z "$version" ] || [ ! -f build/linux/build.ninja ]; then
  fail "build/linux is not built"
else
  step "linux: an install needs only what the demo builds"
  check_install_after_demo linux || fail "an install after the demo's build"
  step "linux: cpack (DEB)"
  rm -rf build/linux/packages
  (cd build/linux && cpack -G DEB >"$work/cpack-linux.log" 2>&1) || { tail -n 30 "$work/cpack-linux.log"; fail "cpack DEB"; }
  deb=$(ls build/linux/packages/orvex_"$version"_*.deb 2>/dev/null | head -n 1)
  dbg_deb=$(ls build/linux/packages/orvex-dbg_"$version"_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ] || [ -z "$dbg_deb" ]; then
    fail "no .deb or no -dbg .deb produced"
  else
    dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.list"
    expect_listed "$work/deb.list" "the .deb" \
      ./usr/include/orvex/orvex_host.h ./usr/include/orvex/orvex_types.h ./usr/include/orvex/hal_interface.h \
      ./usr/include/orvex/platform_device.h ./usr/include/orvex/orvex_records.h ./usr/include/orvex/libfacet.h \
      ./usr/lib/cmake/Orvex/OrvexConfig.cmake ./usr/lib/cmake/Orvex/OrvexConfigVersion.cmake \
      ./usr/lib/pkgconfig/orvex.pc ./usr/share/doc/orvex/host-guide.md \
      ./usr/bin/orvex ./usr/share/orvex/wireshark/orvex.lua
    for lib in orvex_win32 courier portal spool facet orvex_platform; do
      expect_listed "$work/deb.list" "the .deb" "./usr/lib/lib$lib.so.$version" "./usr/lib/lib$lib.so.${version%%.*}"
    done
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb's version is not $version"

    step "linux: unpack into a scratch root"
    deb_root=$work/deb-root
    dpkg -x "$deb" "$deb_root" || fail "dpkg -x"
    check_runpaths "$deb_root" || fail "RUNPATHs in the .deb"
    step "linux: stripped binaries, their debug information in orvex-dbg"
    [ "$(dpkg-deb -f "$dbg_deb" Depends)" = "orvex (= $version)" ] || fail "orvex-dbg does not depend on orvex $version"
    dpkg -x "$dbg_deb" "$work/dbg-root" || fail "dpkg -x of the -dbg .deb"
    cp -r "$work/dbg-root/usr/." "$deb_root/usr/"
    check_debug_split "" "$deb_root/usr/bin/orvex" "$deb_root"/usr/lib/lib*.so."$version" ||
      fail "the shipped Linux binaries and their debug information"
    step "linux: the package's README names what it and orvex-dbg hold"
    check_readme_paths "$deb_root" "$deb_root/usr/share/doc/orvex/README.md" "/usr/" ||
      fail "the .deb's README"
    for lib in "$deb_root"/usr/lib/lib*.so."$version"; do
      soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = "$(basename "${lib%.*.*}")" ] || fail "$lib has SONAME $soname"
    done
    pc_version=$(PKG_CONFIG_PATH=$deb_root/usr/lib/pkgconfig pkg-config --modversion orvex)
    [ "$pc_version" = "$version" ] || fail "orvex.pc says $pc_version"

    examples=$deb_root/usr/share/doc/orvex/examples/host_c
    step "linux: example with find_package(Orvex)"
    if cmake -S "$examples" -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$deb_root/usr" \
         -DCMAKE_BUILD_RPATH="$deb_root/usr/lib" >"$work/example-cmake.log" 2>&1 &&
       cmake --build "$work/example-cmake" >>"$work/example-cmake.log" 2>&1; then
      run_example linux "$work/example-cmake/orvex_example_host" || fail "the CMake-built example"
    else
      tail -n 30 "$work/example-cmake.log"
      fail "building the example with find_package(Orvex)"
    fi

    # From the scratch root, a private prefix: the program finds the
    # libraries through the run path the .pc offers.
    step "linux: example with pkg-config, run from a private prefix"
    flags=$(PKG_CONFIG_PATH=$deb_root/usr/lib/pkgconfig pkg-config --cflags --libs orvex)
    rpath=$(PKG_CONFIG_PATH=$deb_root/usr/lib/pkgconfig pkg-config --variable=rpath orvex)
    [ -n "$rpath" ] || fail "orvex.pc offers no run path"
    # shellcheck disable=SC2086
    if gcc -std=c11 -Wall -Wextra -Werror -o "$work/example-pkgconfig" "$examples/orvex_example_host.c" \
         "$examples/device_link_posix.c" $flags -pthread $rpath; then
      run_example linux "$work/example-pkgconfig" || fail "the pkg-config-built example"
    else
      fail "building the example with pkg-config"
    fi
  fi
fi

# ---- Windows: the ZIP -----------------------------------------------------------
if [ ! -f build/win32/build.ninja ]; then
  fail "build/win32 is not built"
else
  step "win32: an install needs only what the demo builds"
  check_install_after_demo win32 || fail "an install after the demo's build"
  step "win32: cpack (ZIP)"
  rm -rf build/win32/packages
  (cd build/win32 && cpack -G ZIP >"$work/cpack-win32.log" 2>&1) || { tail -n 30 "$work/cpack-win32.log"; fail "cpack ZIP"; }
  zip=build/win32/packages/orvex-$version-win32.zip
  debug_zip=build/win32/packages/orvex-$version-win32-debug.zip
  if [ ! -f "$zip" ] || [ ! -f "$debug_zip" ]; then
    fail "no ZIP or no debug ZIP produced"
  else
    top=orvex-$version-win32
    unzip -Z1 "$zip" >"$work/zip.list"
    expect_listed "$work/zip.list" "the ZIP" "$top/README.md" "$top/include/orvex/orvex_host.h" \
      "$top/include/orvex/libfacet.h" "$top/lib/liborvex_win32.lib" "$top/lib/libfacet.lib" "$top/lib/pkgconfig/orvex.pc" \
      "$top/lib/cmake/Orvex/OrvexConfig.cmake" "$top/bin/orvex.exe" "$top/share/orvex/wireshark/orvex.lua"
    for lib in orvex_win32 courier portal spool facet; do
      expect_listed "$work/zip.list" "the ZIP" "$top/bin/lib$lib.dll" "$top/lib/lib$lib.dll.a" "$top/lib/lib$lib.def"
    done

    step "win32: unpack"
    unzip -q "$zip" -d "$work/zip" || fail "unzip"
    zip_root=$work/zip/$top
    step "win32: the package's README names what it holds"
    check_readme_paths "$zip_root" "$zip_root/README.md" "bin/|lib/|include/|share/" || fail "the ZIP's README"
    step "win32: stripped binaries, their debug information in the debug ZIP"
    unzip -q -o "$debug_zip" -d "$work/zip" || fail "unzip of the debug ZIP"
    check_debug_split i686-w64-mingw32- "$zip_root"/bin/lib*.dll "$zip_root/bin/orvex.exe" ||
      fail "the shipped Windows binaries and their debug information"
    step "win32: no DLL can name a kernel object"
    cmake/check_named_objects.sh i686-w64-mingw32-objdump "$zip_root"/bin/lib*.dll ||
      fail "a DLL of the ZIP can name a kernel object"
    # A program finds the DLLs in its own folder.
    step "win32: the files state the Windows versions they run on"
    cmake/check_windows_version.sh i686-w64-mingw32-objdump "$zip_root"/bin/lib*.dll "$zip_root/bin/orvex.exe" ||
      fail "what the ZIP's files say about the systems they run on"
    step "win32: the ZIP's headers at every standard they support"
    for std in c99 c11 c17 c++11 c++14 c++17 c++20; do
      lang=c
      case $std in c++*) lang=c++ ;; esac
      printf '#include "orvex_host.h"\n#include "libfacet.h"\n' |
        clang --target=i686-pc-windows-msvc -fsyntax-only -std=$std -Wall -Wextra -pedantic -Werror -x $lang \
          -I"$zip_root/include/orvex" - || fail "the headers as $std"
    done
    step "win32: example with the mingw compiler and the import library"
    if i686-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -o "$zip_root/bin/orvex_example_host.exe" \
         "$root/examples/host_c/orvex_example_host.c" "$root/examples/host_c/device_link_win32.c" \
         -I"$zip_root/include/orvex" -L"$zip_root/lib" -lorvex_win32; then
      run_example win32 "$zip_root/bin/orvex_example_host.exe" || fail "the mingw-built example"
    else
      fail "building the example with the mingw compiler"
    fi

    step "win32: example with find_package(Orvex) and the mingw toolchain"
    if cmake -S "$root/examples/host_c" -B "$work/example-cmake-win32" -G Ninja \
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$zip_root" \
         -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$zip_root/bin/cmake-example" >"$work/example-cmake-win32.log" 2>&1 &&
       cmake --build "$work/example-cmake-win32" >>"$work/example-cmake-win32.log" 2>&1; then
      cp "$zip_root/bin/cmake-example/orvex_example_host.exe" "$zip_root/bin/orvex_example_host_cmake.exe"
      run_example win32 "$zip_root/bin/orvex_example_host_cmake.exe" || fail "the CMake-built Windows example"
    else
      tail -n 30 "$work/example-cmake-win32.log"
      fail "building the Windows example with find_package(Orvex)"
    fi

    # With the C convention as the default, and with stdcall as the default
    # (/Gz): the header spells both conventions, so both programs work.
    for default in cdecl stdcall; do
      step "win32: a program linked the MSVC way with the MSVC import library ($default default)"
      flags=""
      [ $default = stdcall ] && flags="-Xclang -fdefault-calling-conv=stdcall"
      # shellcheck disable=SC2086
      if clang --target=i686-pc-windows-msvc -c -O1 -Werror $flags -DORVEX_MSVC_RUN -I"$zip_root/include/orvex" \
           -o "$work/msvc_check_$default.obj" "$root/tests/host_api/msvc_stdcall_check.c" &&
         lld-link /nologo /nodefaultlib /entry:orvex_msvc_entry /subsystem:console /safeseh:no \
           /out:"$zip_root/bin/msvc_check_$default.exe" "$work/msvc_check_$default.obj" "$zip_root/lib/liborvex_win32.lib" \
           "$zip_root/lib/libfacet.lib" /usr/i686-w64-mingw32/lib/libkernel32.a; then
        ORVEX_WINEPREFIX=$root/build/win32/wineprefix timeout 60 cmake/wine-run.sh "$zip_root/bin/msvc_check_$default.exe" ||
          fail "the MSVC-linked program ($default default)"
      else
        fail "linking with the MSVC import library ($default default)"
      fi
    done

    # Import libraries made again from the ZIP's .def files, as a host makes
    # them: dlltool without -k for a mingw program, lib /def (lld-link given
    # only the .def) for an MSVC one.
    from_def=$work/from-def
    mkdir -p "$from_def"
    step "win32: a mingw program linked with import libraries dlltool made from the .def files"
    if i686-w64-mingw32-dlltool -d "$zip_root/lib/liborvex_win32.def" -l "$from_def/liborvex_win32.dll.a" &&
       i686-w64-mingw32-dlltool -d "$zip_root/lib/libfacet.def" -l "$from_def/libfacet.dll.a" &&
       i686-w64-mingw32-gcc -O1 -Werror -DORVEX_MSVC_RUN -DORVEX_WITH_MAIN -I"$zip_root/include/orvex" \
         -o "$zip_root/bin/def_dlltool_check.exe" "$root/tests/host_api/msvc_stdcall_check.c" -L"$from_def" -lorvex_win32 -lfacet; then
      ORVEX_WINEPREFIX=$root/build/win32/wineprefix timeout 60 cmake/wine-run.sh "$zip_root/bin/def_dlltool_check.exe" ||
        fail "the program linked with dlltool's import libraries"
    else
      fail "making and linking import libraries with dlltool from the .def files"
    fi
    step "win32: an MSVC program linked with import libraries lib /def made from the .def files"
    if lld-link /machine:x86 /def:"$zip_root/lib/liborvex_win32.def" /out:"$from_def/liborvex_win32.lib" &&
       lld-link /machine:x86 /def:"$zip_root/lib/libfacet.def" /out:"$from_def/libfacet.lib" &&
       clang --target=i686-pc-windows-msvc -c -O1 -Werror -DORVEX_MSVC_RUN -I"$zip_root/include/orvex" \
         -o "$from_def/check.obj" "$root/tests/host_api/msvc_stdcall_check.c" &&
       lld-link /nologo /nodefaultlib /entry:orvex_msvc_entry /subsystem:console /safeseh:no \
         /out:"$zip_root/bin/def_lib_check.exe" "$from_def/check.obj" "$from_def/liborvex_win32.lib" \
         "$from_def/libfacet.lib" /usr/i686-w64-mingw32/lib/libkernel32.a; then
      ORVEX_WINEPREFIX=$root/build/win32/wineprefix timeout 60 cmake/wine-run.sh "$zip_root/bin/def_lib_check.exe" ||
        fail "the program linked with lib /def's import libraries"
    else
      fail "making and linking import libraries with lib /def from the .def files"
    fi
  fi
fi

if [ $status -eq 0 ]; then step "all package checks passed"; fi
exit $status
