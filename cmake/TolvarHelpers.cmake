# tolvar_library(name folder DEPENDS ...): a static library of every .cpp in a folder.
function(tolvar_library name folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    if(NOT sources)
        # A folder that has no sources yet is a header-only library.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/Sources/TolvarServerCore")
        target_link_libraries(${name} INTERFACE tolvar_options ${ARG_DEPENDS})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Sources/TolvarServerCore")
    target_link_libraries(${name} PUBLIC tolvar_options ${ARG_DEPENDS})
endfunction()

# tolvar_test(name folder DEPENDS ...): one GoogleTest program of every .cpp in a test folder.
function(tolvar_test name folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/Tests")
    target_link_libraries(${name} PRIVATE tolvar_options tolvar_testsupport ${ARG_DEPENDS} GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "TOLVAR_SERVER_BINARY=$<TARGET_FILE:tolvar-server>")
endfunction()
