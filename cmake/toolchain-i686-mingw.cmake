# 32-bit Windows build with the mingw-w64 cross compiler (Debian
# g++-mingw-w64-i686), producing zhg_nrmpp.dll and engutil.dll:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake \
#         -DZHG_LEXICON_BUILDER=build/native/tools/lexicon_builder/lexicon_builder
# The lexicon builder must be a build-machine program (scripts/build-dll makes
# one). Test programs run under wine through cmake/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(zhg_mingw i686-w64-mingw32)
# The posix thread model: GoogleTest and the stand-in heap need std::mutex.
set(CMAKE_C_COMPILER ${zhg_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zhg_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${zhg_mingw}-windres)
set(CMAKE_DLLTOOL ${zhg_mingw}-dlltool)
set(CMAKE_OBJDUMP ${zhg_mingw}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${zhg_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)   # generators (re2c, iconv) run here
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in, so that every image needs
# nothing beyond KERNEL32.dll and msvcrt.dll (and engutil.dll for the
# module). No link timestamp, so that equal inputs give equal images.
set(zhg_mingw_link "-static -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${zhg_mingw_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${zhg_mingw_link})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${zhg_mingw_link})

# Test programs run under wine in a prefix of the build tree's own, made on
# first use. GoogleTest lists a program's tests when ctest starts rather
# than after linking it, so that building needs no wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
