# pixmean-mpi, where this build has it (MPI was found and the target is not
# Windows): a .deb and an .rpm of its own, beside pixmean's, so that the
# pixmean package never depends on an MPI runtime. cpack then makes one
# package per install component: pixmean from everything the tree installs
# without a component ("Unspecified"), pixmean-mpi from the "mpi" component,
# which holds the program, its manual page, and the copyright and changelog
# Debian wants in every package's own documentation folder. Included by
# packaging.cmake after its own rules and before CPack, so the variables
# set there for the .deb and the .rpm hold for both packages.
if(WIN32 OR NOT TARGET pixmean-mpi)
    return()
endif()

set(mpi_docdir ${CMAKE_INSTALL_DATADIR}/doc/pixmean-mpi)
install(FILES ${PROJECT_BINARY_DIR}/doc/pixmean-mpi.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mpi)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${mpi_docdir}
        COMPONENT mpi)
# Its lintian overrides go only into the .deb, as pixmean's do.
install(CODE "
    if(\"\$ENV{PIXMEAN_CPACK_GENERATOR}\" STREQUAL \"DEB\")
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
             TYPE FILE RENAME pixmean-mpi FILES \"${PROJECT_SOURCE_DIR}/cmake/lintian-overrides-mpi\")
    endif()" COMPONENT mpi)
# Stripped as pixmean is, of the compilers' version strings and the .note
# section; the program's own install rule, in distributed/, comes first.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:pixmean-mpi>\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT mpi)

set(CPACK_COMPONENTS_ALL Unspecified mpi)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)

# pixmean keeps its name, its file name and its description.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME pixmean)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_MAIN_COMPONENT Unspecified)

# Lines of at most 80 columns, as for pixmean.
string(JOIN "\n" mpi_description
    "pixmean-mpi computes the per-pixel mean of 16-bit VeLor images that pixmean"
    "computes, the same bytes, over the nodes of a cluster. Started by mpirun or"
    "by Slurm's srun, each process reads its own share of the frames, and MPI's"
    "reduction adds up their sums. Its inputs may also come from a list file,"
    "one path a line or separated by NULs, so a run is not bounded by the length"
    "of a command line.")
set(CPACK_DEBIAN_MPI_PACKAGE_NAME pixmean-mpi)
set(CPACK_DEBIAN_MPI_DESCRIPTION "${mpi_description}")
set(CPACK_RPM_MPI_PACKAGE_NAME pixmean-mpi)
set(CPACK_RPM_MPI_PACKAGE_SUMMARY "Per-pixel mean of a series of VeLor images, on a cluster with MPI")
set(CPACK_RPM_MPI_PACKAGE_DESCRIPTION "${mpi_description}")
# The library, which dpkg-shlibdeps and rpm find in the program, is not all a
# run needs: started alone, without a launcher, the program is a job of one
# rank, for which Open MPI starts its orted. Debian has orted and mpirun in
# openmpi-bin; Fedora and RHEL in openmpi, beside the library.
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS openmpi-bin)
set(CPACK_RPM_MPI_PACKAGE_REQUIRES openmpi)
