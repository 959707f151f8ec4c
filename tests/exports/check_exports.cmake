# SPDX-License-Identifier: MIT
# Checks that libnvkeep.so exports exactly the public calls: the original
# ones under the version node LIBNVKEEP, the extension's under
# LIBNVKEEP_EXT_1, and nothing else.
# Usage: cmake -DLIBRARY=... -DREADELF=... -P check_exports.cmake
set(expected
    NvKeep_Read NvKeep_Write NvKeep_StartUpdate NvKeep_Cancel
    NvKeep_IndexToName NvKeep_NameToIndex NvKeep_DoForEach
    NvKeep_Commit NvKeep_WriteCommit NvKeep_Clear_KelmoFS
    NvKeep_Write_Buffer NvKeep_Read_Buffer
    NvKeep_Clear_Nvdata
    NvKeep_Raw_Read NvKeep_Raw_Write_Commit
    kelmo_read_partition kelmo_get_partition_table kelmo_init_partition kelmo_show_partition
    Flash_Partition_Read Flash_Partition_Write
    Flash_MetaData_Read
    Flash_GetSoftwareVersionRaw Flash_GetSoftwareVersion
    Flash_Set_Swapping_Flag Flash_Get_Swapping_Flag
    Flash_GetApplicationType)
set(extension NvKeep_SetMessageHandler NvKeep_Report NvKeep_Repair NvKeep_WaitForChange)

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
    OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()

# Defined (section index not UND), non-local symbols: Num: Value Size Type Bind Vis Ndx Name
set(exported)
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
    if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z_]+) +(GLOBAL|WEAK) +[A-Z]+ +([0-9A-Z]+) +([^ ]+)$")
        set(type ${CMAKE_MATCH_1})
        set(ndx ${CMAKE_MATCH_3})
        set(name ${CMAKE_MATCH_4})
        if(ndx STREQUAL "UND" OR ndx STREQUAL "ABS")
            continue()
        endif()
        list(APPEND exported "${name}")
    endif()
endforeach()

set(want)
foreach(call IN LISTS expected)
    list(APPEND want "${call}@@LIBNVKEEP")
endforeach()
foreach(call IN LISTS extension)
    list(APPEND want "${call}@@LIBNVKEEP_EXT_1")
endforeach()
list(SORT want)
list(SORT exported)
if(NOT want STREQUAL exported)
    set(missing ${want})
    list(REMOVE_ITEM missing ${exported})
    set(extra ${exported})
    list(REMOVE_ITEM extra ${want})
    message(FATAL_ERROR "exported symbols differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${count} calls exported under LIBNVKEEP and LIBNVKEEP_EXT_1")
