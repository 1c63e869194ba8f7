tessary_add_fuzzer(NAME requirement SOURCES requirement_fuzz.cpp LIBS tessary_gate)
