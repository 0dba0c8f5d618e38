# The libraries of quorvelan_core, as the INTERFACE target quorvelan_libs,
# and the network stack (libcurl over OpenSSL), as quorvelan_curl_libs: the
# page program does not link the latter; it loads them as a module of its
# own on its first network call (src/curl/).
#
# The program starts once per page view, and every shared library costs
# each start its loading, symbol binding and relocation: with Debian's
# shared libraries a page view spent most of its time in the dynamic loader
# (Debian's libcurl alone pulls in 33 more libraries). So by default
# (QUORVELAN_STATIC_LIBS) they are linked from their static archives:
#  - libcurl from scripts/build_curl.sh: Debian's curl source built with
#    HTTP and HTTPS over OpenSSL only (Debian's shared libcurl serves when
#    that build is missing);
#  - OpenSSL, RE2, utf8proc, ctemplate (for the build-time page translator
#    only) and gumbo from Debian's -dev
#    packages, which ship the archives;
# and the program itself takes libstdc++ and libgcc statically and packs
# its relative relocations (DT_RELR), so that the relocation of the
# libraries' tables touches as few pages as possible.
option(QUORVELAN_STATIC_LIBS "link libcurl, OpenSSL, RE2, utf8proc, ctemplate and gumbo statically" ON)
set(QUORVELAN_CURL_PREFIX "/opt/quorvelan-curl" CACHE PATH "where scripts/build_curl.sh installs libcurl")

# For the program's executable: the C++ runtime linked in, relocations
# packed and sections nobody references dropped. Binding is immediate
# (-z now), so the whole relocation-read-only area, the GOT included, is
# read-only once the program runs (full RELRO). Not under the sanitizers,
# whose runtime must see the C++ library's allocation functions.
function(quorvelan_fast_start target)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  if(NOT QUORVELAN_STATIC_LIBS OR QUORVELAN_SANITIZE OR QUORVELAN_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  # The compiler driver puts libm on every C++ link, and the C++ runtime's
  # archive names a few of its functions in code that --gc-sections drops
  # only after --as-needed has kept libm: every start would load and
  # relocate a library nothing calls. An empty libm.a found first stands in
  # for it, so nothing of libm is linked; a call that does need it fails
  # the link, not a start. A plain -L rather than a link directory: CMake
  # would also write that directory into the executable as its RUNPATH,
  # where the loader looks first for libc at every start (a dozen failed
  # lookups in a folder of the build machine).
  set(no_libm ${CMAKE_BINARY_DIR}/no-libm)
  if(NOT EXISTS ${no_libm}/libm.a)
    file(WRITE ${no_libm}/libm.a "!<arch>\n")
  endif()
  target_link_options(${target} PRIVATE -L${no_libm})
  include(CheckLinkerFlag)
  # A linker without packed relocations for the target (binutils 2.40 for
  # arm64) only warns about the flag.
  check_linker_flag(CXX "-Wl,--fatal-warnings,-z,pack-relative-relocs" QUORVELAN_HAVE_RELR)
  if(QUORVELAN_HAVE_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

find_package(Threads REQUIRED)
add_library(quorvelan_libs INTERFACE)
# curl's headers alone, for the code that talks HTTP.
add_library(quorvelan_curl_headers INTERFACE)
add_library(quorvelan_curl_libs INTERFACE)
target_link_libraries(quorvelan_curl_libs INTERFACE quorvelan_curl_headers)
# The template engine: only the build-time page translator and the tests
# use it; the programs carry the translated page instead.
add_library(quorvelan_template_engine INTERFACE)

if(NOT QUORVELAN_STATIC_LIBS)
  target_include_directories(quorvelan_curl_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(quorvelan_curl_libs INTERFACE PkgConfig::CURL)
  target_link_libraries(quorvelan_libs INTERFACE PkgConfig::RE2 PkgConfig::UTF8PROC PkgConfig::GUMBO)
  target_link_libraries(quorvelan_template_engine INTERFACE PkgConfig::CTEMPLATE)
  return()
endif()

# A pkg-config target's compile settings with the library's static archive.
function(quorvelan_static_library pkg archive)
  set(into quorvelan_libs)
  if(ARGC GREATER 2)
    set(into ${ARGV2})
  endif()
  find_library(QUORVELAN_${archive}_ARCHIVE NAMES lib${archive}.a REQUIRED)
  target_include_directories(${into} SYSTEM INTERFACE
    $<TARGET_PROPERTY:PkgConfig::${pkg},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${into} INTERFACE $<TARGET_PROPERTY:PkgConfig::${pkg},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${into} INTERFACE ${QUORVELAN_${archive}_ARCHIVE})
endfunction()

if(EXISTS ${QUORVELAN_CURL_PREFIX}/lib/libcurl.a)
  find_library(QUORVELAN_ssl_ARCHIVE NAMES libssl.a REQUIRED)
  find_library(QUORVELAN_crypto_ARCHIVE NAMES libcrypto.a REQUIRED)
  target_include_directories(quorvelan_curl_headers SYSTEM BEFORE INTERFACE ${QUORVELAN_CURL_PREFIX}/include)
  target_compile_definitions(quorvelan_curl_headers INTERFACE CURL_STATICLIB)
  target_link_libraries(quorvelan_curl_libs INTERFACE
    ${QUORVELAN_CURL_PREFIX}/lib/libcurl.a ${QUORVELAN_ssl_ARCHIVE} ${QUORVELAN_crypto_ARCHIVE} Threads::Threads)
else()
  message(WARNING "no libcurl in ${QUORVELAN_CURL_PREFIX} (scripts/build_curl.sh): "
                  "linking Debian's shared libcurl, which makes every page view start slower")
  target_include_directories(quorvelan_curl_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(quorvelan_curl_libs INTERFACE PkgConfig::CURL)
endif()
quorvelan_static_library(RE2 re2)
quorvelan_static_library(UTF8PROC utf8proc)
quorvelan_static_library(CTEMPLATE ctemplate_nothreads quorvelan_template_engine)
quorvelan_static_library(GUMBO gumbo)
target_link_libraries(quorvelan_libs INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
