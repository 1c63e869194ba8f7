tessary_add_fuzzer(NAME manifest SOURCES manifest_fuzz.cpp LIBS tessary_gate)
