# cpp-httplib's single header, for the HTTP servers inside the Windows test
# binaries. Debian's binary package ships the header split in two, with a
# compiled half built for Linux; the source package has it whole.
source_package=cpp-httplib

build_recipe() {
  mkdir -p "$prefix/include"
  cp httplib.h "$prefix/include/"
}
