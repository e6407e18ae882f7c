# Warnings for the project's own targets; third-party headers come in as system includes.
function(orvik_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
    if(ORVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
