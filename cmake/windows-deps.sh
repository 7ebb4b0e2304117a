#!/usr/bin/env bash
# Builds the third-party libraries of the Windows cross build into a private prefix, from Debian
# packages only, and skips whatever a previous run already built there.
#
#   cmake/windows-deps.sh DEPS_DIR TOOLCHAIN_FILE
#
# DEPS_DIR/prefix ends up with:
#   include/sqlite3.h, lib/libsqlite3.a   SQLite from the source of Debian's `sqlite3` package
#   lib/libgtest*.a, lib/cmake/GTest      GoogleTest from Debian's `googletest` sources
#   include/nlohmann, include/CLI         the header-only libraries, copied from /usr/include so
#   share/cmake/{nlohmann_json,CLI11}     that the cross build never searches /usr/include itself
set -euo pipefail

deps_dir=$(realpath -m "$1")
toolchain=$(realpath "$2")
prefix="$deps_dir/prefix"
jobs=$(nproc 2>/dev/null || echo 2)
cross_cc=x86_64-w64-mingw32-gcc-posix
cross_ar=x86_64-w64-mingw32-ar

mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share/cmake"

# --- SQLite -----------------------------------------------------------------------------------
# The source comes through apt's source download with a private sources list, state and cache,
# so the machine's own apt configuration is neither read for sources nor changed. The deb-src
# lines name the same archives the machine's binary packages come from.
build_sqlite() {
  local apt_dir="$deps_dir/apt" src_dir="$deps_dir/sqlite-src"
  rm -rf "$apt_dir" "$src_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d" "$apt_dir/cache/archives/partial" \
    "$src_dir"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed_by=""
  [ -r "$keyring" ] && signed_by="[signed-by=$keyring] "
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
      'Target-Of: deb' 'Identifier: Packages' | sort -u |
    while read -r uri release component; do
      echo "deb-src ${signed_by}${uri} ${release} ${component}"
    done >"$apt_dir/sources.list"
  if [ ! -s "$apt_dir/sources.list" ]; then
    echo "windows-deps: the machine's apt configuration names no Debian archive" >&2
    exit 1
  fi
  local apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_options[@]}" -q update
  (cd "$src_dir" && apt-get "${apt_options[@]}" -q source sqlite3)
  local tree
  tree=$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)

  # The Debian source is SQLite's full tree; its own build generates the single-file
  # amalgamation (with host tools and tclsh), which is then compiled for Windows.
  local host_build="$deps_dir/sqlite-host"
  rm -rf "$host_build" && mkdir -p "$host_build"
  (cd "$host_build" && "$tree/configure" --quiet >/dev/null && make -s sqlite3.c sqlite3.h >/dev/null)

  local obj="$deps_dir/sqlite3.o"
  "$cross_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
    -c "$host_build/sqlite3.c" -o "$obj"
  rm -f "$prefix/lib/libsqlite3.a"
  "$cross_ar" rcs "$prefix/lib/libsqlite3.a" "$obj"
  cp "$host_build/sqlite3.h" "$prefix/include/"
  rm -rf "$host_build" "$src_dir" "$apt_dir" "$obj"
}

if [ ! -f "$prefix/lib/libsqlite3.a" ] || [ ! -f "$prefix/include/sqlite3.h" ]; then
  echo "windows-deps: building SQLite"
  build_sqlite
fi

# --- GoogleTest -------------------------------------------------------------------------------
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "windows-deps: building GoogleTest"
  gtest_build="$deps_dir/googletest-build"
  rm -rf "$gtest_build"
  cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$gtest_build" -j "$jobs" >/dev/null
  cmake --install "$gtest_build" >/dev/null
  rm -rf "$gtest_build"
fi

# --- Header-only libraries --------------------------------------------------------------------
# Copied every time: cheap, and a Debian upgrade of either package then reaches the cross build.
rm -rf "$prefix/include/nlohmann" "$prefix/include/CLI" \
  "$prefix/share/cmake/nlohmann_json" "$prefix/share/cmake/CLI11"
cp -r /usr/include/nlohmann /usr/include/CLI "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
