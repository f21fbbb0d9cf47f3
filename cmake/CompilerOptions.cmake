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
if(TOLVAR_SANITIZE_THREAD)
    if(TOLVAR_SANITIZE)
        message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
    endif()
    # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Asio's handler
    # invocation uses; its ordering comes from the scheduler's locks as well.
    target_compile_options(tolvar_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
    target_link_options(tolvar_options INTERFACE -fsanitize=thread)
    # The suppressions are compiled into every program (tolvar_sanitizer_defaults), so a program that a
    # test starts uses them from any build folder, with no TSAN_OPTIONS to carry along.
    set(tsan_suppressions "${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tsan_suppressions}")
    file(READ "${tsan_suppressions}" TOLVAR_TSAN_SUPPRESSIONS)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/ThreadSanitizerDefaults.cpp.in"
                   "${CMAKE_BINARY_DIR}/ThreadSanitizerDefaults.cpp" @ONLY)
endif()

# A program's sanitizer settings of its own: under ThreadSanitizer, the suppressions above.
function(tolvar_sanitizer_defaults name)
    if(TOLVAR_SANITIZE_THREAD)
        set(defaults "${CMAKE_BINARY_DIR}/ThreadSanitizerDefaults.cpp")
        target_sources(${name} PRIVATE "${defaults}")
        set_source_files_properties("${defaults}" TARGET_DIRECTORY ${name}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()

# How much debug information the objects carry, whatever the build type gives: "lines" (-g1: file and
# line in sanitizer reports, at a fraction of the full information's cost) or "none" (-g0). CI sets it;
# empty keeps the build type's own.
set(TOLVAR_DEBUG_INFO "" CACHE STRING "Debug information: empty (the build type's), lines or none")
if(TOLVAR_DEBUG_INFO STREQUAL "lines")
    target_compile_options(tolvar_options INTERFACE -g1)
elseif(TOLVAR_DEBUG_INFO STREQUAL "none")
    target_compile_options(tolvar_options INTERFACE -g0)
elseif(NOT TOLVAR_DEBUG_INFO STREQUAL "")
    message(FATAL_ERROR "TOLVAR_DEBUG_INFO must be empty, lines or none, not ${TOLVAR_DEBUG_INFO}")
endif()
if(TOLVAR_PRECOMPILED_HEADERS)
    # A precompiled header serves only compilations with the macros it was made with, and the flags of
    # some libraries (Avahi, libvips) bring -pthread's _REENTRANT: every compilation gets -pthread. One
    # that still cannot use it parses the headers instead, with a warning, rather than failing.
    target_compile_options(tolvar_options INTERFACE -pthread -Wno-error=invalid-pch)
    if(TOLVAR_WARNINGS_AS_ERRORS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # With the standard library read from a precompiled header, g++ 12 at -O2 reports a false
        # -Warray-bounds inside std::string concatenation (`std::string(a) + "?x=" + b`) that the same
        # sources with the same headers included as text never show.
        target_compile_options(tolvar_options INTERFACE -Wno-error=array-bounds)
    endif()
endif()
target_compile_definitions(tolvar_options INTERFACE TOLVAR_PROJECT_VERSION="${PROJECT_VERSION}")
