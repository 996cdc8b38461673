# Constant-time check of ML-KEM under valgrind memcheck (see ct/mlkem_ct.cpp).
# The ML-KEM and Keccak sources are compiled again with QUENZEL_CT_TESTING so
# that their declassification hook reaches valgrind; the library itself has
# no valgrind dependency. Sanitizer builds cannot run under valgrind.
# Registered twice: on the path the CPU selects (ct.mlkem) and with the
# portable routines forced (ct.mlkem.portable).
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  find_program(QUENZEL_VALGRIND valgrind)
  if(QUENZEL_VALGRIND)
    file(GLOB QUENZEL_CT_MLKEM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/src/internal/mlkem/*.cpp)
    add_executable(mlkem_ct
      ${CMAKE_CURRENT_SOURCE_DIR}/ct/mlkem_ct.cpp
      ${QUENZEL_CT_MLKEM_SOURCES}
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak_x4_avx2.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak_x4_avx512.cpp
      ${PROJECT_SOURCE_DIR}/core/src/secret.cpp)
    target_compile_definitions(mlkem_ct PRIVATE QUENZEL_CT_TESTING=1)
    if(QUENZEL_AVX2_COMPILE_OPTIONS)
      file(GLOB QUENZEL_CT_AVX2_SOURCES CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/core/src/internal/*_avx2.cpp ${PROJECT_SOURCE_DIR}/core/src/internal/mlkem/*_avx2.cpp)
      set_source_files_properties(${QUENZEL_CT_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "${QUENZEL_AVX2_COMPILE_OPTIONS}")
      set_source_files_properties(${PROJECT_SOURCE_DIR}/core/src/internal/keccak_x4_avx512.cpp
        PROPERTIES COMPILE_OPTIONS "${QUENZEL_AVX512_COMPILE_OPTIONS}")
      target_compile_definitions(mlkem_ct PRIVATE QUENZEL_MLKEM_AVX2=1)
    endif()
    target_include_directories(mlkem_ct PRIVATE ${PROJECT_SOURCE_DIR}/core/src ${PROJECT_SOURCE_DIR}/core/include)
    target_link_libraries(mlkem_ct PRIVATE PkgConfig::SODIUM quenzel_warnings)
    add_test(NAME ct.mlkem
      COMMAND ${QUENZEL_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes --leak-check=no
              $<TARGET_FILE:mlkem_ct>)
    add_test(NAME ct.mlkem.portable
      COMMAND ${QUENZEL_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes --leak-check=no
              $<TARGET_FILE:mlkem_ct>)
    set_tests_properties(ct.mlkem PROPERTIES LABELS ct)
    set_tests_properties(ct.mlkem.portable PROPERTIES LABELS ct ENVIRONMENT QUENZEL_MLKEM_PORTABLE=1)
  else()
    message(WARNING "valgrind not found: the ML-KEM constant-time test (ct.mlkem) is not registered")
  endif()
endif()
