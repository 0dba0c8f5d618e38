# Cross build for arm64 NAS boxes (cmake --toolchain cmake/toolchain-arm64.cmake),
# made by scripts/build-arm64.sh. Debian's cross compiler
# (g++-aarch64-linux-gnu) and the :arm64 -dev packages installed beside this
# machine's own (multiarch): the target's libraries live in
# /usr/lib/aarch64-linux-gnu, so there is no separate sysroot to point at.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and libraries of the target only; the build's own programs are the
# machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Debian 12's cross binutils (2.40) cannot pack relative relocations for
# arm64, so every start would apply thousands of them one by one; LLVM's
# linker 16 packs them (DT_RELR, with the GLIBC_ABI_DT_RELR dependency that
# the target's glibc 2.36 asks for). The compiler driver finds it as ld.lld
# in LLVM's own folder (scripts/build-arm64.sh installs lld-16).
find_program(QUORVELAN_ARM64_LLD ld.lld PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)
if(QUORVELAN_ARM64_LLD)
  get_filename_component(lld_dir "${QUORVELAN_ARM64_LLD}" DIRECTORY)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${lld_dir}/ -fuse-ld=lld")
  endforeach()
endif()

# The program's libcurl for arm64 (scripts/build_curl.sh arm64), never the
# machine's own in /opt/quorvelan-curl.
set(QUORVELAN_CURL_PREFIX "/opt/quorvelan-curl-arm64" CACHE PATH "where scripts/build_curl.sh installs libcurl")

# The arm64 files of -dev packages that cannot be installed beside the
# machine's own (scripts/build-arm64.sh unpacks them there).
set(QUORVELAN_ARM64_DEPS "/opt/quorvelan-arm64-deps" CACHE PATH "unpacked arm64 -dev packages")
list(APPEND CMAKE_PREFIX_PATH "${QUORVELAN_ARM64_DEPS}/usr")

# pkg-config reads the target's .pc files only; the prefixes above supply the
# rest (libcurl.pc: no arm64 Debian libcurl is installed).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH}
    "${QUORVELAN_CURL_PREFIX}/lib/pkgconfig:${QUORVELAN_ARM64_DEPS}/usr/lib/aarch64-linux-gnu/pkgconfig")

# Tests run under Debian's user-mode emulator, called explicitly: a machine
# need not have a binfmt registration for arm64. The library root holds the
# arm64 dynamic loader and C library that the emulated programs load.
set(QUORVELAN_ARM64_ROOT "/" CACHE PATH "root of the arm64 dynamic loader and libraries for the emulator")
find_program(QUORVELAN_QEMU_AARCH64 qemu-aarch64-static)
if(NOT QUORVELAN_QEMU_AARCH64)
  set(QUORVELAN_QEMU_AARCH64 qemu-aarch64-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVELAN_QEMU_AARCH64}" -L "${QUORVELAN_ARM64_ROOT}")
