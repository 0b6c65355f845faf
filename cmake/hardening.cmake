# Debian's usual hardening for the programs a package ships: fortified C
# library calls, the strong stack protector, a GOT that is read-only and bound
# at start-up, and position-independent executables. cpack strips them.
# ELF targets only; the sanitizers replace what fortified calls would check.
if(PIXMEAN_SANITIZE OR PIXMEAN_FUZZ)
    message(FATAL_ERROR "PIXMEAN_HARDENING cannot be combined with PIXMEAN_SANITIZE or PIXMEAN_FUZZ")
endif()
if(WIN32 OR APPLE)
    message(FATAL_ERROR "PIXMEAN_HARDENING: these flags are for ELF targets")
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The fortified calls need the optimiser; every build type but Debug has it.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)
