# Cross-build for 32-bit Windows with MinGW-w64 (Debian package mingw-w64). The posix thread
# model compilers give std::thread and std::mutex; everything is linked statically, so the
# binaries need no MinGW DLLs beside them. Tests run under Wine: ctest starts each test program
# through the emulator, and the test lists are read when ctest runs, so building needs no Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEL_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${ZEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The oldest Windows the binaries run on: Vista (6.0), the first with functions they import
# (CancelIoEx, GetTickCount64). The headers hide anything newer, and the PE headers say 6.0
# (MinGW would write 4.0, Windows NT 4, or 5.2).
set(ZEL_WINDOWS_VERSION_FLAGS "-D_WIN32_WINNT=0x0600 -DWINVER=0x0600")
set(CMAKE_C_FLAGS_INIT "${ZEL_WINDOWS_VERSION_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZEL_WINDOWS_VERSION_FLAGS}")
set(ZEL_PE_VERSION_FLAGS
    "-Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${ZEL_PE_VERSION_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static ${ZEL_PE_VERSION_FLAGS}")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
