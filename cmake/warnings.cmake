# SPDX-License-Identifier: MIT
# The warning set of every part of the tree: the top project and the system
# suite's own project (systest/) include this file before their targets.
# Warnings are errors (COMPILE_WARNING_AS_ERROR) unless the one who builds
# says otherwise: -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF, as an image build
# with a newer cross compiler may, or cmake --compile-no-warning-as-error.
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
    set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
add_compile_options(-Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # GCC's note that an old compiler passed some arguments differently: not ours to act on.
    add_compile_options(-Wno-psabi)
endif()
