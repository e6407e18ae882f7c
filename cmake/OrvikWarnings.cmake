# Warnings for the project's own targets; third-party headers come in as system includes.
function(orvik_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
        # g++ reports asio's coroutine frame allocator as mismatched at -O2 (a false alarm).
        -Wno-mismatched-new-delete
        # Designated initializers leave members out on purpose.
        -Wno-missing-field-initializers)
    if(ORVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
