# find_package(updater): the updater of this runtime archive, for a host's build to bundle.
#   updater::updater     the executable, an imported target
#   updater_RUNTIME_DIR  the folder to ship beside the host (the updater, what it loads, its
#                        licence); this package and the manual page lie beside it, not in it
# This file is lib/cmake/updater/ of the unpacked archive, the folder updater/ of it.
get_filename_component(updater_RUNTIME_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../updater" ABSOLUTE)
if(NOT TARGET updater::updater)
    add_executable(updater::updater IMPORTED)
    if(EXISTS "${updater_RUNTIME_DIR}/updater.exe")
        set_target_properties(updater::updater PROPERTIES
                              IMPORTED_LOCATION "${updater_RUNTIME_DIR}/updater.exe")
    else()
        set_target_properties(updater::updater PROPERTIES
                              IMPORTED_LOCATION "${updater_RUNTIME_DIR}/updater")
    endif()
endif()
