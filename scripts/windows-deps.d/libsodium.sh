# libsodium for the update's signature check on Windows, from Debian's source
# package. Its C sources compile with the cross compiler as they stand, so no
# configure run is needed: only what configure would have found for x86-64
# Windows, the instruction-set flags its Makefile.am gives some sources, and
# version.h, which configure writes from version.h.in.
source_package=libsodium
build_recipe() {
  local cc=x86_64-w64-mingw32-gcc-posix ar=x86_64-w64-mingw32-ar
  local top=$PWD lib=$PWD/src/libsodium
  local inc=$lib/include/sodium
  # No assembly: the amd64 .S files are written for the System V calling
  # convention, which Windows does not use (configure leaves them out there too).
  local defs=(-DSODIUM_STATIC -DCONFIGURED=1 -DHAVE_TI_MODE=1 -DNATIVE_LITTLE_ENDIAN=1
    -DHAVE_MMINTRIN_H=1 -DHAVE_EMMINTRIN_H=1 -DHAVE_PMMINTRIN_H=1 -DHAVE_TMMINTRIN_H=1
    -DHAVE_SMMINTRIN_H=1 -DHAVE_AVXINTRIN_H=1 -DHAVE_AVX2INTRIN_H=1 -DHAVE_AVX512FINTRIN_H=1
    -DHAVE_WMMINTRIN_H=1 -DHAVE_RDRAND=1 -DTLS=_Thread_local)

  local version major minor
  version=$(sed -n 's/^AC_INIT(\[libsodium\],\[\([^]]*\)\].*/\1/p' "$top/configure.ac")
  major=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MAJOR=//p' "$top/configure.ac")
  minor=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MINOR=//p' "$top/configure.ac")
  [ -n "$version" ] && [ -n "$major" ] && [ -n "$minor" ] || {
    echo "libsodium: version not found in configure.ac" >&2
    return 1
  }
  sed -e "s/@VERSION@/$version/" -e "s/@SODIUM_LIBRARY_VERSION_MAJOR@/$major/" \
    -e "s/@SODIUM_LIBRARY_VERSION_MINOR@/$minor/" -e "s/@SODIUM_LIBRARY_MINIMAL_DEF@//" \
    "$inc/version.h.in" >"$inc/version.h"

  # The flags Makefile.am's helper libraries (libaesni, libsse2, libssse3,
  # libsse41, libavx2, libavx512f, librdrand) compile their sources with.
  flags_for() {
    case $1 in
      */aead_aes256gcm_aesni.c) echo "-msse2 -mssse3 -maes -mpclmul" ;;
      *-avx512f.c) echo "-msse2 -mssse3 -msse4.1 -mavx -mavx2 -mavx512f" ;;
      *-avx2.c) echo "-msse2 -mssse3 -msse4.1 -mavx -mavx2" ;;
      *-sse41.c) echo "-msse2 -mssse3 -msse4.1" ;;
      *-ssse3.c) echo "-msse2 -mssse3" ;;
      */randombytes_internal_random.c) echo "-mrdrnd" ;;
      *) echo "" ;;
    esac
  }

  mkdir -p "$top/obj" "$prefix/lib" "$prefix/include"
  local f n=0 pids=() extra
  while IFS= read -r f; do
    n=$((n + 1))
    extra=$(flags_for "$f")
    # shellcheck disable=SC2086
    "$cc" -O2 "${defs[@]}" $extra -I"$inc" -I"$lib/include" -c "$f" -o "$top/obj/$n.o" &
    pids+=($!)
    if ((${#pids[@]} >= jobs)); then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done < <(find "$lib" -name '*.c' | sort)
  local p
  for p in "${pids[@]}"; do wait "$p"; done
  [ "$n" -gt 100 ] || { echo "libsodium: only $n sources found" >&2; return 1; }
  rm -f "$prefix/lib/libsodium.a"
  "$ar" rcs "$prefix/lib/libsodium.a" "$top"/obj/*.o
  cp -r "$lib/include/sodium.h" "$inc" "$prefix/include/"
  rm -f "$prefix/include/sodium/version.h.in" "$prefix/include/sodium/Makefile"*
}
