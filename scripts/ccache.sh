# Sourced by test.sh and release-checks.sh. Their builds that differ only in
# the SHA-1 library (or the platform calls) compile every other file alike:
# ccache compiles each such file once. Its cache is this checkout's own
# (build/ccache), and the build folder, whose name is all that differs
# between such compiles, is left out of its hash.
export CCACHE_DIR="$PWD/build/ccache" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G
