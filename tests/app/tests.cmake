# The program runs under a virtual X server in these tests; its leak report setting covers the
# desktop libraries it starts.
set(KM_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan_desktop.supp:print_suppressions=0")
