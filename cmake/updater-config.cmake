# find_package(updater): the updater of this runtime folder, for a host's build to bundle.
#   updater::updater     the executable, an imported target
#   updater_RUNTIME_DIR  the folder to ship beside the host (the updater and what it needs)
get_filename_component(updater_RUNTIME_DIR "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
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
