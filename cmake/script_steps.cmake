# Steps of the test scripts that run in `cmake -P` mode (the install
# consumers): a command that must succeed, and a program that must print OK.

# Runs the command; stops the script with its output unless it succeeds.
# Leaves what it printed in `step_output`.
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Runs the command, which must succeed and print exactly "OK".
function(expect_ok what)
  run_step("${what}" ${ARGN})
  if(NOT step_output STREQUAL "OK\n")
    message(FATAL_ERROR "${what} printed '${step_output}' instead of OK")
  endif()
  message(STATUS "${what}: OK")
endfunction()

# Sets `out_var` to the directory of the one `name`.pc installed below
# `prefix` (lib/pkgconfig or lib/<multiarch>/pkgconfig); stops otherwise.
function(installed_pc_dir prefix name out_var)
  file(GLOB_RECURSE pc_files ${prefix}/${name}.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    message(FATAL_ERROR "expected one installed ${name}.pc, found: ${pc_files}")
  endif()
  get_filename_component(dir ${pc_files} DIRECTORY)
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()
