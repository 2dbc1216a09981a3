# The cluster tests: two or three velkards with real corosync in network namespaces of their own,
# driven by brask through each host's stand-in broker (cluster_hosts.sh sets the hosts up). Run as
# root; skipped (exit 77) elsewhere.
if(BUILD_TESTING AND TARGET velkard AND TARGET brask AND TARGET quebus-broker)
  # The lock-manager stand-in preloaded into each velkard (the kernel DLM is not available here).
  add_library(two_host_dlm_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/two_host_dlm_standin.cpp)
  velkard_warnings(two_host_dlm_standin)
  # No sanitizer runtime in a library preloaded before the program's own.
  target_compile_options(two_host_dlm_standin PRIVATE -fno-sanitize=all)
  target_link_options(two_host_dlm_standin PRIVATE -fno-sanitize=all)

  set(cluster_test_args $<TARGET_FILE:velkard> $<TARGET_FILE:brask> $<TARGET_FILE:quebus-broker>
                        ${PROJECT_SOURCE_DIR}/src/lib/corosync/tests/stand-ins
                        $<TARGET_FILE:two_host_dlm_standin>)
  foreach(mode formation disable-enable)
    add_test(NAME e2e.two_host.${mode}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/two_host_test.sh ${cluster_test_args} ${mode})
  endforeach()
  # A silent member, a failed and a successful disable, declare-dead and daemon restarts.
  add_test(NAME e2e.three_host.silent-member
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/three_host_test.sh ${cluster_test_args})
  # Each run has its own namespaces, addresses, folders and lock, so the runs may overlap. They
  # mostly wait on corosync's timers: a high cost makes a parallel ctest start them first, so the
  # other tests run beside them instead of after them.
  set_tests_properties(e2e.two_host.formation e2e.two_host.disable-enable
                       e2e.three_host.silent-member
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                                  LABELS e2e COST 1000)
endif()
