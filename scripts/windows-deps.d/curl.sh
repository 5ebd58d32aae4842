# libcurl for the Windows build: a static library with TLS by the system
# (Schannel, through SSPI), HTTP and HTTPS only. curl's own GNU make file for
# mingw builds it from its fixed Windows configuration header, so there is no
# configure step: the cost is compiling the library's sources once.
source_package=curl

build_recipe() {
  # The make file prefixes CC and AR and appends to CPPFLAGS and CFLAGS, so they
  # come from the environment (a command-line variable would replace its own).
  (
    cd lib
    mkdir -p x86_64-w64-mingw32 # its object folder, made only by its "all"
    CC=gcc-posix AR=ar CPPFLAGS="-DHTTP_ONLY -DCURL_STATICLIB" CFLAGS="-O2" \
      make -f Makefile.mk -j"$jobs" CROSSPREFIX=x86_64-w64-mingw32- CFG=-schannel-sspi-ipv6 libcurl.a
  )
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r include/curl "$prefix/include/"
  cp lib/libcurl.a "$prefix/lib/"
  # What the library needs from the system, for whoever links it.
  echo "ws2_32 crypt32 bcrypt secur32 advapi32" >"$prefix/lib/libcurl.system-libraries"
}
