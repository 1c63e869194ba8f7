tessary_add_fuzzer(NAME energy_json SOURCES energy_json_fuzz.cpp LIBS tessary_energy)
