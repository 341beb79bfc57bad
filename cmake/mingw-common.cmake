# SPDX-License-Identifier: BSD-3-Clause
# The MinGW-w64 cross compilers of the distribution (posix thread model, for
# std::thread), for the target named by RQV_MINGW_PREFIX.

set(CMAKE_C_COMPILER ${RQV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RQV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RQV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RQV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, so the executables need no runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
