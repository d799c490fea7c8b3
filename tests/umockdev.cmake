# Tests of code that meets devices (udev, libusb) on devices emulated by
# umockdev. They must run under umockdev-wrapper (LD_PRELOAD), so they are
# registered by hand; without umockdev they are reported as skipped.
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
set(umockdev_skip_code 77)

# tolvar_umockdev_test(<test> LABEL <label> WHAT <text> SOURCES <files> LIBRARIES <libs>)
function(tolvar_umockdev_test test)
  cmake_parse_arguments(arg "" "LABEL;WHAT" "SOURCES;LIBRARIES" ${ARGN})
  if(UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER)
    add_executable(test_${test} ${arg_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/umockdev_main.cpp)
    target_compile_options(test_${test} PRIVATE ${TOLVAR_WARNINGS})
    target_compile_definitions(test_${test} PRIVATE SKIP_RETURN_CODE=${umockdev_skip_code})
    target_link_libraries(test_${test} PRIVATE ${arg_LIBRARIES} tolvar_testsupport tolvar_sim
                          PkgConfig::UMOCKDEV GTest::gtest GTest::gmock)
    add_test(NAME ${test} COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:test_${test}>)
    if(TOLVAR_SANITIZE MATCHES "address")
      # The preloaded library comes before the sanitizer's runtime.
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
    endif()
  else()
    add_test(NAME ${test} COMMAND sh -c "echo 'umockdev is not installed: ${arg_WHAT} skipped'; exit ${umockdev_skip_code}")
  endif()
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${umockdev_skip_code} TIMEOUT 120 LABELS ${arg_LABEL})
endfunction()
