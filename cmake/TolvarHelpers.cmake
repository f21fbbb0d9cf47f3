# tolvar_unity_groups(target): with TOLVAR_UNITY_BUILD, compiles the target's sources in batches of
# up to eight. Files that declare the same name at namespace scope (file-local helpers above all)
# go to different batches, so that batching never turns them into redefinitions or overloads.
# tolvar_unity_groups(target TESTS) also parses GoogleTest's headers first in every batch: a test file's
# `using namespace tolvar::testing` must not be in force when a later file of its batch brings them in
# (their own `testing::` would become ambiguous).
function(tolvar_unity_groups target)
    if(NOT TOLVAR_UNITY_BUILD)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(files)
    foreach(source IN LISTS sources)
        if(source MATCHES "\\.cpp$")
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE file)
            list(APPEND files "${file}")
        endif()
    endforeach()
    list(LENGTH files count)
    if(count LESS 2)
        return()
    endif()
    execute_process(COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/unity_groups.py" 8 ${files}
                    OUTPUT_VARIABLE groups OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if("TESTS" IN_LIST ARGN)
        set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ takes every batched source for a header and reports each anonymous-namespace test
        # fixture as if a header declared it; the file-by-file build still checks the headers.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(file group IN ZIP_LISTS files groups)
        set_source_files_properties("${file}" PROPERTIES UNITY_GROUP "${target}_${group}")
    endforeach()
    # The batches follow the files' contents, so an edited file regroups them.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/unity_groups.py")
endfunction()

# The headers most sources include, precompiled with TOLVAR_PRECOMPILED_HEADERS: the standard library's
# and JSON for every target; GoogleTest for the test programs; Qt's for the administration app.
set(TOLVAR_PCH_STANDARD
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <regex> <set> <sstream> <stdexcept> <string>
    <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
    <nlohmann/json.hpp>)
set(TOLVAR_PCH_TESTS <gmock/gmock.h> <gtest/gtest.h>)
set(TOLVAR_PCH_QT
    <QApplication> <QCheckBox> <QComboBox> <QCoreApplication> <QDateTime> <QDir> <QFile> <QLabel> <QLineEdit>
    <QMessageBox> <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest> <QObject> <QPainter> <QPointer>
    <QPushButton> <QRegularExpression> <QString> <QStringList> <QTcpServer> <QTimer> <QUrl> <QVBoxLayout>
    <QWidget>)

# tolvar_precompiled_headers(target [FROM other] [HEADERS ...]): the target's own precompiled headers, or
# (FROM) those of a target built with the same options, so that one compilation serves them all.
function(tolvar_precompiled_headers target)
    if(NOT TOLVAR_PRECOMPILED_HEADERS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "FROM" "HEADERS" ${ARGN})
    if(ARG_FROM)
        target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
    else()
        target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
    endif()
endfunction()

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
    tolvar_unity_groups(${name})
    if(name STREQUAL "tolvar_platform")
        tolvar_precompiled_headers(${name} HEADERS ${TOLVAR_PCH_STANDARD})
    else()
        tolvar_precompiled_headers(${name} FROM tolvar_platform)
    endif()
endfunction()

# Every test finds the source tree's fixtures and scripts through TOLVAR_SOURCE_DIR, wherever the build
# folder is (one property carries one variable through test discovery, hence a second property).
set(TOLVAR_TEST_SOURCE_DIR "TOLVAR_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")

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
                         PROPERTIES ENVIRONMENT "TOLVAR_SERVER_BINARY=$<TARGET_FILE:tolvar-server>"
                                    ENVIRONMENT_MODIFICATION "${TOLVAR_TEST_SOURCE_DIR}")
    tolvar_unity_groups(${name} TESTS)
    tolvar_precompiled_headers(${name} FROM tolvar_testsupport)
    tolvar_sanitizer_defaults(${name})
endfunction()
