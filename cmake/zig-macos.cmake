# Cross-compiling for macOS with zig, which carries clang, a Mach-O linker, macOS's libc
# headers and LLVM's libc++, which it compiles for the target: the conversion core, the
# settings and their tests, compiled and linked here, run only on a Mac.
#
#   CUEWRIGHT_ZIG          the zig program (scripts/check-macos installs the pinned one)
#   CUEWRIGHT_MACOS_ARCH   x86_64 (the delivered app) or arm64 (Apple Silicon)
#   CUEWRIGHT_ZIG_CACHE    where zig keeps what it compiled (libc++ among it, minutes of
#                          work): by default zig-cache/ in the build tree
#
# The compilers, ar and ranlib are small scripts written into the build tree that call zig.
# Nothing is looked up on this Linux system but nlohmann-json's headers, copied into a folder of
# their own so that no other Linux header reaches the build.
set(CMAKE_SYSTEM_NAME Darwin)
set(CUEWRIGHT_MACOS_ARCH x86_64 CACHE STRING "The Mac's architecture: x86_64 or arm64")
set(CMAKE_SYSTEM_PROCESSOR ${CUEWRIGHT_MACOS_ARCH})
# try_compile's projects read this file again: they must see the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CUEWRIGHT_ZIG CUEWRIGHT_MACOS_ARCH)

if(NOT CUEWRIGHT_ZIG)
  find_program(CUEWRIGHT_ZIG zig)
endif()
if(NOT CUEWRIGHT_ZIG OR NOT EXISTS ${CUEWRIGHT_ZIG})
  message(FATAL_ERROR "zig not found (CUEWRIGHT_ZIG=${CUEWRIGHT_ZIG}): scripts/check-macos "
                      "installs it")
endif()

# macOS 11, the oldest that Qt 6.5 supports; zig 0.11 takes the version as 11.0, not 11.
if(CUEWRIGHT_MACOS_ARCH STREQUAL "x86_64")
  set(zig_target x86_64-macos.11.0)
elseif(CUEWRIGHT_MACOS_ARCH STREQUAL "arm64")
  set(zig_target aarch64-macos.11.0)
else()
  message(FATAL_ERROR "CUEWRIGHT_MACOS_ARCH is x86_64 or arm64, not ${CUEWRIGHT_MACOS_ARCH}")
endif()

# A try_compile project uses the compilers its parent found: only the build tree's own run
# writes the tools and the copy of the headers.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
set(tools ${CMAKE_BINARY_DIR}/zig-tools)
if(NOT in_try_compile)
  set(CUEWRIGHT_ZIG_CACHE ${CMAKE_BINARY_DIR}/zig-cache CACHE PATH "zig's cache")
  set(cache ${CUEWRIGHT_ZIG_CACHE})
  foreach(tool IN ITEMS cc c++ ar ranlib)
    if(tool MATCHES "^c")
      set(target_flags " -target ${zig_target}")
    else()
      set(target_flags "")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/zig-tool.in ${tools}/${tool} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()

  set(root ${CMAKE_BINARY_DIR}/macos-root)
  file(COPY /usr/include/nlohmann DESTINATION ${root}/usr/include)
  file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${root}/usr/share/cmake)
  set(CMAKE_FIND_ROOT_PATH ${root})
endif()
set(CMAKE_C_COMPILER ${tools}/cc)
set(CMAKE_CXX_COMPILER ${tools}/c++)
set(CMAKE_AR ${tools}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${tools}/ranlib CACHE FILEPATH "")
# Nothing is installed from this build, and zig has no install_name_tool: CMake only wants one
# named.
set(CMAKE_INSTALL_NAME_TOOL /bin/false CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
