# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread, std::expected).
# The cross-built static libraries live under CORVANE_WINDOWS_DEPS (set by scripts/build-windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix)
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $ENV{CORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and the test discovery) run under wine, with the address space laid out without
# randomness where the system allows it: Debian's wine has no preloader to hold the area of its
# shared user data, and a randomly placed heap now and then takes it first, which ends the program
# before its first line ("failed to map the shared user data").
find_program(CORVANE_WINE NAMES wine wine64)
if(CORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})
  find_program(CORVANE_SETARCH setarch)
  if(CORVANE_SETARCH)
    execute_process(COMMAND ${CORVANE_SETARCH} x86_64 -R true
                    RESULT_VARIABLE fixed_layout OUTPUT_QUIET ERROR_QUIET)
    if(fixed_layout EQUAL 0)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_SETARCH} x86_64 -R ${CORVANE_WINE})
    endif()
  endif()
endif()
