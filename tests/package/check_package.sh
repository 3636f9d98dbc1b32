#!/usr/bin/env bash
# Installs a Release build of the package (static, then shared) into a fresh temporary prefix and
# proves that a merchant's program can use it from there:
#   - no file under the prefix mentions the source or the build folder;
#   - the shared libraries carry a versioned soname, find each other and their dependencies, and
#     name no build-machine path in their run path;
#   - examples/consumer builds outside the tree with find_package(velmora) and with pkg-config, and
#     runs a checkout against the package's own velmora-sandbox.
#
#   tests/package/check_package.sh SOURCE_DIR BUILD_ROOT
# BUILD_ROOT holds the two build folders (static/, shared/), configured once and kept.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_root=$2
mkdir -p "$build_root"
build_root=$(cd "$build_root" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "package check: $*" >&2; exit 1; }

# run_consumer RESOURCES PROGRAM ARGS...: runs the consumer and checks that the library looked for
# its resources in RESOURCES.
run_consumer() {
  local expected=$1 output; shift
  # Its payment journal goes to a folder of the check's, not the user's state folder.
  output=$(XDG_STATE_HOME="$work/state" "$@") || { echo "$output"; fail "$1 failed"; }
  echo "$output"
  grep -qxF "resources: $expected" <<<"$output" || fail "$1 looked for its resources elsewhere than $expected"
}

for kind in static shared; do
  build=$build_root/$kind
  shared=OFF; [ "$kind" = shared ] && shared=ON
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF \
      -DBUILD_SHARED_LIBS=$shared >&2
  fi
  targets=(velmora velmora-sandbox velmora-ws)
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >&2
  prefix=$work/$kind/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null

  echo "== $kind package in a temporary prefix"
  # The build machine's folders must not be named anywhere, text or binary.
  for dir in "$source_dir" "$build"; do
    if found=$(grep -rlF --binary-files=text "$dir" "$prefix"); then
      fail "files under the prefix name $dir:"$'\n'"$found"
    fi
  done
  [ -f "$prefix/include/velmora/version.hpp" ] || fail "velmora/version.hpp is not installed"
  [ ! -e "$prefix/include/velmora/platform/openssl_handles.hpp" ] || fail "an internal header is installed"
  for program in "${targets[@]:1}"; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not installed"
  done
  if [ -d "$source_dir/resources" ]; then
    (cd "$source_dir/resources" && find . -type f) | while read -r f; do
      [ -f "$prefix/share/velmora/$f" ] || fail "resource $f is not installed"
    done
  fi

  if [ "$kind" = shared ]; then
    for lib in velmora_platform velmora_websocket velmora; do
      file=$(ls "$prefix"/lib/lib$lib.so.*.*.* 2>/dev/null | head -n1)
      [ -n "$file" ] || fail "lib$lib.so is not installed"
      soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [[ "$soname" =~ ^lib$lib\.so\.[0-9] ]] || fail "lib$lib has soname '$soname'"
      [ -e "$prefix/lib/$soname" ] || fail "no $soname link beside lib$lib"
      runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
      [ "$runpath" = '$ORIGIN' ] || fail "lib$lib has run path '$runpath'"
      # Every library it needs is found (its own siblings through $ORIGIN, the rest on the system).
      needs=$(ldd "$file")
      if grep -q 'not found' <<<"$needs"; then fail "lib$lib: $(grep 'not found' <<<"$needs")"; fi
      # The public API is exported: a library that hid its symbols would link nobody.
      exported=$(nm -D --defined-only "$file")
      grep -q ' T _ZN7velmora' <<<"$exported" || fail "lib$lib exports no velmora symbol"
    done
    for program in "$prefix"/bin/*; do
      needs=$(ldd "$program")
      if grep -q 'not found' <<<"$needs"; then fail "$(basename "$program") misses a library: $needs"; fi
    done
  fi

  sandbox=$prefix/bin/velmora-sandbox
  expect=()
  [ -d "$source_dir/resources" ] && expect=(--expect-resources)

  echo "-- find_package(velmora), $kind"
  consumer=$work/$kind/cmake
  cmake -S "$source_dir/examples/consumer" -B "$consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >&2
  cmake --build "$consumer" -j "$jobs" >&2
  # Installed beside the package, the program finds the resources on its own: from the shared
  # library's place, or from its own place when the library is linked in.
  cmake --install "$consumer" --prefix "$prefix" >/dev/null
  needs=$(ldd "$prefix/bin/velmora-consumer")
  if [ "$kind" = shared ]; then
    grep -qE "libvelmora\.so[^ ]* => $prefix/" <<<"$needs" || fail "the consumer does not use the shared library: $needs"
  else
    if grep -q 'libvelmora' <<<"$needs"; then fail "the static consumer needs a shared velmora library"; fi
  fi
  run_consumer "$prefix/share/velmora" "$prefix/bin/velmora-consumer" --sandbox "$sandbox" "${expect[@]}"

  echo "-- pkg-config, $kind"
  out=$work/$kind/pkg-config
  mkdir -p "$out"
  static=(); [ "$kind" = static ] && static=(STATIC=1)
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$source_dir/examples/consumer" BUILD="$out" "${static[@]}" >&2
  if [ "$kind" = shared ]; then
    # Run from its build folder: the shared library finds its resources from its own place.
    run_consumer "$prefix/share/velmora" "$out/velmora-consumer" --sandbox "$sandbox" "${expect[@]}"
  else
    # A program outside the prefix with the library linked in: the host names the resources.
    resources=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=resourcesdir velmora)
    [ "$resources" -ef "$prefix/share/velmora" ] || [ ! -d "$prefix/share/velmora" ] ||
      fail "pkg-config names $resources for the resources"
    run_consumer "$resources" "$out/velmora-consumer" --sandbox "$sandbox" --resources "$resources" "${expect[@]}"
  fi
done
echo "package check: static and shared packages work from a temporary prefix"
