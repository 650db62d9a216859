# Helpers shared by every engine target.
#
# Engines are static libraries compiled position-independent with hidden
# visibility. They get `src/` and the generated-code folder on their include
# path and nothing of Python: an `#include <Python.h>` outside src/py fails.

set(QDL_SRC_DIR ${PROJECT_SOURCE_DIR}/src)
set(QDL_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${QDL_GEN_DIR})

# The project's scripts build with QDL_WARNINGS_AS_ERRORS on, so that a new warning under the
# compilers they use fails the build where its author sees it; a build by other means (pip from
# source with another compiler) only prints it.
function(qdl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(QDL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qdl_compile_together(<target> [ALONE sources...]) — with QDL_UNITY_BUILD, the target's
# sources compile a few at a time as one unit, which a build that serves only tests (the
# sanitizer build) finishes in three quarters of the time; the wheel compiles each on its
# own, so a source that includes too little still fails there. ALONE: sources whose
# file-local names collide with another's of the same target.
function(qdl_compile_together target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  if(QDL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARG_ALONE)
      set_source_files_properties(${ARG_ALONE} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# qdl_add_engine(<name> SOURCES ... [PUBLIC targets...] [PRIVATE targets...] [ALONE sources...])
# PUBLIC: what the engine's headers include (its users see those headers too);
# PRIVATE: what only its sources use. tools/check_engine_graph.py holds the
# declarations to the #include lines. ALONE: see qdl_compile_together.
function(qdl_add_engine name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;ALONE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${QDL_SRC_DIR} ${QDL_GEN_DIR})
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  qdl_warnings(${name})
  qdl_compile_together(${name} ALONE ${ARG_ALONE})
endfunction()

# qdl_add_generated(<output> COMMAND ... DEPENDS ...) — a generated file in the gen folder.
# A generator needs only the files it names (no built library), so where CMake
# can say so it does not wait for the libraries of the targets that compile its
# output: the engine fingerprint reads generated tables without holding back
# the compiles that wait for it.
function(qdl_add_generated output)
  cmake_parse_arguments(ARG "" "" "COMMAND;DEPENDS" ${ARGN})
  set(explicit_only)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.27)
    set(explicit_only DEPENDS_EXPLICIT_ONLY)
  endif()
  add_custom_command(
    OUTPUT ${QDL_GEN_DIR}/${output}
    COMMAND ${ARG_COMMAND}
    DEPENDS ${ARG_DEPENDS} ${PROJECT_SOURCE_DIR}/tools/genlib.py
    ${explicit_only}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Generating ${output}"
    VERBATIM)
endfunction()

# qdl_use_module_allocator(<target>) — the module's allocator and its giving back
# (src/common/allocator.cpp, give_back.cpp) in <target>: mimalloc, which it
# loads itself (on a thread of its own, so no caller's thread is mimalloc's
# main one), by the soname it was found under.
function(qdl_use_module_allocator target)
  target_sources(${target} PRIVATE ${QDL_SRC_DIR}/common/allocator.cpp ${QDL_SRC_DIR}/common/give_back.cpp)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:mimalloc,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE "QDL_MIMALLOC_SONAME=\"$<TARGET_SONAME_FILE_NAME:mimalloc>\"")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
