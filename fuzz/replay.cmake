# Replays of the fuzz corpora with the project's own compiler: each target's entry point linked
# to a small driver that runs it once over every file of its corpus. In a sanitizer build they
# run under the same sanitizers as the fuzzer. Label: fuzz-replay.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
enable_testing()
add_custom_target(qv_fuzz_replays)
# The driver and the logger every target installs, compiled once for all of them (objects, not
# an archive: the logger installs itself from a static initializer that nothing references).
add_library(qv_fuzz_replay_driver OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp)
target_link_libraries(qv_fuzz_replay_driver PUBLIC qv_core)
target_compile_options(qv_fuzz_replay_driver PRIVATE ${QV_TEST_CODE_OPTIONS})
foreach(target IN LISTS QV_FUZZ_TARGETS)
  add_executable(qv_fuzz_replay_${target}
    ${CMAKE_CURRENT_LIST_DIR}/targets/${target}.cpp
    $<TARGET_OBJECTS:qv_fuzz_replay_driver>)
  target_include_directories(qv_fuzz_replay_${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qv_fuzz_replay_${target} PRIVATE qv_core)
  target_compile_options(qv_fuzz_replay_${target} PRIVATE ${QV_TEST_CODE_OPTIONS})
  add_dependencies(qv_fuzz_replays qv_fuzz_replay_${target})
  add_test(NAME fuzz_replay_${target}
    COMMAND qv_fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
endforeach()
