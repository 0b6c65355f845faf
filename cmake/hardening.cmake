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

# Probes of the stack's guard page before any large frame, and, on x86, the
# branch-target and shadow-stack markers that hardening-check looks for as
# control-flow protection. Each is used where the compiler has it for the
# target: -fcf-protection is x86 only.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fstack-clash-protection PIXMEAN_HAVE_STACK_CLASH_PROTECTION)
if(PIXMEAN_HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
endif()
check_cxx_compiler_flag(-fcf-protection PIXMEAN_HAVE_CF_PROTECTION)
if(PIXMEAN_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
endif()
