# Constant-time check of X25519 key generation under valgrind memcheck (see
# ct/x25519_ct.cpp). Built from the key-generation sources alone, like
# mlkem_ct; sanitizer builds cannot run under valgrind.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  find_program(QUENZEL_VALGRIND valgrind)
  if(QUENZEL_VALGRIND)
    add_executable(x25519_ct
      ${CMAKE_CURRENT_SOURCE_DIR}/ct/x25519_ct.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/x25519_base.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/field25519.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak_x4_avx2.cpp
      ${PROJECT_SOURCE_DIR}/core/src/internal/keccak_x4_avx512.cpp
      ${PROJECT_SOURCE_DIR}/core/src/secret.cpp)
    target_compile_definitions(x25519_ct PRIVATE QUENZEL_CT_TESTING=1)
    target_include_directories(x25519_ct PRIVATE ${PROJECT_SOURCE_DIR}/core/src ${PROJECT_SOURCE_DIR}/core/include)
    target_link_libraries(x25519_ct PRIVATE PkgConfig::SODIUM quenzel_warnings)
    add_test(NAME ct.x25519
      COMMAND ${QUENZEL_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes --leak-check=no
              --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ct/libsodium.supp
              $<TARGET_FILE:x25519_ct>)
    set_tests_properties(ct.x25519 PROPERTIES LABELS ct)
  endif()
endif()
