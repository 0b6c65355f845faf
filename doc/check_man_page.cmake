# cmake -DPAGE=page.1 [-DSEE_ALSO=name,name...] -P check_man_page.cmake
# Fails unless the page's SEE ALSO section names each of SEE_ALSO as a page in
# section 1. Then formats the page for an 80-column terminal with every groff
# warning on and fails if any is printed. groff exits 0 after warnings, so its
# standard error is what counts.
file(READ ${PAGE} page_text)
set(see_also "")
string(FIND "${page_text}" "\n.SH SEE ALSO\n" at)
if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 13")
    string(SUBSTRING "${page_text}" ${at} -1 see_also)
    string(FIND "${see_also}" "\n.SH " end)
    if(end GREATER_EQUAL 0)
        string(SUBSTRING "${see_also}" 0 ${end} see_also)
    endif()
endif()
string(REPLACE "," ";" wanted "${SEE_ALSO}")
foreach(name ${wanted})
    if(NOT see_also MATCHES "\n\\.BR ${name} \\(1\\)")
        message(FATAL_ERROR "${PAGE} does not name ${name}(1) under SEE ALSO")
    endif()
endforeach()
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
