# cmake -DPAGE=page.1 -P check_man_page.cmake
# Formats the page for an 80-column terminal with every groff warning on and
# fails if any is printed. groff exits 0 after warnings, so its standard error
# is what counts.
find_program(GROFF groff)
if(NOT GROFF)
    message("groff not found: ${PAGE} is not checked")
    return()
endif()
execute_process(COMMAND ${GROFF} -t -man -Tutf8 -ww -z ${PAGE}
                RESULT_VARIABLE status
                ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -t -man -Tutf8 -ww -z ${PAGE} exited with ${status}:\n${warnings}")
endif()
