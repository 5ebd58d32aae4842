# The Windows cross build's dependencies. Debian's header-only libraries are
# used through a folder of links to their own include folders: adding
# /usr/include itself would put glibc's headers ahead of mingw's, and Debian's
# CMake and pkg-config files describe its native libraries, not these.
set(KORVEL_WINDOWS_SYSINC ${CMAKE_BINARY_DIR}/windows-sysinc)
file(MAKE_DIRECTORY ${KORVEL_WINDOWS_SYSINC})
foreach(dir boost nlohmann toml++ spdlog fmt date CLI)
  if(NOT EXISTS ${KORVEL_WINDOWS_SYSINC}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${KORVEL_WINDOWS_SYSINC}/${dir} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${KORVEL_WINDOWS_SYSINC})

# What Debian ships for Windows only as source, built once per machine by
# scripts/windows-deps (cached outside the build tree, keyed by its recipe):
# sets ${var} to the folder it was installed into. A new machine builds it
# here, at configure time.
function(korvel_windows_dep name var)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps ${name}
                  OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "scripts/windows-deps ${name} failed (${status})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/windows-deps
                                                                 ${PROJECT_SOURCE_DIR}/scripts/windows-deps.d/${name}.sh)
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

# libcurl with TLS by the system (Schannel), linked statically: the HTTP engine
# calls it directly (on Linux it is opened at run time, curl_loader_posix.cpp).
korvel_windows_dep(curl KORVEL_CURL_PREFIX)
file(READ ${KORVEL_CURL_PREFIX}/lib/libcurl.system-libraries curl_system_libraries)
string(STRIP "${curl_system_libraries}" curl_system_libraries)
separate_arguments(curl_system_libraries)
add_library(korvel_curl STATIC IMPORTED)
set_target_properties(korvel_curl PROPERTIES IMPORTED_LOCATION ${KORVEL_CURL_PREFIX}/lib/libcurl.a
                                             INTERFACE_LINK_LIBRARIES "${curl_system_libraries}")
set(CURL_INCLUDE_DIRS ${KORVEL_CURL_PREFIX}/include)

if(KORVEL_TESTS)
  # The tests' HTTP servers: cpp-httplib's whole header (Debian's binary
  # package has it split, with a half compiled for Linux).
  korvel_windows_dep(cpp-httplib KORVEL_HTTPLIB_PREFIX)
  add_library(PkgConfig::CPPHTTPLIB INTERFACE IMPORTED)
  set_target_properties(PkgConfig::CPPHTTPLIB PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KORVEL_HTTPLIB_PREFIX}/include
                                                         INTERFACE_INCLUDE_DIRECTORIES ${KORVEL_HTTPLIB_PREFIX}/include)
  set(HTTPLIB_INCLUDE_DIR ${KORVEL_HTTPLIB_PREFIX}/include)
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX CURL_STATICLIB)
# Unity objects of Asio-heavy code exceed PE/COFF's default section count.
add_compile_options(-Wa,-mbig-obj)
# One static program: it then imports only the system's own DLLs.
add_link_options(-static)

find_package(Threads REQUIRED)
foreach(target Boost::headers nlohmann_json::nlohmann_json PkgConfig::TOMLPP CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
endforeach()
# Boost.URL's compiled part, from its own single-unit source.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_url_src.cpp CONTENT "#include <boost/url/src.hpp>\n")
add_library(korvel_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
add_library(Boost::url ALIAS korvel_boost_url)
# The Asio socket layer, the system's random source, the known folders (shell32,
# ole32, uuid) and the security descriptors (advapi32).
link_libraries(ws2_32 mswsock bcrypt shell32 ole32 uuid advapi32)

# libsodium, for the update's signature check.
korvel_windows_dep(libsodium KORVEL_SODIUM_PREFIX)
add_library(korvel_windows_sodium STATIC IMPORTED GLOBAL)
set_target_properties(korvel_windows_sodium PROPERTIES
  IMPORTED_LOCATION ${KORVEL_SODIUM_PREFIX}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${KORVEL_SODIUM_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_library(PkgConfig::SODIUM ALIAS korvel_windows_sodium)

# Every program declares UTF-8 as its code page, so the narrow text the system
# and the C runtime hand it (the environment above all) is UTF-8, as the
# program's own text is; without it a variable's "é" arrived in the user's
# legacy code page. The manifest is a resource compiled once here and linked
# into every executable.
set(KORVEL_UTF8_RESOURCE ${CMAKE_BINARY_DIR}/utf8_manifest.res.o)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/utf8_manifest.rc
     CONTENT "1 24 \"${PROJECT_SOURCE_DIR}/cmake/utf8.manifest\"\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/utf8.manifest)
execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${CMAKE_BINARY_DIR}/utf8_manifest.rc -o ${KORVEL_UTF8_RESOURCE}
                RESULT_VARIABLE KORVEL_UTF8_RC_STATUS)
if(NOT KORVEL_UTF8_RC_STATUS EQUAL 0)
  message(FATAL_ERROR "cannot compile the UTF-8 manifest with ${CMAKE_RC_COMPILER}")
endif()
add_link_options(${KORVEL_UTF8_RESOURCE})

if(KORVEL_TESTS)
  # GoogleTest from Debian's source copy, compiled by the cross compiler (it
  # names its targets GTest::gtest, GTest::gmock and GTest::gtest_main itself).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Linking goes through lld, which takes well under a second for a test binary
# where GNU ld takes from seconds to minutes on these large static images.
# Debian's mingw GCC is built with GNU ld's path fixed (-fuse-ld has no
# effect), so clang drives lld with mingw's own libraries and GCC's runtime.
# Set here, after project(): the platform's own rules would replace it if the
# toolchain file set it.
find_program(KORVEL_LLD ld.lld)
find_program(KORVEL_CLANG clang++)
file(GLOB KORVEL_MINGW_GCC_LIB LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
if(KORVEL_LLD AND KORVEL_CLANG AND KORVEL_MINGW_GCC_LIB)
  list(GET KORVEL_MINGW_GCC_LIB 0 KORVEL_MINGW_GCC_LIB)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${KORVEL_CLANG} --target=x86_64-w64-mingw32 --sysroot=/usr/x86_64-w64-mingw32 -fuse-ld=lld -static -Wno-unused-command-line-argument -L${KORVEL_MINGW_GCC_LIB} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lpthread")
endif()

if(KORVEL_TESTS)
  # git for the tests that run git: git.exe built once per machine from
  # Debian's source package (scripts/windows-deps git), or the folder given
  # here. With it, the folder of our own sh.exe: git starts the pack programs
  # of its local transports through `sh -c` (testing/sh_peer). Both reach
  # every Windows test through the search path wine gives its programs.
  set(KORVEL_WINDOWS_GIT_DIR "" CACHE PATH
      "The folder of git.exe for the Windows tests; empty: built by scripts/windows-deps git")
  set(KORVEL_WINDOWS_GIT_BIN ${KORVEL_WINDOWS_GIT_DIR})
  if(NOT KORVEL_WINDOWS_GIT_BIN)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps git
                    OUTPUT_VARIABLE korvel_git_deps OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE korvel_git_status)
    if(NOT korvel_git_status EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps git: git for the Windows tests could not be built")
    endif()
    set(KORVEL_WINDOWS_GIT_BIN ${korvel_git_deps}/bin)
    # A changed recipe is another build, in another folder.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/scripts/windows-deps ${PROJECT_SOURCE_DIR}/scripts/windows-deps.d/git.sh)
  endif()
  if(NOT EXISTS ${KORVEL_WINDOWS_GIT_BIN}/git.exe)
    message(FATAL_ERROR "no git.exe in ${KORVEL_WINDOWS_GIT_BIN}")
  endif()
  set(KORVEL_SH_PEER_DIR ${CMAKE_BINARY_DIR}/testing/sh_peer/bin)
  # Wine's drive Z: is the Linux root.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run --path Z:${KORVEL_WINDOWS_GIT_BIN}
                                    --path Z:${KORVEL_SH_PEER_DIR})
endif()
