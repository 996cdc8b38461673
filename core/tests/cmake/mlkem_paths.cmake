# The ML-KEM unit tests once more with the portable routines forced (the
# unit.mlkem_test entry runs the path the CPU selects).
add_test(NAME unit.mlkem_test.portable COMMAND mlkem_test)
set_tests_properties(unit.mlkem_test.portable PROPERTIES LABELS unit ENVIRONMENT QUENZEL_MLKEM_PORTABLE=1)
