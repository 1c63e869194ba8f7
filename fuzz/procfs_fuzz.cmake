tessary_add_fuzzer(NAME procfs SOURCES procfs_fuzz.cpp LIBS tessary_system)
