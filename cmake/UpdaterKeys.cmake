# updater_keys_source(OUT_VAR NAME APP_ID REQUIRE_EXPIRY KEY...): writes NAME.cpp, which defines
# builtInPublicKeys() for the given minisign public keys, builtInAppId() (APP_ID may be "") and
# builtInRequiresExpiry() (REQUIRE_EXPIRY a CMake boolean), and stops the configuration on a key
# that is not one or an id that is not one word.
function(updater_keys_source out name app_id require_expiry)
    if(require_expiry)
        set(UPDATER_REQUIRE_EXPIRY_TEXT true)
    else()
        set(UPDATER_REQUIRE_EXPIRY_TEXT false)
    endif()
    if(NOT app_id STREQUAL "" AND NOT app_id MATCHES "^[A-Za-z0-9._-]+$")
        message(FATAL_ERROR "UPDATER_APP_ID must be one word of letters, digits, '.', '_' and '-': "
                            "'${app_id}'")
    endif()
    set(UPDATER_APP_ID_TEXT "${app_id}")
    set(entries "")
    foreach(key IN LISTS ARGN)
        string(LENGTH "${key}" length)
        if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[A-Za-z0-9+/]*$")
            message(FATAL_ERROR "Not a minisign public key (56 base64 characters beginning RW): "
                                "'${key}'. Use the second line of the minisign.pub file.")
        endif()
        # 56 characters always decode to 42 bytes; they begin "Ed" only when the third is Q to T.
        if(NOT key MATCHES "^RW[QRST]")
            message(FATAL_ERROR "Not an Ed25519 minisign public key (it must decode to 42 bytes "
                                "beginning 'Ed'): '${key}'")
        endif()
        string(APPEND entries "\"${key}\", ")
    endforeach()
    set(UPDATER_KEY_ENTRIES "${entries}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/BuiltInKeys.cpp.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp @ONLY)
    set(${out} ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp PARENT_SCOPE)
endfunction()
