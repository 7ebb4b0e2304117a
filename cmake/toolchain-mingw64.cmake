# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threading model).
#
# TARN_WINDOWS_DEPS names the prefix that cmake/windows-deps.sh fills (SQLite, GoogleTest and the
# header-only libraries); find_package and find_path look there and in the compiler's own
# sysroot, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLE}-windres)

# Static runtime: the executables need no DLL beyond those every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT TARN_WINDOWS_DEPS AND DEFINED ENV{TARN_WINDOWS_DEPS})
  set(TARN_WINDOWS_DEPS "$ENV{TARN_WINDOWS_DEPS}")
endif()
# try_compile projects see the toolchain file again; hand the variable on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE})
if(TARN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TARN_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${TARN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test executables under Wine, through wine-run.sh, which
# starts again a program that Wine failed to start at all. The Debian wine64 package puts its
# loader outside PATH; the `wine` wrapper also works when that is missing.
find_program(TARN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TARN_WINE64)
  find_program(TARN_WINE64 NAMES wine64 wine)
endif()
if(TARN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${TARN_WINE64})
endif()
