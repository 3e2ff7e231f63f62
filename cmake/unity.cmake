# Unity builds: each target's C++ sources compile in batches of up to QV_UNITY_BATCH_SIZE
# files, one translation unit per batch, which parses the headers (asio, fmt) and
# instantiates their templates once per batch rather than once per file. cmake/unity_groups.py
# writes the batch files and decides which files may share one from the names each file keeps
# to itself; it runs again whenever a source changes. A clash it misses shows as a
# redefinition or ambiguity error in a build/unity/*.cxx file: configure with
# -DQV_UNITY_BUILD=OFF to see the files build alone, then rename the name or teach the script
# about it.
option(QV_UNITY_BUILD "Compile each target's sources in batches" ON)
set(QV_UNITY_BATCH_SIZE 8 CACHE STRING "Most source files in one unity batch")
set(QV_UNITY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/unity_groups.py)

# qv_unity(<target> [INCLUDE_DIR...]): the include directories are where the script looks for
# the project headers that the sources include.
function(qv_unity target)
  if(NOT QV_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(candidates "")
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    # A file with flags of its own compiles alone.
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT defs AND NOT opts)
      list(APPEND candidates ${path})
    endif()
  endforeach()
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/unity/${target})
  set(list_file ${out_dir}.txt)
  list(JOIN candidates "\n" text)
  file(WRITE ${list_file} "${text}\n")
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${QV_UNITY_SCRIPT} ${QV_UNITY_BATCH_SIZE} ${list_file} ${out_dir} ${target} ${ARGN}
    OUTPUT_VARIABLE compiled RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unity_groups.py failed for ${target}: ${err}")
  endif()
  string(STRIP "${compiled}" compiled)
  string(REPLACE "\n" ";" compiled "${compiled}")
  foreach(path IN LISTS candidates)
    if(NOT path IN_LIST compiled)
      set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  foreach(path IN LISTS compiled)
    if(path MATCHES "\\.cxx$")
      target_sources(${target} PRIVATE ${path})
    endif()
  endforeach()
  # g++ keeps this warning away from the types of the file it compiles, which cannot be defined
  # in another; in a batch every source is an included file, and it fires on each coroutine
  # frame that holds a value of an anonymous-namespace type.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${candidates} ${QV_UNITY_SCRIPT})
endfunction()
