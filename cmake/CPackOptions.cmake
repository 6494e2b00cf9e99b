# Read by cpack for each generator. The .deb carries the publisher's tool alone, installed under
# /usr; the runtime is no system package: it lives inside each application's folder.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL publisher)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
