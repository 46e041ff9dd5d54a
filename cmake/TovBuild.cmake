# Shared build rules: warnings, sanitizers, library naming, protobuf generation.

# Fuzz builds: every object carries libFuzzer's coverage instrumentation; the targets
# link libFuzzer itself (tests/fuzz). They run under ASan+UBSan, or, for coverage
# reports, with source-based coverage and no sanitizer.
if(TOV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOV_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(TOV_FUZZ_COVERAGE)
    add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
    add_link_options(-fprofile-instr-generate)
  elseif(TOV_SANITIZE STREQUAL "")
    set(TOV_SANITIZE address)
  elseif(NOT TOV_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "fuzz targets run under TOV_SANITIZE=address only")
  endif()
endif()

# Sanitizer builds run the tests, not the product: -O1 with line tables halves the
# compile time of the template-heavy sources and keeps stack traces readable.
if(TOV_SANITIZE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

if(TOV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TOV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOV_SANITIZE must be empty, address or thread")
endif()

# Objects record source and build paths relative to the source folder (in __FILE__, hence
# in log lines, and in debug information), so no installed file holds a path of the build
# machine. A debugger run from the source folder finds the sources as they are, and the
# generated ones of a build folder inside it. A build folder elsewhere is recorded under
# the bare name "tov-wob-build", since any path to it would name folders of the machine
# (gdb: set substitute-path tov-wob-build <build folder>). The build folder may lie inside
# the source folder: its map comes last, which GCC tries first (clang takes the longest).
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${PROJECT_BINARY_DIR} NORMALIZE TOV_BINARY_DIR_INSIDE)
if(TOV_BINARY_DIR_INSIDE)
  file(RELATIVE_PATH TOV_BINARY_DIR_NAME ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(TOV_BINARY_DIR_NAME ./${TOV_BINARY_DIR_NAME})
else()
  set(TOV_BINARY_DIR_NAME tov-wob-build)
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=${TOV_BINARY_DIR_NAME})

# Our own code builds with warnings as errors; generated code does not. Sanitizer
# instrumentation makes GCC's flow analysis report uninitialised reads inside the
# standard library that do not exist, so those stay warnings there (clang has no
# such warning).
function(tov_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(TOV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# A shared library of the middleware family: file and soname "lib<name>.so.6.0".
function(tov_shared_library target name)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    SUFFIX ".so.6.0"
    NO_SONAME OFF)
  # The soname must be the file name itself: the middleware core loads it by that name.
  target_link_options(${target} PRIVATE "-Wl,-soname,lib${name}.so.6.0")
  # Sanitizer and fuzzer runtimes live in the executable: their symbols stay undefined here.
  if(NOT TOV_SANITIZE AND NOT TOV_BUILD_FUZZ)
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
endfunction()

# Compiles .proto files into an object library whose classes are exported
# from whatever shared library links it (dllexport_decl puts the macro on
# every generated class, function and descriptor table).
# tov_proto_library(<target> EXPORT_MACRO <macro> IMPORT_DIRS <dirs...> PROTOS <files...>)
function(tov_proto_library target)
  cmake_parse_arguments(P "" "EXPORT_MACRO" "IMPORT_DIRS;PROTOS" ${ARGN})
  add_library(${target} OBJECT ${P_PROTOS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  target_include_directories(${target} PUBLIC ${out})
  target_compile_definitions(${target} PUBLIC "${P_EXPORT_MACRO}=__attribute__((visibility(\"default\")))")
  protobuf_generate(TARGET ${target} LANGUAGE cpp APPEND_PATH
    IMPORT_DIRS ${P_IMPORT_DIRS}
    PROTOC_OUT_DIR ${out}
    EXPORT_MACRO ${P_EXPORT_MACRO})
  # protoc defines each schema's descriptor_table_<file>_getter() without the macro; a
  # declaration with it, seen first, exports the getter along with the table.
  set(getters "#pragma once\n#include <google/protobuf/generated_message_reflection.h>\n")
  foreach(proto ${P_PROTOS})
    get_filename_component(file ${proto} NAME)
    string(REPLACE "." "_2e" id "${file}")
    string(REPLACE "-" "_2d" id "${id}")
    if(NOT id MATCHES "^[A-Za-z0-9_]+$")
      message(FATAL_ERROR "tov_proto_library: cannot name the descriptor table of ${file}")
    endif()
    string(APPEND getters "${P_EXPORT_MACRO} const ::google::protobuf::internal::DescriptorTable* "
                          "descriptor_table_${id}_getter();\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out}/${target}_getters.h CONTENT "${getters}")
  target_compile_options(${target} PRIVATE "SHELL:-include ${out}/${target}_getters.h")
endfunction()
