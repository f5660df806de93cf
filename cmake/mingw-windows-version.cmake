# Shared by the MinGW toolchain files.
# The oldest Windows the binaries run on: Vista (6.0), the first with functions they import
# (CancelIoEx, GetTickCount64). The headers hide anything newer, and the PE headers say 6.0
# (MinGW would write 4.0, Windows NT 4, or 5.2).
set(ZEL_WINDOWS_VERSION_FLAGS "-D_WIN32_WINNT=0x0600 -DWINVER=0x0600")
set(CMAKE_C_FLAGS_INIT "${ZEL_WINDOWS_VERSION_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZEL_WINDOWS_VERSION_FLAGS}")
set(ZEL_PE_VERSION_FLAGS
    "-Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")
# No link time in the PE header: the same sources give the same bytes (reproducible installers).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${ZEL_PE_VERSION_FLAGS} -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static ${ZEL_PE_VERSION_FLAGS} -Wl,--no-insert-timestamp")
