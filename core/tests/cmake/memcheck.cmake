# The check suite and the unit tests under valgrind memcheck: no memory
# errors and no definitely lost bytes. Registered in non-sanitizer builds
# only (valgrind cannot run sanitized binaries), under the label `memcheck`.
#
# The properties run with 16 cases per check. Left out because they take
# minutes under valgrind and add no path the others do not cover: the
# 10,000-iteration ML-KEM accumulation (the 100-iteration one stays) and the
# tests named *Slow (the 64 MiB media item).
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  find_program(QUENZEL_VALGRIND valgrind)
  if(QUENZEL_VALGRIND)
    # nouserintercepts: a test that defines its own operator new/delete on
    # top of malloc/free (to watch released memory) keeps that pairing;
    # valgrind still checks every malloc and free underneath.
    set(QUENZEL_MEMCHECK ${QUENZEL_VALGRIND} --tool=memcheck --error-exitcode=1 --leak-check=full
        --errors-for-leak-kinds=definite --show-leak-kinds=definite --soname-synonyms=somalloc=nouserintercepts)
    set(QUENZEL_MEMCHECK_FILTER "--gtest_filter=-MlKemAccumulated.TenThousand:*.*Slow")

    add_test(NAME memcheck.properties
      COMMAND ${QUENZEL_MEMCHECK} $<TARGET_FILE:properties> ${QUENZEL_MEMCHECK_FILTER})
    set_tests_properties(memcheck.properties PROPERTIES
      LABELS memcheck TIMEOUT 1800
      ENVIRONMENT "QUENZEL_PROP_CASES=16;QUENZEL_PROP_PERSIST=0")

    foreach(src IN LISTS QUENZEL_UNIT_TESTS)
      get_filename_component(name ${src} NAME_WE)
      add_test(NAME memcheck.${name}
        COMMAND ${QUENZEL_MEMCHECK} $<TARGET_FILE:${name}> ${QUENZEL_MEMCHECK_FILTER})
      set_tests_properties(memcheck.${name} PROPERTIES LABELS memcheck TIMEOUT 1800)
    endforeach()
  else()
    message(WARNING "valgrind not found: the memcheck tests are not registered")
  endif()
endif()
