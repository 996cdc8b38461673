# Test `capi.install_consumer`: installs the C interface and runs what an
# outside user would build against it, each printing OK:
#   1. component `capi` alone into a prefix; examples/c_consumer/main.c
#      compiled as C11 by the C compiler with the flags of
#      `pkg-config --cflags --libs quenzel`, run with no loader variable (the
#      flags carry the prefix's run path);
#   2. the whole project into another prefix; examples/c_consumer configured
#      with find_package(quenzel_core COMPONENTS capi), run with no loader
#      variable either;
#   3. the Python package installed with pip (offline, no build isolation)
#      into a virtual environment that sees Debian's setuptools and wheel
#      (the build of the package needs them; running it, nothing), importing the
#      library from the first prefix through the system's library search
#      (LD_LIBRARY_PATH names the prefix, as it must for a prefix the loader
#      does not search; no QUENZEL_LIB).
#
# Included from CMakeLists.txt it registers the test; run with `cmake -P` it
# is the test.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME capi.install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/capi-consumer
      -DCC=${CMAKE_C_COMPILER}
      -DPYTHON=${QUENZEL_PYTHON}
      -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(capi.install_consumer PROPERTIES LABELS "capi;install" TIMEOUT 300)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(c_prefix ${WORK_DIR}/capi-prefix)
set(full_prefix ${WORK_DIR}/full-prefix)

# 1. pkg-config, component capi only.
run_step("install component capi" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${c_prefix} --component capi)
installed_pc_dir(${c_prefix} quenzel pc_dir)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
find_program(PKG_CONFIG pkg-config REQUIRED)
run_step("pkg-config" ${PKG_CONFIG} --cflags --libs quenzel)
string(STRIP "${step_output}" pc_flags)
if(pc_flags MATCHES "c\\+\\+|stdc")
  message(FATAL_ERROR "pkg-config flags name C++: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("compile the C consumer with pkg-config flags" ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror -O1
  ${SOURCE_DIR}/examples/c_consumer/main.c ${pc_flags} -o ${WORK_DIR}/c-consumer-pkgconfig)
unset(ENV{LD_LIBRARY_PATH})
expect_ok("C consumer through pkg-config" ${WORK_DIR}/c-consumer-pkgconfig)

# 2. find_package, whole install.
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${full_prefix})
run_step("configure the C consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/c_consumer -B ${WORK_DIR}/cmake-build
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${full_prefix})
run_step("build the C consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_ok("C consumer through find_package" ${WORK_DIR}/cmake-build/c_consumer)

# 3. pip, from a copy of the package source (the build leaves files behind).
file(COPY ${SOURCE_DIR}/python/ DESTINATION ${WORK_DIR}/python-src
  PATTERN build EXCLUDE PATTERN *.egg-info EXCLUDE PATTERN __pycache__ EXCLUDE)
# The source package goes on only when the loader finds the library (or
# QUENZEL_LIB names it), at install as at import.
set(ENV{LD_LIBRARY_PATH} ${lib_dir})
unset(ENV{QUENZEL_LIB})
unset(ENV{PYTHONPATH})
run_step("make a virtual environment" ${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run_step("pip install" ${WORK_DIR}/venv/bin/python -m pip install --no-build-isolation --no-index
  --disable-pip-version-check ${WORK_DIR}/python-src)
file(WRITE ${WORK_DIR}/two_channels.py [=[
import os
import sys
import quenzel as q
root, a, b = os.urandom(32), os.urandom(32), os.urandom(32)
with q.Channel(root, a, b) as alice, q.Channel(root, b, a) as bob:
    seq, envelope = alice.queue_envelope(b"hi")
    got = bob.ingest(envelope)
print("OK" if got == b"hi" and q.__file__.startswith(sys.prefix) else "FAILED")
]=])
expect_ok("Python package installed with pip" ${WORK_DIR}/venv/bin/python -B ${WORK_DIR}/two_channels.py)
