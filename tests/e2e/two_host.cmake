# The two-host cluster test: two velkards with real corosync in network namespaces of their own,
# driven by brask through each host's stand-in broker. Runs as root; skipped (exit 77) elsewhere.
if(BUILD_TESTING AND TARGET velkard AND TARGET brask AND TARGET quebus-broker)
  # The lock-manager stand-in preloaded into each velkard (the kernel DLM is not available here).
  add_library(two_host_dlm_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/two_host_dlm_standin.cpp)
  velkard_warnings(two_host_dlm_standin)
  # No sanitizer runtime in a library preloaded before the program's own.
  target_compile_options(two_host_dlm_standin PRIVATE -fno-sanitize=all)
  target_link_options(two_host_dlm_standin PRIVATE -fno-sanitize=all)

  foreach(mode formation disable-enable)
    add_test(NAME e2e.two_host.${mode}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/two_host_test.sh $<TARGET_FILE:velkard>
                     $<TARGET_FILE:brask> $<TARGET_FILE:quebus-broker>
                     ${PROJECT_SOURCE_DIR}/src/lib/corosync/tests/stand-ins
                     $<TARGET_FILE:two_host_dlm_standin> ${mode})
    # Each run brings up two corosyncs; one at a time keeps the machine's load bearable.
    set_tests_properties(e2e.two_host.${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                         RESOURCE_LOCK two_host_cluster LABELS e2e)
  endforeach()
endif()
