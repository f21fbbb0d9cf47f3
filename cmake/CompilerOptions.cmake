# One INTERFACE target carries the warnings and options every Tolvar target shares.
add_library(tolvar_options INTERFACE)
target_compile_options(tolvar_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(TOLVAR_WARNINGS_AS_ERRORS)
    target_compile_options(tolvar_options INTERFACE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ 12 at -O3 reports -Wrestrict inside std::string concatenation where there is no overlap.
        target_compile_options(tolvar_options INTERFACE -Wno-error=restrict)
    endif()
endif()
if(TOLVAR_SANITIZE)
    target_compile_options(tolvar_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=undefined)
    target_link_options(tolvar_options INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(tolvar_options INTERFACE TOLVAR_PROJECT_VERSION="${PROJECT_VERSION}")
