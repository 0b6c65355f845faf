# Packages made by cpack from the install rules: a .deb and an .rpm on Linux,
# a .zip of a flat folder (the programs, the README, the licence and, where
# groff is found, the manual pages as text) for Windows. The version is the one given to project().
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
    "velor2pgm writes a VeLor image as a 16-bit PGM greymap for any viewer."
    "velorinfo tells, one line per file, which frames of a stack are whole and"
    "which differ in shape, before they are averaged.")
set(CPACK_STRIP_FILES ON)

# The day of the newest release in CHANGELOG.md, as seconds since 1970, dates
# what both packages hold; the .deb also ships the changelog made here.
include(${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake)
pixmean_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/changelog
                         "${CPACK_PACKAGE_CONTACT}" release_epoch)
# A SOURCE_DATE_EPOCH already set, as a distribution's build sets it, wins,
# here and when cpack runs.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(package_epoch $ENV{SOURCE_DATE_EPOCH})
else()
    set(package_epoch ${release_epoch})
endif()

if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
    # MinGW's ld and strip each stamp a program's PE header with the time
    # they run, or with SOURCE_DATE_EPOCH when it is set: the link gets it
    # here, cpack's strip from cpack_project.cmake.
    set_target_properties(pixmean velor2pgm velorinfo PROPERTIES
        CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${package_epoch}")
else()
    set(CPACK_GENERATOR DEB RPM)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION science)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

    # What Debian asks of a package's documentation: the licence as a
    # machine-readable copyright file, made from LICENSE (its copyright line,
    # then its paragraphs indented, each empty line a " ."), and the
    # changelog in Debian's format, compressed without a name or time.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
    if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
        message(FATAL_ERROR "LICENSE has no copyright line followed by the licence's terms")
    endif()
    set(copyright_holder "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" license_terms)
    string(REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
    string(REPLACE "\n" "\n " license_terms "${license_terms}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${copyright_holder}
License: Expat
 ${license_terms}
")
    execute_process(COMMAND gzip -9nc changelog WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                    OUTPUT_FILE changelog.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # lintian reads a package's overrides from here; each carries its reason.
    # Only the .deb holds them: cpack names the generator it installs for (in
    # cpack_project.cmake, below), and a plain cmake --install names none.
    install(CODE "
        if(\"\$ENV{PIXMEAN_CPACK_GENERATOR}\" STREQUAL \"DEB\")
            file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
                 TYPE FILE RENAME ${PROJECT_NAME} FILES \"${PROJECT_SOURCE_DIR}/cmake/lintian-overrides\")
        endif()")

    # Stripped as Debian strips a package's programs: besides the symbols that
    # cpack's strip removes, the compilers' version strings (.comment) and the
    # .note section, which nothing reads at run time. The install rules of the
    # programs come first, so they are in place here.
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            foreach(program $<TARGET_FILE_NAME:pixmean> $<TARGET_FILE_NAME:velor2pgm>
                            $<TARGET_FILE_NAME:velorinfo>)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                                COMMAND_ERROR_IS_FATAL ANY)
            endforeach()
        endif()")
    # The .rpm, for Fedora, RHEL and their rebuilds: the same files as a
    # plain install, with a %changelog made from CHANGELOG.md. rpm finds
    # its Requires in the programs, as shlibdeps does for the .deb.
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    pixmean_rpm_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/rpm-changelog
                          "${CPACK_PACKAGE_CONTACT}" 1)
    set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
    # Left out of the package, whose prefix is /usr: the folders that belong
    # to the system.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/${CMAKE_INSTALL_MANDIR} /usr/${CMAKE_INSTALL_MANDIR}/man1)
    # At fixed paths under /usr, as in the .deb; CPack would make it
    # relocatable otherwise.
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    # The files go in as the install rules left them, stripped and
    # compressed, the same bytes as in the .deb: none of rpm's own passes.
    set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
    # Reproducible as the .deb is: every file's time clamped to
    # SOURCE_DATE_EPOCH, which is the build time as well; a fixed build host;
    # no /usr/lib/.build-id links, which the .deb has not either.
    string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
        "%define packager ${CPACK_PACKAGE_CONTACT}"
        "%define clamp_mtime_to_source_date_epoch 1"
        "%define use_source_date_epoch_as_buildtime 1"
        "%define _buildhost reproducible"
        "%define _build_id_links none")
endif()

# Every file and folder in the .deb and its archive members, in the .rpm, and
# every entry of the zip, carry that day rather than the time of the build, so two builds
# of one tree give the same bytes: cpack dates them from SOURCE_DATE_EPOCH.
# A zip entry's DOS date and time are local time, so the zip is made in UTC,
# whatever TZ the build has.
set(package_tz "")
if(WIN32)
    set(package_tz "set(ENV{TZ} UTC0)\n")
endif()
# cpack includes this file once for each generator, which CPACK_GENERATOR
# then names; the install rules read it from the environment.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cpack_project.cmake @ONLY CONTENT
"if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} @package_epoch@)
endif()
set(ENV{PIXMEAN_CPACK_GENERATOR} \"\${CPACK_GENERATOR}\")
@package_tz@")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)

# pixmean-mpi's own .deb and .rpm, where the build has the program.
include(${CMAKE_CURRENT_LIST_DIR}/packaging_mpi.cmake)

include(CPack)
