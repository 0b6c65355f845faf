# Packages made by cpack from the install rules: a .deb on Linux, a .zip of a
# flat folder (the programs and the README) for Windows. The version is the
# one given to project().
if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME pixmean)
set(CPACK_PACKAGE_VENDOR "pixmean developers")
set(CPACK_PACKAGE_CONTACT "pixmean developers <dev@pixmean.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 columns, as a Debian control file wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "pixmean averages detector frames (darks, flats, noisy exposures) stored"
    "as 16-bit VeLor images, pixel by pixel, into one image of the same format."
    "The mean is exact and rounds down, memory does not grow with the number"
    "of frames, and every failure says what went wrong."
    "velor2pgm writes a VeLor image as a 16-bit PGM greymap for any viewer.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
