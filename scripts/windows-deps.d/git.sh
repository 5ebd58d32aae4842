# git.exe for the Windows tests, from Debian's git source package, built with
# git's own MINGW settings (its config.mak.uname) driven from Linux. What the
# tests need of it is the repository commands and the local transports, so
# everything that would need a further library (curl, expat, gettext, iconv,
# OpenSSL) or an interpreter (perl, python, Tcl) is left out; zlib comes from
# libz-mingw-w64-dev. The result imports only system DLLs.
#
# Installed into $prefix/bin: git.exe; the dashed forms of the pack programs,
# which a local clone, fetch or push starts by those names (through `sh -c`)
# from git's own folder; and git-daemon.exe, which serves git:// URLs on
# 127.0.0.1 to the tests of code that refuses local clone sources.
source_package=git

build_recipe() {
  # git's Windows sources name three system headers in another case than
  # mingw-w64 ships them; a folder of links in that case fills the gap on a
  # case-sensitive file system.
  local headers=$PWD/.korvel-mixed-case-headers sysinc=/usr/x86_64-w64-mingw32/include
  mkdir -p "$headers"
  ln -sf "$sysinc/ntsecapi.h" "$headers/NTSecAPI.h"
  ln -sf "$sysinc/psapi.h" "$headers/Psapi.h"
  ln -sf "$sysinc/tlhelp32.h" "$headers/tlHelp32.h"
  # With no console on its standard streams, git asks the system for the
  # names of its pipes to tell an MSYS terminal from a pipe; wine answers for
  # an unnamed pipe with no name at all, and git then writes through a null
  # pointer. The tests' streams are always pipes, and no MSYS terminal is ever
  # there.
  sed -i 's/ -DDETECT_MSYS_TTY//' config.mak.uname
  # The MSYS2 branch of those settings asks for PCRE, which grep's -P alone
  # needs; windres must write COFF objects for the linker, as git's own RC does.
  local programs=(git.exe git-upload-pack.exe git-receive-pack.exe git-upload-archive.exe git-daemon.exe)
  make -j"$jobs" \
    uname_S=MINGW uname_M=x86_64 uname_O=Windows uname_R= uname_V= MSYSTEM=MINGW64 \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RC="x86_64-w64-mingw32-windres -O coff" \
    CFLAGS="-O2 -I$headers" LDFLAGS=-static \
    USE_LIBPCRE= NO_CURL=1 NO_EXPAT=1 NO_GETTEXT=1 NO_PERL=1 NO_PYTHON=1 NO_ICONV=1 NO_OPENSSL=1 NO_TCLTK=1 \
    NO_INSTALL_HARDLINKS=1 \
    "${programs[@]}"
  mkdir -p "$prefix/bin"
  local p
  for p in "${programs[@]}"; do
    cp "$p" "$prefix/bin/$p"
  done
  x86_64-w64-mingw32-strip "$prefix"/bin/*.exe
  # git finds its installation from its own folder (bin/ of it); an empty
  # template folder there keeps `git init` from warning that it has none.
  mkdir -p "$prefix/share/git-core/templates"
}
