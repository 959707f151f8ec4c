# SPDX-License-Identifier: MIT
# Checks the libraries that libnvkeep.so needs at run time: the C library
# and the maker's utility library, and nothing of C++ (no libstdc++, no
# libgcc_s) nor libcrypto, which the library opens on its first image digest.
# A sanitizer build adds its run-time libraries, and its link names libstdc++
# although the library uses nothing of it.
# Usage: cmake -DLIBRARY=... -DREADELF=... [-DSANITIZE=ON] -P check_needed.cmake
cmake_minimum_required(VERSION 3.22)
set(allowed libc.so.6 libkelmo_utils.so libpthread.so.0 librt.so.1)
if(SANITIZE)
    list(APPEND allowed libasan.so.8 libubsan.so.1 libm.so.6 libstdc++.so.6)
endif()

execute_process(COMMAND ${READELF} --dynamic --wide ${LIBRARY}
    OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${table}")
set(needed)
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
    list(APPEND needed ${name})
endforeach()
if(NOT needed)
    message(FATAL_ERROR "no NEEDED entries read from ${LIBRARY}")
endif()
set(unexpected)
foreach(name IN LISTS needed)
    if(NOT name IN_LIST allowed)
        list(APPEND unexpected ${name})
    endif()
endforeach()
if(unexpected)
    message(FATAL_ERROR "libnvkeep.so needs ${unexpected}; allowed: ${allowed}")
endif()
message(STATUS "needed: ${needed}")
