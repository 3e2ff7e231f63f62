# Replays of the fuzz corpora with the project's own compiler: each target's entry point linked
# to a small driver that runs it once over every file of its corpus. In a sanitizer build they
# run under the same sanitizers as the fuzzer. Label: fuzz-replay.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
enable_testing()
add_custom_target(qv_fuzz_replays)
foreach(target IN LISTS QV_FUZZ_TARGETS)
  add_executable(qv_fuzz_replay_${target}
    ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/targets/${target}.cpp)
  target_include_directories(qv_fuzz_replay_${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qv_fuzz_replay_${target} PRIVATE qv_core)
  add_dependencies(qv_fuzz_replays qv_fuzz_replay_${target})
  add_test(NAME fuzz_replay_${target}
    COMMAND qv_fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
endforeach()
