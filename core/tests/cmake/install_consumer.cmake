# Test `install.consumer`: installs the built project into a prefix under the
# build tree, then builds and runs examples/consumer against that prefix
# twice, once through find_package and once through pkg-config, and the
# store consumer (examples/consumer/store_main.cpp) the same two ways. Each
# build must run, with no loader variable, and print OK.
#
# Included at configure time, this file registers the test (release builds
# only: a sanitized library cannot be linked by a plain consumer). Run with
# `cmake -P`, it is the test itself.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_test(NAME install.consumer
      COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/examples/consumer
        -DWORK_DIR=${PROJECT_BINARY_DIR}/install-consumer
        -DCXX=${CMAKE_CXX_COMPILER}
        -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(install.consumer PROPERTIES LABELS install TIMEOUT 120)
  endif()
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/script_steps.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# 1. find_package(quenzel_core CONFIG REQUIRED)
run_step("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run_step("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_ok("consumer through find_package" ${WORK_DIR}/cmake-build/consumer)
expect_ok("store consumer through find_package" ${WORK_DIR}/cmake-build/consumer_store)

# 2. pkg-config --cflags --libs quenzel_core
find_program(PKG_CONFIG pkg-config REQUIRED)
installed_pc_dir(${prefix} quenzel_core pc_dir)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
# No loader variable: a shared build's consumer finds the library through
# the run path the pkg-config flags carry.
unset(ENV{LD_LIBRARY_PATH})
run_step("pkg-config" ${PKG_CONFIG} --cflags --libs quenzel_core)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("compile the consumer with pkg-config flags" ${CXX} -std=c++2b -O1
  ${SOURCE_DIR}/main.cpp ${pc_flags} -o ${WORK_DIR}/consumer-pkgconfig)
expect_ok("consumer through pkg-config" ${WORK_DIR}/consumer-pkgconfig)

# 3. pkg-config --cflags --libs quenzel_core_store
run_step("pkg-config (store)" ${PKG_CONFIG} --cflags --libs quenzel_core_store)
string(STRIP "${step_output}" pc_store_flags)
separate_arguments(pc_store_flags UNIX_COMMAND "${pc_store_flags}")
run_step("compile the store consumer with pkg-config flags" ${CXX} -std=c++2b -O1
  ${SOURCE_DIR}/store_main.cpp ${pc_store_flags} -o ${WORK_DIR}/consumer-store-pkgconfig)
expect_ok("store consumer through pkg-config" ${WORK_DIR}/consumer-store-pkgconfig)
