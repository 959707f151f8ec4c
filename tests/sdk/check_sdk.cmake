# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, checks that it holds what ships
# and no stand-in, builds a consumer program against it with find_package and
# with pkg-config, and runs both on a simulated phone.
# Usage: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DKELMO_UTILS_LIBRARY=...
#              -DSIM=... -DVERSION=... [-DTOOLCHAIN_FILE=...] [-DLINK_FLAGS=...] -P check_sdk.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/sdk)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

# What ships, and nothing else.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
# The targets file of the build type, whichever it is.
list(TRANSFORM installed REPLACE "nvkeepTargets-[a-z]+\\.cmake$" "nvkeepTargets-BUILDTYPE.cmake")
set(expected
    bin/nvkeep
    include/nvkeep.h
    lib/cmake/nvkeep/nvkeepConfig.cmake
    lib/cmake/nvkeep/nvkeepConfigVersion.cmake
    lib/cmake/nvkeep/nvkeepTargets-BUILDTYPE.cmake
    lib/cmake/nvkeep/nvkeepTargets.cmake
    lib/libnvkeep.so
    lib/libnvkeep.so.1
    lib/libnvkeep.so.${VERSION}
    lib/nvkeep/init.d/S05nvkeep
    lib/pkgconfig/nvkeep.pc
    lib/systemd/system/nvkeep-load.service
    share/bash-completion/completions/nvkeep
    share/man/man1/nvkeep.1)
if(NOT installed STREQUAL expected)
    string(REPLACE ";" "\n  " got "${installed}")
    message(FATAL_ERROR "the SDK holds:\n  ${got}")
endif()

# The header's version is the package's.
file(STRINGS ${prefix}/include/nvkeep.h lines REGEX "^#define NVKEEP_VERSION_")
string(REGEX REPLACE "#define NVKEEP_VERSION_[A-Z]+ " "" numbers "${lines}")
string(REPLACE ";" "." header_version "${numbers}")
file(STRINGS ${prefix}/lib/pkgconfig/nvkeep.pc pc_version REGEX "^Version: ")
if(NOT header_version STREQUAL VERSION OR NOT pc_version STREQUAL "Version: ${VERSION}")
    message(FATAL_ERROR "versions differ: header ${header_version}, project ${VERSION}, ${pc_version}")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
set(toolchain "")
if(TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
    # The cross toolchain's pkg-config looks only in the target's folders.
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer ${toolchain}
        -DCMAKE_PREFIX_PATH=${prefix} -DKELMO_UTILS_LIBRARY=${KELMO_UTILS_LIBRARY} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the consumer failed:\n${out}")
endif()
# A path to the phone's library that names no file is refused at configure.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-wrong-path ${toolchain}
        -DCMAKE_PREFIX_PATH=${prefix} -DKELMO_UTILS_LIBRARY=${WORK_DIR}/no-phone-root/usr/lib/libkelmo_utils.so
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " out "${out}")
if(status EQUAL 0 OR NOT out MATCHES "KELMO_UTILS_LIBRARY is [^ ]*/no-phone-root/usr/lib/libkelmo_utils.so, which does not exist")
    message(FATAL_ERROR "a missing KELMO_UTILS_LIBRARY was not refused clearly:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the consumer failed:\n${out}")
endif()

# On the phone the maker's library lies in the system's folders; here the
# stand-in plays it, found through LD_LIBRARY_PATH.
get_filename_component(kelmo_utils_dir ${KELMO_UTILS_LIBRARY} DIRECTORY)
execute_process(COMMAND ${SIM} create ${WORK_DIR}/phone RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nvkeep-sim create failed:\n${out}")
endif()
foreach(program with_package with_pkg_config)
    execute_process(COMMAND ${SIM} run ${WORK_DIR}/phone -- env LD_LIBRARY_PATH=${prefix}/lib:${kelmo_utils_dir}
                            ./consumer/${program}
        WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "NVKEEP_ACTIVEPAIR=0 (libnvkeep ${VERSION})\n")
        message(FATAL_ERROR "${program} on the phone: status ${status}\n${out}${err}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
