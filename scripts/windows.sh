# The Windows builds, cross-compiled with mingw-w64, as test-windows.sh and
# release-checks.sh both take them: sourced, with jobs set.

# The build with its tests (build/windows), with compile_commands.json for
# clang-tidy.
windows_dir=build/windows
configure_windows_build() {
  cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
}

# The release zip, built in build/windows-release, and packed again only
# where a program is newer than it: whichever script comes first builds it,
# and the other takes it as it is.
windows_release=build/windows-release
windows_version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
windows_zip=$windows_release/quorvel-$windows_version-win64.zip
build_windows_zip() {
  cmake -S . -B "$windows_release" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVEL_WERROR=ON >/dev/null
  cmake --build "$windows_release" -j "$jobs" >/dev/null
  if [ ! -f "$windows_zip" ] || [ "$windows_release/builder/quorvel.exe" -nt "$windows_zip" ] ||
    [ "$windows_release/checker/quorvel-check.exe" -nt "$windows_zip" ]; then
    rm -f "$windows_zip"
    (cd "$windows_release" && cpack -G ZIP >/dev/null)
    echo "$windows_zip: packed"
  else
    echo "$windows_zip: as built before"
  fi
}
